#!/bin/sh
# SPDX-License-Identifier: MIT
# What a tool writer gets from an install: installs the build into a
# temporary prefix, builds the examples it installs (share/doc/zel/examples)
# against that prefix alone (as C11 and C++17 through pkg-config, and as a
# CMake project through find_package), checks the installed libraries'
# exported symbols against abi/, and runs the examples against the installed
# servers in a private network namespace.
# Usage: scripts/sdk-check.sh [BUILD_DIR]   (default build/release)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ "${ZEL_IN_NETNS:-}" != 1 ]; then
  exec tests/run-in-netns.sh scripts/sdk-check.sh "$build"
fi
src=$PWD
tmp=$(mktemp -d)
prefix=$tmp/prefix
finish() {
  status=$?
  if [ -x "$prefix/bin/zelns" ]; then
    "$prefix/bin/zelbb" exit 0 >/dev/null 2>&1 || true
    ZEL_SESSION=doc "$prefix/bin/zelbb" exit 0 >/dev/null 2>&1 || true
    "$prefix/bin/zelns" die >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
  [ "$status" = 0 ] && echo "sdk-check: all steps passed"
  exit "$status"
}
trap finish EXIT
fail() {
  echo "sdk-check: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name zel-vync.pc)")/..
libdir=$(cd "$libdir" && pwd)

# The EXAMPLES of the libraries' installed manual pages, as a reader copies
# them from the rendered page.
man3=$(dirname "$(find "$prefix" -name libvync.3)")
for page in libvync libzelnsclient; do
  groff -man -Tutf8 -P-cbou "$man3/$page.3" 2>/dev/null |
    awk '/^EXAMPLES/ { on = 1; next } /^SEE ALSO/ { on = 0 } on && /#include/ { code = 1 } on && code' \
      >"$tmp/$page.c"
done

# Only the prefix: the examples as installed, built in a folder of their own.
cp -r "$(dirname "$(find "$prefix" -path '*/examples/exportService.c')")" "$tmp/examples"
cd "$tmp"
mkdir bin
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for c in exportService findService boardWatch; do
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -pedantic "examples/$c.c" -o "bin/$c" \
    $(pkg-config --cflags --libs zel-vync zel-nsclient)
done
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "examples/boardClient.cpp" -o bin/boardClient \
  $(pkg-config --cflags --libs zel-vync zel-nsclient)
for page in libvync libzelnsclient; do
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -pedantic "$page.c" -o "bin/$page" \
    $(pkg-config --cflags --libs zel-vync zel-nsclient) || fail "the EXAMPLES of $page(3) do not build"
done
cmake -S examples -B cmake -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build cmake >/dev/null

for lib in vync kel zelCommon zelnsclient; do
  "$src/abi/check.sh" "$libdir/lib$lib.so.1" "$src/abi/$lib.symbols"
done

export PATH="$prefix/bin:$PATH"
export LD_LIBRARY_PATH="$libdir"
export ZEL_TMP_DIR="$tmp"
# await TEXT FILE: until FILE holds the line TEXT (10 s at most).
await() {
  n=0
  until grep -qx "$1" "$2" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -le 200 ] || fail "no '$1' in $2: $(cat "$2" 2>/dev/null)"
    sleep 0.05
  done
}

# A lookup that waits for an export: the finder registers its interest
# first, then the service is exported and served until the finder is done.
zelNameServer
n=0
until zelns version >/dev/null 2>&1; do
  n=$((n + 1))
  [ "$n" -le 200 ] || fail "the name server does not answer"
  sleep 0.05
done
bin/findService >find.out 2>&1 &
finder=$!
await "waiting for greeter" find.out
bin/exportService >export.out 2>&1 || fail "exportService: $(cat export.out)"
wait "$finder" || fail "findService: $(cat find.out)"
grep -qx 'reply: hello, example' find.out || fail "findService: $(cat find.out)"
grep -q '^found zelExample greeter v1.0 on port ' find.out || fail "findService: $(cat find.out)"
grep -qx 'served, loop ended with 0' export.out || fail "exportService: $(cat export.out)"

# The board, started on demand by the first example that needs it.
bin/boardWatch >watch.out 2>&1 || fail "boardWatch: $(cat watch.out)"
for line in 'read: (job 1 "build")' 'watched: (job 1 "build")'; do
  grep -qxF "$line" watch.out || fail "boardWatch: no '$line' in: $(cat watch.out)"
done
for client in bin/boardClient cmake/boardClient; do
  out=$("$client") || fail "$client: $out"
  printf '%s\n' "$out" | grep -qxF 'taken: ((task 2 "link") (task 1 "compile"))' || fail "$client: $out"
  printf '%s\n' "$out" | grep -q '^board: zelMsgServer BB v1\.' || fail "$client: $out"
done

# The pages' examples: the first puts and reads on the board of session
# "doc", the second finds that board.
out=$(ZEL_SESSION=doc bin/libvync) || fail "libvync(3) example: $out"
[ "$out" = '(job 42 "build")' ] || fail "libvync(3) example: $out"
out=$(bin/libzelnsclient) || fail "libzelnsclient(3) example: $out"
printf '%s\n' "$out" | grep -q '^v1\.[0-9]* on .* port [0-9]*$' || fail "libzelnsclient(3) example: $out"
