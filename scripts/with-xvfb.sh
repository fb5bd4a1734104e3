#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with a window manager (openbox)
# and, with --tray, a system tray (trayer); everything it started is stopped
# afterwards and the command's exit status is returned. With --no-wm no window
# manager runs: the command starts its own when it wants one.
# Usage: scripts/with-xvfb.sh [--tray] [--no-wm] [--size WxH] [--] command [args...]
set -euo pipefail
tray=0
wm=1
size=1920x1080
while (($#)); do
  case "$1" in
    --tray) tray=1; shift ;;
    --no-wm) wm=0; shift ;;
    --size) size=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: $0 [--tray] [--no-wm] [--size WxH] [--] command [args...]" >&2; exit 64; }

work=$(mktemp -d /tmp/veyra-xvfb-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display and says which once the server is ready;
# -noreset keeps it (and its resources) when the last client leaves.
mkfifo "$work/display"
Xvfb -displayfd 5 -noreset -nolisten tcp -screen 0 "${size}x24" 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
read -r -t 20 display <"$work/display" || { cat "$work/xvfb.log" >&2; exit 70; }
export DISPLAY=":$display"
# An X11 session, whatever the desktop the tests were started from runs.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
export QT_QPA_PLATFORM=xcb

if ((wm)); then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
fi
if ((tray)); then
  trayer --edge top --align right --widthtype request --height 28 --transparent true --alpha 0 \
    >"$work/trayer.log" 2>&1 &
  pids+=($!)
fi
# Wait for the window manager to own the screen (and the tray to appear).
for _ in $(seq 1 100); do
  ((wm)) || break
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then break; fi
  sleep 0.05
done
if ((tray)); then
  for _ in $(seq 1 100); do
    if xdotool search --class trayer >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
fi

status=0
"$@" || status=$?
exit "$status"
