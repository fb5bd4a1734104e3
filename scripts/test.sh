#!/usr/bin/env bash
# Builds everything (Release) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Every model must be there: a missing one fails instead of being skipped.
# Installed under /usr, as the Debian package installs it (scripts/package.sh reuses this build).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRA_REQUIRE_MODELS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE pipewire
# Tests of the PipeWire device backend, one at a time inside a private session
# (bounded: the application, end-to-end and stall cases run their speech in real time and
# repeat a run the machine stalled; the wrapper leaves no process or folder behind).
PW_TEST_TIMEOUT=1800 scripts/with-pipewire.sh ctest --test-dir build --output-on-failure -L pipewire
# Each test executable once as a whole as well (the PipeWire ones run in their session above).
scripts/run-test-executables.sh build
# The Debian package made from this build, checked unpacked (nothing is installed).
scripts/test-package.sh build
