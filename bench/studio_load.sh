#!/usr/bin/env bash
# Load on the Studio: wrk, from a process of its own, POSTs /ping with the
# token headers over 50 connections for $1 seconds (default 30). Prints the
# Studio's descriptors and memory (RSS, PSS, anonymous) after start, after a
# warm-up round and after the load; fails on any error reply, socket error,
# a descriptor left over or memory that keeps growing from the warm-up to the
# end (more than 2 MiB of PSS).
#   bench/studio_load.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
seconds=${1:-30}
build=${2:-$(dirname "$0")/../build}
voxlet=$(realpath "$build/voxlet")
command -v wrk >/dev/null || { echo "wrk is missing (tools/deps/load.list)" >&2; exit 1; }

work=$(mktemp -d)
studio_pid=
cleanup() {
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/studio_start.sh"
start_studio "$voxlet" "$work"

cat > "$work/ping.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Origin"] = "$origin"
wrk.headers["X-Mossvale"] = "$token"
wrk.headers["Content-Type"] = "application/json"
LUA

figures() {  # label
  local fds rss pss anon
  fds=$(ls "/proc/$studio_pid/fd" | wc -l)
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$studio_pid/smaps_rollup")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$studio_pid/smaps_rollup")
  anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$studio_pid/smaps_rollup")
  echo "$1: fds=$fds rss_kib=$rss pss_kib=$pss anon_kib=$anon" >&2
  echo "$fds $pss"
}

load() {  # seconds
  local out
  out=$(wrk -t2 -c50 -d"$1"s --timeout 5s -s "$work/ping.lua" "$origin/ping")
  echo "$out" | sed 's/^/  /' >&2
  if echo "$out" | grep -qE 'Non-2xx|Socket errors'; then
    echo "errors under load" >&2
    exit 1
  fi
  # Let the closed connections' threads finish (bounded).
  for _ in $(seq 30); do
    [ "$(ls "/proc/$studio_pid/fd" | wc -l)" -le "$fds0" ] && break
    sleep 0.1
  done
}

fds0=$(ls "/proc/$studio_pid/fd" | wc -l)
figures "after start" >/dev/null
load 3
read -r fds1 pss1 < <(figures "after warm-up")
load "$seconds"
read -r fds2 pss2 < <(figures "after ${seconds} s of load")
if [ "$fds2" -gt "$fds0" ] || [ "$fds1" -gt "$fds0" ]; then
  echo "descriptors left over: $fds0 at start, $fds2 after the load" >&2
  exit 1
fi
if [ $((pss2 - pss1)) -gt 2048 ]; then
  echo "memory grew under load: $pss1 KiB -> $pss2 KiB" >&2
  exit 1
fi
echo "ok" >&2
