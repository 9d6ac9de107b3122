#!/bin/sh
# SPDX-License-Identifier: MIT
# The message board end to end with nothing running: zelbb starts the
# servers on demand, puts, watches, reads and takes patterns, and zelns
# shows the export of "BB". Every step checks its output; the script fails
# at the first surprise.
#
# Outside a private network namespace it enters one first, so it meets no
# other name server; without ZEL_BIN_DIR (the build's bin folder, which ctest
# sets) it then installs what is missing and builds.
set -eu
cd "$(dirname "$0")/.."
if [ "${ZEL_IN_NETNS:-}" != 1 ]; then
  if [ -z "${ZEL_BIN_DIR:-}" ]; then
    scripts/deps.sh
    dir=$(scripts/build.sh | tail -n 1)
    export ZEL_BIN_DIR="$PWD/$dir/bin"
  fi
  exec tests/run-in-netns.sh scripts/demo.sh
fi
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the programs}"
export PATH="$ZEL_BIN_DIR:$PATH"
export ZEL_TMP_DIR="${ZEL_TMP_DIR:-$(mktemp -d)}"

finish() {
  zelbb exit 0 >/dev/null 2>&1 || true
  zelns die >/dev/null 2>&1 || true
}
trap finish EXIT

# check STATUS OUTPUT COMMAND...: shows and runs COMMAND, then compares.
check() {
  want_status=$1 want_out=$2
  shift 2
  printf '\n$ %s\n' "$*"
  status=0
  out=$("$@") || status=$?
  [ -n "$out" ] && printf '%s\n' "$out"
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ]; then
    printf 'demo: expected status %s and output:\n%s\n' "$want_status" "$want_out" >&2
    exit 1
  fi
}

check 0 '' zelbb put '(job 42 "build" /usr/lib)'
printf '\n$ zelns list\n'
zelns list | tee "$ZEL_TMP_DIR/list"
grep -q ' zelMsgServer  *BB  *v1\.0 ' "$ZEL_TMP_DIR/list" || { echo "demo: BB is not exported" >&2; exit 1; }
check 0 '(job 42 "build" /usr/lib)' zelbb read '(job ?n ?what ?where)'
check 0 'watching (job ?n "test" ?p) as clause 1
(job 7 "test" /tmp)' sh -c 'printf "%s\n" \
  "watch (job ?n \"test\" ?p) --count 1 --timeout 10" \
  "put (job 7 \"test\" /tmp)" | zelbb shell'
check 0 '' zelbb dput 1 '(job 8 "test" /usr)'
check 0 '(job 8 "test" /usr)' zelbb get --wait 10 '(job 8 ?what ?where)'
check 0 '(job 42 "build" /usr/lib)' zelbb get '(job 42 ?what ?where)'
check 0 '((job 7 "test" /tmp))' zelbb readAll '(job ?n ?what ?where)'
check 1 '()' zelbb get '(job 42 ?what ?where)'
printf '\ndemo: all steps passed\n'
