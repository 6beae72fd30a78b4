# bash completion for reframe: the options as the first word, then the sources reframe can read,
# offered by base name (NAME for NAME.clw in any letter case), and the directories leading to
# them. Uses bash alone, so it works with or without the bash-completion package. It runs in the
# user's own shell, whose options may make any failing command end it (set -e), an unset name an
# error (set -u) and a pattern that matches nothing too (failglob): no command of it fails, and
# every option it changes is put back.

# The word being completed as the shell will pass it: an opening quote dropped, backslash
# escapes undone.
_reframe_unquote() {
  local word=$1 plain= i
  case $word in \'* | \"*) word=${word:1} ;; esac
  for ((i = 0; i < ${#word}; i++)); do
    if [[ ${word:i:1} == \\ ]] && ((i + 1 < ${#word})); then
      i=$((i + 1))
    fi
    plain+=${word:i:1}
  done
  REPLY=$plain
}

# Fills the array _reframe_names with the candidates for $1: directories with a trailing slash
# and base names of sources, each as its file is spelled.
_reframe_sources() {
  local cur=$1 dir= prefix path name
  if [[ $cur == */* ]]; then
    dir=${cur%/*}/
    prefix=${cur##*/}
  else
    prefix=$cur
  fi
  _reframe_names=()
  # The user's own globbing settings must not change what is found; they are put back below.
  local saved_shopt saved_noglob=
  # shopt -p fails when any of them is off, and prints them all the same.
  saved_shopt=$(shopt -p nullglob dotglob nocaseglob failglob || :)
  [[ $- == *f* ]] && saved_noglob=1 && set +f
  shopt -s nullglob
  shopt -u dotglob nocaseglob failglob
  for path in "$dir$prefix"*; do
    name=${path##*/}
    [[ $name == . || $name == .. ]] && continue
    if [[ -d $path ]]; then
      _reframe_names+=("$path/")
    elif [[ -f $path && $name == ?*.[cC][lL][wW] ]]; then
      _reframe_names+=("${path%????}")
    fi
  done
  eval "$saved_shopt"
  [[ -n $saved_noglob ]] && set -f
  return 0
}

_reframe() {
  local word=${COMP_WORDS[COMP_CWORD]-} first=${COMP_WORDS[1]-}
  COMPREPLY=()
  if ((COMP_CWORD > 1)); then
    case $first in
      --check | --) ;;
      --*) return 0 ;; # --help, --version and unknown options take no words
    esac
  fi

  local REPLY cur candidate
  _reframe_unquote "$word"
  cur=$REPLY
  local -a _reframe_names
  _reframe_sources "$cur"
  for candidate in "${_reframe_names[@]}"; do
    # As the first word, a name beginning with -- would be taken for an option.
    ((COMP_CWORD == 1)) && [[ $candidate == --* ]] && continue
    COMPREPLY+=("$(printf '%q' "$candidate")")
  done
  if ((COMP_CWORD == 1)); then
    for candidate in --check --help --version --; do
      [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done
  fi
  # A directory alone is completed without a blank after it, so that its contents come next.
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
    compopt -o nospace 2>/dev/null || :
  fi
  return 0
}

complete -F _reframe reframe
