#!/bin/sh
# SPDX-License-Identifier: MIT
# The board's host h2 is cut off (nothing but loopback passes): requests to
# the name server that need no probe of h2 stay fast while probes of h2 are
# pending; a client on h3 gets an answer or exit 2 within its limit, never
# a hang; once the cut heals there is one board again and every
# acknowledged put, from before and during the cut, is readable, also when
# a second board started meanwhile.
# The limits asserted are generous bounds, not timings.
. "$(dirname "$0")/lan.sh"
lan_test_up 3
export ZEL_NS_HOST=h1 ZEL_SESSION=lancut ZEL_VYNC_RECHECK_SECONDS=1

acked=""
put() {
  local k
  k=$1
  shift
  lan_time 60 "$k" "$ZBB" put "$1"
  case $LAN_RC in
    0) acked="$acked$1
" ;;
    2) ;;
    *) lan_fail "put $1 on h$k: neither acknowledged nor refused (exit $LAN_RC, $LAN_MS ms): $LAN_OUT" ;;
  esac
}

for i in 1 2 3; do put 2 "(cut before $i)"; done
lan_expect "the board on h2 acknowledged the puts before the cut" [ "$(echo "$acked" | grep -c before)" -eq 3 ]
lan_cut 2

# Probes of the cut host: a lookup that checks the board's port, and a list.
lan_bg 1 "$LAN_DIR/guilty-lookup" "$ZNS" --host h1 --timeout 90 lookup lancut zelMsgServer BB '^' --check-port
g1=$LAN_PID
lan_bg 3 "$LAN_DIR/guilty-list" "$ZNS" --host h1 --timeout 90 list
g2=$LAN_PID
slow=0
for i in 1 2 3 4 5; do
  lan_time 30 3 "$ZNS" --host h1 version
  [ "$LAN_RC" -eq 0 ] && [ "$LAN_MS" -lt 5000 ] || {
    slow=$((slow + 1))
    lan_log "version from h3: exit $LAN_RC after $LAN_MS ms"
  }
  lan_time 30 1 "$ZNS" --host h1 interests
  [ "$LAN_RC" -le 1 ] && [ "$LAN_MS" -lt 5000 ] || {
    slow=$((slow + 1))
    lan_log "interests from h1: exit $LAN_RC after $LAN_MS ms"
  }
done
pending=no
kill -0 "$g1" 2>/dev/null && pending=yes
lan_expect "innocent requests stay fast while h2 is cut off ($slow slow; probe still pending: $pending)" [ "$slow" -eq 0 ]

lan_time 60 3 "$ZBB" read '(cut before ?i)'
lan_expect "a read on h3 is answered or refused within its limit (exit $LAN_RC after $LAN_MS ms)" [ "$LAN_RC" -le 2 ]
put 3 "(cut during 1)"
# Once the probe has given up on h2 its board is no longer listed: a put
# elsewhere may start a second board, which must meet the first later.
wait "$g1" "$g2"
put 3 "(cut during 2)"
put 1 "(cut during 3)"
lan_log "acknowledged during the cut: $(echo "$acked" | grep -c during); boards on h1/h3: $(lan_procs 1 zelMsgServer | wc -l)/$(lan_procs 3 zelMsgServer | wc -l)"
lan_heal 2

boards() {
  local n k
  n=0
  for k in 1 2 3; do n=$((n + $(lan_procs $k zelMsgServer | wc -l))); done
  echo "$n"
}
want=$(echo "$acked" | grep . | sort)
whole() {
  [ "$(boards)" -eq 1 ] || return 1
  got=$(lan_on 3 "$ZBB" readAll --lines '(cut ?when ?i)' 2>/dev/null | sort)
  [ "$got" = "$want" ]
}
if lan_wait 40 whole; then
  lan_pass "after the cut heals one board holds every acknowledged put"
else
  lan_fail "after the cut: $(boards) boards; h3 reads '$(lan_on 3 "$ZBB" readAll --lines '(cut ?when ?i)' 2>&1 | tr '\n' ' ')', want '$(echo "$want" | tr '\n' ' ')'"
fi
lan_finish
