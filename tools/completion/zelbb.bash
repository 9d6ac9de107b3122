# SPDX-License-Identifier: MIT
# bash completion for zelbb                                 -*- shell-script -*-
_zelbb() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="send put pput dput get getAll read readAll remove removeAll replace watch
    dump debug reset exit set-exit-timeout get-exit-timeout stats shell help"
  local global="--json --lines --session --ns-host --help --version"
  case $prev in
    --ns-host)
      COMPREPLY=($(compgen -A hostname -- "$cur"))
      return
      ;;
    --session | --wait | --timeout | --count) return ;;
  esac
  # The command is the first word that is neither an option nor its value.
  local i command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --session | --ns-host) ((i++)) ;;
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
    case $command in
      get | read) words="--wait --json --help" ;;
      getAll | readAll) words="--lines --json --help" ;;
      watch) words="--count --timeout --with-id --json --help" ;;
      shell) words="--help" ;;
      *) words="--json --help" ;;
    esac
    [[ $cur != -* ]] && return
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _zelbb zelbb
