#!/bin/sh
# Configures and builds. Usage: scripts/build.sh [--sanitize] [extra cmake args]
# The sanitizer build uses clang and also builds the fuzz targets.
set -e
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build/sanitize
  set -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_SANITIZE=ON -DZEL_FUZZ=ON "$@"
else
  dir=build/release
fi
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
echo "$dir"
