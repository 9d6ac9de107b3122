#!/bin/sh
# Soak and fault run of both servers in a private network namespace.
# Usage: scripts/soak.sh [--seconds N] [--seed S] [other zelsoak options]
# Builds what it needs in build/release (ZEL_SOAK_BUILD to use another tree)
# and exits non-zero when any invariant broke; the table goes to stdout.
set -e
cd "$(dirname "$0")/.."
dir=${ZEL_SOAK_BUILD:-build/release}
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target zelsoak zelNameServer zelMsgServer zelbb zelns >&2
exec tests/run-in-netns.sh "$dir/bin/zelsoak" "$@"
