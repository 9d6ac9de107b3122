#!/bin/sh
# SPDX-License-Identifier: MIT
# The Python client across hosts: three test hosts (tests/lan/lan.sh), the
# name server of the network on h1 (ZEL_NS_HOST=h1 everywhere). A board
# started on demand on h2 is read and watched from h3 by its LAN address;
# an interest on h3 is notified by an export from h2; with h1 cut off, a
# client fails naming h1 and starts nothing.
# Usage: python/tests/lan.sh [PYTHON]   (ZEL_BIN_DIR: the built programs)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=${1:-python3}
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the built programs}"
bin=$(cd "$ZEL_BIN_DIR" && pwd)
[ -f "$root/tests/lan/lan.sh" ] || { echo "skipped: no tests/lan/lan.sh" >&2; exit 77; }
. "$root/tests/lan/lan.sh"

export PATH="$bin:$PATH" PYTHONPATH="$root/python" PYTHONDONTWRITEBYTECODE=1
export ZEL_NS_HOST=h1 ZEL_SESSION=pylan
lan_up 3
out=$LAN_DIR/out
mkdir -p "$out"

fail() {
  echo "FAIL: $*" >&2
  for f in "$out"/*; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
py() { k=$1; shift; lan_on "$k" "$python" "$@"; }
ran=0
passed() { ran=$((ran + 1)); echo "ok $ran - $*"; }

lan_bg 1 "$out/ns.log" "$bin/zelNameServer" -noDaemonize
lan_wait 10 py 2 -c 'import zel; zel.NameServer(timeout=1).version()' || fail "no name server on h1"

# An interest registered from h3, notified by an export from h2.
marker=$out/registered
lan_bg 3 "$out/notify.log" "$python" "$here/lan/notify.py" "$marker"
notify=$LAN_PID
lan_wait 20 test -e "$marker" || fail "the interest was not registered"
py 2 -c 'import os, zel
zel.NameServer().export(zel.Service("lan", "tool", "svc", "v1", zel.nameserver.local_host_name(), 9, os.getpid(), 1,
                                    zel.NameServer().local_address()))' || fail "export from h2"
wait "$notify" || fail "the interest on h3 was not notified"
[ "$(cat "$out/notify.log")" = 55 ] || fail "notified with another word"
passed "an interest on h3 notified by an export from h2"

# A board started on demand on h2, reached from h3 by its LAN address.
py 2 "$here/lan/board.py" put '(lan 1 "from h2")' 2>"$out/put.err" || fail "put on h2"
read=$(py 3 "$here/lan/board.py" read '(lan ?n ?t)' 2>"$out/read.err") || fail "read on h3"
case $read in
  '(lan 1 "from h2") 10.231.0.2:'*) ;;
  *) fail "h3 read: $read" ;;
esac
[ "$(py 3 "$here/lan/board.py" aread '(lan ?n ?t)' 2>"$out/aread.err")" = '(lan 1 "from h2")' ] || fail "asyncio read on h3"
py 1 -c 'import zel, sys
boards = [s for s in zel.NameServer().list() if s.service == "BB" and s.session == "pylan"]
sys.exit(0 if [s.host for s in boards] == ["h2"] else "boards: %r" % boards)' || fail "one board, on h2"
passed "a put on h2 read from h3 (both clients) by the board's LAN address"

# A watch on h3 called back by a put from h1 (whose client finds the board on h2).
marker=$out/watching
LAN_MARKER=$marker lan_bg 3 "$out/watch.log" "$python" "$here/lan/board.py" watch '(ev ?n)' 2
watch=$LAN_PID
lan_wait 20 test -e "$marker" || fail "the watch on h3 was not registered"
py 1 "$here/lan/board.py" put '(ev 1)' 2>"$out/put1.err" || fail "put on h1"
py 2 "$here/lan/board.py" put '(ev 2)' 2>"$out/put2.err" || fail "put on h2"
wait "$watch" || fail "the watch on h3"
[ "$(cat "$out/watch.log")" = "$(printf '(ev 1)\n(ev 2)')" ] || fail "watch call-backs: $(cat "$out/watch.log")"
passed "a watch on h3 called back by puts from h1 and h2"

# With an access token: the proofs are bound to the board's LAN address.
tok() { k=$1; t=$2; shift 2; lan_on "$k" env ZEL_SESSION=pylantok ZEL_VYNC_TOKEN="$t" "$python" "$here/lan/board.py" "$@"; }
tok 2 lan-secret put '(tok 1)' 2>"$out/tokput.err" || fail "put with a token on h2"
read=$(tok 3 lan-secret read '(tok ?n)' 2>"$out/tokread.err") || fail "read with the token on h3"
case $read in
  '(tok 1) 10.231.0.2:'*) ;;
  *) fail "h3 read with the token: $read" ;;
esac
if tok 3 other-secret read '(tok ?n)' >"$out/tokwrong.out" 2>&1; then fail "read with another token"; fi
grep -q "did not prove it knows the access token" "$out/tokwrong.out" || fail "another token: $(cat "$out/tokwrong.out")"
: >"$out/tokwrong.out"
passed "with an access token a board on h2 serves h3, and refuses another token"

# The board's host cut off: a client on h3 is answered or refused within
# its limit, never held; once the cut heals h2's pattern is readable again.
lan_cut 2
start=$(date +%s)
tried=$(py 3 "$here/lan/board.py" tryread '(lan ?n ?t)' 2>"$out/tryread.err") || fail "h3 with h2 cut off"
took=$(($(date +%s) - start))
[ "$took" -le 40 ] || fail "h3's read with h2 cut off took $took s: $tried"
lan_heal 2
lan_wait 30 py 3 "$here/lan/board.py" read '(lan ?n ?t)' || fail "h2's pattern after the heal"
passed "with the board's host cut off h3 is answered within its limit ($tried), and reads it after the heal"

# The name server's host cut off: a client elsewhere fails naming it, and
# starts neither a name server nor a board of its own.
lan_cut 1
msg=$(py 3 "$here/lan/board.py" noserver 2>"$out/noserver.err") || fail "h3 with h1 cut off: $msg"
case $msg in
  "no name server at h1 (port 7325): "*) ;;
  *) fail "h3's error: $msg" ;;
esac
lan_heal 1
passed "with h1 cut off a client on h3 fails naming h1 and starts nothing"

echo "$ran passed, 0 failed"
