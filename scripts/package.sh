#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the tree and checks them as a user meets
# them: dpkg-buildpackage in a copy of the tree outside it (no build file
# lands in the sources), lintian (any error fails; warnings are listed, and
# docs/packaging.md says why each is left), then the packages unpacked into
# a throwaway root, where every installed ELF file must lack a RUNPATH,
# every --version must name the tree's version, the Python package must
# import, and the README's walkthrough must pass against the installed
# programs in a private network namespace.
#
# Usage: scripts/package.sh [--out DIR] [--reproducible]
#   --out DIR       where the .deb files are left (default build/packages)
#   --reproducible  also builds a second time, in another folder under
#                   another host name, and compares the packages byte for byte
set -eu
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build/packages
twice=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --reproducible) twice=1; shift ;;
    --build-only) only=${2:?}; shift 2 ;; # inner step of --reproducible
    *) echo "usage: scripts/package.sh [--out DIR] [--reproducible]" >&2; exit 2 ;;
  esac
done
for tool in dpkg-buildpackage dh lintian fakeroot; do
  command -v "$tool" >/dev/null || scripts/deps.sh
done

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
fail() {
  echo "package: $*" >&2
  exit 1
}

# build DIR: the tree's files (tracked and new, not ignored) copied to DIR,
# and the packages built there; they land in DIR's parent.
build() {
  mkdir -p "$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard | while IFS= read -r f; do
      [ -e "$f" ] && printf '%s\n' "$f"
    done | tar -c -T - -f - | tar -x -C "$1"
  else
    tar -c --exclude=./build --exclude=./.git -f - . | tar -x -C "$1"
  fi
  log=$(dirname "$1")/build.log
  jobs=$(($(nproc) > 6 ? 6 : $(nproc)))
  if ! (cd "$1" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
    tail -n 15 "$log" >&2
    mkdir -p "$out" && cp "$log" "$out/build.log"
    fail "dpkg-buildpackage failed (the whole log: $out/build.log)"
  fi
}

if [ -n "$only" ]; then
  build "$only"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "package: building zel $version"
build "$work/one/zel-$version"
changes=$(ls "$work"/one/*.changes)

echo "package: lintian"
status=0
lintian --fail-on error --tag-display-limit 0 --display-info "$changes" >"$work/lintian.raw" 2>&1 || status=$?
grep -v "running with root privileges" "$work/lintian.raw" >"$work/lintian.log" || true
if [ "$status" != 0 ]; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors (status $status)"
fi
if [ -s "$work/lintian.log" ]; then
  sed 's/^/  /' "$work/lintian.log"
else
  echo "  no tags"
fi

if [ "$twice" = 1 ]; then
  echo "package: building again, in another folder under another host name"
  unshare --uts sh -c 'hostname other-builder && exec "$@"' sh \
    "$src/scripts/package.sh" --build-only "$work/two/elsewhere/zel-$version"
  for deb in "$work"/one/*.deb; do
    other=$work/two/elsewhere/$(basename "$deb")
    if ! cmp -s "$deb" "$other"; then
      mkdir -p "$work/cmp/a" "$work/cmp/b"
      dpkg-deb -R "$deb" "$work/cmp/a/$(basename "$deb")"
      dpkg-deb -R "$other" "$work/cmp/b/$(basename "$deb")"
      diff -rq "$work/cmp/a" "$work/cmp/b" >&2 || true
      fail "$(basename "$deb") differs between the two builds"
    fi
  done
  echo "  the two builds are identical"
fi

echo "package: unpacking into a throwaway root"
root=$work/root
for deb in "$work"/one/*.deb; do
  case "$deb" in *-dbgsym_*) continue ;; esac # debug information only
  dpkg-deb -x "$deb" "$root"
done

# No installed program or library carries a RUNPATH (or the older RPATH).
find "$root" -type f | while read -r f; do
  if head -c 4 "$f" | grep -q 'ELF'; then
    if readelf -d "$f" | grep -Eq '\((RUNPATH|RPATH)\)'; then
      fail "$f carries a run path: $(readelf -d "$f" | grep -E 'RUNPATH|RPATH')"
    fi
  fi
done

export LD_LIBRARY_PATH="$root/usr/lib/$arch"
# The programs tried below load the unpacked libraries, not a build's.
ldd "$root/usr/bin/zelMsgServer" | grep -q "libvync.so.1 => $root/" ||
  fail "zelMsgServer does not load the unpacked libvync: $(ldd "$root/usr/bin/zelMsgServer" | grep libvync)"
for tool in zelbb zelns; do
  line=$("$root/usr/bin/$tool" --version)
  [ "$line" = "$tool (zel) $version" ] || fail "$tool --version says '$line', not zel $version"
done
py=$(PYTHONPATH="$root/usr/lib/python3/dist-packages" python3 -c 'import zel; print(zel.__version__)') ||
  fail "the installed Python package does not import"
[ "$py" = "$version" ] || fail "the Python package says version $py, not $version"

echo "package: the examples built against the unpacked development files"
examples=$root/usr/share/doc/zel/examples
[ -f "$examples/CMakeLists.txt" ] || fail "no examples in /usr/share/doc/zel/examples"
mkdir "$work/examples"
# shellcheck disable=SC2046
PKG_CONFIG_PATH="$root/usr/lib/$arch/pkgconfig" cc -std=c11 -Wall -Wextra -Werror "$examples/boardWatch.c" \
  -o "$work/examples/boardWatch" $(PKG_CONFIG_PATH="$root/usr/lib/$arch/pkgconfig" pkg-config --cflags --libs zel-vync) ||
  fail "boardWatch.c does not build through pkg-config"
cmake -S "$examples" -B "$work/examples/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >"$work/examples.log" 2>&1 &&
  cmake --build "$work/examples/cmake" >>"$work/examples.log" 2>&1 ||
  fail "the examples' CMake project does not build: $(tail -n 20 "$work/examples.log")"

echo "package: the README's walkthrough against the installed programs"
ZEL_BIN_DIR="$root/usr/bin" tests/run-in-netns.sh scripts/walkthrough.sh ||
  fail "the walkthrough fails against the installed packages"

mkdir -p "$out"
cp "$work"/one/*.deb "$out"/
echo "package: all steps passed; the packages are in $out"
