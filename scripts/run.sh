#!/usr/bin/env bash
# Builds and runs the application, veyra-nc: on PipeWire when a session
# answers, on the simulated audio devices otherwise (VEYRA_AUDIO_BACKEND
# forces one); the first run shows setup. It needs a display.
#
# scripts/run.sh --demo [ARGS...]: the file demo instead: speech made with
# espeak-ng, mixed with noise at 5 dB SNR, denoised by the default engine; the
# noisy and the cleaned file are left in build/demo/. ARGS go to the
# denoiser (default: --engine dfn-cpu).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--demo" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "scripts/run.sh: no display to show Veyra NC on (DISPLAY and WAYLAND_DISPLAY are unset); for the file demo run: scripts/run.sh --demo" >&2
    exit 1
  fi
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j "$(nproc)" --target veyra-nc
  exec build/bin/veyra-nc "$@"
fi
shift

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target veyra

demo=build/demo
mkdir -p "$demo"
espeak-ng -w "$demo/speech.wav" \
  "Hello, this is a test of real-time noise cancellation. The fan and the street are loud today, but my voice should come through clearly."
sox "$demo/speech.wav" -r 48000 -c 1 -b 32 -e float "$demo/speech48.wav"
duration=$(soxi -D "$demo/speech48.wav")
sox -n -r 48000 -c 1 -b 32 -e float "$demo/noise.wav" synth "$duration" pinknoise vol 0.1
sox -m "$demo/speech48.wav" "$demo/noise.wav" -b 32 -e float "$demo/noisy.wav"
# Extra arguments go to the denoiser, e.g. scripts/run.sh --demo --engine rnnoise;
# by default DeepFilterNet3 on the CPU.
if [ "$#" -eq 0 ]; then set -- --engine dfn-cpu; fi
build/bin/veyra denoise "$@" "$demo/noisy.wav" "$demo/cleaned.wav"
