#!/bin/sh
# SPDX-License-Identifier: MIT
# The name server on h1 serving hosts h2 and h3: exports and lookups with
# version patterns across hosts, an interest on h3 notified by an export
# from h2, a dead exporter on h2 dropped by the probe of a lookup and of a
# list, and a live one kept; zelns's default server from ZEL_NS_HOST.
. "$(dirname "$0")/lan.sh"
lan_test_up 3

# The first argument is the host to run on; the rest go to zelns.
nsq() {
  local k
  k=$1
  shift
  lan_on "$k" "$ZNS" --host h1 "$@"
}

lan_listen 2
p2=$LAN_PORT
l2=$LAN_LISTENER
lan_listen 3
p3=$LAN_PORT

nsq 2 export lan tool svc 1.2 h2 "$p2" 1002 9 --addr "$(lan_addr 2)"
nsq 3 export lan tool svc 2.0 h3 "$p3" 1003 9 --addr "$(lan_addr 3)"

# Each version pattern finds the export of its own host, from any host.
for case in "3 ^1\. 1.2 h2" "2 ^2 2.0 h3" "1 ^ 2.0 h3" "2 \<1\.[0-9]$ 1.2 h2"; do
  set -- $case
  out=$(nsq "$1" --json lookup lan tool svc "$2" --addr --check-port)
  if echo "$out" | grep -q "\"version\": *\"$3\"" && echo "$out" | grep -q "\"host\": *\"$4\""; then
    lan_pass "lookup '$2' from h$1 finds $3 of $4"
  else
    lan_fail "lookup '$2' from h$1 finds $3 of $4: $out"
  fi
done
out=$(nsq 3 --json lookup lan tool svc '^1' --addr)
lan_expect "the lookup answers the exporter's LAN address" sh -c "echo '$out' | grep -q '$(lan_addr 2)'"
nsq 3 lookup lan tool svc '^3' >/dev/null 2>&1
rc=$?
lan_expect "a version no export has is not found (exit 1, got $rc)" [ "$rc" -eq 1 ]

# An interest registered from h3 is notified when h2 exports.
lan_bg 3 "$LAN_DIR/notify.out" "$ZNS" --host h1 notify lan tool late '^' 0 77 --wait 30
notify=$LAN_PID
lan_wait 10 lan_on 1 sh -c "'$ZNS' --host 127.0.0.1 interests | grep -q late"
nsq 2 export lan tool late 1.0 h2 "$p2" 1002 9 --addr "$(lan_addr 2)"
wait "$notify"
rc=$?
lan_expect "the interest on h3 is called back by h2's export (exit $rc)" \
  sh -c "[ $rc -eq 0 ] && tail -n 1 '$LAN_DIR/notify.out' | grep -qw 77"

# The exporter on h2 dies: a probing lookup drops its services, and the
# list's probe leaves only h3's.
lan_on 2 kill "$l2"
nsq 3 lookup lan tool svc '^1' --check-port >/dev/null 2>&1
rc=$?
lan_expect "a probing lookup of the dead exporter finds nothing (exit $rc)" [ "$rc" -eq 1 ]
list=$(nsq 3 list 2>&1)
lan_expect "the list keeps h3's live service" sh -c "echo '$list' | grep -q 'svc.*2\.0.*h3'"
lan_expect "the list drops h2's dead services" sh -c "! echo '$list' | grep -q 'h2'"

# Without --host, zelns asks the name server that ZEL_NS_HOST names.
got=$(lan_on 3 env ZEL_NS_HOST=h1 "$ZNS" --json lookup lan tool svc '^2' 2>&1)
lan_expect "zelns on h3 finds h3's service through ZEL_NS_HOST=h1" sh -c "echo '$got' | grep -q '\"host\": *\"h3\"'"
lan_finish
