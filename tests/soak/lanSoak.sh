#!/bin/sh
# SPDX-License-Identifier: MIT
# The soak across test hosts: zelsoak and both servers on h1, its stable
# workers on h1 and h2, its victims on every host, and meanwhile the faults
# of a network: h2's link delayed 20 ms +- 10 ms each way for the whole run,
# cuts of h2 and of the last host (a few seconds each, well inside every
# time limit; with ZEL_SOAK_CUT_SERVERS=1 also of the servers' host h1), and
# deaths of the last host (every process on it killed at once: only victims
# live there). The faults end a few seconds before the load, so the final checks
# meet a whole network; zelsoak's invariants hold as on one host.
# Usage: tests/soak/lanSoak.sh ZELSOAK HOSTS [zelsoak options]
# (scripts/soak.sh --hosts N runs it). Needs root, nftables and vde2.
. "$(dirname "$0")/../lan/lan.sh"
zelsoak=$1
n=$2
shift 2
[ "$n" -ge 3 ] 2>/dev/null || { echo "lanSoak: needs at least 3 hosts" >&2; exit 2; }
lan_up "$n"
lan_delay 2 20 10 || exit 1
lan_wait 10 lan_reach 2 1 || { echo "lanSoak: h2's delayed link does not pass" >&2; exit 1; }

seconds=60
seed=1
prev=""
for a in "$@"; do
  [ "$prev" = --seconds ] && seconds=$a
  [ "$prev" = --seed ] && seed=$a
  prev=$a
done
[ "$seconds" -ge 5 ] 2>/dev/null || seconds=5

others=""
k=2
while [ $k -le "$n" ]; do
  others="$others h$k:$(lan_ns $k)"
  k=$((k + 1))
done
# No attack scenarios here: each runs in a namespace of its own with only
# loopback, where this host's name (h1, 10.231.0.1 in its hosts file) leads
# nowhere; the soak on one host runs them.
lan_on 1 env ZEL_NS_HOST=h1 ZEL_SOAK_HOSTS="$others" "$zelsoak" "$@" --no-attacks &
soak=$!

# The faults, their pauses drawn from the seed; none in the last 8 s of the load (the
# first seconds start the servers).
cuts=0
deaths=0
rand=$((seed * 7919 % 65536 + 1))
# next N: a draw below N in $draw (not through $(...), whose subshell
# would lose the generator's state).
next() {
  rand=$(((rand * 1103515245 + 12345) % 2147483648))
  draw=$((rand / 65536 % $1))
}
kinds=3
[ "${ZEL_SOAK_CUT_SERVERS:-}" = 1 ] && kinds=4
start=$(date +%s)
stop=$((start + seconds - 8))
pause() { lan_wait "$1" false; }
while [ "$(date +%s)" -lt "$stop" ] && kill -0 "$soak" 2>/dev/null; do
  next 3
  pause $((draw + 1))
  [ "$(date +%s)" -lt "$stop" ] || break
  # Cuts of h2 and of the last host, and a death of the last host, in turn;
  # with ZEL_SOAK_CUT_SERVERS=1 also cuts of the servers' host h1.
  turn=$(((cuts + deaths) % kinds))
  case $turn in
    0 | 1 | 3)
      case $turn in 0) k=2 ;; 1) k=$n ;; *) k=1 ;; esac
      lan_cut "$k"
      next 3
      pause $((draw + 1))
      lan_heal "$k"
      cuts=$((cuts + 1))
      ;;
    2)
      lan_kill "$n"
      deaths=$((deaths + 1))
      ;;
  esac
done
wait "$soak"
rc=$?
printf '\n| network fault | count |\n|---|---|\n'
printf '| hosts | %s |\n| link of h2 delayed 20 ms +- 10 ms each way | whole run |\n' "$n"
printf '| cuts of h2 or h%s%s (1-3 s, nothing but loopback passes) | %s |\n' "$n" \
  "$([ $kinds -eq 4 ] && echo ' or h1')" "$cuts"
printf '| deaths of h%s (every process killed) | %s |\n' "$n" "$deaths"
exit "$rc"
