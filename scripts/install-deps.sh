#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the model exporters
# need. Idempotent and non-interactive; installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libssl-dev nlohmann-json3-dev
  libsoxr-dev libsndfile1-dev libsystemd-dev libpugixml-dev
  wabt nodejs espeak-ng sox jq clang-format
  pipewire pipewire-bin wireplumber libpipewire-0.3-dev libspa-0.2-dev
  pipewire-pulse pulseaudio-utils
  qt6-base-dev qt6-svg-dev qt6-l10n-tools xvfb xauth
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev
  libcurl4-openssl-dev libxcb-keysyms1-dev libxcb-xkb-dev xdotool openbox trayer
  desktop-file-utils dbus-daemon
  qt6-wayland weston
  dpkg-dev lintian libxml2-utils polkitd systemd strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm comes with some Node.js packages; take Debian's only when it is absent.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
