#!/bin/sh
# Builds korvane and its .deb twice, in two build folders with different
# names, from the same source, and checks that the two .deb files are byte for
# byte the same: nothing of the build folder or of the time of the build may
# end up in the package. Time stamps come from SOURCE_DATE_EPOCH, by default
# the date of the changelog's last entry, as Debian's own builds set it.
# Usage: reproducible_test.sh SOURCE_DIR CXX_COMPILER
set -eu
source=$1
compiler=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source/packaging/changelog" \
    -S Timestamp)
fi
export SOURCE_DATE_EPOCH

for build in first second-build; do
  cmake -S "$source" -B "$scratch/$build" -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
  cmake --build "$scratch/$build" --parallel "$(nproc)" >/dev/null
  (cd "$scratch/$build" && cpack -G DEB -B "$scratch/$build/deb" >/dev/null)
done
first=$(ls "$scratch"/first/deb/korvane_*.deb)
second=$(ls "$scratch"/second-build/deb/korvane_*.deb)
if ! cmp "$first" "$second"; then
  # Say which files differ, to start looking.
  for deb in "$first" "$second"; do
    dpkg-deb -R "$deb" "${deb%.deb}.tree"
  done
  diff -r "${first%.deb}.tree" "${second%.deb}.tree" || true
  dpkg-deb -c "$first" >"$scratch/first.list"
  dpkg-deb -c "$second" | diff "$scratch/first.list" - || true
  echo "two builds of the same source give different .deb files"
  exit 1
fi
echo "reproducible: both builds give $(basename "$first"), $(wc -c <"$first") bytes"
