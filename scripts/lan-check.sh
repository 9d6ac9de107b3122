#!/bin/sh
# SPDX-License-Identifier: MIT
# The check of one session across a network, done as a new user would: three
# test hosts on this machine (tests/lan/lan.sh), ZEL_NS_HOST=h1 on each, the
# name server started on h1 and everything else on demand. One PASS or FAIL
# line per point; the exit status is 1 when any failed.
# Usage: scripts/lan-check.sh [--bin DIR]   (default: build with scripts/build.sh)
# Needs root (test hosts), nftables (the cut) and python3.
. "$(dirname "$0")/../tests/lan/lan.sh"
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--bin" ] && [ -n "${2:-}" ]; then
  bin=$(cd "$2" && pwd)
else
  bin=$PWD/$(scripts/build.sh | tail -n 1)/bin
fi
export PATH="$bin:$PATH" ZEL_NS_HOST=h1 ZEL_SESSION=lancheck
lan_up 3

lan_on 1 zelNameServer
lan_wait 10 lan_on 1 zelns version || lan_fail "the name server starts on h1"

lan_on 2 zelbb put '(greeting "from h2")' >/dev/null 2>&1
got=$(lan_on 3 zelbb read '(greeting ?who)' 2>&1)
lan_expect "a put on h2 is read on h3" [ "$got" = '(greeting "from h2")' ]

w=$LAN_DIR/watch
lan_bg 3 "$w" zelbb watch '(job ?n "test")' --count 1 --timeout 30
watch=$LAN_PID
lan_wait 20 grep -q 'as clause' "$w"
lan_on 1 zelbb put '(job 7 "test")' >/dev/null 2>&1
wait "$watch"
lan_expect "a watch on h3 is called back by a put on h1" grep -qF '(job 7 "test")' "$w"

servers=0
boards=0
for k in 1 2 3; do
  servers=$((servers + $(lan_procs $k zelNameServer | wc -l)))
  boards=$((boards + $(lan_procs $k zelMsgServer | wc -l)))
done
listed=$(lan_on 1 zelns list 2>&1 | grep -c ' BB ')
lan_expect "one board in the LAN (running $boards, listed $listed) and one name server ($servers)" \
  [ "$boards" -eq 1 -a "$listed" -eq 1 -a "$servers" -eq 1 ]
found=$(lan_on 3 zelns --json lookup lancheck zelMsgServer BB --addr 2>&1)
lan_expect "the board is listed with its LAN address ($(lan_addr 2))" \
  sh -c "echo '$found' | grep -q '\"address\": *\"$(lan_addr 2)\"'"

# The board's host is cut off; h3's read looks for the board meanwhile.
lan_cut 2
t0=$(date +%s%N)
lan_on 3 timeout 60 zelbb read '(greeting ?who)' >"$LAN_DIR/read" 2>&1 &
reader=$!
worst=0
for i in 1 2 3 4 5; do
  for k in 1 3; do
    lan_time 10 $k zelns version
    [ "$LAN_RC" -eq 0 ] || LAN_MS=99999
    [ "$LAN_MS" -gt "$worst" ] && worst=$LAN_MS
  done
done
lan_expect "innocent name-server requests under 1 s while the board's host is cut off (worst $worst ms)" \
  [ "$worst" -lt 1000 ]
wait "$reader"
rc=$?
ms=$((($(date +%s%N) - t0) / 1000000))
lan_expect "h3's read answered or refused within 40 s meanwhile (exit $rc after $ms ms)" \
  [ "$rc" -le 2 -a "$ms" -lt 40000 ]

lan_heal 2
readable() { [ "$(lan_on 3 zelbb read '(greeting ?who)' 2>/dev/null)" = '(greeting "from h2")' ]; }
t0=$(date +%s)
lan_wait 20 readable
ok=$?
lan_expect "h2's put readable from h3 within 20 s once the cut heals ($(($(date +%s) - t0)) s)" [ "$ok" -eq 0 ]
lan_finish
