#!/bin/sh
# SPDX-License-Identifier: MIT
# Configures and builds. Usage: scripts/build.sh [--sanitize | --tsan] [extra cmake args]
# The sanitizer build uses clang and also builds the fuzz targets. The
# ThreadSanitizer build (clang, build/tsan) builds only the targets named in
# ZEL_BUILD_TARGETS when that is set.
set -e
cd "$(dirname "$0")/.."
targets=""
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build/sanitize
  set -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_SANITIZE=ON -DZEL_FUZZ=ON "$@"
elif [ "${1:-}" = "--tsan" ]; then
  shift
  dir=build/tsan
  set -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_TSAN=ON -DZEL_BUILD_BENCH=OFF "$@"
  targets=${ZEL_BUILD_TARGETS:-}
else
  dir=build/release
fi
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086 # one target a word
  cmake --build "$dir" --target $targets >&2
else
  cmake --build "$dir"
fi
echo "$dir"
