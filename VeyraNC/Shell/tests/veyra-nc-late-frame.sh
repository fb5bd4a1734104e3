#!/usr/bin/env bash
# veyra-nc's main window framed late (run inside scripts/with-xvfb.sh --no-wm
# --size 1366x768): a 32-px dock holds a strut along the top (trayer),
# veyra-nc maps its main window while no window manager runs, and openbox
# starts DELAY seconds later, takes the strut and frames the window where it
# stands, as on a loaded machine. One start per DELAY (default 1, 1 and 3
# seconds); after each the window's frame, title bar included, lies inside
# the free area openbox publishes, and stays there for 2 s. Before, the title
# bar could stay under the dock (frame top 12 of 32) or off the top of the
# screen (-20), however late the window manager came: this test failed in 3
# of 10 runs (a race, so not in every run). The screen after the last start
# is left in OUT.png for people to look at.
# Usage: veyra-nc-late-frame.sh VEYRA_NC SCREENSHOT_TOOL OUT.png [DELAY...]
set -euo pipefail
app=$1
grab=$2
out=$3
shift 3
delays=("$@")
((${#delays[@]})) || delays=(1 1 3)
dock=32

work=$(mktemp -d /tmp/veyra-nc-late-frame-XXXXXX)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" &&
  fail "a window manager runs already (scripts/with-xvfb.sh --no-wm)"

# The frame's top and bottom edges of window $1 (its content's place and the
# frame extents the window manager publishes), and the work area's.
frame_edges() {
  local y h extents top bottom
  y=$(xwininfo -id "$1" | awk '/Absolute upper-left Y/ {print $4}')
  h=$(xwininfo -id "$1" | awk '/Height:/ {print $2}')
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p')
  [ -n "$extents" ] || return 1
  top=$(echo "$extents" | cut -d, -f3 | tr -d ' ')
  bottom=$(echo "$extents" | cut -d, -f4 | tr -d ' ')
  echo "$((y - top)) $((y + h + bottom))"
}
work_area() {  # top and bottom of the first desktop's work area
  xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= //p' |
    awk -F', ' 'NF >= 4 {print $2, $2 + $4}'
}

start=0
for delay in "${delays[@]}"; do
  start=$((start + 1))
  home=$work/home-$start
  mkdir -p "$home/config/app.marovel.veyra" "$home/run"
  chmod 700 "$home/run"
  echo '{"nc.seenOnboarding": true}' >"$home/config/app.marovel.veyra/defaults.json"

  trayer --edge top --align right --widthtype percent --width 100 --height "$dock" \
    --SetDockType true --SetPartialStrut true --transparent true --alpha 0 >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    xdotool search --class trayer >/dev/null 2>&1 && break
    sleep 0.05
  done
  HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_DATA_HOME=$home/data VEYRA_AUDIO_BACKEND=simulated "$app" >"$work/app-$start.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")

  # The main window maps (up to a minute: start-up on a busy machine).
  main=
  for _ in $(seq 1 600); do
    for w in $(xdotool search --onlyvisible --name '^Veyra NC$' 2>/dev/null || true); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      [ "$WIDTH" -gt 200 ] && main=$w
    done
    [ -n "$main" ] && break
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/app-$start.log" >&2; fail "veyra-nc ended"; }
    sleep 0.1
  done
  [ -n "$main" ] || fail "start $start: no main window"

  sleep "$delay"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)

  # Framed, the strut taken, and placed (5 s at most); then held for 2 s more.
  placed=0
  for _ in $(seq 1 50); do
    sleep 0.1
    read -r area_top area_bottom < <(work_area) || continue
    [ "$area_top" = "$dock" ] || continue
    edges=$(frame_edges "$main") || continue
    read -r frame_top frame_bottom <<<"$edges"
    if [ "$frame_top" -ge "$area_top" ] && [ "$frame_bottom" -le "$area_bottom" ]; then
      placed=1
      break
    fi
  done
  sleep 2
  edges=$(frame_edges "$main") || fail "start $start: the window was never framed"
  read -r frame_top frame_bottom <<<"$edges"
  read -r area_top area_bottom < <(work_area)
  echo "start $start (window manager after ${delay} s): frame $frame_top..$frame_bottom," \
    "free area $area_top..$area_bottom"
  if [ "$start" = "${#delays[@]}" ]; then
    mkdir -p "$(dirname "$out")"
    "$grab" "$out" || fail "no screenshot"
  fi
  if [ "$placed" != 1 ] || [ "$frame_top" -lt "$area_top" ] || [ "$frame_bottom" -gt "$area_bottom" ]; then
    fail "start $start: the frame (title bar at y $frame_top) is not inside the free area" \
      "$area_top..$area_bottom"
  fi
  stop_all
done
echo "all $start starts framed inside the free area"
