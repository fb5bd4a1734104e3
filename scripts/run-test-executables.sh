#!/usr/bin/env bash
# Runs every test executable of a build once as a whole, all its tests in one
# process, besides CTest's runs of one test per process: state that one test
# leaves behind for the next (a queued log line, a global left installed)
# shows only this way.
# Usage: scripts/run-test-executables.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# The GoogleTest executables of the build (tests of other kinds run once
# anyway; the PipeWire tests need their private session, the screenshot test
# its X server).
bin=$(cd "$build" && pwd)
# The folders CTest gives every test (the build's TestHome.cmake), here too.
if [ -f "$build/TestHome.cmake" ]; then
  eval "$(sed -n 's/^ *set(ENV{\([A-Z_]*\)} "\(.*\)")$/export \1="\2"/p' "$build/TestHome.cmake")"
fi
mapfile -t executables < <(ctest --test-dir "$build" -N -V -LE 'pipewire|xvfb' |
  sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' | sort -u | grep "^$bin/")
failed=()
for exe in "${executables[@]}"; do
  if ! "$exe" --gtest_brief=1 > "$build/whole-run.log" 2>&1; then
    cat "$build/whole-run.log"
    failed+=("$exe")
  fi
done
echo "ran ${#executables[@]} test executables as a whole"
if ((${#failed[@]})); then
  printf 'failed as a whole: %s\n' "${failed[@]}"
  exit 1
fi
