#!/usr/bin/env bash
# The shared library's dynamic symbol table defines exactly the functions of
# the export list (cmake/exports.txt), each as a function, and each as the
# default version of the one version node of its major version:
# QX_SERIAL_Open@@QXSERIALCTRL_1.0 in libQxSerialCtrl.so.1. The library
# defines no other node.
set -euo pipefail
lib=${1:?usage: check_exports.sh path/to/libQxSerialCtrl.so [path/to/exports.txt]}
list=${2:-$(dirname "$0")/../cmake/exports.txt}
expected=$(awk '/^[A-Za-z_]/ { print $1 }' "$list" | LC_ALL=C sort)
count=$(printf '%s\n' "$expected" | grep -c .)
headers=$(objdump -p "$lib")

# The node is named after the library and its major version, which the
# SONAME carries: libQxSerialCtrl.so.1 has QXSERIALCTRL_1.0.
soname=$(awk '$1 == "SONAME" { print $2 }' <<<"$headers")
case $soname in
  lib*.so.[0-9]*)
    major=${soname##*.so.}
    stem=${soname%%.so.*}
    stem=${stem#lib}
    ;;
  *)
    echo "$lib has no SONAME libNAME.so.MAJOR (it has '${soname}')" >&2
    exit 1
    ;;
esac
node=$(tr '[:lower:]' '[:upper:]' <<<"$stem")_$major.0

# Version definitions: the first (flag 0x01) is the file's own name, the
# others are the nodes of the version script.
nodes=$(awk '/^Version definitions:/ { on = 1; next } on && NF == 0 { exit }
             on && $2 != "0x01" { print $4 }' <<<"$headers")
if [ "$nodes" != "$node" ]; then
  echo "$lib defines the version nodes '${nodes//$'\n'/ }', not the one node $node:" >&2
  sed -n '/^Version definitions:/,/^$/p' <<<"$headers" >&2
  exit 1
fi

symbols=$(nm -D --defined-only "$lib")
# A node is defined as an absolute symbol of its own name; every other
# defined symbol is an exported function.
functions=$(awk -v node="$node" 'NF >= 3 && !($2 == "A" && $3 == node)' <<<"$symbols")
actual=$(awk '{ sub(/@.*/, "", $3); print $3 }' <<<"$functions" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "dynamic symbols of $lib differ from the $count functions of $list:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
  exit 1
fi
# Each one is a function in the text section, the default version of the node.
if awk -v node="$node" '$2 != "T" || $3 !~ ("@@" node "$") { bad = 1 } END { exit !bad }' <<<"$functions"; then
  echo "a symbol of $lib is not a function of the node $node (NAME@@$node):" >&2
  printf '%s\n' "$symbols" >&2
  exit 1
fi
echo "exports: the $count functions of the list, in the version node $node"
