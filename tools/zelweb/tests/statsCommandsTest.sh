#!/bin/sh
# SPDX-License-Identifier: MIT
# zelns stats and zelbb stats against real servers, as tables and as JSON:
# the name server counts requests by code and probes, sizes its registry,
# and the board counts patterns by kind, clauses and calls by procedure.
# Runs inside a private network namespace (port 7325).
set -eu
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the programs}"
if [ "${ZEL_IN_NETNS:-}" != 1 ]; then
  exec "$(dirname "$0")/../../../tests/run-in-netns.sh" "$0" "$@"
fi
export PATH="$ZEL_BIN_DIR:$PATH"
work=$(mktemp -d)
export ZEL_TMP_DIR="$work" ZEL_SESSION=stats
finish() {
  zelbb exit 0 >/dev/null 2>&1 || true
  zelns die >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "stats commands test: $*" >&2
  exit 1
}
# json EXPRESSION < JSON: prints the value at EXPRESSION (Python syntax on j).
json() { python3 -c "import json, sys; j = json.load(sys.stdin); print($1)"; }

zelbb put '(job 1 "<b>")'
zelbb put '(job 2)'
zelbb put '(other 3)'
zelbb get '(job 2)' >/dev/null
# A dead port for the list's probe to fail on.
zelns export stats t dead v1 127.0.0.1 1 4242 0 >/dev/null
# Other clients ask for the version too: two more of them are counted.
before=$(zelns stats --json | json 'j["requests"].get("32", 0)')
zelns version >/dev/null
zelns version >/dev/null

out=$(zelns stats --json) || fail "zelns stats --json failed"
[ "$(echo "$out" | json 'j["requests"]["32"]')" = $((before + 2)) ] || fail "version requests not counted: $out"
[ "$(echo "$out" | json 'j["records"] >= 2 and j["record_bytes"] > 0')" = True ] || fail "records: $out"
[ "$(echo "$out" | json 'j["bound"]["records"] > 0 and j["requests_total"] >= 5')" = True ] || fail "$out"
zelns list >/dev/null
out=$(zelns stats --json)
[ "$(echo "$out" | json 'j["probes_made"] >= 2 and j["probes_failed"] >= 1 and j["records"] >= 1')" = True ] ||
  fail "probes of the list not counted: $out"
table=$(zelns stats) || fail "zelns stats failed"
echo "$table" | grep -Eq '^requests\.30 +1$' || fail "the table shows no list request: $table"

out=$(zelbb stats --json) || fail "zelbb stats --json failed"
[ "$(echo "$out" | json 'j["patterns"]["put"][0]')" = 2 ] || fail "board patterns: $out"
[ "$(echo "$out" | json 'j["calls"]["put"], j["calls"]["get"]')" = "3 1" ] || fail "board calls: $out"
table=$(zelbb stats) || fail "zelbb stats failed"
echo "$table" | grep -Eq '^patterns put +2  [0-9]+$' || fail "the table shows no put patterns: $table"
echo "$table" | grep -Eq '^calls stats +[0-9]+$' || fail "the table shows no stats calls: $table"
echo "stats commands test: passed"
