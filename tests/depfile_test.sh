#!/bin/sh
# A tiny project built by GNU make and by ninja, each with a rule that runs
# korvane --depfile --if-changed: the output is made again when the
# reference, which only the dependency file names, changes, and not
# otherwise; and when korvane runs but leaves the output as it was, ninja
# (restat) skips what depends on it.
# Usage: depfile_test.sh KORVANE
set -eu
korvane=$1
for tool in make ninja; do
  command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A project whose reference has a space in its name, which the dependency
# file must escape.
setup() {
  rm -rf "$scratch/p" && mkdir "$scratch/p" && cd "$scratch/p"
  printf '#####INSERT greeting\nbody\n' > page.in
  printf '#####BEGIN greeting\nHello\n#####END\n' > 'my blocks.txt'
}
# Waits out the file system's time stamp granularity, so that a change made
# next is newer than what was built.
tick() { sleep 1; }

# make: the rule names only the input; the dependency file adds the rest.
setup
cat > Makefile <<EOM
page.out: page.in
	$korvane --depfile=\$@.d --if-changed -o \$@ page.in 'my blocks.txt'
-include page.out.d
EOM
make -s || fail "make: first build"
[ "$(cat page.out)" = "Hello
body" ] || fail "make: wrong output"
make -q || fail "make: rebuilds with nothing changed"
tick
printf '#####BEGIN greeting\nHi\n#####END\n' > 'my blocks.txt'
make -q && fail "make: does not see the reference change"
make -s || fail "make: second build"
[ "$(head -n 1 page.out)" = "Hi" ] || fail "make: output not rebuilt"

# ninja: deps = gcc reads the dependency file; restat skips the copy when
# korvane leaves page.out as it was.
setup
cat > build.ninja <<EOM
rule korvane
  command = $korvane --depfile=\$out.d --if-changed -o \$out \$in 'my blocks.txt'
  depfile = \$out.d
  deps = gcc
  restat = 1
rule copy
  command = cp \$in \$out
build page.out: korvane page.in
build final.out: copy page.out
EOM
ninja -d keepdepfile >/dev/null || fail "ninja: first build"
[ "$(cat final.out)" = "Hello
body" ] || fail "ninja: wrong output"
ninja -n | grep -q 'no work to do' || fail "ninja: rebuilds with nothing changed"
tick
touch 'my blocks.txt'  # newer, same contents
ninja > log || fail "ninja: build after touch"
grep -q 'korvane' log || fail "ninja: does not see the reference (deps = gcc)"
grep -q 'cp page.out' log && fail "ninja: copies an output that did not change"
tick
printf '#####BEGIN greeting\nHi\n#####END\n' > 'my blocks.txt'
ninja > log || fail "ninja: build after change"
[ "$(head -n 1 final.out)" = "Hi" ] || fail "ninja: output not rebuilt"
echo "make and ninja: ok"
