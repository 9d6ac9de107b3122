#!/bin/sh
# SPDX-License-Identifier: MIT
# Sets up what is missing, builds and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize]
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=$(scripts/build.sh "$@" | tail -n 1)
cd "$dir"
ctest --output-on-failure -j "$(nproc)"
