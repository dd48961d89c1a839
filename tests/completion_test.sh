#!/usr/bin/env bash
# The bash completion of qxserial, loaded through bash-completion as an
# interactive shell loads it: a table of command lines and what completing
# their last word offers. Then the completion against the program itself:
# its commands are the ones `qxserial --help` lists, each command's own
# options the ones its --help names, and every key it offers reads on the
# virtual camera.
#   completion_test.sh QXSERIAL COMPLETION-FILE
# Exit status 77 (skipped) without bash-completion.
set -euo pipefail
program=${1:?usage: completion_test.sh QXSERIAL COMPLETION-FILE}
completion=${2:?usage: completion_test.sh QXSERIAL COMPLETION-FILE}
framework=/usr/share/bash-completion/bash_completion
if [ ! -f "$framework" ]; then
  echo "skipped: no $framework (Debian's bash-completion)"
  exit 77
fi
dev=$(mktemp -d)
trap 'rm -rf "$dev"' EXIT
# A device folder with two adapters, a PC port, a stable name and things
# that are not serial ports.
mkdir -p "$dev/serial/by-id"
touch "$dev/ttyUSB0" "$dev/ttyUSB1" "$dev/ttyS0" "$dev/null" "$dev/tty" "$dev/ttyprintk"
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
export QXSERIAL_DEV_DIR=$dev

# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1090
source "$completion"
# compopt works only while bash runs a completion for the line being edited.
compopt() { :; }

# offers LINE: what completing the end of LINE offers, one a line, sorted.
# The words are split as bash splits them: at blanks, and around colons
# (COMP_WORDBREAKS), a colon run being a word of its own.
offers() {
  local line=$1 word
  local -a split=()
  read -r -a split <<<"$line"
  [[ $line == *" " ]] && split+=("")
  COMP_WORDS=()
  for word in "${split[@]}"; do
    if [ -z "$word" ]; then
      COMP_WORDS+=("")
      continue
    fi
    while [ -n "$word" ]; do
      if [[ $word =~ ^(:+|[^:]+)(.*)$ ]]; then
        COMP_WORDS+=("${BASH_REMATCH[1]}")
        word=${BASH_REMATCH[2]}
      fi
    done
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _qxserial qxserial "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

commands="baud demo get help list probe raw record scan set tap watch"
ports="$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 $dev/ttyS0 $dev/ttyUSB0 $dev/ttyUSB1 rfc2217:// sim: tcp://"
rates="115200 19200 38400 57600 9600"
# Rows: the command line typed | what completing it offers, sorted, blank-separated.
rows=(
  "qxserial |$commands"
  "qxserial pr|probe"
  "qxserial s|scan set"
  "qxserial --json --baud 9600 g|get"
  "qxserial --baud |$rates auto"
  "qxserial --|--baud --help --json --trace"
  "qxserial help |$commands"
  "qxserial probe |$ports"
  "qxserial probe $dev/ttyU|$dev/ttyUSB0 $dev/ttyUSB1"
  "qxserial probe t|tcp://"
  "qxserial probe rfc2217:|//"
  "qxserial scan $dev/ttyUSB0 $dev/ttyS|$dev/ttyS0"
  "qxserial watch sim:cam |"
  "qxserial demo |sim:"
  "qxserial list |"
  "qxserial list --w|--watch"
  "qxserial scan --w|--watch"
  "qxserial scan --watch --n|--network"
  "qxserial scan --watch |"
  "qxserial --json scan --network --watch $dev/ttyU|"
  "qxserial probe sim:cam --w|"
  "qxserial get sim:cam |DeviceManufacturerInfo DeviceModelName DeviceSerialNumber DeviceTemperature DeviceUserID DeviceVendorName DeviceVersion ExposureTime Gain Height OffsetX PixelFormat TriggerMode Width"
  "qxserial --baud 57600 set sim:cam Ex|ExposureTime"
  "qxserial set sim:cam Width 640 |"
  "qxserial get sim:cam Width --type |bool float int string text"
  "qxserial get --type int sim:cam W|Width"
  "qxserial get sim:cam Width --t|--timeout --trace --type"
  "qxserial probe sim:cam --t|--timeout --trace"
  "qxserial probe sim:cam --timeout |"
  "qxserial get --timeout 5 sim:cam W|Width"
  "qxserial baud sim:cam 9600 --f|--force"
  "qxserial raw sim:cam 'r' --w|--write"
  "qxserial get --w|"
  "qxserial baud sim:cam |$rates"
  "qxserial baud sim:cam 5|57600"
  "qxserial record sim:cam --l|--learn-writable"
  "qxserial tap $dev/ttyUSB0 --l|--link"
  "qxserial r|raw record"
)
failures=0
for row in "${rows[@]}"; do
  line=${row%%|*}
  want=${row#*|}
  got=$(offers "$line" | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', expected '$want'"
    failures=$((failures + 1))
  fi
done

# The commands of the program, from the list in its help.
listed=$("$program" --help | awk '/^Commands:/ { on = 1; next } on && !/^  / { exit } on { print $1 }' | LC_ALL=C sort | tr '\n' ' ')
if [ "${listed% }" != "$commands" ]; then
  echo "FAIL: qxserial --help lists the commands '${listed% }', the completion offers '$commands'"
  failures=$((failures + 1))
fi
# Each command's own options (its usage line names them) are offered there;
# the global ones come from the Options block of its help.
for command in $commands; do
  help=$("$program" "$command" --help)
  usage=$(head -n 1 <<<"$help")
  for option in $(grep -o -- '--[a-z-]*' <<<"$usage" | sort -u) \
    $(awk '/^Options:/ { on = 1; next } on && !/^  / { exit } on' <<<"$help" | grep -o -- '^  -[-a-z]*\(, -[a-z]*\)\?' | tr -d ','); do
    if ! offers "qxserial $command sim:cam -" | grep -qx -- "$option"; then
      echo "FAIL: qxserial $command takes $option, which its completion does not offer"
      failures=$((failures + 1))
    fi
  done
done
# Every key offered is one the virtual camera has.
for key in $(offers "qxserial get sim:cam "); do
  if ! out=$("$program" get "sim:completion?serial=C1" "$key" 2>&1); then
    echo "FAIL: the completion offers the key $key, which the virtual camera does not read: $out"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] || exit 1
echo "completion: ${#rows[@]} command lines, the program's commands, options and keys"
