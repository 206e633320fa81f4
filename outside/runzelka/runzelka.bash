# bash completion for runzelka: its options, as the runzelka being completed lists them in
# --help (so new options complete without a change here), a directory after them, and a
# program after the options that take one.

_runzelka() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  COMPREPLY=()

  # Option lines of --help start with two blanks and a dash: "  -j N, --jobs N    text".
  local line form name value options=() takes_program=() takes_value=()
  while IFS= read -r line; do
    [[ $line =~ ^\ \ (-[^ ].*) ]] || continue
    line="${BASH_REMATCH[1]%%  *}"
    while [[ -n $line ]]; do
      form="${line%%, *}"
      [[ $form == "$line" ]] && line="" || line="${line#*, }"
      name="${form%% *}"
      value=""
      [[ $form == *" "* ]] && value="${form#* }"
      options+=("$name")
      if [[ $value == PROGRAM ]]; then
        takes_program+=("$name")
      elif [[ -n $value ]]; then
        takes_value+=("$name")
      fi
    done
  done < <("${COMP_WORDS[0]}" --help 2>/dev/null)

  local option
  for option in "${takes_program[@]}"; do
    if [[ $prev == "$option" ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
    fi
  done
  for option in "${takes_value[@]}"; do
    [[ $prev == "$option" ]] && return 0
  done
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  fi
  return 0
}
complete -F _runzelka runzelka
