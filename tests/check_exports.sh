#!/usr/bin/env bash
# The shared library's dynamic symbol table defines exactly the functions of
# the export list (cmake/exports.txt), each as a function.
set -euo pipefail
lib=${1:?usage: check_exports.sh path/to/libQxSerialCtrl.so [path/to/exports.txt]}
list=${2:-$(dirname "$0")/../cmake/exports.txt}
expected=$(awk '/^[A-Za-z_]/ { print $1 }' "$list" | LC_ALL=C sort)
count=$(printf '%s\n' "$expected" | grep -c .)
# Third column: the name, without a version suffix. A named version node
# of the version script shows as an absolute symbol of its own: not an export.
actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 && $2 != "A" { sub(/@.*/, "", $3); print $3 }' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "dynamic symbols of $lib differ from the $count functions of $list:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
  exit 1
fi
# Each one is a function in the text section.
if nm -D --defined-only "$lib" | awk 'NF >= 3 && $2 != "T" && $2 != "A" { bad = 1 } END { exit !bad }'; then
  echo "a symbol of $lib is not a function:" >&2
  nm -D --defined-only "$lib" >&2
  exit 1
fi
echo "exports: the $count functions of the list"
