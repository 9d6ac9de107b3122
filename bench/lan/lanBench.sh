#!/bin/sh
# SPDX-License-Identifier: MIT
# The LAN benchmark (not in CI): one name server on h1, services on many
# test hosts, measured from a host of its own. Prints a table:
#   - lookup, probing lookup and list latency with HOSTS x SERVICES services
#     exported from one host, then the same number from HOSTS hosts;
#   - innocent requests (version, plain lookup) while CUT of the hosts are
#     cut off and other clients ask for their services;
#   - the session's board reached from every host at once: time per client,
#     boards in the LAN, patterns seen from one host.
# Usage: bench/lan/lanBench.sh [--bin DIR] [--lib DIR] [--agent PATH]
#          [--hosts N (30)] [--services N (50)] [--cut N (5)] [--seconds S (5)]
#   --bin    the servers and tools measured (default build/release/bin)
#   --lib    their shared libraries (LD_LIBRARY_PATH), for a build elsewhere
#   --agent  lan_load (default: the one in --bin, else build/release/bin)
# Needs root; every address used lives in the test hosts' namespaces.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
# First, as it moves the script into a network namespace of its own with
# the arguments as given.
. "$root/tests/lan/lan.sh"
bin=$root/build/release/bin
lib=""
agent=""
hosts=30
services=50
cutn=5
secs=5
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --services) services=$2; shift 2 ;;
    --cut) cutn=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    *) echo "usage: see the head of $0" >&2; exit 2 ;;
  esac
done
[ -n "$agent" ] || { agent=$bin/lan_load; [ -x "$agent" ] || agent=$root/build/release/bin/lan_load; }
[ -n "$lib" ] && export LD_LIBRARY_PATH=$lib

client=$((hosts + 2)) # h1 the name server, h2..h(hosts+1) exporters
lan_up "$client"
out=$LAN_DIR/out
mkdir -p "$out"
export ZEL_NS_HOST=h1 ZEL_SESSION=lanbench

row() { printf '%-44s %s\n' "$1" "$2"; }

ns_start() {
  lan_bg 1 "$out/ns.log" "$bin/zelNameServer" -noDaemonize
  lan_wait 10 lan_on 1 "$bin/zelns" --host h1 version
}

ns_stop() {
  lan_on 1 "$bin/zelns" --host h1 die >/dev/null 2>&1 || true
  lan_kill 1
}

# serve K TAG COUNT: an agent on hK exporting COUNT services; waits for it.
serve() {
  lan_bg "$1" "$out/serve-$1.log" "$agent" serve --ns h1 --count "$3" --tag "$2" --addr "$(lan_addr "$1")"
  echo "$LAN_PID" >>"$out/agents"
}

serve_wait() {
  for k in "$@"; do
    lan_wait 120 grep -q ready "$out/serve-$k.log" || { echo "agent on h$k did not start" >&2; exit 1; }
  done
}

agents_stop() {
  [ -f "$out/agents" ] || return 0
  for k in $(seq 2 $((hosts + 1))); do lan_kill "$k"; done
  rm -f "$out/agents"
}

# timed OP TAGS COUNT [more lan_load options]: one line of figures.
timed() {
  op=$1 tags=$2 count=$3
  shift 3
  lan_on "$client" "$agent" time --ns h1 --op "$op" --tags "$tags" --count "$count" --seconds "$secs" "$@"
}

measure_set() {
  label=$1 tags=$2 count=$3
  row "$label: lookup" "$(timed lookup "$tags" "$count")"
  row "$label: lookup, port probed" "$(timed lookup-check "$tags" "$count")"
  row "$label: list ($((hosts * services)) services)" "$(timed list "$tags" "$count" --ops 50)"
}

echo "LAN benchmark: $hosts hosts x $services services, name server on h1, client h$client"
echo "binaries: $bin"
echo

# One host exports everything.
ns_start
serve 2 one $((hosts * services))
serve_wait 2
measure_set "from 1 host" one $((hosts * services))
agents_stop
ns_stop

# Every host exports its share.
ns_start
tags=""
for k in $(seq 2 $((hosts + 1))); do
  serve "$k" "h$k" "$services"
  tags="$tags${tags:+,}h$k"
done
serve_wait $(seq 2 $((hosts + 1)))
measure_set "from $hosts hosts" "$tags" "$services"

# Cut some hosts off; clients keep asking for their services meanwhile.
cuttags=""
for k in $(seq 2 $((cutn + 1))); do
  lan_cut "$k"
  cuttags="$cuttags${cuttags:+,}h$k"
done
livetags=""
for k in $(seq $((cutn + 2)) $((hosts + 1))); do livetags="$livetags${livetags:+,}h$k"; done
guilty_secs=$((secs * 3))
lan_on "$client" "$agent" time --ns h1 --op lookup-check --tags "$cuttags" --count "$services" \
  --clients 4 --seconds "$guilty_secs" --timeout 60000 >"$out/guilty-lookup" 2>&1 &
g1=$!
lan_on "$client" "$agent" time --ns h1 --op list --seconds "$guilty_secs" --timeout 120000 \
  >"$out/guilty-list" 2>&1 &
g2=$!
lan_on $((hosts + 1)) "$agent" time --ns h1 --op version --seconds "$guilty_secs" --timeout 60000 \
  >"$out/innocent-version" 2>&1 &
i1=$!
lan_on $((hosts + 1)) "$agent" time --ns h1 --op lookup --tags "$livetags" --count "$services" \
  --seconds "$guilty_secs" --timeout 60000 >"$out/innocent-lookup" 2>&1 &
i2=$!
wait $i1 $i2 $g1 $g2 || true
row "$cutn cut off: innocent version" "$(cat "$out/innocent-version")"
row "$cutn cut off: innocent lookup" "$(cat "$out/innocent-lookup")"
row "$cutn cut off: probing lookups of cut hosts" "$(cat "$out/guilty-lookup")"
row "$cutn cut off: list" "$(cat "$out/guilty-list")"
for k in $(seq 2 $((cutn + 1))); do lan_heal "$k"; done
agents_stop

# The session's board from every host at once. Each client puts its own
# pattern and reads it back; then one host reads them all.
pids=""
lan_on 2 "$bin/zelbb" put '(lanbench start)' >/dev/null 2>&1 || true
for k in $(seq 2 $((hosts + 1))); do
  lan_on "$k" sh -c 't0=$(date +%s%N); "$1" put "(lanbench $2)" && "$1" read "(lanbench $2)" >/dev/null; rc=$?;
    echo "$rc $(( ($(date +%s%N) - t0) / 1000000 ))"' sh "$bin/zelbb" "$k" >"$out/board-$k" 2>"$out/board-$k.err" &
  pids="$pids $!"
done
wait $pids
cat "$out"/board-[0-9]* | sort -n -k2 >"$out/board-all"
okc=$(awk '$1 == 0' "$out/board-all" | wc -l)
p50=$(awk '{print $2}' "$out/board-all" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
mx=$(awk '{print $2}' "$out/board-all" | sort -n | tail -n 1)
seen=$(lan_on 3 "$bin/zelbb" --lines readAll '(lanbench ?k)' 2>/dev/null | grep -vc start || true)
boards=$(lan_on 1 "$bin/zelns" --host h1 list 2>/dev/null | grep -c ' BB ' || true)
row "board from $hosts hosts at once: put+read" "ok $okc/$hosts p50 ${p50}ms max ${mx}ms"
row "board: boards listed in the LAN's name server" "$boards"
row "board: patterns one host reads" "$seen/$hosts"
for k in $(seq 1 $((hosts + 1))); do lan_on "$k" "$bin/zelbb" exit 0 >/dev/null 2>&1 || true; done
