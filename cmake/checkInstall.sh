#!/bin/sh
# SPDX-License-Identifier: MIT
# checkInstall.sh BUILD_DIR: what an install of BUILD_DIR holds, against
# what the packages promise: no installed program or library carries a run
# path, the CMake package finds each library as a component (and fails
# plainly on one it lacks), and share/doc holds documents whose links lead
# to files installed beside them, none of the developers' notes.
set -eu
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() {
  echo "checkInstall: $*" >&2
  exit 1
}
DESTDIR="" cmake --install "$build" --prefix "$prefix" >/dev/null

find "$prefix" -type f | while read -r f; do
  if head -c 4 "$f" | grep -q ELF && readelf -d "$f" | grep -Eq '\((RUNPATH|RPATH)\)'; then
    fail "${f#"$prefix"/} carries a run path: $(readelf -d "$f" | grep -E 'RUNPATH|RPATH')"
  fi
done

# find_package(zel COMPONENTS ...): each component, then one that is none.
mkdir "$tmp/project"
cat >"$tmp/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(componentCheck LANGUAGES C)
find_package(zel 1 REQUIRED COMPONENTS ${WANTED})
foreach(c ${WANTED})
  if(c STREQUAL "zelCommon")
    set(c common)
  endif()
  if(NOT TARGET zel::${c})
    message(FATAL_ERROR "component ${c} found, but no zel::${c}")
  endif()
endforeach()
CMAKE
for wanted in vync kel nsclient zelCommon common "vync;nsclient"; do
  cmake -S "$tmp/project" -B "$tmp/c" -DCMAKE_PREFIX_PATH="$prefix" "-DWANTED=$wanted" >"$tmp/out" 2>&1 ||
    fail "find_package(zel COMPONENTS $wanted) fails: $(cat "$tmp/out")"
  rm -rf "$tmp/c"
done
if cmake -S "$tmp/project" -B "$tmp/c" -DCMAKE_PREFIX_PATH="$prefix" -DWANTED=bogus >"$tmp/out" 2>&1; then
  fail "find_package(zel COMPONENTS bogus) succeeds"
fi
grep -q "no component bogus" "$tmp/out" || fail "find_package(zel COMPONENTS bogus) says: $(cat "$tmp/out")"

doc=$prefix/share/doc/zel
for note in performance.md reliability.md packaging.md; do
  [ ! -e "$doc/$note" ] || fail "share/doc/zel holds the developers' note $note"
done
# Every relative link of an installed document leads to an installed file.
for page in "$doc"/*.md; do
  grep -o '](\([^)#]*\)[)#]' "$page" | sed 's/^](//; s/[)#]$//' | while read -r target; do
    case "$target" in
      "" | http:* | https:* | mailto:*) continue ;;
    esac
    [ -e "$(dirname "$page")/$target" ] ||
      fail "share/doc/zel/$(basename "$page") links to $target, which is not installed"
  done
done
echo "checkInstall: all checks passed"
