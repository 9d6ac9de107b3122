#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs our two servers beside rpcbind and redis-server in a private network
# namespace, drives them all with zel_compare and prints its table.
#
#   bench/compare/compare.sh [BIN_DIR] [--runs N] [--lone-runs N] [--seconds S] [--scale N]
#
# BIN_DIR holds zel_compare, zelNameServer and zelMsgServer (default
# build/release/bin). Installs the peers when they are absent, through
# scripts/deps.sh --bench.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$root/build/release/bin
case "${1:-}" in --*|"") ;; *) bin=$(cd "$1" && pwd); shift ;; esac
for p in zel_compare zelNameServer zelMsgServer; do
  [ -x "$bin/$p" ] || { echo "compare.sh: $bin/$p missing (build it first)" >&2; exit 2; }
done

# The peers, and the peer's own load tool that checks ours in the event-loop
# rows; the table alone goes to stdout.
"$root/scripts/deps.sh" --bench >&2

if [ "${ZEL_IN_NETNS:-}" != 1 ]; then
  exec "$root/tests/run-in-netns.sh" "$0" "$bin" "$@"
fi

# Many short connections per second: let connects reuse TIME_WAIT ports.
sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65000" || true

# A thousand idle clients and a thousand watchers at once: each server and
# the load program need that many descriptors. The board's hand-made
# greeting carries no access token.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
unset ZEL_VYNC_TOKEN
# The board's I/O threads are its own default unless ZEL_COMPARE_BB_IO_THREADS
# sets them.
unset ZEL_VYNC_IO_THREADS

# Every server shares one CPU set and the load program has CPUs of its own,
# so that a server with threads gets as many CPUs as the peer it is measured
# against. ZEL_COMPARE_CPUS: the set's size (4: CPUs 0-3; 2 for the two-CPU
# rows), or ZEL_COMPARE_SERVER_CPUS a taskset list; ZEL_COMPARE_LOAD_CPUS:
# the load program's (default: every CPU after the set). Too few CPUs for
# both: nothing is pinned.
cpus=$(nproc)
size=${ZEL_COMPARE_CPUS:-4}
server_cpus=${ZEL_COMPARE_SERVER_CPUS:-0-$((size - 1))}
load_cpus=${ZEL_COMPARE_LOAD_CPUS:-$size-$((cpus - 1))}
pin() { shift; exec "$@"; }
floor_cpu=-1
load="env"
if [ -n "${ZEL_COMPARE_SERVER_CPUS:-}" ] || [ "$cpus" -ge $((size + 2)) ]; then
  pin() { c=$1; shift; exec taskset -c "$c" "$@"; }
  # The floor is a thread of the load program; it serves, so it runs
  # where the servers do.
  floor_cpu=$(echo "$server_cpus" | sed 's/.*[,-]//')
  load="taskset -c $load_cpus"
fi

# ZEL_COMPARE_REDIS_IO_THREADS=N: Redis with N I/O threads (reads too).
# ZEL_COMPARE_BB_IO_THREADS=N: the board with ZEL_VYNC_IO_THREADS=N.
redis_args=""
io=${ZEL_COMPARE_REDIS_IO_THREADS:-1}
[ "$io" -gt 1 ] && redis_args="--io-threads $io --io-threads-do-reads yes"
bb_env=""
[ -n "${ZEL_COMPARE_BB_IO_THREADS:-}" ] && bb_env="ZEL_VYNC_IO_THREADS=$ZEL_COMPARE_BB_IO_THREADS"

work=$(mktemp -d /tmp/zel-compare.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

wait_port() {  # port: until something listens on loopback
  i=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 200 ] || { echo "compare.sh: nothing on port $1" >&2; exit 2; }
    sleep 0.05
  done
}

cd "$work"
export PATH="$bin:$PATH"
# The scale rows register far more services than the registry's default bound.
pin "$server_cpus" env ZEL_NS_MAX_RECORDS=10000000 ZEL_NS_MAX_BYTES=4294967296 "$bin/zelNameServer" -noDaemonize >ns.log 2>&1 &
ns=$!; pids="$pids $ns"
wait_port 7325
pin "$server_cpus" env $bb_env "$bin/zelMsgServer" -noDaemonize >bb.log 2>&1 &
bb=$!; pids="$pids $bb"
# ZEL_COMPARE_BASE: the bin folder of an earlier build, whose board runs as
# one more contender of the event-loop rows (session compare-base, on the
# servers' CPUs, with the same settings as ours): two builds side by side in
# the same rounds.
base_args=""
if [ -n "${ZEL_COMPARE_BASE:-}" ]; then
  [ -x "$ZEL_COMPARE_BASE/zelMsgServer" ] || { echo "compare.sh: $ZEL_COMPARE_BASE/zelMsgServer missing" >&2; exit 2; }
  pin "$server_cpus" env $bb_env ZEL_SESSION=compare-base "$ZEL_COMPARE_BASE/zelMsgServer" -noDaemonize >base.log 2>&1 &
  base=$!; pids="$pids $base"
  base_args="--base-session compare-base --base-pid $base"
fi
pin "$server_cpus" /usr/sbin/rpcbind -f >rpcbind.log 2>&1 & rpc=$!; pids="$pids $rpc"
pin "$server_cpus" redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no \
  --daemonize no --dir "$work" $redis_args >redis.log 2>&1 & redis=$!; pids="$pids $redis"
wait_port 111
wait_port 6379

echo "machine: $cpus cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$floor_cpu" -ge 0 ]; then
  echo "CPUs: servers $server_cpus (name server, board, rpcbind, redis; floor $floor_cpu), load program $load_cpus"
else
  echo "CPUs: not pinned (fewer than $((size + 2)))"
fi
echo "redis: ${redis_args:-default}"
echo "board: ${bb_env:-default (its own I/O threads for the CPUs it may use)}"
[ -n "$base_args" ] && echo "earlier board: $ZEL_COMPARE_BASE/zelMsgServer"
# ZEL_COMPARE_PROFILE=ns, bb or redis attaches a profiler to that server
# while the rows run: ZEL_COMPARE_PROFILER (a command that takes "-p PID" at
# its end), by default a perf record into /tmp/zel-compare-ns.perf.data (or
# -bb, -redis).
prof=""
case "${ZEL_COMPARE_PROFILE:-}" in
  ns) prof=$ns ;;
  bb) prof=$bb ;;
  redis) prof=$redis ;;
esac
if [ -n "$prof" ]; then
  ${ZEL_COMPARE_PROFILER:-perf record -q -g -F 1999 -o /tmp/zel-compare-$ZEL_COMPARE_PROFILE.perf.data} \
    -p "$prof" >/dev/null 2>&1 &
  perfpid=$!
  sleep 0.5
fi
$load ${ZEL_COMPARE_LOAD_WRAP:-} "$bin/zel_compare" --floor-cpu "$floor_cpu" --ns-pid "$ns" --bb-pid "$bb" \
  --rpcbind-pid "$rpc" --redis-pid "$redis" $base_args "$@"
if [ -n "$prof" ]; then
  kill -INT "$perfpid"
  wait "$perfpid" || true
fi
