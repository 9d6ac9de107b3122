#!/bin/sh
# SPDX-License-Identifier: MIT
# Every manual page renders without a single groff warning and has the
# sections a reader looks for. "-ww" turns on every warning; "-wall" leaves
# out undefined macros and registers, the ones a misspelt request gives.
# Usage: manPagesTest.sh PAGE...
status=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "FAIL $page: missing or empty"
    status=1
    continue
  fi
  warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL $page: groff says:"
    echo "$warnings"
    status=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    if ! grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page"; then
      echo "FAIL $page: no $section section"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "$# pages clean"
exit $status
