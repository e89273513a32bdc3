# bash completion for voxlet: one word, and nothing after it.
_voxlet() {
  COMPREPLY=()
  [ "$COMP_CWORD" -eq 1 ] || return 0
  local words="toggle start stop cancel clipboard paste copy retry status capture watch doctor settings studio serve"
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--help -h --version" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  fi
}
complete -F _voxlet voxlet
