#!/bin/sh
# SPDX-License-Identifier: MIT
# Soak and fault run of both servers in a private network namespace.
# Usage: scripts/soak.sh [--hosts N] [--seconds N] [--seed S] [other zelsoak options]
#   --hosts N  across N test hosts (at least 3): the servers on h1, workers
#              on every host, and cuts, host deaths and a delayed link
#              meanwhile (tests/soak/lanSoak.sh; needs root)
# Builds what it needs in build/release (ZEL_SOAK_BUILD to use another tree)
# and exits non-zero when any invariant broke; the table goes to stdout.
set -e
cd "$(dirname "$0")/.."
hosts=""
if [ "${1:-}" = "--hosts" ]; then
  hosts=$2
  shift 2
fi
dir=${ZEL_SOAK_BUILD:-build/release}
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target zelsoak zelNameServer zelMsgServer zelbb zelns >&2
if [ -n "$hosts" ]; then
  case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
  exec sh tests/soak/lanSoak.sh "$dir/bin/zelsoak" "$hosts" "$@"
fi
exec tests/run-in-netns.sh "$dir/bin/zelsoak" "$@"
