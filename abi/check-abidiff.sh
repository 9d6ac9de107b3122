#!/bin/sh
# SPDX-License-Identifier: MIT
# check-abidiff.sh [--update] BUILD_DIR: the binary interface of each shared
# library built in BUILD_DIR (abidw, from its debug information, limited to
# the types its public headers declare) against the one recorded in
# abi/<library>.abi. Any change abidiff reports to what was recorded fails:
# a function or variable gone, a parameter or return type changed, a
# record's size or layout changed, an enumerator's value changed. Added
# symbols are left to abi/check.sh and the lists beside it, which must be
# updated for them anyway. With --update, the records are rewritten from
# BUILD_DIR (after a deliberate change of the interface: docs/abi.md).
set -eu
update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi
build=${1:?usage: abi/check-abidiff.sh [--update] BUILD_DIR}
abi=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$abi")
command -v abidw >/dev/null || "$src/scripts/deps.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# library:its public headers (the installed ones)
status=0
for entry in kel:kel/kel.h zelCommon:zelCommon/zelCommon.h,zelCommon/zelCommonpp.h \
  vync:vync/vync.h,vync/vyncpp.h \
  zelnsclient:nsclient/nsclient.h,nsclient/nsclientpp.h,nsprotocol/nsprotocol.h; do
  lib=${entry%%:*}
  # A folder of the public headers alone: abidw matches the debug
  # information's (relative) paths by their last part.
  mkdir "$tmp/$lib"
  for h in $(echo "${entry#*:}" | tr , ' '); do
    cp "$src/$h" "$tmp/$lib/"
  done
  file=$build/lib/lib$lib.so.1
  [ -f "$file" ] || { echo "check-abidiff: no $file (build first)" >&2; exit 2; }
  if ! readelf -S "$file" | grep -q '\.debug_info'; then
    echo "check-abidiff: $file has no debug information (a RelWithDebInfo or Debug build is needed)" >&2
    exit 2
  fi
  # Types the headers do not define (a handle's record) are left out, and
  # so are paths and lines, which change without changing the interface,
  # and the C and C++ libraries' own declarations (abi/system.suppr).
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$tmp/$lib" --drop-private-types \
    --suppressions "$abi/system.suppr" "$file" >"$tmp/$lib.abi"
  if [ "$update" = 1 ]; then
    cp "$tmp/$lib.abi" "$abi/$lib.abi"
    continue
  fi
  [ -f "$abi/$lib.abi" ] || { echo "check-abidiff: no recorded $abi/$lib.abi" >&2; exit 2; }
  if ! abidiff --no-added-syms "$abi/$lib.abi" "$tmp/$lib.abi" >"$tmp/$lib.diff" 2>&1; then
    echo "check-abidiff: lib$lib differs from the recorded interface (abi/$lib.abi):" >&2
    cat "$tmp/$lib.diff" >&2
    status=1
  fi
done
[ "$status" = 0 ] && [ "$update" = 0 ] && echo "check-abidiff: every library matches its recorded interface"
exit "$status"
