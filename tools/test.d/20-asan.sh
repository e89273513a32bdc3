#!/usr/bin/env bash
# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer whose
# libraries also carry fuzzer coverage, so that it serves both the sanitized
# suite (everything but the browser, desktop, QML and packaging tests) and the fuzz
# targets (30-fuzz.sh). Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
start=$(date +%s)
cmake -S . -B build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DVOXLET_SANITIZE=ON -DVOXLET_FUZZ=ON -DVOXLET_TESTS=ON -DVOXLET_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(nproc)"
built=$(date +%s)
(cd build-asan && ctest -j"$(nproc)" -LE 'browser|desktop|qml|packaging' --no-tests=error --output-on-failure)
echo "asan+ubsan: build $((built - start)) s, suite $(($(date +%s) - built)) s"
