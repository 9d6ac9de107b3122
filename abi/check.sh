#!/bin/sh
# SPDX-License-Identifier: MIT
# check.sh [--update] LIBRARY LIST: compares the symbols LIBRARY defines in
# its dynamic table (names only) with LIST; with --update, writes them to
# LIST instead. Also checks that the SONAME carries a major version and that
# every exported symbol carries a version node (ZEL_<major>.<minor>).
set -e
update=0
if [ "$1" = --update ]; then
  update=1
  shift
fi
lib=$1
list=$2
# The nodes themselves show up as absolute symbols (type A): not exports.
table=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 != "A" {print $NF}')
symbols=$(printf '%s\n' "$table" | sed 's/@.*//' | LC_ALL=C sort)
if [ "$update" = 1 ]; then
  printf '%s\n' "$symbols" >"$list"
  exit 0
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
case "$soname" in
  *.so.[0-9]*) ;;
  *)
    echo "$lib: SONAME '$soname' has no major version" >&2
    exit 1
    ;;
esac
unversioned=$(printf '%s\n' "$table" | grep -Ev '@@?ZEL_[0-9]+\.[0-9]+$' || true)
if [ -n "$unversioned" ]; then
  echo "$lib exports symbols without a ZEL_x.y version node (see its abi/*.map):" >&2
  printf '  %s\n' $unversioned >&2
  exit 1
fi
if ! printf '%s\n' "$symbols" | diff -u "$list" - >&2; then
  echo "$lib exports other symbols than $list lists (lines with + are new, - are gone)" >&2
  exit 1
fi
