#!/bin/sh
# The steps of the demo; run by scripts/demo.sh inside a private network namespace.
set -e
export PATH="$ZEL_BIN_DIR:$PATH"
export ZEL_TMP_DIR="${ZEL_TMP_DIR:-$(mktemp -d)}"
step() { printf '\n$ %s\n' "$*"; "$@"; }

if [ -x "$ZEL_BIN_DIR/zelbb" ] && [ -x "$ZEL_BIN_DIR/zelMsgServer" ]; then
  step zelbb put '(job 42 "build" /usr/lib)'
  step zelns list
  step zelbb read '(job ?x ?y ?z)'
  printf '\n$ zelbb shell   # watch and put from one client\n'
  printf 'watch (job ?n "test" ?p) --count 1 --timeout 5\nput (job 7 "test" /tmp)\n' | zelbb shell &
  shellpid=$!
  sleep 1
  step zelbb put '(job 8 "test" /usr)'
  wait $shellpid
  step zelbb get '(job 42 ?what ?where)'
  step zelbb readAll '(job ?n ?what ?where)'
  step zelns lookup "$(id -un)" zelMsgServer BB '^v1\.' --check-port
else
  zelNameServer -noDaemonize &
  nspid=$!
  for i in 1 2 3 4 5 6 7 8 9 10; do
    zelns version >/dev/null 2>&1 && break
    sleep 0.2
  done
  step zelns version
  step zelns export demo tool svc 1.2 localhost 9 "$$" 1
  step zelns lookup demo tool svc '^1\.'
  step zelns die
  wait $nspid || true
fi
