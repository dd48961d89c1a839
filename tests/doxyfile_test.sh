#!/usr/bin/env bash
# The README's `doxygen docs/Doxyfile`, run from the root of a fresh clone:
# a copy of what the Doxyfile reads (docs/, its INPUT and EXAMPLE_PATH) in a
# folder of its own, with no build folder. Doxygen must write the pages
# where the Doxyfile's OUTPUT_DIRECTORY says.
#   doxyfile_test.sh SOURCE_DIR DOXYGEN WORK_DIR
set -euo pipefail
source=$1 doxygen=$2 work=$3
command -v "$doxygen" >/dev/null || { echo "no doxygen"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
setting() { sed -n "s/^$1 *= *//p" "$source/docs/Doxyfile" | tail -n 1; }
paths="docs $(setting INPUT) $(setting EXAMPLE_PATH)"
for path in $paths; do
  mkdir -p "$work/$(dirname "$path")"
  cp -r "$source/$path" "$work/$path"
done
output=$(setting OUTPUT_DIRECTORY)
[ -n "$output" ] || { echo "docs/Doxyfile names no OUTPUT_DIRECTORY"; exit 1; }
if ! (cd "$work" && QX_DOCS_VERSION=0.0.0 "$doxygen" docs/Doxyfile); then
  echo "doxygen docs/Doxyfile failed in a fresh clone (OUTPUT_DIRECTORY = $output)"
  exit 1
fi
[ -f "$work/$output/html/index.html" ] || { echo "no $output/html/index.html"; exit 1; }
echo "doxygen docs/Doxyfile wrote $output/html/index.html in a fresh clone"
