#!/bin/sh
# SPDX-License-Identifier: MIT
# Host h2 dies (every process in it killed) while it has a service exported,
# a client of the board on h3 connected with a pput and a put pattern: its
# service goes at the next probe, its pput pattern goes with its client, its
# put pattern stays on the board.
. "$(dirname "$0")/lan.sh"
lan_test_up 3
export ZEL_NS_HOST=h1 ZEL_SESSION=landeath

lan_expect "the board starts on h3" lan_on 3 "$ZBB" put '(death h3 0)'
lan_listen 2
lan_on 2 "$ZNS" --host h1 export landeath tool svc 1.0 h2 "$LAN_PORT" 2002 9 --addr "$(lan_addr 2)"

# A client on h2 that stays connected: its shell reads on until killed.
lan_bg 2 "$LAN_DIR/shell.out" sh -c \
  "{ printf 'pput (death pput 1)\nput (death put 1)\n'; exec sleep infinity; } | exec '$ZBB' shell"
held() { [ "$(lan_on 1 "$ZBB" readAll --lines '(death ?x 1)' 2>/dev/null | wc -l)" -eq 2 ]; }
lan_expect "h2's client holds a pput and a put pattern" lan_wait 20 held
listed=$(lan_on 3 "$ZNS" --host h1 list 2>&1)
lan_expect "h2's service is listed while h2 lives" sh -c "echo '$listed' | grep -q 'svc.*h2'"

lan_kill 2
listed=$(lan_on 3 "$ZNS" --host h1 list 2>&1)
lan_expect "the next probe drops h2's service" sh -c "! echo '$listed' | grep -q 'svc.*h2'"
pput_gone() { ! lan_on 1 "$ZBB" read '(death pput ?x)' >/dev/null 2>&1; }
lan_expect "h2's pput pattern goes with its client" lan_wait 20 pput_gone
got=$(lan_on 1 "$ZBB" readAll --lines '(death ?what ?n)' 2>&1 | sort | tr '\n' ' ')
lan_expect "h2's put pattern stays on the board on h3: $got" [ "$got" = "(death h3 0) (death put 1) " ]
lan_finish
