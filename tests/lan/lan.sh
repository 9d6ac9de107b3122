# SPDX-License-Identifier: MIT
# A LAN of test hosts on this machine, for tests and benchmarks that cross
# hosts. Source it from a shell script (sh with `local`: dash or bash) before
# anything reads or shifts the script's arguments (it restarts the script in
# a network namespace of its own with them, see below), then:
#   lan_up N            hosts h1..hN: one network namespace each, joined by a
#                       bridge in a namespace of its own, each with its own
#                       host name (UTS namespace) and /etc/hosts (and static
#                       ARP entries from 10 hosts on)
#   lan_on K CMD...     run CMD on host hK (environment passed through)
#   lan_bg K LOG CMD... the same in the background, output to LOG; $LAN_PID
#                       is the pid to wait for (not CMD's own)
#   lan_cut K / lan_heal K    drop everything but loopback on hK / undo it
#   lan_kill K          kill every process of hK (the host's death)
#   lan_delay K MS JIT  delay each direction of hK's link by MS ms +- JIT
#   lan_wait SECS CMD.. run CMD until it succeeds, at most SECS seconds
#   lan_down            remove everything (also run on exit by lan_up's trap)
# Addresses are 10.231.0.K/24. They exist only inside this run's namespaces:
# the hosts have no route elsewhere and their resolver points at loopback, so
# no packet leaves them. Names carry the pid of the shell that made them, so
# runs side by side never meet, and a later run clears what a killed one
# left behind.
# Needs root, iproute2 and util-linux; cuts need nft, delays vde_switch and
# wirefilter. lan_up exits 77 (skipped) when the machine cannot make hosts.

# The script itself runs in a network namespace of its own with loopback
# only, so that nothing it sends outside the hosts' namespaces can leave
# this machine, whatever address it names.
if [ "${ZEL_IN_NETNS:-}" != 1 ] && [ "$(id -u)" -eq 0 ]; then
  ZEL_IN_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec sh "$@"' sh "$0" "$@"
fi

LAN_PREFIX=zlan
LAN_NET=10.231.0
LAN_N=0
LAN_ID=""
LAN_DIR=""
LAN_PID=""

lan_log() { echo "lan: $*" >&2; }

lan_ns() { echo "$LAN_ID-h$1"; }

lan_addr() { echo "$LAN_NET.$1"; }

# Removes one namespace with every process in it and its /etc/netns folder.
lan_remove_ns() {
  local pids i
  pids=$(ip netns pids "$1" 2>/dev/null || true)
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  # A killed process leaves the namespace only once it is reaped; wait a
  # little for that, so the delete does not leave a zombie namespace.
  i=0
  while [ -n "$(ip netns pids "$1" 2>/dev/null)" ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  ip netns del "$1" 2>/dev/null || true
  rm -rf "/etc/netns/$1"
}

# Clears what runs killed before their traps ran (ctest's time-out) left.
lan_sweep_stale() {
  local ns owner
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$LAN_PREFIX[0-9]*-"); do
    owner=${ns#"$LAN_PREFIX"}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null || lan_remove_ns "$ns"
  done
}

lan_skip() {
  echo "lan: skipped: $*" >&2
  exit 77
}

lan_up() {
  local n k ns br hosts
  n=$1
  [ "$(id -u)" -eq 0 ] || lan_skip "test hosts need root"
  command -v ip >/dev/null || lan_skip "no ip (iproute2)"
  command -v unshare >/dev/null || lan_skip "no unshare (util-linux)"
  lan_sweep_stale
  LAN_ID=$LAN_PREFIX$$-$(od -An -N2 -tx2 /dev/urandom | tr -d ' ')
  LAN_N=$n
  LAN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$LAN_ID.XXXXXX")
  trap 'lan_down' EXIT
  trap 'exit 130' INT TERM HUP
  br=$LAN_ID-br
  ip netns add "$br" || lan_skip "cannot make network namespaces"
  ip -n "$br" link set lo up
  ip -n "$br" link add br0 type bridge
  ip -n "$br" link set br0 up
  hosts="127.0.0.1 localhost"
  k=1
  while [ $k -le "$n" ]; do
    hosts="$hosts
$(lan_addr $k) h$k"
    k=$((k + 1))
  done
  k=1
  while [ $k -le "$n" ]; do
    ns=$(lan_ns $k)
    ip netns add "$ns"
    mkdir -p "/etc/netns/$ns" "$LAN_DIR/h$k/run" "$LAN_DIR/h$k/tmp"
    chmod 700 "$LAN_DIR/h$k/run"
    echo "$hosts" >"/etc/netns/$ns/hosts"
    # A resolver on loopback, where nothing answers: a name not in the
    # hosts file fails at once and no query leaves the host.
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
    echo "h$k" >"/etc/netns/$ns/hostname"
    ip link add eth0 netns "$ns" type veth peer name "v$k" netns "$br"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$(lan_addr $k)/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$br" link set "v$k" master br0 up
    k=$((k + 1))
  done
  [ "$n" -ge 10 ] && lan_static_arp
  return 0
}

# Many hosts: each knows every other's link address up front, so no ARP
# broadcasts crowd the bridge under load.
lan_static_arp() {
  local k j macs mac
  macs=""
  k=1
  while [ $k -le "$LAN_N" ]; do
    macs="$macs $(ip -n "$(lan_ns $k)" -br link show eth0 | awk '{print $3}')"
    k=$((k + 1))
  done
  k=1
  while [ $k -le "$LAN_N" ]; do
    j=1
    for mac in $macs; do
      [ $j -ne $k ] && echo "neigh replace $(lan_addr $j) lladdr $mac dev eth0 nud permanent"
      j=$((j + 1))
    done | ip -n "$(lan_ns $k)" -batch -
    k=$((k + 1))
  done
}

lan_down() {
  local k
  [ -n "$LAN_ID" ] || return 0
  trap - EXIT
  k=1
  while [ $k -le "$LAN_N" ]; do
    lan_remove_ns "$(lan_ns $k)"
    k=$((k + 1))
  done
  lan_remove_ns "$LAN_ID-br"
  if [ -n "${LAN_KEEP:-}" ]; then
    lan_log "kept $LAN_DIR"
  else
    rm -rf "$LAN_DIR"
  fi
  LAN_ID=""
}

# Each host has its own session-lock and temporary folders, as separate
# machines would: the lock holds per host.
lan_on() {
  local k
  k=$1
  shift
  XDG_RUNTIME_DIR=$LAN_DIR/h$k/run ZEL_TMP_DIR=$LAN_DIR/h$k/tmp TMPDIR=$LAN_DIR/h$k/tmp \
    ip netns exec "$(lan_ns "$k")" unshare -u sh -c 'hostname "$0" && exec "$@"' "h$k" "$@"
}

lan_bg() {
  local k log
  k=$1
  log=$2
  shift 2
  lan_on "$k" "$@" </dev/null >"$log" 2>&1 &
  LAN_PID=$!
}

lan_wait() {
  local limit end
  limit=$1
  shift
  end=$(($(date +%s) + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

lan_cut() {
  command -v nft >/dev/null || lan_skip "no nft (nftables)"
  ip netns exec "$(lan_ns "$1")" nft -f - <<EOF
table inet zelcut {
  chain in { type filter hook input priority -10; policy drop; iif "lo" accept; }
  chain out { type filter hook output priority -10; policy drop; oif "lo" accept; }
}
table arp zelcut {
  chain in { type filter hook input priority -10; policy drop; }
  chain out { type filter hook output priority -10; policy drop; }
}
EOF
}

lan_heal() {
  ip netns exec "$(lan_ns "$1")" nft delete table inet zelcut
  ip netns exec "$(lan_ns "$1")" nft delete table arp zelcut
}

lan_kill() {
  local ns pids
  ns=$(lan_ns "$1")
  pids=$(ip netns pids "$ns")
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  lan_wait 5 lan_empty "$ns"
}

lan_empty() { [ -z "$(ip netns pids "$1")" ]; }

# The host's link leaves the network's bridge for a bridge of its own with
# tap A; tap B joins the network's bridge; a hub on A and wirefilter between
# the hub and B delay what passes both ways.
lan_delay() {
  command -v vde_switch >/dev/null || lan_skip "no vde_switch (vde2)"
  command -v wirefilter >/dev/null || lan_skip "no wirefilter (vde2)"
  local k br dir
  k=$1
  br=$LAN_ID-br
  dir=$LAN_DIR/vde$k
  mkdir -p "$dir"
  ip -n "$br" link add "b$k" type bridge
  ip -n "$br" link set "b$k" up
  ip -n "$br" link set "v$k" master "b$k"
  ip -n "$br" tuntap add "ta$k" mode tap
  ip -n "$br" tuntap add "tb$k" mode tap
  ip -n "$br" link set "ta$k" master "b$k" up
  ip -n "$br" link set "tb$k" master br0 up
  ip netns exec "$br" vde_switch --daemon --hub --tap "ta$k" --sock "$dir/sw" \
    --pidfile "$dir/sw.pid" </dev/null >"$dir/sw.log" 2>&1
  lan_wait 5 test -S "$dir/sw/ctl" || { lan_log "vde_switch did not start"; return 1; }
  ip netns exec "$br" setsid -f sh -c "sleep infinity | exec wirefilter -v '$dir/sw:tap://tb$k' -d $2+$3" \
    </dev/null >"$dir/wf.log" 2>&1
}

# Succeeds once hA reaches hB: a connection to a closed port of hB is
# refused (the answer crossed the link both ways) within a second.
lan_reach() {
  lan_on "$1" python3 -c '
import socket, sys
s = socket.socket()
s.settimeout(1)
try:
    s.connect((sys.argv[1], 9))
except ConnectionRefusedError:
    pass
except OSError:
    sys.exit(1)
' "$(lan_addr "$2")" 2>/dev/null
}

# Prints the round trip from hA to hB in milliseconds (one refused connect).
lan_rtt() {
  lan_on "$1" python3 -c '
import socket, sys, time
t = time.monotonic()
s = socket.socket()
s.settimeout(5)
try:
    s.connect((sys.argv[1], 9))
except OSError:
    pass
print(round((time.monotonic() - t) * 1000, 1))
' "$(lan_addr "$2")"
}

# lan_listen K: a service on hK that accepts and closes every connection;
# its port is left in $LAN_PORT, its pid in $LAN_LISTENER.
lan_listen() {
  local f
  f=$(mktemp "$LAN_DIR/listen.XXXXXX")
  lan_bg "$1" "$f" python3 -c '
import os, socket
s = socket.socket()
s.bind(("0.0.0.0", 0))
s.listen(64)
print(s.getsockname()[1], os.getpid(), flush=True)
while True:
    s.accept()[0].close()
'
  lan_wait 10 test -s "$f" || return 1
  read -r LAN_PORT LAN_LISTENER <"$f"
}

# lan_time SECS K CMD...: runs CMD on hK with a hard limit of SECS seconds;
# leaves its exit status in $LAN_RC (124 when the limit ended it), its time
# in milliseconds in $LAN_MS and its output in $LAN_OUT.
lan_time() {
  local limit k t0
  limit=$1
  k=$2
  shift 2
  t0=$(date +%s%N)
  LAN_OUT=$(lan_on "$k" timeout -k 2 "$limit" "$@" 2>&1)
  LAN_RC=$?
  LAN_MS=$((($(date +%s%N) - t0) / 1000000))
}

# Checks and their tally: one PASS or FAIL line each.
LAN_PASSED=0
LAN_FAILED=0
lan_pass() {
  echo "PASS $*"
  LAN_PASSED=$((LAN_PASSED + 1))
}
lan_fail() {
  echo "FAIL $*"
  LAN_FAILED=$((LAN_FAILED + 1))
}
# lan_expect DESC CMD...: PASS when CMD succeeds.
lan_expect() {
  local desc
  desc=$1
  shift
  if "$@"; then lan_pass "$desc"; else lan_fail "$desc"; fi
}
# Ends every server of name $1 on every host with SIGTERM (their orderly
# way out, where a sanitizer build checks for leaks) and waits for them.
lan_end_servers() {
  local k p
  k=1
  while [ $k -le "$LAN_N" ]; do
    for p in $(lan_procs $k "$1"); do kill -TERM "$p" 2>/dev/null; done
    k=$((k + 1))
  done
  lan_wait 20 lan_none "$1" || lan_fail "a $1 did not end on SIGTERM within 20 s"
}

lan_none() {
  local k
  k=1
  while [ $k -le "$LAN_N" ]; do
    [ -z "$(lan_procs $k "$1")" ] || return 1
    k=$((k + 1))
  done
}

lan_finish() {
  local f
  lan_end_servers zelMsgServer
  lan_end_servers zelNameServer
  # What a sanitizer build reported in any program on any host.
  for f in "$LAN_DIR"/sanitizer.*; do
    [ -f "$f" ] || continue
    lan_fail "sanitizer report $(basename "$f"): $(grep -m 1 -E 'ERROR|runtime error' "$f")"
    head -n 30 "$f" >&2
  done
  echo "$LAN_PASSED passed, $LAN_FAILED failed"
  [ "$LAN_FAILED" -eq 0 ]
  exit $?
}

# The processes of hK whose command name is NAME, one pid a line.
lan_procs() {
  local p
  for p in $(ip netns pids "$(lan_ns "$1")"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && echo "$p"
  done
  return 0
}

# Common set-up of the tests: LAN_HOSTS hosts, one host's link delayed when
# LAN_DELAY_HOST is set (20 ms +- 10 ms each way), the name server on h1.
lan_test_up() {
  lan_up "${1:-3}"
  if [ -n "${LAN_DELAY_HOST:-}" ]; then
    lan_delay "$LAN_DELAY_HOST" 20 10 || lan_skip "cannot delay a link here"
    lan_wait 10 lan_reach "$LAN_DELAY_HOST" 1 || { lan_log "the delayed link does not pass"; exit 1; }
    lan_log "h$LAN_DELAY_HOST's link delayed 20+-10 ms each way (round trip now $(lan_rtt "$LAN_DELAY_HOST" 1) ms)"
  fi
  : "${ZEL_BIN_DIR:?ZEL_BIN_DIR names the folder of the programs under test}"
  # A sanitizer build's reports, also of servers that detached, land in
  # files that lan_finish looks at.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$LAN_DIR/sanitizer"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$LAN_DIR/sanitizer"
  ZNS=$ZEL_BIN_DIR/zelns
  ZBB=$ZEL_BIN_DIR/zelbb
  lan_bg 1 "$LAN_DIR/h1/nameserver.log" "$ZEL_BIN_DIR/zelNameServer" -noDaemonize
  LAN_NS_PID=$LAN_PID
  lan_wait 10 lan_on 1 "$ZNS" --host 127.0.0.1 version || { lan_log "no name server on h1"; exit 1; }
}
