#!/bin/bash
# The live tools refuse a value they cannot run with, each with exit status 2
# and a line naming what is wrong, before they look for a session; good
# values get as far as asking for one.
#   refuses-bad-arguments.sh LIVE_SOAK LIVE_LEG
set -u
soak=$1 leg=$2
failed=0
check() {  # expected-text program args...
  local want=$1 out rc
  shift
  out=$(env -u VEYRA_PIPEWIRE_TEST_SESSION timeout 10 "$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -ne 2 ] || [[ "$out" != *"$want"* ]]; then
    echo "FAILED: $(basename "$1") ${*:2}: exit $rc, said: $out (wanted: $want)"
    failed=1
  fi
}
while IFS='|' read -r tool want args; do
  [ -n "$tool" ] || continue
  program=$soak
  [ "$tool" = leg ] && program=$leg
  # shellcheck disable=SC2086
  check "$want" "$program" $args
done <<'CASES'
soak|--minutes takes a number|--minutes nan
soak|--minutes takes a number|--minutes inf
soak|--minutes takes a number|--minutes 10x
soak|--minutes takes a number|--minutes -1
soak|--runs takes a whole number|--runs 0
soak|--rates takes a whole number|--rates 48000,12345678901
soak|--rates takes a whole number|--rates 48000,abc
soak|--quantum takes a whole number|--quantum 4294967296
soak|--stall-ms takes a number|--stall-ms -5
soak|--stall-every takes a number|--stall-every 0
soak|--hog-cpu takes a whole number|--hog-cpu 4096
soak|not a processor this process may use|--hog-cpu 1023
soak|no engine is called 'nosuch'|--engines passthrough,nosuch
soak|too short to hold a stall|--minutes 0.1
soak|too short for a reference|--minutes 0.1 --stall-ms 0
soak|usage|--engines ,
soak|needs the private session|--minutes 1 --engines passthrough --rates 48000
leg|--seconds takes a number|stall --seconds nan
leg|--seconds takes a number|cpu --seconds 1e400
leg|--rate takes a whole number|stall --rate 99999999999
leg|--every takes a number|stall --every inf
leg|--switch-quantum takes a whole number|stall --switch-quantum 10:abc
leg|--switch-quantum takes a number|stall --switch-quantum nan:256
leg|--cpu takes a whole number|cpu --cpu -3
leg|not a processor this process may use|stall --cpu 1023
leg|no engine is called 'nosuch'|stall --engines nosuch
leg|needs the private session|stall --seconds 20 --rate 44100
leg|--quantum takes a whole number|beside --quantum 0
leg|--seconds takes a number|beside --seconds -inf
leg|usage|beside --leg-node veyra-driver-output
leg|needs the private session|beside --seconds 30 --incoming --twin
leg|usage|judge
leg|--quantum takes a whole number|judge /nonexistent --quantum 7
leg|holds no run|judge /nonexistent
CASES
exit "$failed"
