#!/bin/sh
# SPDX-License-Identifier: MIT
# Two hosts start the session's board at the same moment, round after round:
# each round ends with one board in the LAN that holds both acknowledged
# puts. A board that finds a newer one of its session listed moves its
# patterns there and ends, at its export's recheck (every second here).
. "$(dirname "$0")/lan.sh"
lan_test_up 3
export ZEL_NS_HOST=h1 ZEL_SESSION=lanrace ZEL_VYNC_RECHECK_SECONDS=1
rounds=${LAN_ROUNDS:-20}

boards() {
  local n k
  n=0
  for k in 1 2 3; do n=$((n + $(lan_procs $k zelMsgServer | wc -l))); done
  echo "$n"
}

# The acknowledged patterns of round $1 are all on the one board left.
settled() {
  [ "$(boards)" -eq 1 ] || return 1
  got=$(lan_on 1 "$ZBB" readAll --lines "(race $1 ?h)" 2>/dev/null | sort | tr '\n' ' ')
  [ "$got" = "$want" ]
}

gone() { [ "$(boards)" -eq 0 ]; }

r=1
bad=0
both=0
while [ "$r" -le "$rounds" ]; do
  # Both wait, already on their hosts, for one signal to put.
  go=$LAN_DIR/go$r
  wait_go='touch "$0.$1"; while [ ! -e "$0" ]; do :; done; shift; exec "$@"'
  lan_on 2 sh -c "$wait_go" "$go" 2 "$ZBB" put "(race $r h2)" >"$LAN_DIR/put2" 2>&1 &
  a=$!
  lan_on 3 sh -c "$wait_go" "$go" 3 "$ZBB" put "(race $r h3)" >"$LAN_DIR/put3" 2>&1 &
  b=$!
  lan_wait 10 test -e "$go.2" -a -e "$go.3"
  touch "$go"
  wait "$a"
  ra=$?
  wait "$b"
  rb=$?
  [ "$(boards)" -eq 2 ] && both=$((both + 1))
  want=""
  [ "$ra" -eq 0 ] && want="(race $r h2) "
  [ "$rb" -eq 0 ] && want="$want(race $r h3) "
  if [ "$ra$rb" != 00 ]; then
    lan_fail "round $r: a put was refused (h2 $ra: $(cat "$LAN_DIR/put2"); h3 $rb: $(cat "$LAN_DIR/put3"))"
    bad=$((bad + 1))
  fi
  if ! lan_wait 30 settled "$r"; then
    lan_fail "round $r: boards $(boards), read '$(lan_on 1 "$ZBB" readAll --lines "(race $r ?h)" 2>&1 | tr '\n' ' ')', want '$want'"
    bad=$((bad + 1))
  fi
  lan_on 1 "$ZBB" exit 0 >/dev/null 2>&1
  lan_wait 20 gone || {
    lan_fail "round $r: the board did not end"
    break
  }
  r=$((r + 1))
done
lan_log "rounds in which both hosts had a board running at once: $both of $rounds"
lan_expect "$rounds rounds of two boards started at once: one board, nothing lost ($bad faults)" [ "$bad" -eq 0 ]
lan_finish
