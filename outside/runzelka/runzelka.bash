# bash completion for runzelka: its options, as the runzelka being completed lists them in
# --help (so new options complete without a change here) or else as this script knows them, a
# directory after them, and a program after the options that take one.

# The option lines of runzelka's --help, for a runzelka that cannot be run yet (not on PATH,
# its folder still being set up) or that lists nothing.
_runzelka_known_options='  --resume
  --restart
  --resume-or-start
  -j N, --jobs N
  --no-guesses
  --launcher "WORDS"
  --fast
  --battle PROGRAM
  --zelka PROGRAM
  --battle-timeout SECONDS
  --flush full|off
  --flush-delay SECONDS|off
  --retries N
  --bracket
  --json
  --version
  -h, --help'

# Adds the options in the --help text on standard input to the caller's options, takes_program
# and takes_value.
_runzelka_read_options() {
  # Option lines of --help start with two blanks and a dash: "  -j N, --jobs N    text".
  local line form name value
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
  done
}

_runzelka() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  COMPREPLY=()

  local options=() takes_program=() takes_value=()
  _runzelka_read_options < <("${COMP_WORDS[0]}" --help 2>/dev/null)
  ((${#options[@]} > 0)) || _runzelka_read_options <<<"$_runzelka_known_options"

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
