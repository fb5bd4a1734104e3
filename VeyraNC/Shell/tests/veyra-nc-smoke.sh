#!/usr/bin/env bash
# veyra-nc on a private X server with a tray (run inside scripts/with-xvfb.sh
# --tray): it starts on the simulated audio backend, shows its main window and
# its tray icon, opens the Test Lab, sends a second launch back to the first,
# and quits cleanly from its menu bar. Leaves a screenshot for people to look at.
# Usage: veyra-nc-smoke.sh VEYRA_NC SCREENSHOT_TOOL OUT.png
set -euo pipefail
app=$1
grab=$2
out=$3

home=$(mktemp -d /tmp/veyra-nc-smoke-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_DATA_HOME=$home/data VEYRA_AUDIO_BACKEND=simulated
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/app.marovel.veyra"
# Setup done (the main window opens), and no model to prepare in the background.
echo '{"nc.seenOnboarding": true, "nc.mode": "off"}' >"$XDG_CONFIG_HOME/app.marovel.veyra/defaults.json"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$app" &
pid=$!

# The main window: the visible top-level "Veyra NC" that is not the tray icon
# (up to a minute: start-up on a busy machine).
main=
for _ in $(seq 1 600); do
  for w in $(xdotool search --onlyvisible --classname veyra-nc 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$(xdotool getwindowname "$w")" = "Veyra NC" ] && [ "$WIDTH" -gt 200 ]; then main=$w; fi
  done
  [ -n "$main" ] && break
  kill -0 "$pid" 2>/dev/null || fail "veyra-nc ended at start-up"
  sleep 0.1
done
[ -n "$main" ] || fail "no main window"
echo "main window $main"

# The tray icon sits inside the tray's panel.
embedded=0
for _ in $(seq 1 300); do
  for t in $(xdotool search --class trayer 2>/dev/null || true); do
    if xwininfo -tree -id "$t" | grep -q '("veyra-nc"'; then embedded=1; fi
  done
  [ "$embedded" = 1 ] && break
  sleep 0.1
done
[ "$embedded" = 1 ] || fail "no tray icon in the tray"
echo "tray icon embedded"

# The Test Lab (Ctrl+Alt+T in the main window) is the real Test Lab window:
# it names its step in its title.
xdotool windowactivate --sync "$main" key --clearmodifiers ctrl+alt+t
lab=
for _ in $(seq 1 100); do
  lab=$(xdotool search --onlyvisible --name "^Test Lab — STEP 1 OF 3\$" 2>/dev/null | head -n 1 || true)
  [ -n "$lab" ] && break
  sleep 0.1
done
[ -n "$lab" ] || fail "no Test Lab window after Ctrl+Alt+T"
echo "test lab window $lab"
xdotool windowactivate --sync "$main"

# A second launch hands over to the first and exits.
timeout 20 "$app" || fail "the second launch did not exit cleanly"
kill -0 "$pid" 2>/dev/null || fail "the first instance went away"

sleep 0.5
mkdir -p "$(dirname "$out")"
"$grab" "$out" || fail "no screenshot"
echo "screenshot $out"

# Quit from the menu bar: open the application menu, take its last item.
xdotool mousemove --window "$main" 30 10 click 1
sleep 0.5
xdotool key Up Return
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then fail "still running 20 s after Quit"; fi
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "exit status $status"
echo "quit cleanly"
