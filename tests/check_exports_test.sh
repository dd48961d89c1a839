#!/usr/bin/env bash
# tests/check_exports.sh against small shared libraries linked here, one a
# row: the library the build makes passes, and each way a library can break
# the binary interface (no node, a node of another major version, a second
# node, a function too many or too few, a data symbol, no SONAME) fails with
# the message that names it.
#   check_exports_test.sh CC [exports.txt]
set -euo pipefail
cc=${1:?usage: check_exports_test.sh CC [exports.txt]}
here=$(cd "$(dirname "$0")" && pwd)
list=${2:-$here/../cmake/exports.txt}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t names < <(awk '/^[A-Za-z_]/ { print $1 }' "$list")

# c_source KIND: the C source of the eleven functions, changed by KIND.
c_source() {
  local name
  for name in "${names[@]}"; do
    if [ "$1" = data ] && [ "$name" = "${names[0]}" ]; then
      echo "int $name = 1;"
    else
      echo "void $name(void) {}"
    fi
  done
  [ "$1" = extra ] && echo "void QX_SERIAL_Extra(void) {}"
  return 0
}

# script NODE [MOVED-NODE]: a version script with every function in NODE
# ("" for an anonymous one), the last function in MOVED-NODE if given.
script() {
  local node=$1 moved=${2:-} name last=${names[${#names[@]} - 1]}
  echo "$node {"
  echo "  global:"
  for name in "${names[@]}"; do
    [ -n "$moved" ] && [ "$name" = "$last" ] && continue
    echo "    $name;"
  done
  echo "  local: *;"
  echo "};"
  [ -n "$moved" ] && printf '%s {\n  global: %s;\n} %s;\n' "$moved" "$last" "$node"
  return 0
}

# Rows: name | source kind | node | moved node | SONAME | expected message
# ("" when the check passes).
rows=(
  "the build's form|plain|QXSERIALCTRL_1.0||libQxSerialCtrl.so.1|"
  "anonymous script|plain|||libQxSerialCtrl.so.1|defines the version nodes ''"
  "node of major 2 in SONAME 1|plain|QXSERIALCTRL_2.0||libQxSerialCtrl.so.1|not the one node QXSERIALCTRL_1.0"
  "major 2 in both|plain|QXSERIALCTRL_2.0||libQxSerialCtrl.so.2|"
  "a function in a second node|plain|QXSERIALCTRL_1.0|QXSERIALCTRL_1.1|libQxSerialCtrl.so.1|defines the version nodes 'QXSERIALCTRL_1.0 QXSERIALCTRL_1.1'"
  "a function too many|extra|QXSERIALCTRL_1.0||libQxSerialCtrl.so.1|differ from the ${#names[@]} functions"
  "a data symbol|data|QXSERIALCTRL_1.0||libQxSerialCtrl.so.1|is not a function of the node"
  "no SONAME|plain|QXSERIALCTRL_1.0|||has no SONAME"
)
failures=0
n=0
for row in "${rows[@]}"; do
  IFS='|' read -r name kind node moved soname message <<<"$row"
  n=$((n + 1))
  dir=$work/$n
  mkdir -p "$dir"
  c_source "$kind" >"$dir/lib.c"
  script "$node" "$moved" >"$dir/lib.map"
  flags=(-shared -fPIC -o "$dir/lib.so" "$dir/lib.c" "-Wl,--version-script=$dir/lib.map")
  [ -n "$soname" ] && flags+=("-Wl,-soname,$soname")
  if [ "$kind" = extra ]; then
    # The extra function is listed in the node, so that it is exported.
    sed -i "s/  local: \*;/    QX_SERIAL_Extra;\n  local: *;/" "$dir/lib.map"
  fi
  "$cc" "${flags[@]}"
  status=0
  output=$(bash "$here/check_exports.sh" "$dir/lib.so" "$list" 2>&1) || status=$?
  if [ -z "$message" ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL: $name: refused ($output)"
      failures=$((failures + 1))
    fi
  elif [ $status -eq 0 ] || [[ $output != *"$message"* ]]; then
    echo "FAIL: $name: status $status, expected a refusal saying '$message'; got: $output"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] || exit 1
echo "check_exports.sh: $n libraries judged as expected"
