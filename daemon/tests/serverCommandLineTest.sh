#!/bin/sh
# SPDX-License-Identifier: MIT
# Both servers as a user meets them at the command line, inside a private
# network namespace: help and version words, warnings for unknown options,
# start failures said on stderr in the foreground, termination signals that
# end the board the way its normal exit does, the name server's exit lines,
# and board messages written to stdout at once.
set -u
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the programs}"
export PATH="$ZEL_BIN_DIR:$PATH"
work=$(mktemp -d)
export ZEL_TMP_DIR="$work"
export ZEL_SESSION="cli-test-$$"
unset ZEL_DEBUG_VYN
failures=0

finish() {
  zelbb exit 0 >/dev/null 2>&1
  zelns die >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT

bad() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# expect WHAT WANT GOT
expect() {
  [ "$2" = "$3" ] || bad "$1: expected '$2', got '$3'"
}

# contains WHAT FILE TEXT
contains() {
  grep -qF -- "$3" "$2" || bad "$1: '$3' not in $2: $(cat "$2")"
}

# until_ok LIMIT COMMAND...: runs COMMAND until it succeeds (LIMIT tries of
# 20 ms, a guard against a hang only).
until_ok() {
  tries=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.02
  done
}

# expect_exit WHAT WANT PID: the exit status of a background child.
expect_exit() {
  got=0
  wait "$3" || got=$?
  expect "$1" "$2" "$got"
}

ns_up() { zelns version; }
bb_up() { zelns lookup "$ZEL_SESSION" zelMsgServer BB; }
bb_down() { ! bb_up; }

# --- Help and version words: exit 0, output, nothing started. ---
for server in zelNameServer zelMsgServer; do
  version=$("$server" -V)
  for word in -h --help --version; do
    status=0
    "$server" "$word" >"$work/out" 2>"$work/err" || status=$?
    expect "$server $word status" 0 "$status"
    expect "$server $word stderr" "" "$(cat "$work/err")"
    case $word in
      --version) expect "$server --version" "$version" "$(cat "$work/out")" ;;
      *)
        expect "$server $word usage line" "Usage: $server [-noDaemonize]" "$(head -n 1 "$work/out")"
        for part in Options: Environment: Files ZEL_DEBUG_VYN ZEL_TMP_DIR; do
          contains "$server $word" "$work/out" "$part"
        done
        ;;
    esac
  done
done
ns_up && bad "a help or version word started a name server"

# --- Warnings: one line per unknown option; the server starts anyway. ---
zelNameServer -noDaemonize --bogus -x plain -noDaemonize >"$work/ns.out" 2>"$work/ns.err" &
ns=$!
until_ok 500 ns_up || bad "the name server did not start"
expect "name server warnings" 3 "$(wc -l <"$work/ns.err")"
contains "unknown option" "$work/ns.err" "zelNameServer: warning: unknown option '--bogus' ignored"
contains "unknown option" "$work/ns.err" "zelNameServer: warning: unknown option '-x' ignored"
contains "misplaced option" "$work/ns.err" "'-noDaemonize' counts only as the first argument"

# --- What a terminal acts on never reaches it raw from zelns: the
# right-to-left override U+202E and CSI, as U+009B and as the byte 0x9b.
rlo=$(printf '\342\200\256') csi=$(printf '\302\233') raw=$(printf '\233')
zelns export cli "evil${rlo}gpj.exe" "c${csi}[2J" "v${raw}1" localhost 1 1 0 >/dev/null ||
  bad "zelns export failed"
# A look-up prints as a listing does, and keeps the record (port 1 is dead).
zelns lookup cli "evil${rlo}gpj.exe" "c${csi}[2J" >"$work/list.out" 2>&1 || bad "zelns lookup failed"
zelns lookup --json cli "evil${rlo}gpj.exe" "c${csi}[2J" >>"$work/list.out" 2>&1 ||
  bad "zelns lookup --json failed"
contains "zelns lookup" "$work/list.out" '"evil\xe2\x80\xaegpj.exe"'
contains "zelns lookup" "$work/list.out" '"c\xc2\x9b[2J"'
contains "zelns lookup" "$work/list.out" '"v\x9b1"'
contains "zelns lookup --json" "$work/list.out" '"evil\u202egpj.exe"'
contains "zelns lookup --json" "$work/list.out" '"c\u009b[2J"'
for bytes in "$rlo" "$csi" "$raw"; do
  grep -qF -- "$bytes" "$work/list.out" && bad "zelns lookup wrote a raw control: $(cat "$work/list.out")"
done

# --- A second name server in the foreground says why it leaves. ---
status=0
zelNameServer -noDaemonize 2>"$work/ns2.err" || status=$?
expect "second name server status" 0 "$status"
contains "second name server" "$work/ns2.err" "zelNameServer: could not create the listener on port 7325"
record=$(ls "$work"/zel_ssman_exit_*.log 2>/dev/null | head -n 1)
[ -n "$record" ] && contains "exit record" "$record" "zelNameServer already running, port:7325" ||
  bad "no exit record"

# --- The board: warning, a second board, messages flushed, signals. ---
for sig in TERM HUP; do
  zelMsgServer -noDaemonize -q >"$work/bb.out" 2>"$work/bb.err" &
  bb=$!
  until_ok 500 bb_up || bad "the board did not export BB"
  expect "board warning" "zelMsgServer: warning: unknown option '-q' ignored (see 'zelMsgServer --help')" \
    "$(cat "$work/bb.err")"

  status=0
  zelMsgServer -noDaemonize 2>"$work/bb2.err" || status=$?
  expect "second board status" 1 "$status"
  expect "second board stderr" "zelMsgServer: BB Already active" "$(cat "$work/bb2.err")"

  # A stored pattern keeps the board up when zelbb leaves.
  zelbb put '(kept 1)' || bad "put failed"
  if [ "$sig" = TERM ]; then
    # Stored data shows what a terminal acts on as escapes, never raw.
    zelbb put '(shown "\342\200\256 \302\233 \233")' || bad "put failed"
    zelbb readAll '(shown ?x)' >"$work/read.out" 2>&1 || bad "readAll failed"
    zelbb --json readAll '(shown ?x)' >>"$work/read.out" 2>&1 || bad "readAll --json failed"
    contains "zelbb readAll" "$work/read.out" '"\342\200\256 \302\233 \233"'
    contains "zelbb readAll --json" "$work/read.out" '"\u202e \u009b \udc9b"'
    for bytes in "$rlo" "$csi" "$raw"; do
      grep -qF -- "$bytes" "$work/read.out" && bad "zelbb readAll wrote a raw control: $(cat "$work/read.out")"
    done
  fi
  # The debug log's place is taken: the complaint reaches stdout (a file)
  # while the server still runs.
  mkdir "$work/zelBB_${ZEL_SESSION}_$bb.log"
  zelbb debug >/dev/null 2>&1 || bad "zelbb debug failed"
  contains "unflushed log complaint" "$work/bb.out" "zelMsgServer, could not open log file ($work/zelBB_"

  kill -s "$sig" "$bb"
  expect_exit "board status after SIG$sig" 0 "$bb"
  line="zelMsgServer (pid $bb): exiting with status 0: on SIG$sig"
  contains "board exit line" "$work/bb.err" "$line"
  contains "board exit record" "$work/zelBB_$bb.log" "$line"
  # Withdrawn: a lookup without a port check no longer finds it.
  bb_down || bad "BB still exported after SIG$sig"
  rmdir "$work/zelBB_${ZEL_SESSION}_$bb.log"
done

# --- An interrupt leaves a foreground board running. ---
zelMsgServer -noDaemonize >/dev/null 2>&1 &
bb=$!
until_ok 500 bb_up || bad "the board did not export BB"
zelbb put '(kept 1)' || bad "put failed"
kill -s INT "$bb"
expect "board after an interrupt" 600 "$(zelbb get-exit-timeout)"
zelbb exit 3 >/dev/null 2>&1
expect_exit "board status after the exit procedure" 3 "$bb"
contains "board exit record" "$work/zelBB_$bb.log" "zelMsgServer (pid $bb): exiting with status 3: the exit procedure"

# --- Every way the name server ends leaves one line on stderr and in its
# exit record; a signal keeps its default action (the status says which).
ns_exit_line() { # WHAT PID WANT: the line on stderr and in the record
  contains "$1 stderr" "$work/ns.err" "zelNameServer (pid $2): $3"
  contains "$1 exit record" "$work/zel_ssman_exit_$2.log" "zelNameServer (pid $2): $3"
}
zelns die >/dev/null 2>&1
wait "$ns" 2>/dev/null
for case in "TERM 143 ending on signal 15 (SIGTERM)" "HUP 129 ending on signal 1 (SIGHUP)" \
  "die 0 exiting with status 0: the die request"; do
  set -- $case
  how=$1 want=$2
  shift 2
  ZEL_DEBUG_VYN=1 zelNameServer -noDaemonize >/dev/null 2>"$work/ns.err" &
  ns=$!
  until_ok 500 ns_up || bad "the name server did not start"
  if [ "$how" = die ]; then zelns die >/dev/null 2>&1 || bad "zelns die failed"; else kill -s "$how" "$ns"; fi
  expect_exit "name server status after $how" "$want" "$ns"
  ns_exit_line "name server after $how" "$ns" "$*"
  expect "name server lines after $how" 1 "$(wc -l <"$work/ns.err")"
  ns_up && bad "the name server still answers after $how"
done
log="$work/zelNameServer_$ns.log"
[ "$(tail -n 2 "$log" | head -n 1)" = "#smnExit#(val:0)" ] || bad "no exit line at the end of $log"

# Started with hang-ups ignored (nohup), the name server keeps ignoring them.
(
  trap '' HUP
  exec zelNameServer -noDaemonize >/dev/null 2>"$work/ns.err"
) &
ns=$!
until_ok 500 ns_up || bad "the name server did not start"
kill -s HUP "$ns"
ns_up || bad "a hang-up ended a name server started with hang-ups ignored"
kill -s TERM "$ns"
expect_exit "name server status after SIGTERM" 143 "$ns"

[ "$failures" -eq 0 ] || exit 1
echo "all server command-line checks passed"
