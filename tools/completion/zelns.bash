# SPDX-License-Identifier: MIT
# bash completion for zelns                                 -*- shell-script -*-
_zelns() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="list interests lookup export notify unexport server-exit version stats info debug iotest die help"
  local global="--host --port --timeout --json --help --version"
  case $prev in
    --host)
      COMPREPLY=($(compgen -A hostname -- "$cur"))
      return
      ;;
    --port | --timeout | --wait | --addr) return ;;
  esac
  local i command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --host | --port | --timeout) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  local words
  if [[ -z $command ]]; then
    words="$global"
    [[ $cur != -* ]] && words="$commands"
  elif [[ $command == help ]]; then
    words="$commands"
  else
    words="$global"
    case $command in
      lookup) words+=" --check-port --addr" ;;
      export) words+=" --addr" ;;
      notify) words+=" --addr --wait --any-sender" ;;
      info)
        # The file is named on the server's side: nothing local to offer.
        [[ $cur != -* ]] && return
        ;;
    esac
    [[ $cur != -* ]] && return
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _zelns zelns
