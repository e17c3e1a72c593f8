#!/bin/sh
# The man page reads as written: the macros that alternate fonts join their
# words without spaces, so a sentence set in one of them runs together.
# Each phrase below must come out of groff with its spaces.
# Usage: man_page_test.sh GROFF MAN_PAGE
groff=$1
page=$2

text=$("$groff" -man -Tascii -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')
[ -n "$text" ] || { echo "groff rendered nothing from $page"; exit 1; }

status=0
while IFS= read -r phrase; do
  case $text in
    *"$phrase"*) ;;
    *) echo "not in the rendered man page: $phrase"; status=1 ;;
  esac
done <<'PHRASES'
shown as \xNN, except the usage line, which goes to standard output
#####ERROR: ID id not found.
reference:line: warning: END line outside any block is ignored
input:line: error: ID 'id' not found
path:line: warning: block 'id' is shadowed by path:line
the status is 0, or 4 with --strict and a flaw or no block at all
PHRASES
exit $status
