#!/bin/sh
# scripts/run.sh with no display: one line that says so and points to the file
# demo, a failure status, and nothing installed or built first.
# Usage: run-without-display.sh <path of scripts/run.sh>
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$1" 2>&1) && {
  echo "run.sh succeeded without a display: $out"
  exit 1
}
lines=$(printf '%s\n' "$out" | wc -l)
[ "$lines" -eq 1 ] || {
  echo "expected one line, got $lines: $out"
  exit 1
}
case "$out" in
  *"no display"*"scripts/run.sh --demo"*) echo "ok: $out" ;;
  *) echo "no word of the display or the demo: $out"; exit 1 ;;
esac
