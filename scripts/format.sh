#!/bin/sh
# SPDX-License-Identifier: MIT
# Formats the C and C++ sources with .clang-format, or checks them.
# Usage: scripts/format.sh [--check]   (--check: exit 1 and list what differs)
set -e
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  # shellcheck disable=SC2086
  exec clang-format --dry-run --Werror $files
fi
# shellcheck disable=SC2086
clang-format -i $files
