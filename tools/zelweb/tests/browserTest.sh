#!/bin/sh
# SPDX-License-Identifier: MIT
# The console in a real browser against real servers: a name server, two
# boards (one of a session whose name needs escaping) holding hostile
# patterns, zelweb, and headless Chromium reading the rendered page. Checks
# the services, the board's pattern count, a live-stream entry put after
# the page opened its stream, that hostile text stays text, the page's
# headers, and that promtool accepts /metrics. Keeps a screenshot
# (ZEL_WEB_SCREENSHOT, default zelweb.png in the build folder).
# Runs inside a private network namespace (port 7325 and 7326).
set -eu
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the programs}"
if [ "${ZEL_IN_NETNS:-}" != 1 ]; then
  exec "$(dirname "$0")/../../../tests/run-in-netns.sh" "$0" "$@"
fi
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "zelweb browser test: SKIPPED, chromium is not installed (scripts/deps.sh installs it)"
  exit 77
fi
export PATH="$ZEL_BIN_DIR:$PATH"
work=$(mktemp -d)
export ZEL_TMP_DIR="$work"
shot=${ZEL_WEB_SCREENSHOT:-$ZEL_BIN_DIR/../zelweb.png}
web=http://127.0.0.1:7326
hostile_session='odd "session" \ name'
web_pid=""

finish() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null
  ZEL_SESSION=main zelbb exit 0 >/dev/null 2>&1 || true
  ZEL_SESSION="$hostile_session" zelbb exit 0 >/dev/null 2>&1 || true
  zelns die >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "zelweb browser test: $*" >&2
  exit 1
}

ZEL_SESSION=main zelbb put '(note "<script>alert(1)</script>")'
ZEL_SESSION=main zelbb put '("<img src=x onerror=alert(2)>" 3)'
ZEL_SESSION="$hostile_session" zelbb put '(job 1)'

zelweb 2>"$work/web.err" &
web_pid=$!
i=0
until curl -sf -o /dev/null "$web/"; do
  i=$((i + 1))
  [ $i -lt 100 ] || fail "zelweb does not answer: $(cat "$work/web.err")"
  kill -0 "$web_pid" 2>/dev/null || fail "zelweb ended: $(cat "$work/web.err")"
  sleep 0.1
done

# The headers: a strict policy, read-only, and only its own address.
curl -s -D "$work/headers" -o /dev/null "$web/"
grep -qi "^Content-Security-Policy: default-src 'self'; script-src 'self';" "$work/headers" ||
  fail "no strict Content-Security-Policy: $(cat "$work/headers")"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$web/api/services")" = 405 ] || fail "a POST was not refused"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: attacker.example:7326' "$web/api/services")" = 403 ] ||
  fail "a request for another host name was served"

# /metrics, with one label per session (the odd one escaped).
curl -sf "$web/metrics" >"$work/metrics"
grep -q '^zel_board_patterns{session="main",kind="put"} 2$' "$work/metrics" || fail "metrics: $(cat "$work/metrics")"
grep -qF 'zel_board_up{session="odd \"session\" \\ name"} 1' "$work/metrics" || fail "metrics: no escaped session"
if command -v promtool >/dev/null; then
  promtool check metrics <"$work/metrics" || fail "promtool refused /metrics"
else
  echo "zelweb browser test: promtool is not installed, /metrics not checked by it"
fi

# The page, with a stream of (live ?n) that stops after one match so that
# the browser's virtual time runs on and the page is dumped.
url="$web/#session=main&stream=(live%20?n)&matches=1"
flags="--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --hide-scrollbars"
[ "$(id -u)" = 0 ] && flags="$flags --no-sandbox"
# shellcheck disable=SC2086
timeout 120 "$browser" $flags --user-data-dir="$work/profile" --virtual-time-budget=10000 --dump-dom "$url" \
  >"$work/dom" 2>"$work/browser.err" &
browser_pid=$!
# The put comes once the page's stream holds its clause on the board.
i=0
until curl -s "$web/api/clauses?session=main" | grep -q '"total":1'; do
  i=$((i + 1))
  [ $i -lt 600 ] || fail "the page opened no stream"
  sleep 0.1
done
ZEL_SESSION=main zelbb put '(live 42)'
wait "$browser_pid" || fail "chromium failed: $(tail -5 "$work/browser.err")"

grep -q '<td>BB</td>' "$work/dom" || fail "the services do not list BB"
grep -q 'id="pattern-count"><b>3</b>' "$work/dom" || fail "no pattern count 3: $(grep -o 'pattern-count.\{0,40\}' "$work/dom")"
grep -q '<li class="match">(live 42)</li>' "$work/dom" || fail "the live stream shows no (live 42)"
grep -qF '<li class="pattern">(note "&lt;script&gt;alert(1)&lt;/script&gt;")</li>' "$work/dom" ||
  fail "the script pattern is not shown as text"
grep -qF '<li class="pattern">("&lt;img src=x onerror=alert(2)&gt;" 3)</li>' "$work/dom" ||
  fail "the img pattern is not shown as text"
[ "$(grep -o '<script' "$work/dom" | wc -l)" = 1 ] || fail "a pattern became a script element"
! grep -q '<img' "$work/dom" || fail "a pattern became an img element"

# The screenshot, for the CI's artefacts and the README, once the chart has
# two samples of calls to draw (the console samples every 5 s).
i=0
until curl -s "$web/api/history?session=main" | grep -q '^\[\[.*\],\['; do
  i=$((i + 1))
  [ $i -lt 150 ] || fail "no calls per second sampled: $(curl -s "$web/api/history?session=main")"
  ZEL_SESSION=main zelbb read '(live ?n)' >/dev/null
  sleep 0.1
done
# shellcheck disable=SC2086
timeout 120 "$browser" $flags --user-data-dir="$work/profile2" --virtual-time-budget=8000 --window-size=1280,860 \
  --screenshot="$shot" "$web/#session=main" >/dev/null 2>&1 || fail "no screenshot"
[ "$(head -c 4 "$shot" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "the screenshot is not a PNG"
echo "zelweb browser test: passed (screenshot $shot)"
