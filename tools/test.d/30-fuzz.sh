#!/usr/bin/env bash
# Fuzzes each target of the sanitized build (20-asan.sh) for a fixed time,
# starting from its seed corpus in fuzz/corpus/NAME; new inputs go to a
# scratch directory, never into the tree. Any crash, leak, time-out or
# sanitizer report fails the run; the executions per second are printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${VOXLET_FUZZ_SECONDS:-20}
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in build-asan/*_fuzz; do
  name=$(basename "$target" _fuzz)
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$scratch/$name-" "$scratch/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    cat "$log"
    echo "fuzz $name: FAILED; inputs kept in $scratch" >&2
    trap - EXIT
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $name: $runs runs in ${seconds} s, $((runs / seconds)) exec/s"
done
