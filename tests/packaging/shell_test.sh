#!/usr/bin/env bash
# The words of the command line as a user meets them outside a desktop
# session: `voxlet --help`, `-h` and `--version`; the completions for bash
# (loaded as bash-completion loads it), zsh and fish, each run in the real
# shell; the manual page rendered by man. The words `voxlet --help` lists are
# the ones every completion offers and the manual page describes.
#   bash tests/packaging/shell_test.sh VOXLET_BINARY
set -uo pipefail
voxlet=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
completions="$src/packaging/completions"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(dirname "$0")/checks.sh"

# A run of voxlet with no desktop session and no daemon: its output and
# error, then its status.
bare() { env -i PATH=/usr/bin:/bin HOME="$tmp" "$voxlet" "$@" 2>&1; echo "[exit $?]"; }
session() { env -i PATH=/usr/bin:/bin HOME="$tmp" XDG_RUNTIME_DIR="$tmp" "$voxlet" "$@" 2>&1; echo "[exit $?]"; }

# The help and the version.
help=$(bare --help)
expect "--help starts with the usage" "$(head -n1 <<<"$help")" "usage: voxlet WORD"
expect "--help succeeds" "$(tail -n1 <<<"$help")" "[exit 0]"
expect "-h is --help" "$(bare -h)" "$help"
expect "--help in a session" "$(session --help)" "$help"
expect "--version" "$(bare --version)" "voxlet $(head -n1 "$src/VERSION")
[exit 0]"
usage="usage: voxlet serve|start|stop|toggle|cancel|paste|clipboard|copy|status|doctor|settings|studio|capture"
expect "no word" "$(bare)" "no desktop session
[exit 1]"
expect "--help with a second word" "$(session --help status)" "$usage
[exit 1]"
expect "another option goes to the daemon" "$(bare --verbose)" "no desktop session
[exit 1]"

# The words, as the help lists them: indented lines between "words:" and
# the blank line after them.
words=$(sed -n '/^words:$/,/^$/p' <<<"$help" | awk '/^  [a-z]/ {print $1}' | sort)
expect "the help lists the words" "$(wc -l <<<"$words")" "15"
for w in toggle start stop cancel clipboard paste copy retry status capture watch doctor settings studio serve; do
  grep -qx "$w" <<<"$words" || expect "the help lists $w" "missing" "$w"
done
grep -q "^  retry  *send the last dictation whose recognition failed again$" <<<"$help"
expect "retry's description" "$?" "0"
options=$(printf '%s\n' --help --version -h | sort)
sorted() { tr ' \t' '\n\n' | grep -v '^$' | sort -u; }

# bash, with the completion loaded on demand by bash-completion from where
# the packages and the run command put it.
mkdir -p "$tmp/share/bash-completion/completions"
cp "$completions/voxlet.bash" "$tmp/share/bash-completion/completions/voxlet"
bash_complete() {
  XDG_DATA_DIRS="$tmp/share" bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion voxlet || exit 3
    complete -p voxlet
    read -r -a COMP_WORDS <<<"$1"
    COMP_CWORD=${#COMP_WORDS[@]}
    [[ $1 == *" " ]] || COMP_CWORD=$((COMP_CWORD - 1))
    COMP_LINE=$1 COMP_POINT=${#1}
    _voxlet voxlet "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$1"
}
out=$(bash_complete "voxlet ")
expect "bash: registered" "$(head -n1 <<<"$out")" "complete -F _voxlet voxlet"
expect "bash: voxlet <Tab>" "$(tail -n +2 <<<"$out" | sorted)" "$words"
expect "bash: voxlet st<Tab>" "$(bash_complete "voxlet st" | tail -n +2 | sorted)" "$(printf '%s\n' start status stop studio)"
expect "bash: voxlet -<Tab>" "$(bash_complete "voxlet -" | tail -n +2 | sorted)" "$options"
expect "bash: nothing after a word" "$(bash_complete "voxlet toggle " | tail -n +2 | sorted)" ""

# zsh: its syntax check, then completions from an interactive zsh.
zsh -n "$completions/_voxlet"
expect "zsh: syntax" "$?" "0"
zsh_complete() { zsh -f "$src/tests/packaging/zsh_complete.zsh" "$completions" "$1"; }
expect "zsh: voxlet <Tab>" "$(zsh_complete "voxlet " | sorted)" "$words"
expect "zsh: voxlet st<Tab>" "$(zsh_complete "voxlet st" | sorted)" "$(printf '%s\n' start status stop studio)"
expect "zsh: voxlet --<Tab>" "$(zsh_complete "voxlet --" | sorted)" "$(printf '%s\n' --help --version)"
expect "zsh: nothing after a word" "$(zsh_complete "voxlet toggle " | sorted)" ""

# fish: its syntax check, then its own completion of a command line.
fish --no-execute "$completions/voxlet.fish"
expect "fish: syntax" "$?" "0"
fish_complete() { HOME="$tmp" fish --no-config -c "source '$completions/voxlet.fish'; complete -C '$1'" | cut -f1; }
expect "fish: voxlet <Tab>" "$(fish_complete "voxlet " | sorted)" "$words"
expect "fish: voxlet st<Tab>" "$(fish_complete "voxlet st" | sorted)" "$(printf '%s\n' start status stop studio)"
expect "fish: nothing after a word" "$(fish_complete "voxlet toggle " | sorted)" ""

# The manual page: made from its source, rendered by man without a
# warning; a command entry for every word, and the environment the user
# may set.
scdoc <"$src/packaging/voxlet.1.scd" >"$tmp/voxlet.1"
expect "scdoc" "$?" "0"
warnings=$(MANWIDTH=80 man --warnings -l "$tmp/voxlet.1" 2>&1 >/dev/null)
expect "man: no warnings" "$warnings" ""
page=$(MANWIDTH=80 man -l "$tmp/voxlet.1" 2>/dev/null)
entries=$(sed -n '/^COMMANDS$/,/^[A-Z]/p' <<<"$page" | awk '/^       [a-z]+$/ {print $1}' | sort)
expect "man: an entry for every word" "$entries" "$words"
for section in "SETTINGS" "ENVIRONMENT" "FILES" "STUDIO" "EXIT STATUS"; do
  grep -qx "$section" <<<"$page" || expect "man: section $section" "missing" "present"
done
for variable in GROQ_API_KEY VOXLET_API_BASE MOSSVALE_HEADLESS; do
  grep -q "^       $variable$" <<<"$page" || expect "man: $variable" "missing" "present"
done

finish
