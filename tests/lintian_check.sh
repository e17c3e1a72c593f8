#!/bin/sh
# Builds the .deb of a build folder and checks it with lintian: no error or
# warning, and the package's one override (the deliberate static link) still
# matches a tag, so that it cannot hide something else. Info-level and
# pedantic tags are shown too, for whoever looks, but do not fail the check.
# Usage: lintian_check.sh BUILD_DIR
set -eu
build=$1
command -v lintian >/dev/null ||
  { echo "lintian is not installed (Debian package lintian)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch" >/dev/null)
deb=$(ls "$scratch"/korvane_*.deb)
status=0
# As root lintian says it would rather not be; that is no finding.
# (--show-overrides would count the overridden tags as failures.)
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$scratch/tags" 2>"$scratch/errors" || status=$?
grep -v '^running with root privileges is not recommended!$' \
  "$scratch/errors" >&2 || true
cat "$scratch/tags"
if [ "$status" -ne 0 ]; then
  echo "lintian finds errors or warnings in $(basename "$deb")"
  exit 1
fi
if grep -q -e 'unused-override' -e 'mismatched-override' "$scratch/tags"; then
  echo "an override in $(basename "$deb") no longer matches its tag"
  exit 1
fi
echo "lintian: ok"
