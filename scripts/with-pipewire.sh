#!/bin/bash
# Runs CMD inside a private PipeWire session (pipewire + WirePlumber, no D-Bus)
# with a test microphone ("Test Mic": play into test-mic-feed, record
# test-mic) and a null speaker ("Test Speaker", test-speaker), quantum 1024,
# rates 48000 and 44100, and pipewire-pulse when it is installed. Every wait is bounded; CMD's exit code is passed
# through; no process or folder is left behind.
#   scripts/with-pipewire.sh CMD...     (PW_TEST_TIMEOUT: seconds for CMD, default 900)
set -u
wait_for() { local end=$(( $(date +%s%N) + $1*1000000000 )); shift
  until "$@" >/dev/null 2>&1; do [ "$(date +%s%N)" -ge "$end" ] && return 1; sleep 0.05; done; }
D=$(mktemp -d -t pw-session.XXXXXX)
export XDG_RUNTIME_DIR=$D/run XDG_CONFIG_HOME=$D/config XDG_STATE_HOME=$D/state PIPEWIRE_RUNTIME_DIR=$D/run
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PULSE_SERVER
export VEYRA_PIPEWIRE_TEST_SESSION=1   # tests that change defaults and add nodes run only here
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"
mkdir -p "$XDG_CONFIG_HOME"/pipewire/pipewire.conf.d "$XDG_CONFIG_HOME"/wireplumber/{main,bluetooth}.lua.d
cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/50-test.conf" <<'CONF'
context.properties = { default.clock.rate = 48000  default.clock.allowed-rates = [ 48000 44100 ]
                       default.clock.min-quantum = 1024 }
context.modules = [
  { name = libpipewire-module-loopback
    args = { node.description = "Test Mic" audio.position = [ MONO ]
             capture.props  = { node.name = "test-mic-feed" media.class = "Audio/Sink" }
             playback.props = { node.name = "test-mic"      media.class = "Audio/Source" } } } ]
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "test-speaker"
             node.description = "Test Speaker" media.class = "Audio/Sink"
             audio.position = [ MONO ] object.linger = true } } ]
CONF
printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' 'libcamera_monitor.enabled = false' \
  'default_access.properties["enable-flatpak-portal"] = false' > "$XDG_CONFIG_HOME/wireplumber/main.lua.d/60-test.lua"
printf '%s\n' 'bluez_monitor.enabled = false' 'bluez_monitor.properties["with-logind"] = false' \
  > "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/60-test.lua"
PIDS=""
stop() { local p i; for p in $PIDS; do kill -TERM "$p" 2>/dev/null; done
  for p in $PIDS; do for i in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$D"; }
trap stop EXIT
pipewire >"$D/pipewire.log" 2>&1 & PIDS="$!"
wait_for 5 test -S "$XDG_RUNTIME_DIR/pipewire-0" || { echo "pipewire did not start"; cat "$D/pipewire.log"; exit 1; }
wireplumber >"$D/wireplumber.log" 2>&1 & PIDS="$! $PIDS"
wait_for 10 sh -c 'pw-metadata -n default 0 default.audio.sink | grep -q test-speaker' ||
  { echo "wireplumber did not choose the defaults"; cat "$D/wireplumber.log"; exit 1; }
if command -v pipewire-pulse >/dev/null; then   # Pulse-protocol clients (pactl, parec)
  # The server's folder exists before anything starts: a client's first connect
  # creates it too, and pipewire-pulse gives up when it loses that race.
  mkdir -p -m 700 "$XDG_RUNTIME_DIR/pulse"
  pipewire-pulse >"$D/pipewire-pulse.log" 2>&1 & PIDS="$! $PIDS"
  wait_for 10 test -S "$XDG_RUNTIME_DIR/pulse/native" && wait_for 10 pactl info || { echo "pipewire-pulse did not answer"; cat "$D/pipewire-pulse.log"; exit 1; }
fi
timeout -k 5 "${PW_TEST_TIMEOUT:-900}" "$@" & CMD=$!
trap 'kill -TERM $CMD 2>/dev/null; exit 143' INT TERM
wait $CMD
