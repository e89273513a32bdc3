#!/usr/bin/env bash
# Makes the two sound cues played around a recording: on.wav, two soft notes
# rising a fifth, and off.wav, the same notes falling. Each note is a sine
# with a quick attack and a long release, so nothing clicks; the pair is
# normalised to a quiet peak. Needs sox. Writes next to this script unless a
# directory is given. Without dither the output is the same on every run.
set -euo pipefail
out="${1:-$(dirname "$0")}"
rate=48000
peak_db=-12       # loudest sample, dB below full scale
low=659.26        # E5
high=987.77       # B5
first=0.085       # seconds: the first note, then the second
second=0.135

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

note() {  # note FILE FREQUENCY SECONDS
  sox -q -D -n -r "$rate" -b 16 -c 1 "$1" synth "$3" sine "$2" fade q 0.004 "$3" "$(awk -v s="$3" 'BEGIN { print s * 0.7 }')"
}

cue() {  # cue OUT FIRST-FREQUENCY SECOND-FREQUENCY
  note "$work/a.wav" "$2" "$first"
  note "$work/b.wav" "$3" "$second"
  sox -q -D "$work/a.wav" "$work/b.wav" -b 16 -e signed-integer "$1" gain -n "$peak_db"
}

cue "$out/on.wav" "$low" "$high"
cue "$out/off.wav" "$high" "$low"
