#!/usr/bin/env bash
# Builds the tests of lock-free and threaded code with ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEYRA_SANITIZER=thread -DVEYRA_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target veyra_tsan_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir build-tsan -L tsan --output-on-failure -j "$jobs" --no-tests=ignore
