#!/usr/bin/env bash
# A manual page written from a program's help (man/make_page.cmake): groff
# renders it without a warning, its title carries the program's version, its
# SYNOPSIS names every option of the help's usage, its DESCRIPTION starts
# with the description (not with a usage line help2man did not take), every
# option of the help's Options: block is on the page, and for a program with
# commands its COMMANDS section has each command of the program's list with
# the usage line of the command's own help.
#   man_page_test.sh PAGE PROGRAM VERSION [commands]
set -euo pipefail
page=${1:?usage: man_page_test.sh PAGE PROGRAM VERSION [commands]}
program=${2:?usage: man_page_test.sh PAGE PROGRAM VERSION [commands]}
version=${3:?usage: man_page_test.sh PAGE PROGRAM VERSION [commands]}
name=$(basename "$program")
if ! command -v groff >/dev/null; then
  echo "skipped: no groff"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff cannot render $page: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"
title=$(grep -m 1 '^\.TH ' "$page" || true)
[[ $title == ".TH ${name^^} \"1\" "*"\"$name $version"* ]] || fail "the title of $page names no $name $version: $title"

# section NAME: the text of the page's section NAME, with roff's escapes of
# hyphen and backslash and its font changes undone.
section() {
  awk -v want="$1" '/^\.SH / { on = ($2 == want); next } on' "$page" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\f[BRI]//g' -e 's/\\[,\/]//g'
}
help=$("$program" --help)
# The usage: its first line up to the first blank line.
usage=$(awk 'tolower($0) ~ /^usage:/ { on = 1 } on && /^$/ { exit } on' <<<"$help")
[ -n "$usage" ] || fail "$program --help has no usage line"
synopsis=$(section SYNOPSIS)
grep -qw -- "$name" <<<"$synopsis" || fail "the SYNOPSIS of $page does not name $name: $synopsis"
while read -r option; do
  grep -qE -- "${option}([^a-z-]|$)" <<<"$synopsis" || fail "the SYNOPSIS of $page drops $option of the usage: $synopsis"
done < <(grep -o -- '--[a-z][a-z-]*' <<<"$usage" | sort -u)
description=$(section DESCRIPTION | grep -v '^\.' | grep -m 1 . || true)
[ -n "$description" ] || fail "the DESCRIPTION of $page is empty"
if grep -qi '^ *usage:' <<<"$(section DESCRIPTION)"; then
  fail "the DESCRIPTION of $page holds a usage line help2man did not take: $(section DESCRIPTION | head -n 3)"
fi
# The options of the help's Options: block, each on the page.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BRI]//g' "$page")
while read -r option; do
  grep -qE -- "${option}([^a-z-]|$)" <<<"$text" || fail "$page does not name $option of the help's options"
done < <(awk '/^Options:/ { on = 1; next } on && !/^  / && !/^$/ { exit } on' <<<"$help" |
  grep -o -- '^  --[a-z][a-z-]*' | tr -d ' ')

if [ "${4:-}" = commands ]; then
  commands=$("$program" --help | awk '/^Commands:/ { on = 1; next } on && !/^  / { exit } on { print $1 }')
  [ -n "$commands" ] || fail "$program --help lists no commands"
  # The tag lines of the section's entries (the line after each .TP), with
  # roff's escapes of hyphen and backslash undone.
  tags=$(awk '/^\.SH COMMANDS/ { on = 1; next } on && /^\.SH / { exit } on && tag { print; tag = 0 }
              on && /^\.TP/ { tag = 1 }' "$page" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\f[BRI]//g' -e 's/ *$//')
  entries=0
  for command in $commands; do
    usage=$("$program" "$command" --help | head -n 1)
    # help shows the program's own help, which is the page's synopsis.
    [[ $usage == "Usage: $name $command"* ]] || continue
    entries=$((entries + 1))
    want=$(sed -e "s/^Usage: $name //" -e 's/ *$//' <<<"$usage")
    grep -qxF -- "$want" <<<"$tags" || fail "the COMMANDS section of $page has no entry '$want'; it has: $tags"
  done
  [ "$entries" -gt 0 ] || fail "no command of $program has a help of its own"
  [ "$(grep -c . <<<"$tags")" -eq "$entries" ] || fail "the COMMANDS section of $page has other entries: $tags"
fi
[ $failures -eq 0 ] || exit 1
echo "$page: renders cleanly, names $name $version${4:+, every command}"
