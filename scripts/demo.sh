#!/bin/sh
# Sets up what is missing, builds, and runs the main job end to end inside a
# private network namespace: with nothing running, zelbb starts the servers
# on demand, puts, watches, reads and takes patterns, and zelns shows the
# board's export.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=$(scripts/build.sh | tail -n 1)
export ZEL_BIN_DIR="$PWD/$dir/bin"
exec tests/run-in-netns.sh tools/zelbb/demo.sh
