#!/usr/bin/env bash
# ThreadSanitizer build of the daemon and its tests: the real daemon under
# hostile clients, dictations, cancels and deliveries. A report lands in the
# daemon's output, which the tests require to be empty, or fails the test
# process itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
start=$(date +%s)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DVOXLET_TESTS=ON -DVOXLET_BENCH=OFF >/dev/null
cmake --build build-tsan --target control_tests -j"$(nproc)"
built=$(date +%s)
# Each fixture must still exist: a renamed one would otherwise drop out of the
# run without a word.
fixtures=(DaemonTest HostileTest RestartTest)
for fixture in "${fixtures[@]}"; do
  if ! (cd build-tsan && ctest -N -R "^$fixture\\." | grep -q '^Total Tests: [1-9]'); then
    echo "tsan: no test of the fixture $fixture was found" >&2
    exit 1
  fi
done
pattern="^($(IFS='|'; echo "${fixtures[*]}"))\\."
(cd build-tsan && ctest -j"$(nproc)" -R "$pattern" --no-tests=error --output-on-failure)
echo "tsan: build $((built - start)) s, suite $(($(date +%s) - built)) s"
