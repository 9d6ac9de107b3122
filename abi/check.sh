#!/bin/sh
# check.sh [--update] LIBRARY LIST: compares the symbols LIBRARY defines in
# its dynamic table (nm -D --defined-only, names only) with LIST; with
# --update, writes them to LIST instead. Also checks the SONAME carries a
# major version.
set -e
update=0
if [ "$1" = --update ]; then
  update=1
  shift
fi
lib=$1
list=$2
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}' | LC_ALL=C sort)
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
if ! printf '%s\n' "$symbols" | diff -u "$list" - >&2; then
  echo "$lib exports other symbols than $list lists (lines with + are new, - are gone)" >&2
  exit 1
fi
