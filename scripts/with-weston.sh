#!/usr/bin/env bash
# Runs a command as a client of a private headless Wayland compositor (Debian's
# weston, headless backend, pixman renderer, no X server), with Qt on its
# Wayland platform. weston runs with its debug protocols on, so the command can
# take the compositor's own screenshot with weston-screenshooter (it writes
# wayland-screenshot-*.png into its working folder). weston is stopped
# afterwards and the command's exit status is returned.
# Usage: scripts/with-weston.sh [--size WxH] [--] command [args...]
set -euo pipefail
size=1280x1024
while (($#)); do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: $0 [--size WxH] [--] command [args...]" >&2; exit 64; }
command -v weston >/dev/null || { echo "$0: weston is not installed (scripts/install-deps.sh)" >&2; exit 70; }

work=$(mktemp -d /tmp/veyra-weston-XXXXXX)
chmod 700 "$work"
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Its socket and everything a client keeps per session live in a folder of its own.
export XDG_RUNTIME_DIR=$work
socket=veyra-weston
weston --backend=headless-backend.so --use-pixman --debug --no-config --idle-time=0 \
  --socket="$socket" --width="${size%x*}" --height="${size#*x}" \
  --log="$work/weston.log" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  [ -S "$work/$socket" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -S "$work/$socket" ]; then
  echo "$0: weston did not start:" >&2
  cat "$work/weston.log" >&2 || true
  exit 70
fi

# The socket by its full path: a client may pick a runtime folder of its own.
export WAYLAND_DISPLAY=$work/$socket XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland
# No X server, and no desktop's session bus (its portal) either.
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
status=0
"$@" || status=$?
exit "$status"
