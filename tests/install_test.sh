#!/bin/sh
# Installs the build into a scratch prefix and builds the .deb, and checks
# that each holds the binary, the man page, the shell completion and the
# package's documents, that the binary runs, and that the .deb's control
# fields and binary are what Debian expects.
# Usage: install_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "$*"
  exit 1
}

check() {  # ROOT: the tree that an install made
  test -x "$1/bin/korvane" || fail "no bin/korvane in $1"
  man=$1/share/man/man1/korvane.1.gz
  test -f "$man" || fail "no gzipped man page in $1"
  test ! -e "$1/share/man/man1/korvane.1" || fail "an uncompressed man page in $1"
  gzip -dc "$man" | grep -q "\"korvane $version\"" ||
    fail "the man page does not name version $version"
  completion=$1/share/bash-completion/completions/korvane
  test -f "$completion" || fail "no bash completion in $1"
  if command -v bash >/dev/null; then
    bash -c '. "$1" && complete -p korvane' sh "$completion" >/dev/null ||
      fail "$completion does not set up a completion for korvane"
  fi
  doc=$1/share/doc/korvane
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    "$doc/copyright" || fail "no machine-readable copyright file in $doc"
  gzip -dc "$doc/changelog.gz" >"$scratch/changelog" ||
    fail "no changelog.gz in $doc"
  got=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
  [ "$got" = "$version" ] ||
    fail "the changelog's last entry is for $got, not $version"
  test -f "$1/share/lintian/overrides/korvane" || fail "no lintian override in $1"
  # Only the first line: later lines of --version name the licence.
  got=$("$1/bin/korvane" --version | sed -n 1p)
  [ "$got" = "korvane $version" ] || fail "version: $got"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check "$scratch/prefix"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/korvane_*.deb)
dpkg-deb --field "$deb" Package Version Depends
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] ||
  fail "the .deb is not version $version"
depends=$(dpkg-deb --field "$deb" Depends)
case $depends in
  diffutils\ \(*|*,\ diffutils\ \(*) ;;
  *) fail "Depends does not name diffutils with a version: $depends" ;;
esac
# A summary line, then the long text.
[ "$(dpkg-deb --field "$deb" Description | wc -l)" -gt 1 ] ||
  fail "the .deb has no long text"
dpkg-deb -x "$deb" "$scratch/root"
check "$scratch/root/usr"
sections=$(readelf -S -W "$scratch/root/usr/bin/korvane")
for section in .symtab .comment; do
  case $sections in
    *" $section "*) fail "the packaged binary keeps its $section section" ;;
  esac
done
echo "install and .deb: ok"
