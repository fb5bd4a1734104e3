#!/usr/bin/env bash
# veyra-nc quits from every place that offers it, whatever window is open and
# whether a tray is there or not (run inside scripts/with-xvfb.sh without
# --tray: each case starts the tray it needs). Each case is a fresh veyra-nc
# on the simulated audio backend; it must end with status 0 within 15 s of the
# quit, and the time it took is printed. The last case quits while a model is
# still being prepared: the status panel shows, and the process ends once the
# preparation has ended (its prepared copy is complete). SIGTERM during a
# preparation ends it with status 0 as well.
# Usage: veyra-nc-quit.sh VEYRA_NC
set -euo pipefail
app=$1
guard_s=15

work=$(mktemp -d /tmp/veyra-nc-quit-XXXXXX)
pid=
tray=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  if [ -n "$tray" ]; then kill "$tray" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $case_name: $*" >&2
  failures=$((failures + 1))
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_tray() {
  trayer --edge top --align right --widthtype request --height 28 --transparent true --alpha 0 \
    >"$work/trayer.log" 2>&1 &
  tray=$!
  for _ in $(seq 1 100); do
    xdotool search --class trayer >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}
stop_tray() {
  [ -n "$tray" ] || return 0
  kill "$tray" 2>/dev/null || true
  wait "$tray" 2>/dev/null || true
  tray=
}

# A fresh home for one case: setup done or not, and the stored mode ("off":
# nothing to prepare).
launch() {  # launch SETUP_DONE MODE
  local home=$work/home-$case_number
  mkdir -p "$home/config/app.marovel.veyra"
  mkdir -m 700 -p "$home/run"
  echo "{\"nc.seenOnboarding\": $1, \"nc.mode\": \"$2\"}" >"$home/config/app.marovel.veyra/defaults.json"
  XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state VEYRA_AUDIO_BACKEND=simulated \
    "$app" >"$home/veyra-nc.log" 2>&1 &
  pid=$!
  log=$home/veyra-nc.log
  cache=$home/cache
  settings=$home/config/app.marovel.veyra/defaults.json
}

# The visible veyra-nc window whose title matches, not the tray icon (up to a
# minute: a busy machine).
find_window() {  # find_window TITLE_REGEX
  local w
  for _ in $(seq 1 600); do
    for w in $(xdotool search --onlyvisible --classname veyra-nc 2>/dev/null || true); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if [[ "$(xdotool getwindowname "$w")" =~ $1 ]] && [ "$WIDTH" -gt 200 ]; then
        echo "$w"
        return 0
      fi
    done
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The icon's rectangle on the screen once embedded in the tray: "X Y W H".
tray_icon() {
  local t line
  for _ in $(seq 1 300); do
    for t in $(xdotool search --class trayer 2>/dev/null || true); do
      line=$(xwininfo -tree -id "$t" | grep '("veyra-nc"' | head -n 1 || true)
      if [ -n "$line" ]; then
        # ... ("veyra-nc" "veyra-nc")  22x22+3+3  +1895+4
        echo "$line" | awk '{ n = split($(NF-1), s, /[x+]/); split($NF, p, "+");
                              print p[2], p[3], s[1], s[2] }'
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# Clicks the tray icon and answers the tray panel (the 300-px popup) once shown.
open_panel() {
  local x y w h panel where
  where=$(tray_icon) || return 1
  read -r x y w h <<<"$where"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  for _ in $(seq 1 100); do
    for panel in $(xdotool search --onlyvisible --classname veyra-nc 2>/dev/null || true); do
      eval "$(xdotool getwindowgeometry --shell "$panel")"
      if [ "$WIDTH" = 300 ]; then echo "$panel"; return 0; fi
    done
    sleep 0.1
  done
  return 1
}

# ---- the ways to quit ----------------------------------------------------------------------

panel_quit() {  # the panel's last item, "Quit Veyra NC" (30 px high, 6 px above the bottom)
  local panel
  panel=$(open_panel) || { fail "no tray panel"; return 1; }
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  xdotool mousemove $((X + 150)) $((Y + HEIGHT - 6 - 15)) click 1
}
tray_menu_quit() {  # the icon's menu (right click): its last item
  local x y w h where
  where=$(tray_icon) || { fail "no tray icon"; return 1; }
  read -r x y w h <<<"$where"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  sleep 0.5
  xdotool key Up Return
}
ctrl_q() {  # in the window given
  xdotool windowactivate --sync "$1" key --clearmodifiers ctrl+q
}
closed_then_ctrl_q() {  # the window manager's close (refused: it stays in the task bar), then Ctrl+Q
  xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4
  sleep 0.5
  xdotool windowactivate --sync "$1"
  kill -0 "$pid" 2>/dev/null || { fail "closing the window ended the application"; return 1; }
  ctrl_q "$1"
}

# Waits for the process to end; prints the time since the quit.
expect_exit() {  # expect_exit QUIT_AT_MS
  local status=0
  for _ in $(seq 1 $((guard_s * 20))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "still running $guard_s s after the quit"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    return 1
  fi
  wait "$pid" || status=$?
  pid=
  echo "$case_name: ended $(($(now_ms) - $1)) ms after the quit, status $status"
  [ "$status" = 0 ] || fail "exit status $status"
}

# ---- the cases -------------------------------------------------------------------------------

case_number=0
run_case() {  # run_case NAME TRAY(yes|no) WINDOW(main|setup) ACTION
  case_name=$1
  case_number=$((case_number + 1))
  local title window at
  if [ "$2" = yes ]; then start_tray || { fail "no tray"; return; }; fi
  if [ "$3" = main ]; then
    launch true off
    title='^Veyra NC$'
  else
    launch false off
    title='^Set up Veyra NC'
  fi
  if ! window=$(find_window "$title"); then
    fail "no $3 window"
    kill -9 "$pid" 2>/dev/null || true
    pid=
    stop_tray
    return
  fi
  [ "$2" = yes ] && { tray_icon >/dev/null || fail "no tray icon"; }
  sleep 0.3  # the window manager has framed it
  at=$(now_ms)
  "$4" "$window" || true
  expect_exit "$at" || true
  stop_tray
}

run_case "tray, main window: the tray panel's Quit" yes main panel_quit
run_case "tray, main window: the tray menu's Quit" yes main tray_menu_quit
run_case "tray, main window: Ctrl+Q" yes main ctrl_q
run_case "no tray, main window: Ctrl+Q" no main ctrl_q
run_case "no tray, main window: Ctrl+Q after a refused close" no main closed_then_ctrl_q
run_case "tray, setup window: the tray panel's Quit" yes setup panel_quit
run_case "no tray, setup window: Ctrl+Q" no setup ctrl_q

# Quitting while a model is being prepared: the status panel shows, and the
# application ends once the prepared copy is complete. The first try quits
# while the model chosen at launch (Quietest: DeepFilterNet3) is prepared; a
# fast machine may have finished it before the window takes a key, and a quit
# after the preparation proves nothing. So the next tries launch with nothing to
# prepare and, in one stroke, click Quietest (which starts the preparation) and
# press Ctrl+Q: the quit comes a few milliseconds into a preparation that takes
# hundreds.
quietest_at="168 530"  # Quietest in the Mode row, in the main window on the simulated backend
click_quietest_then_ctrl_q() {
  # shellcheck disable=SC2086
  xdotool windowactivate --sync "$1" mousemove --window "$1" $quietest_at click 1 \
    key --clearmodifiers ctrl+q
}
case_name="no tray, main window: Ctrl+Q during the model's preparation"
held=0
for try in 1 2 3; do
  case_number=$((case_number + 1))
  if [ "$try" = 1 ]; then launch true quietest; else launch true off; fi
  window=$(find_window '^Veyra NC$') || { fail "no main window"; break; }
  if [ "$try" = 1 ]; then
    at=$(now_ms)
    ctrl_q "$window"
  else
    sleep 0.3  # the window manager has framed it
    at=$(now_ms)
    click_quietest_then_ctrl_q "$window"
  fi
  panel=0
  for _ in $(seq 1 40); do
    kill -0 "$pid" 2>/dev/null || break
    for w in $(xdotool search --onlyvisible --classname veyra-nc 2>/dev/null || true); do
      [ "$w" != "$window" ] && panel=1
    done
    [ "$panel" = 1 ] && break
    sleep 0.025
  done
  expect_exit "$at" || break
  if [ "$panel" = 1 ]; then
    held=1
    ls -a "$cache/Sonarel/models" 2>/dev/null | grep -q '^\.DeepFilterNet3.*\.complete$' ||
      fail "ended before the prepared model was complete"
    break
  fi
  if [ "$try" = 1 ]; then
    echo "$case_name: the preparation had ended before the quit (try 1)"
  elif grep -q '"nc.mode": *"quietest"' "$settings"; then
    # The click started a preparation the quit came straight after.
    fail "the quit did not wait for the preparation (no status panel)"
    held=1
    break
  else
    echo "$case_name: the click at $quietest_at did not choose Quietest (try $try)"
  fi
done
[ "$held" = 1 ] || fail "no quit came during a preparation in three tries"

# SIGTERM (the session's logout) while the model chosen at launch is being
# prepared: the main loop ends at once, and the process must still end with
# status 0, whether the preparation finished before it or not. The preparation
# starts with the cache's model folder; the signal comes that many ms later.
for delay_ms in 0 25 50 100 150 200 300; do
  case_name="SIGTERM $delay_ms ms into the model's preparation"
  case_number=$((case_number + 1))
  launch true quietest
  for _ in $(seq 1 1000); do
    [ -d "$cache/Sonarel/models" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  [ -d "$cache/Sonarel/models" ] || fail "no preparation began"
  sleep "$(printf '0.%03d' "$delay_ms")"
  at=$(now_ms)
  kill -TERM "$pid" 2>/dev/null || fail "veyra-nc had already ended"
  expect_exit "$at" || true
  # A preparation of a few hundred ms is waited for, not abandoned.
  ! grep -q "preparation still running" "$log" || fail "the preparation was abandoned"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "every quit ended veyra-nc with status 0"
