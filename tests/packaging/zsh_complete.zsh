# Completes one command line in an interactive zsh run in a pseudo-terminal
# (zsh completes only there) and prints each candidate it offered, once.
#   zsh -f zsh_complete.zsh FPATH_DIR 'voxlet st'
zmodload zsh/zpty
dir=$1 line=$2
out=$(mktemp)
zpty z zsh -f -i
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# Every candidate added, then a mark once the completion has run.
zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >> ${(q)out}; builtin compadd \"\$@\" }"
zpty -w z "comppostfuncs=(_mark_done); _mark_done() { print -r -- '--done--' >> ${(q)out} }"
zpty -n -w z "$line"$'\t'
for i in {1..100}; do
  grep -qx -- '--done--' $out 2>/dev/null && break
  sleep 0.1
done
zpty -d z
grep -qx -- '--done--' $out || { print -u2 "zsh did not complete: $line"; rm -f $out; exit 1 }
grep -vx -- '--done--' $out | sort -u
rm -f $out
