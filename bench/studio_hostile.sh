#!/usr/bin/env bash
# The Studio under hostile local clients (bench/studio_hostile.py), with the
# figures asked of it:
# - 2,000 idle, then 2,000 trickling connections held by another process (as
#   another user when run as root): the page's /ping timed 20 times (median
#   and worst), and the Studio's threads, descriptors, PSS and anonymous
#   memory during the flood and after it;
# - the peak growth of PSS and anonymous memory while crafted requests are
#   answered (many ranges, an 8 MiB head, refused 60 MiB bodies, deep JSON
#   nesting, malformed framing).
# Fails when a /ping takes a second or more, or a peak grows by 8 MiB or more.
#   bench/studio_hostile.sh [BUILD_DIR] [FLOOD_SECONDS]
set -euo pipefail
here=$(dirname "$0")
build=${1:-$here/../build}
flood_seconds=${2:-25}
voxlet=$(realpath "$build/voxlet")

work=$(mktemp -d)
chmod 755 "$work"
studio_pid=
flood_pid=
cleanup() {
  [ -n "$flood_pid" ] && kill "$flood_pid" 2>/dev/null || true
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/studio_start.sh"
start_studio "$voxlet" "$work"
port=${origin##*:}

as_other=()
if [ "$(id -u)" = 0 ]; then as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups --); fi
cp "$here/studio_hostile.py" "$work/"
# The system interpreter: one in a user's home may be out of reach of the other user.
python=$(command -v /usr/bin/python3 || command -v python3)

figures() {  # label
  local t fds pss anon
  t=$(ls "/proc/$studio_pid/task" | wc -l)
  fds=$(ls "/proc/$studio_pid/fd" | wc -l)
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$studio_pid/smaps_rollup")
  anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$studio_pid/smaps_rollup")
  echo "  $1: threads=$t fds=$fds pss_kib=$pss anon_kib=$anon"
}

pings() {  # label: 20 authorised /ping calls on fresh connections
  local times
  times=$(for _ in $(seq 20); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 5 -X POST \
      -H "Origin: $origin" -H "X-Mossvale: $token" --data '{}' "$origin/ping"
    sleep 0.2
  done)
  if echo "$times" | grep -qv '^200 '; then echo "a /ping failed: $times" >&2; exit 1; fi
  echo "$times" | awk -v label="$1" '{print $2}' | sort -n | awk -v label="$1" '
    {v[NR] = $1} END {printf "  %s: /ping median %.3f s, worst %.3f s\n", label, (v[10] + v[11]) / 2, v[NR];
                      if (v[NR] >= 1.0) exit 1}'
}

echo "idle Studio:"
figures "at rest"
pings "at rest"
for mode in idle trickle; do
  echo "2000 $mode connections from another process${as_other:+ (another user)}:"
  "${as_other[@]}" "$python" "$work/studio_hostile.py" flood "$port" "$mode" 2000 "$flood_seconds" > "$work/flood.out" &
  flood_pid=$!
  for _ in $(seq 200); do grep -q ready "$work/flood.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/flood.out" || { echo "the flood did not start" >&2; exit 1; }
  sleep 2
  pings "during the flood"
  figures "during the flood"
  wait "$flood_pid" || true
  flood_pid=
  sed 's/^/  flood: /' "$work/flood.out"
  sleep 7  # workers idle for 5 s end
  figures "after the flood"
done

echo "peak growth while crafted requests are answered (goal: under 8 MiB each):"
fail=0
for case in ranges head refused nesting framing; do
  line=$("$python" "$work/studio_hostile.py" peak "$studio_pid" "$port" "$origin" "$token" "$case")
  echo "  $line"
  pss=$(echo "$line" | sed 's/.*pss_kib=\(-\?[0-9]*\).*/\1/')
  anon=$(echo "$line" | sed 's/.*anon_kib=\(-\?[0-9]*\).*/\1/')
  if [ "$pss" -ge 8192 ] || [ "$anon" -ge 8192 ]; then fail=1; fi
done
figures "after the crafted requests"
[ "$fail" = 0 ] || { echo "a peak grew by 8 MiB or more" >&2; exit 1; }
echo "ok"
