#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the Python client's benchmark in a private network namespace with the
# built programs on PATH and Debian's python3 (for python3-redis).
# Usage: python/bench/bench.sh [BUILD_DIR] [board_vs_redis.py options]
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
[ $# -gt 0 ] && shift
PATH="$build/bin:$PATH" exec "$root/tests/run-in-netns.sh" /usr/bin/python3 "$root/python/bench/board_vs_redis.py" "$@"
