#!/bin/sh
# SPDX-License-Identifier: MIT
# One session's board shared by three hosts whose name server is on h1
# (ZEL_NS_HOST=h1 everywhere): a put on h2 starts the board there, listed by
# its LAN address and the fixed port that h2's firewall lets in; put, read, get and watch call-backs cross hosts; no other
# name server or board starts; a tool whose name server does not run, or
# whose host is cut off, ends with exit 2 and one line naming that host,
# starting nothing; the board rides out that cut.
. "$(dirname "$0")/lan.sh"
lan_test_up 3
export ZEL_NS_HOST=h1 ZEL_SESSION=lanboard

bb() {
  local k
  k=$1
  shift
  lan_on "$k" "$ZBB" "$@"
}

# h2 lets in only the board's fixed port (and what answers its own
# connections), as a firewall would; its board is started there with it.
lan_on 2 nft -f - <<EOF
table inet zelfirewall {
  chain in { type filter hook input priority 0; policy drop; iif "lo" accept; ct state established,related accept; tcp dport 7400 accept; }
}
EOF
lan_expect "a put on h2 is acknowledged" lan_on 2 env ZEL_VYNC_PORT=7400 "$ZBB" put '(job 1 "from h2")'
found=$(lan_on 1 "$ZNS" --json lookup lanboard zelMsgServer BB '^v1\.' --addr 2>&1)
lan_expect "the board is listed on h2 by its LAN address and fixed port: $found" \
  sh -c "echo '$found' | grep -q '\"host\": *\"h2\"' && echo '$found' | grep -q '\"address\": *\"$(lan_addr 2)\"' &&
    echo '$found' | grep -q '\"port\": *7400'"

got=$(bb 3 read '(job 1 ?w)' 2>&1)
lan_expect "h3 reads h2's put" [ "$got" = '(job 1 "from h2")' ]

# A watch on h3 called back by a put on h1, and by a send on h2.
lan_bg 3 "$LAN_DIR/watch.out" "$ZBB" watch '(job ?n "cb")' --count 2 --timeout 60
watch=$LAN_PID
lan_wait 20 grep -q 'as clause' "$LAN_DIR/watch.out"
lan_expect "a put on h1 is acknowledged" bb 1 put '(job 2 "cb")'
lan_expect "a send on h2 is acknowledged" bb 2 send '(job 3 "cb")'
wait "$watch"
rc=$?
lan_expect "the watch on h3 is called back by h1's put and h2's send (exit $rc)" \
  sh -c "[ $rc -eq 0 ] && grep -qF '(job 2 \"cb\")' '$LAN_DIR/watch.out' && grep -qF '(job 3 \"cb\")' '$LAN_DIR/watch.out'"

got=$(bb 1 get '(job 1 ?w)' 2>&1)
lan_expect "h1 takes h2's put" [ "$got" = '(job 1 "from h2")' ]
bb 3 read '(job 1 ?w)' >/dev/null 2>&1
rc=$?
lan_expect "what h1 took is gone for h3 (exit $rc)" [ "$rc" -eq 1 ]
got=$(bb 2 readAll --lines '(job ?n ?w)' 2>&1)
lan_expect "h1's put stays and the send was not kept" [ "$got" = '(job 2 "cb")' ]

boards=$(lan_on 1 "$ZNS" list 2>&1 | grep -c ' BB ')
lan_expect "one board is listed ($boards)" [ "$boards" -eq 1 ]
others=$(lan_procs 2 zelNameServer)$(lan_procs 3 zelNameServer)
lan_expect "no name server runs on h2 or h3" [ -z "$others" ]
others=$(lan_procs 1 zelMsgServer)$(lan_procs 3 zelMsgServer)
lan_expect "no board runs on h1 or h3" [ -z "$others" ]

# No name server on h3: a tool on h2 that names it fails at once.
lan_time 60 2 env ZEL_NS_HOST=h3 ZEL_SESSION=other "$ZBB" put '(x)'
lan_expect "a tool whose name server does not run ends with exit 2 (got $LAN_RC)" [ "$LAN_RC" -eq 2 ]
lan_expect "and one line naming the host: $LAN_OUT" \
  sh -c "[ \$(echo '$LAN_OUT' | wc -l) -eq 1 ] && echo '$LAN_OUT' | grep -q h3"
others=$(lan_procs 2 zelNameServer)
lan_expect "and starts no name server" [ -z "$others" ]

# The name server's host cut off: a tool elsewhere gives up within its limit.
lan_cut 1
lan_time 60 3 env ZEL_SESSION=other "$ZBB" put '(y)'
lan_expect "a tool whose name server is cut off ends with exit 2 (got $LAN_RC after $LAN_MS ms)" [ "$LAN_RC" -eq 2 ]
lan_expect "and one line naming the host: $LAN_OUT" \
  sh -c "[ \$(echo '$LAN_OUT' | wc -l) -eq 1 ] && echo '$LAN_OUT' | grep -q h1"
others=$(lan_procs 3 zelNameServer)$(lan_procs 3 zelMsgServer)
lan_expect "and starts no name server or board" [ -z "$others" ]
lan_heal 1
# The board rode out the cut of its name server: still the one listed,
# with what it held.
got=$(bb 3 readAll --lines '(job ?n ?w)' 2>&1)
lan_expect "after the name server's cut the board still serves h3 what it held: $got" [ "$got" = '(job 2 "cb")' ]
boards=$(lan_on 1 "$ZNS" list 2>&1 | grep -c ' BB ')
lan_expect "and is still the one board listed ($boards)" [ "$boards" -eq 1 ]
lan_finish
