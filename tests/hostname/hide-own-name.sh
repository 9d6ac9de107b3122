#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command where this host's own name resolves to nothing, as on a
# container root without /etc/hosts: a private mount namespace whose hosts
# file knows only localhost and whose name service reads files only (no
# module that answers for the machine's own name). Exit 77 (skipped) when
# no mount namespace can be made here. Run it inside a private network
# namespace (tests/run-in-netns.sh), as the servers take fixed ports.
set -eu
if [ "${ZEL_OWN_NAME_HIDDEN:-}" != 1 ]; then
  if ! unshare -m true 2>/dev/null; then
    echo "hide-own-name: no private mount namespace allowed here; skipped" >&2
    exit 77
  fi
  export ZEL_OWN_NAME_HIDDEN=1
  exec unshare -m "$0" "$@"
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$dir/hosts"
if [ -f /etc/nsswitch.conf ]; then
  sed 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf >"$dir/nsswitch.conf"
else
  echo 'hosts: files' >"$dir/nsswitch.conf"
fi
for file in hosts nsswitch.conf; do
  # No file to cover: the system has none, which hides the name as well.
  [ -e "/etc/$file" ] || continue
  if ! mount --bind "$dir/$file" "/etc/$file"; then
    echo "hide-own-name: cannot cover /etc/$file; skipped" >&2
    exit 77
  fi
done
# A second interface beside loopback, so that the address chosen for this
# host's own entries shows which comes first. Only in a private network
# namespace; where no such link can be made, loopback stays alone.
if [ "${ZEL_IN_NETNS:-}" = 1 ] && ip link add zelown0 type veth peer name zelown1 2>/dev/null; then
  ip addr add 10.213.0.1/24 dev zelown0 || true
  ip link set zelown0 up || true
  ip link set zelown1 up || true
fi
"$@"
