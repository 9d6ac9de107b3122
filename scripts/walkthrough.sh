#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the walkthrough of README.md ("Using it") line by line, as a reader
# would type it, with nothing running beforehand: every line must succeed,
# and a line ending in "# -> TEXT" must print exactly TEXT. --runs N repeats
# the whole walkthrough N times in a row, each from scratch.
#
# Outside a private network namespace it enters one first, so it meets no
# other name server; without ZEL_BIN_DIR (the build's bin folder, which ctest
# sets) it then installs what is missing and builds.
set -u
cd "$(dirname "$0")/.."
runs=1
case "${1:-}" in
  "") ;;
  --runs) runs=${2:?--runs needs a number} ;;
  *) echo "usage: scripts/walkthrough.sh [--runs N]" >&2; exit 2 ;;
esac
if [ "${ZEL_IN_NETNS:-}" != 1 ]; then
  if [ -z "${ZEL_BIN_DIR:-}" ]; then
    scripts/deps.sh
    dir=$(scripts/build.sh | tail -n 1)
    export ZEL_BIN_DIR="$PWD/$dir/bin"
  fi
  exec tests/run-in-netns.sh scripts/walkthrough.sh --runs "$runs"
fi
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the programs}"
export PATH="$ZEL_BIN_DIR:$PATH"
# The README finds the board under the default session, the login name. A
# reader who became root with su or sudo keeps a login name other than
# root's: be that reader when we can (root, no login name of our own yet).
if [ "$(id -u)" = 0 ] && [ -z "${ZEL_SESSION:-}" ] && ! logname >/dev/null 2>&1; then
  { echo 1 >/proc/self/loginuid; } 2>/dev/null || true
fi
work=$(mktemp -d)
trap 'zelbb exit 0 >/dev/null 2>&1; zelns die >/dev/null 2>&1; rm -rf "$work"' EXIT

# The shell block after the walkthrough marker.
awk '/<!-- walkthrough/ { marked = 1; next }
     marked && /^```sh/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' README.md >"$work/lines"
[ -s "$work/lines" ] || { echo "walkthrough: no walkthrough block in README.md" >&2; exit 1; }

run=1
while [ "$run" -le "$runs" ]; do
  dir="$work/run$run"
  mkdir "$dir"
  export ZEL_TMP_DIR="$dir"
  n=0
  # Each line runs in this shell, as typed: variables and jobs carry over.
  while IFS= read -r line <&3; do
    n=$((n + 1))
    status=0
    eval "$line" >"$dir/out.$n" 2>"$dir/err.$n" || status=$?
    if [ "$status" != 0 ]; then
      printf 'walkthrough run %s, line %s: status %s\n  %s\n' "$run" "$n" "$status" "$line" >&2
      cat "$dir/err.$n" >&2
      exit 1
    fi
  done 3<"$work/lines"
  wait
  # What the "# ->" comments promise.
  n=0
  while IFS= read -r line <&3; do
    n=$((n + 1))
    case $line in
      *"# -> "*)
        want=${line##*# -> }
        got=$(cat "$dir/out.$n")
        if [ "$got" != "$want" ]; then
          printf 'walkthrough run %s, line %s printed:\n%s\ninstead of:\n%s\n' "$run" "$n" "$got" "$want" >&2
          exit 1
        fi
        ;;
    esac
  done 3<"$work/lines"
  grep -q ' zelMsgServer  *BB  *v1\.0 ' "$dir"/out.* || { echo "walkthrough run $run: BB not listed" >&2; exit 1; }
  run=$((run + 1))
done
echo "walkthrough: $runs runs passed"
