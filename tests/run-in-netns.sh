#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command inside a private network namespace with only loopback up,
# so tests can bind the fixed ports without meeting any other server.
set -e
if [ "${ZEL_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
export ZEL_IN_NETNS=1
userns=""
[ "$(id -u)" -ne 0 ] && userns=-r
exec unshare $userns -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
