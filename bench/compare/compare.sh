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
# The board's I/O threads are set for it alone (ZEL_COMPARE_BB_IO_THREADS).
unset ZEL_VYNC_IO_THREADS

# Servers on CPUs of their own, the load program on the rest.
cpus=$(nproc)
pin() { shift; exec "$@"; }
floor_cpu=-1
load="env"
if [ "$cpus" -ge 8 ]; then
  pin() { c=$1; shift; exec taskset -c "$c" "$@"; }
  floor_cpu=5
  load="taskset -c 6-$((cpus - 1))"
fi

# ZEL_COMPARE_REDIS_IO_THREADS=N: Redis with N I/O threads (reads too), on
# CPU 4 and the top N-1 CPUs. ZEL_COMPARE_BB_IO_THREADS=N: the board with N
# I/O threads (ZEL_VYNC_IO_THREADS), on CPU 2 and the N CPUs below those.
# The load program leaves them to the servers.
top=$((cpus - 1))
redis_cpus=4
redis_args=""
io=${ZEL_COMPARE_REDIS_IO_THREADS:-1}
if [ "$io" -gt 1 ] && [ "$cpus" -ge 8 ]; then
  redis_cpus="4,$((top - io + 2))-$top"
  top=$((top - io + 1))
  redis_args="--io-threads $io --io-threads-do-reads yes"
fi
bb_cpus=2
bb_io=${ZEL_COMPARE_BB_IO_THREADS:-0}
if [ "$bb_io" -gt 0 ] && [ "$cpus" -ge 8 ]; then
  bb_cpus="2,$((top - bb_io + 1))-$top"
  top=$((top - bb_io))
fi
[ "$cpus" -ge 8 ] && load="taskset -c 6-$top"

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
pin 1 env ZEL_NS_MAX_RECORDS=10000000 ZEL_NS_MAX_BYTES=4294967296 "$bin/zelNameServer" -noDaemonize >ns.log 2>&1 &
ns=$!; pids="$pids $ns"
wait_port 7325
pin "$bb_cpus" env ZEL_VYNC_IO_THREADS="$bb_io" "$bin/zelMsgServer" -noDaemonize >bb.log 2>&1 &
bb=$!; pids="$pids $bb"
# ZEL_COMPARE_BASE: the bin folder of an earlier build, whose board runs as
# one more contender of the event-loop rows (session compare-base, CPU 5,
# which only the lookup rows' floor uses otherwise).
base_args=""
if [ -n "${ZEL_COMPARE_BASE:-}" ]; then
  [ -x "$ZEL_COMPARE_BASE/zelMsgServer" ] || { echo "compare.sh: $ZEL_COMPARE_BASE/zelMsgServer missing" >&2; exit 2; }
  base_cpu=5; [ "$cpus" -ge 8 ] || base_cpu=0
  pin $base_cpu env ZEL_SESSION=compare-base "$ZEL_COMPARE_BASE/zelMsgServer" -noDaemonize >base.log 2>&1 &
  base=$!; pids="$pids $base"
  base_args="--base-session compare-base --base-pid $base"
fi
pin 3 /usr/sbin/rpcbind -f >rpcbind.log 2>&1 & rpc=$!; pids="$pids $rpc"
pin "$redis_cpus" redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no \
  --daemonize no --dir "$work" $redis_args >redis.log 2>&1 & redis=$!; pids="$pids $redis"
wait_port 111
wait_port 6379

echo "machine: $cpus cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$floor_cpu" -ge 0 ] && echo "CPUs: name server 1, board $bb_cpus, rpcbind 3, redis $redis_cpus, floor 5, load program ${load#taskset -c }"
[ -n "$redis_args" ] && echo "redis: $redis_args"
[ "$bb_io" -gt 0 ] && echo "board: ZEL_VYNC_IO_THREADS=$bb_io"
[ -n "$base_args" ] && echo "earlier board: $ZEL_COMPARE_BASE/zelMsgServer (CPU 5)"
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
