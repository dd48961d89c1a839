#!/usr/bin/env bash
# The shared library's dynamic symbol table defines exactly the eleven
# QX_SERIAL_ functions.
set -euo pipefail
lib=${1:?usage: check_exports.sh path/to/libQxSerialCtrl.so}
expected="QX_SERIAL_Close
QX_SERIAL_CreateHandle
QX_SERIAL_DestroyHandle
QX_SERIAL_EnumDevice
QX_SERIAL_GetValue
QX_SERIAL_Open
QX_SERIAL_ReadMem
QX_SERIAL_RegisterExceptionCallBack
QX_SERIAL_SetBaudrate
QX_SERIAL_SetValue
QX_SERIAL_WriteMem"
# Third column: the name, without a version suffix.
actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | LC_ALL=C sort)
if [ "$actual" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
  echo "dynamic symbols of $lib differ from the eleven functions:" >&2
  diff <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$actual") >&2 || true
  exit 1
fi
# Each one is a function in the text section.
if nm -D --defined-only "$lib" | awk 'NF >= 3 && $2 != "T" { bad = 1 } END { exit !bad }'; then
  echo "a symbol of $lib is not a function:" >&2
  nm -D --defined-only "$lib" >&2
  exit 1
fi
echo "exports: the eleven functions"
