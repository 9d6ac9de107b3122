#!/bin/bash
# SPDX-License-Identifier: MIT
# The bash completion of zelbb and zelns: what a TAB offers at each place,
# and that the command lists agree with what the programs' help names.
set -u
: "${ZEL_BIN_DIR:?set ZEL_BIN_DIR to the folder of the programs}"
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/zelbb.bash"
. "$here/zelns.bash"
failures=0

# offers "WANT" WORDS...: completing the last word of WORDS offers WANT.
offers() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "_${COMP_WORDS[0]}"
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$*' offers '$got', not '$want'" >&2
    failures=$((failures + 1))
  fi
}

offers "get getAll get-exit-timeout" zelbb g
offers "readAll" zelbb --json readA
offers "--json --lines --session --ns-host --help --version" zelbb -
offers "shell" zelbb --session work sh
offers "shell" zelbb --ns-host h1 sh
hosts=$(mktemp)
printf '10.77.0.1 lanhost1\n10.77.0.2 lanhost2\n' >"$hosts"
HOSTFILE=$hosts
offers "lanhost1 lanhost2" zelbb --ns-host lanh
offers "lanhost2" zelns --host lanhost2
unset HOSTFILE
rm -f "$hosts"
offers "--count --timeout --with-id --json --help" zelbb watch "(a ?x)" --
offers "--wait" zelbb get --w
offers "--lines" zelbb readAll --l
offers "" zelbb get --wait ""
offers "" zelbb put ""
offers "readAll" zelbb help readA

offers "lookup" zelns lo
offers "info" zelns --port 7325 inf
offers "--check-port" zelns lookup a b c --ch
offers "--addr --any-sender" zelns notify --a
offers "--host --port --timeout --json --help --version" zelns -
offers "server-exit" zelns help se
offers "" zelns info ""

# Every command the help lists is offered, and nothing else.
COMP_WORDS=(zelbb "")
COMP_CWORD=1
_zelbb
offered=$(printf '%s\n' "${COMPREPLY[@]}" | grep -v '^help$' | sort)
listed=$("$ZEL_BIN_DIR/zelbb" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [^ ]/ { print $1 }' | sort)
[[ $offered == "$listed" ]] || { printf "FAIL: zelbb offers\n%s\nbut its help lists\n%s\n" "$offered" "$listed" >&2; failures=$((failures + 1)); }
COMP_WORDS=(zelns "")
_zelns
offered=$(printf '%s\n' "${COMPREPLY[@]}" | grep -v '^help$' | sort)
listed=$("$ZEL_BIN_DIR/zelns" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [^ ]/ { print $1 }' | sort)
[[ $offered == "$listed" ]] || { printf "FAIL: zelns offers\n%s\nbut its help lists\n%s\n" "$offered" "$listed" >&2; failures=$((failures + 1)); }

[[ $failures == 0 ]] || exit 1
echo "completion: all checks passed"
