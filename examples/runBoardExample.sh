#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the epoll board example against a board it starts on demand, checks
# what it printed, and stops the board and the name server afterwards.
# Usage: runBoardExample.sh PROGRAM BIN_DIR   (inside a network namespace)
set -u
program=$1
bin=$2
tmp=$(mktemp -d)
export ZEL_SESSION=epoll-example-$$  # its own board, whatever else runs
export ZEL_TMP_DIR="$tmp"
export PATH="$bin:$PATH"
finish() {
  status=$?
  "$bin/zelbb" exit 0 >/dev/null 2>&1 || true
  "$bin/zelns" die >/dev/null 2>&1 || true
  rm -rf "$tmp"
  exit "$status"
}
trap finish EXIT
out=$("$program" 2>&1) || {
  echo "epollBoardClient failed: $out" >&2
  exit 1
}
for line in 'read: (job 1 "build")' 'watched: (job 1 "build")'; do
  printf '%s\n' "$out" | grep -qxF "$line" || {
    echo "epollBoardClient: no '$line' in: $out" >&2
    exit 1
  }
done
printf '%s\n' "$out" | grep -q '^clause [0-9]' || {
  echo "epollBoardClient: no clause id in: $out" >&2
  exit 1
}
echo "$out"
