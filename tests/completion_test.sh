#!/usr/bin/env bash
# Drives korvane's bash completion as bash would on a TAB: splits the line
# into COMP_WORDS, calls the completion function and compares COMPREPLY with
# what a user should be offered. Skips (status 77) without bash-completion,
# whose helpers the completion uses.
# Usage: completion_test.sh COMPLETION_FILE
set -u
completion=$(realpath "$1")
framework=${BASH_COMPLETION_SCRIPT:-/usr/share/bash-completion/bash_completion}
if [[ ! -r $framework ]]; then
  echo "skipped: no $framework (Debian package bash-completion)"
  exit 77
fi
# shellcheck source=/dev/null
. "$framework"
# shellcheck source=/dev/null
. "$completion" || exit 1
# The function that bash calls for korvane.
function=$(complete -p korvane 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
if [[ -z $function ]]; then
  echo "FAIL: $completion sets up no completion function for korvane"
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch input.txt info.md blocks.txt ./-dash.txt
mkdir inbox

# compopt only works inside a completion that bash started; record what the
# completion asks of it instead.
compopt() { compopt_args+=" $*"; }

failures=0

# The lines of standard input, sorted, on one line.
words() { grep -v '^$' | LC_ALL=C sort | paste -sd ' '; }

# LINE EXPECTED [COMPOPT]: completing at the end of LINE offers the words of
# EXPECTED (in any order), and asks compopt for COMPOPT.
check() {
  local line=$1 expected=$2 want_compopt=${3-}
  # Bash cuts words at blanks and also at the = of --output=FILE, which
  # becomes a word of its own.
  local -a words=()
  local word
  read -r -a words <<<"$line"
  [[ $line == *' ' ]] && words+=('')
  local -a split=()
  for word in "${words[@]}"; do
    if [[ $word == ?*=* ]]; then
      split+=("${word%%=*}" '=')
      [[ -n ${word#*=} ]] && split+=("${word#*=}")
    else
      split+=("$word")
    fi
  done
  COMP_WORDS=("${split[@]}")
  COMP_CWORD=$((${#split[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  compopt_args=
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  "$function" korvane "${COMP_WORDS[COMP_CWORD]}" "$prev"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | words)
  expected=$(tr ' ' '\n' <<<"$expected" | words)
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line<TAB>' offers [$got], expected [$expected]"
    ((failures++))
  fi
  if [[ -n $want_compopt && $compopt_args != *"$want_compopt"* ]]; then
    echo "FAIL: '$line<TAB>' asks compopt for [$compopt_args]," \
      "expected [$want_compopt]"
    ((failures++))
  fi
}

all_options='- -o --output= --strict --check --diff --if-changed --depfile=
  --indent --nested -L --library= --list --warn-unused -h --help -V --version'

# An option prefix gives the options it starts; one that takes a value is
# completed with its = and no space after it.
check 'korvane --st' '--strict'
check 'korvane --ver' '--version'
check 'korvane --out' '--output=' '-o nospace'
check 'korvane --l' '--library= --list'
check 'korvane --if' '--if-changed'
check 'korvane input.txt -' "$all_options"
check 'korvane --strict=' ''
# A file after an option that takes one, in each spelling; a file that
# starts with - shows that it is not taken for an option.
check 'korvane -o in' 'inbox info.md input.txt'
check 'korvane -o -d' '-dash.txt'
check 'korvane --output -d' '-dash.txt'
check 'korvane --output=in' 'inbox info.md input.txt'
check 'korvane --output=' '-dash.txt blocks.txt inbox info.md input.txt'
check 'korvane -L -d' '-dash.txt'
check 'korvane --library -d' '-dash.txt'
check 'korvane --library=bl' 'blocks.txt'
check 'korvane --depfile -d' '-dash.txt'
check 'korvane --depfile=bl' 'blocks.txt'
check 'korvane --check -o ' '-dash.txt blocks.txt inbox info.md input.txt'
# The paths themselves.
check 'korvane in' 'inbox info.md input.txt'
check 'korvane --strict input.txt bl' 'blocks.txt'
check 'korvane -- -d' '-dash.txt'

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion: ok"
