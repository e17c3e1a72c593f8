#!/bin/sh
# Installs the build into a scratch prefix and builds the .deb, and checks
# that each holds the binary and the man page and that the binary runs.
# Usage: install_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check() {  # ROOT: the tree that an install made
  test -x "$1/bin/korvane" || { echo "no bin/korvane in $1"; exit 1; }
  test -f "$1/share/man/man1/korvane.1" || { echo "no man page in $1"; exit 1; }
  grep -q "\"korvane $version\"" "$1/share/man/man1/korvane.1" ||
    { echo "the man page does not name version $version"; exit 1; }
  got=$("$1/bin/korvane" --version)
  [ "$got" = "korvane $version" ] || { echo "version: $got"; exit 1; }
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check "$scratch/prefix"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/korvane_*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb -x "$deb" "$scratch/root"
check "$scratch/root/usr"
echo "install and .deb: ok"
