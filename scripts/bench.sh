#!/usr/bin/env bash
# Builds every benchmark program (Release, into build/), runs each briefly on
# one core and prints one table: the median real time per iteration (one hop
# where a benchmark runs hops) beside the goal from scripts/bench-goals.tsv.
# The live path's programs (microphone → "Veyra Audio" latency per engine and
# quantum) run once each, unpinned, inside a private PipeWire session
# (scripts/with-pipewire.sh); their rows are in ms, as their goals are.
# A missed goal is reported, not an error; the exit status is non-zero only
# when the build fails or a program fails to run.
#   scripts/bench.sh                         the table
#   scripts/bench.sh --soak [MINUTES [RUNS]] only the stall runs of the live path: the whole
#       table of stall cases (48, 44.1 and 96 kHz, passthrough and FastEnhancer-S, quanta
#       1024 and 256), then the soak at each of those rates, MINUTES per engine and rate
#       (default 10) shared by RUNS runs (default 3), with a stall made every 20 s; then
#       passthrough at 48 kHz with voice detection and leveling off for MINUTES in one run,
#       its output mapped sample by sample (foreign stretches, lost quanta, each refill with
#       the pause it lies in)
#   scripts/bench.sh --host-restarts [ROUNDS] only the host-restart run: veyra-audio-host
#       killed and started again ROUNDS times (default 50) under a running controller;
#       prints how many rounds had the leg back on "Veyra Audio" within 2 s and the
#       worst recovery time (the test command runs 5 of them)
#   scripts/bench.sh --live-cpu [RUNS]        only the live leg's CPU: veyra-nc itself in a
#       private PipeWire session and on a private X server with a tray, started from stored
#       settings (DeepFilterNet3, then FastEnhancer-S, Silero gate on, leveling off) and
#       pinned to the benchmark core, its main window closed once the leg runs (no window
#       shown), while speech in noise is played into the test microphone; the leg's threads'
#       CPU µs per 10 ms over 60 s (VEYRA_LIVE_SECONDS), RUNS runs each (default 1, the median
#       counts), beside the same engine's hop + gate cost back to back on the same core,
#       measured before and after the live runs (the lower counts), and their ratio against its
#       goal; and every thread of veyra-nc over the same 60 s (from
#       /proc/<pid>/task/*/schedstat), the application's own (all but the legs' and
#       PipeWire's) together against their goal
#   scripts/bench.sh --beside [SECONDS [RUNS]]  only veyra-nc's legs beside plain PipeWire
#       clients on the same input: the outgoing leg (passthrough, then FastEnhancer-S) beside a
#       pw-loopback from the test microphone and a chain of two, at quantum 256 and 1024
#       (48 kHz) and 1024 (96 kHz); then the incoming leg beside a pw-loopback from the host's
#       companion, at quantum 1024 (96 kHz) and 256 (48 kHz); every data thread where the
#       system places it, as on a desktop (VEYRA_BESIDE_CPU=N pins them all to processor N),
#       the loopbacks' at veyra-nc's real-time priority; SECONDS of speech each (default 180),
#       RUNS runs each (default 3): one recorder records the input, "Veyra Audio", veyra-nc's
#       own playback stream and the loopbacks, each mapped against what was played
#       (passthrough at 48 kHz sample by sample, the rest by 5 ms windows), with each one's own
#       lost quanta (input with sound the recorded input carried that it never played),
#       repeats, foreign or garbled and zero stretches, the probe's pauses per processor, the
#       load and the leg's delay at 10 s and at the end (live_leg beside); fails when the leg
#       lost more than 5 quanta over the chain's (the incoming leg: 3 over the loopback's),
#       repeated more than the loopback, garbled more than the loopback's plus 2, or ended
#       more than 1 ms off its delay at 10 s and the margin it logged as widened
#   scripts/bench.sh --leg-memory [RUNS]      only the leg's memory: veyra-nc's peak resident
#       size (VmHWM) with a DeepFilterNet3 + Silero leg running, minus the same with no leg
#       ever started, RUNS processes of each (default 3, medians)
# VEYRA_BENCH_CPU=N picks the core (default: the last one this shell may use);
# CMAKE_BUILD_PARALLEL_LEVEL=N caps the build's jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

soak=
soak_runs=3
host_restarts=
live_cpu=
leg_memory=
beside=
usage="usage: scripts/bench.sh [--soak [MINUTES [RUNS]] | --host-restarts [ROUNDS] | --live-cpu [RUNS] | --leg-memory [RUNS] | --beside [SECONDS [RUNS]]]"
if [ "${1:-}" = "--live-cpu" ] || [ "${1:-}" = "--leg-memory" ]; then
  runs=${2:-}
  case "$runs" in
    "") runs=$([ "$1" = "--live-cpu" ] && echo 1 || echo 3) ;;
    *[!0-9]* | 0) echo "$usage" >&2; exit 2 ;;
  esac
  if [ "$1" = "--live-cpu" ]; then live_cpu=$runs; else leg_memory=$runs; fi
elif [ "${1:-}" = "--beside" ]; then
  beside=${2:-180}
  beside_runs=${3:-3}
  case "$beside:$beside_runs" in
    *[!0-9:]* | :* | *: | 0:* | *:0) echo "$usage" >&2; exit 2 ;;
  esac
elif [ "${1:-}" = "--host-restarts" ]; then
  host_restarts=${2:-50}
  case "$host_restarts" in
    *[!0-9]* | "" | 0) echo "$usage" >&2; exit 2 ;;
  esac
elif [ "${1:-}" = "--soak" ]; then
  soak=${2:-10}
  soak_runs=${3:-3}
  case "$soak$soak_runs" in
    *[!0-9.]* | "") echo "$usage" >&2; exit 2 ;;
  esac
elif [ $# -gt 0 ]; then
  echo "$usage" >&2
  exit 2
fi

# The core every pinned program runs on: VEYRA_BENCH_CPU, else the last one this shell may use.
choose_pin() {
  pin=()
  cpu=
  pinning="not pinned (taskset not found)"
  if command -v taskset >/dev/null 2>&1; then
    cpu=${VEYRA_BENCH_CPU:-$(taskset -pc $$ | sed 's/.*: //' | grep -oE '[0-9]+' | tail -n 1)}
    if taskset -c "$cpu" true 2>/dev/null; then
      pin=(taskset -c "$cpu")
      pinning="pinned to CPU $cpu (taskset -c $cpu)"
    else
      pinning="not pinned (taskset -c $cpu refused)"
      cpu=
    fi
  fi
}

scripts/install-deps.sh

if [ -n "$host_restarts" ]; then
  log=build/bench-build.log
  mkdir -p build
  if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
         cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
           --target VeyraNC_Shell_pipewire_tests; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench.sh: build failed (whole log in $log)" >&2
    exit 1
  fi
  echo "bench.sh: $host_restarts host-service restarts (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  # About 1 s a round, plus the session and the controller's start: bounded generously.
  rc=0
  VEYRA_HOST_RESTART_ROUNDS=$host_restarts PW_TEST_TIMEOUT=$((host_restarts * 10 + 120)) \
    scripts/with-pipewire.sh build/bin/VeyraNC_Shell_pipewire_tests \
    --gtest_filter='HostRestartOnPipeWire.*' >build/bench-host-restarts.log 2>&1 || rc=$?
  if ! grep -E '^host restarts:' build/bench-host-restarts.log; then
    tail -n 40 build/bench-host-restarts.log >&2
  fi
  [ "$rc" -eq 0 ] || echo "bench.sh: the host-restart run failed (log in build/bench-host-restarts.log)" >&2
  exit "$rc"
fi

if [ -n "$beside" ]; then
  log=build/bench-build.log
  mkdir -p build
  if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRA_BUILD_BENCH=ON &&
         cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target live_leg; } \
       >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench.sh: build failed (whole log in $log)" >&2
    exit 1
  fi
  pin_args=()
  [ -z "${VEYRA_BESIDE_CPU:-}" ] || pin_args=(--cpu "$VEYRA_BESIDE_CPU")
  rc=0
  # rate:quantum; passthrough at 48 kHz maps sample by sample, the rest by 5 ms windows.
  for rq in 48000:256 48000:1024 96000:1024; do
    rate=${rq%%:*} quantum=${rq##*:}
    echo "bench.sh: passthrough and FastEnhancer-S beside a pw-loopback and a chain of two, $rate Hz, quantum $quantum, $beside s, $beside_runs runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    PW_TEST_TIMEOUT=$(((beside * 4 + 600) * beside_runs)) scripts/with-pipewire.sh build/bin/live_leg beside \
      --engines passthrough,FastEnhancerS --rate "$rate" --quantum "$quantum" \
      --seconds "$beside" --runs "$beside_runs" "${pin_args[@]}" || rc=$?
  done
  for rq in 96000:1024 48000:256; do
    rate=${rq%%:*} quantum=${rq##*:}
    echo "bench.sh: the incoming leg beside a pw-loopback, $rate Hz, quantum $quantum, $beside s, $beside_runs runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    PW_TEST_TIMEOUT=$(((beside * 4 + 600) * beside_runs)) scripts/with-pipewire.sh build/bin/live_leg beside \
      --incoming --engines passthrough --rate "$rate" --quantum "$quantum" \
      --seconds "$beside" --runs "$beside_runs" "${pin_args[@]}" || rc=$?
  done
  exit "$rc"
fi

if [ -n "$live_cpu$leg_memory" ]; then
  log=build/bench-build.log
  mkdir -p build
  targets=(live_leg)
  [ -n "$live_cpu" ] && targets+=(dfn_bench vad_bench fastenhancer_bench)
  if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRA_BUILD_BENCH=ON &&
         cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"; } \
       >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench.sh: build failed (whole log in $log)" >&2
    exit 1
  fi
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # A goal of the table: "<= 1.3x" or "<= 20 MB".
  goal_of() { awk -F '\t' -v n="$1" '$1 == n { print $2 " " $3; exit }' scripts/bench-goals.tsv; }
  met() {  # met VALUE "OP GOAL"
    awk -v v="$1" -v g="$2" 'BEGIN { split(g, p, " "); x = p[2] + 0
      if (g == "") print "-"; else print ((p[1] == "<" ? v < x : v <= x) ? "yes" : "no") }'
  }
  if [ -n "$leg_memory" ]; then
    echo "bench.sh: leg memory, $leg_memory processes each (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    rc=0
    PW_TEST_TIMEOUT=$((leg_memory * 150 + 120)) scripts/with-pipewire.sh build/bin/live_leg memory \
      --runs "$leg_memory" >"$tmp/memory.tsv" 2>"$tmp/memory.log" || rc=$?
    if [ "$rc" -ne 0 ] || ! grep -q '^leg-memory' "$tmp/memory.tsv"; then
      tail -n 40 "$tmp/memory.log" >&2
      echo "bench.sh: the leg-memory run failed" >&2
      exit 1
    fi
    median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
    leg=$(awk -F '\t' '$2 == "leg" { print $3 }' "$tmp/memory.tsv" | median)
    none=$(awk -F '\t' '$2 == "none" { print $3 }' "$tmp/memory.tsv" | median)
    own=$(awk -v a="$leg" -v b="$none" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
    goal=$(goal_of LegMemory/DFN3)
    echo
    echo "veyra-nc's peak resident size (VmHWM), median of $leg_memory processes each; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
    awk -F '\t' '{ printf "  %-5s VmHWM %6.1f MB  VmRSS %6.1f MB  (load %s)\n", $2, $3 / 1024, $4 / 1024, $5 }' "$tmp/memory.tsv"
    printf '%-14s %10s %10s %10s %-10s %s\n' "" "leg MB" "none MB" "own MB" "goal" "met"
    printf '%-14s %10.1f %10.1f %10s %-10s %s\n' "LegMemory/DFN3" "$(awk -v a="$leg" 'BEGIN { print a / 1024 }')" \
      "$(awk -v a="$none" 'BEGIN { print a / 1024 }')" "$own" "${goal:--}" "$(met "$own" "$goal")"
    exit 0
  fi

  choose_pin
  seconds=${VEYRA_LIVE_SECONDS:-60}
  # The hot cost per 10 ms, back to back on the benchmark core: µs per iteration (median).
  hot() {  # hot PROGRAM FILTER TAG
    "${pin[@]}" "build/bin/$1" --benchmark_filter="$2" --benchmark_repetitions=5 \
      --benchmark_out="$tmp/$3.json" --benchmark_out_format=json >"$tmp/$3.log" 2>&1 || {
      tail -n 20 "$tmp/$3.log" >&2
      echo "bench.sh: $1 failed" >&2
      exit 1
    }
    jq -r '[.benchmarks[] | select(.aggregate_name == "median")][0].real_time // empty' \
      "$tmp/$3.json" 2>/dev/null | grep . || { echo "bench.sh: $1 ran no $2" >&2; exit 1; }
  }
  hot_round() {  # prints: DFN3 hop, FastEnhancer-S hop, gate hop (µs)
    echo "$(hot dfn_bench '^BM_DFN3StreamingHop(/|$)' "dfn$1") $(hot fastenhancer_bench '^BM_FastEnhancerHop/2$' "fe$1") $(hot vad_bench '^BM_GateHop$' "gate$1")"
  }
  echo "bench.sh: hot costs, back to back ($pinning; load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  read -r dfn1 fe1 gate1 <<<"$(hot_round 1)"
  [ -n "$gate1" ] || exit 1
  echo "bench.sh: veyra-nc live, $live_cpu run(s) of $seconds s per engine (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  rc=0
  # On an X server with a tray, so that veyra-nc's main window can be closed as a user
  # closes it: the application with no window shown, as it runs all day.
  PW_TEST_TIMEOUT=$(awk -v s="$seconds" -v r="$live_cpu" 'BEGIN { printf "%d", 2 * r * (s + 90) + 120 }') \
    scripts/with-pipewire.sh scripts/with-xvfb.sh --tray build/bin/live_leg cpu --hidden \
    --engines DFN3,FastEnhancerS --seconds "$seconds" \
    --runs "$live_cpu" ${cpu:+--cpu "$cpu"} ${VEYRA_LIVE_PERF:+--perf "$VEYRA_LIVE_PERF"} \
    >"$tmp/live.tsv" 2>"$tmp/live.log" || rc=$?
  if [ "$rc" -ne 0 ] || ! grep -q '^live-cpu' "$tmp/live.tsv"; then
    tail -n 40 "$tmp/live.log" >&2
    echo "bench.sh: the live run failed" >&2
    exit 1
  fi
  echo "bench.sh: hot costs again (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  read -r dfn2 fe2 gate2 <<<"$(hot_round 2)"
  [ -n "$gate2" ] || exit 1
  echo
  echo "The live leg's CPU in veyra-nc (its worker and runtime threads, $seconds s of speech in noise,"
  echo "Silero gate on, leveling off, quantum 1024, veyra-nc $pinning) against the same engine's"
  echo "hop + gate back to back on that core (the lower of the rounds before and after)."
  printf 'hot µs per hop: DeepFilterNet3 %.1f / %.1f, FastEnhancer-S (512 samples) %.1f / %.1f, gate %.1f / %.1f\n' \
    "$dfn1" "$dfn2" "$fe1" "$fe2" "$gate1" "$gate2"
  awk -F '\t' '$1 == "live-cpu" { printf "  %s run: %s µs per 10 ms (load %s) %s\n", $2, $3, $4, $5 }' "$tmp/live.tsv"
  echo
  echo "Every thread of veyra-nc over the same $seconds s, with no window shown (µs per 10 ms, from"
  echo "/proc/<pid>/task/*/schedstat): a leg's, PipeWire's, and the application's own."
  awk -F '\t' '$1 == "live-threads" {
    printf "  %s run, %s (load %s): the application'"'"'s own threads %s µs per 10 ms\n", $2, $5, $4, $3
    n = split($6, parts, "; ")
    for (i = 1; i <= n; ++i) printf "      %s\n", parts[i]
  }' "$tmp/live.tsv"
  echo
  printf '%-28s %14s %14s %7s %-8s %s\n' "" "live µs/10ms" "hot µs/10ms" "ratio" "goal" "met"
  for engine in DFN3 FastEnhancerS; do
    live=$(awk -F '\t' -v e="$engine" '$1 == "live-cpu" && $2 == e { print $3 }' "$tmp/live.tsv" | sort -n |
      awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
    [ -n "$live" ] || continue
    if [ "$engine" = DFN3 ]; then
      hotcost=$(awk -v a="$dfn1" -v b="$dfn2" -v g="$gate1" -v h="$gate2" 'BEGIN { print (a < b ? a : b) + (g < h ? g : h) }')
    else
      # A FastEnhancer hop is 512 samples: 480 of them are 10 ms.
      hotcost=$(awk -v a="$fe1" -v b="$fe2" -v g="$gate1" -v h="$gate2" 'BEGIN { print (a < b ? a : b) * 480 / 512 + (g < h ? g : h) }')
    fi
    ratio=$(awk -v l="$live" -v h="$hotcost" 'BEGIN { printf "%.2f", l / h }')
    goal=$(goal_of "LiveLegCpuRatio/$engine")
    printf '%-28s %14.1f %14.1f %6sx %-8s %s\n' "LiveLegCpuRatio/$engine" "$live" "$hotcost" "$ratio" \
      "${goal:--}" "$(met "$ratio" "${goal%x}")"
  done
  # The application's own threads with no window shown: the highest run counts.
  own=$(awk -F '\t' '$1 == "live-threads" { if ($3 + 0 > m) m = $3 + 0 } END { printf "%.2f", m }' "$tmp/live.tsv")
  goal=$(goal_of "HiddenApplicationThreads")
  printf '%-28s %14s %14s %7s %-8s %s\n' "" "µs/10ms" "" "" "goal" "met"
  printf '%-28s %14s %14s %7s %-8s %s\n' "HiddenApplicationThreads" "$own" "" "" "${goal:--}" \
    "$(met "$own" "${goal% µs/10ms}")"
  exit 0
fi

repetitions=5
min_time=0.05
log=build/bench-build.log
mkdir -p build
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRA_BUILD_BENCH=ON &&
       cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target veyra_benchmarks; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "bench.sh: build failed (whole log in $log)" >&2
  exit 1
fi

if [ -n "$soak" ]; then
  # The whole table of stall cases first (every rate, engine and quantum; the test command runs
  # one case per rate), then three engines at three rates, each MINUTES long, plus loading and
  # analysis: bounded generously. The stalls are made on the last processor this shell may use.
  if ! cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
       --target VeyraAudioHost_endtoend_tests >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench.sh: build failed (whole log in $log)" >&2
    exit 1
  fi
  echo "bench.sh: the table of stall cases (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  rc=0
  VEYRA_STALL_TABLE=all PW_TEST_TIMEOUT=1800 scripts/with-pipewire.sh \
    build/bin/VeyraAudioHost_endtoend_tests --gtest_filter='LiveStall.TheDelay*' \
    >build/bench-stall-table.log 2>&1 || rc=$?
  grep -E '^stall |^\[  (PASSED|FAILED|SKIPPED) |not judged' build/bench-stall-table.log || true
  [ "$rc" -eq 0 ] || echo "bench.sh: the stall table failed (log in build/bench-stall-table.log)" >&2
  timeout_s=$(awk -v m="$soak" 'BEGIN { printf "%d", m * 3 * 3 * 60 * 1.5 + 900 }')
  echo "bench.sh: soak run, $soak min per engine and rate in $soak_runs runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  PW_TEST_TIMEOUT=$timeout_s scripts/with-pipewire.sh build/bin/live_soak --minutes "$soak" \
    --runs "$soak_runs" --rates 48000,44100,96000 || rc=$?
  # Passthrough with voice detection and leveling off, mapped sample by sample: nothing
  # foreign, every refill in a pause (one run of the whole minutes).
  echo "bench.sh: plain passthrough soak, mapped, $soak min (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  PW_TEST_TIMEOUT=$timeout_s scripts/with-pipewire.sh build/bin/live_soak --minutes "$soak" \
    --runs 1 --engines passthrough --rates 48000 --plain || rc=$?
  exit "$rc"
fi

choose_pin

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
results=$tmp/results.tsv
: >"$results"
load=$(cut -d' ' -f1-3 /proc/loadavg)
failed=0

# One line per benchmark: program, name, label, µs per iteration, error.
read -r -d '' to_rows <<'JQ' || true
def us: if .time_unit == "ns" then .real_time / 1000
        elif .time_unit == "ms" then .real_time * 1000
        elif .time_unit == "s" then .real_time * 1000000
        else .real_time end;
.benchmarks as $all
| ($all | map(.run_name) | to_entries | group_by(.value) | map(.[0]) | sort_by(.key) | map(.value))[] as $n
| [$all[] | select(.run_name == $n)] as $runs
| ($runs | map(select(.error_occurred == true)) | .[0]) as $err
| ($runs | map(select(.aggregate_name == "median")) | .[0]) as $median
| ($runs | map(select(.run_type != "aggregate"))) as $its
| [$prog,
   ($n | gsub("/(iterations|repeats):[0-9]+|/manual_time|/real_time"; "")),
   ($runs[0].label // ""),
   (if $err then ""
    elif $median then ($median | us | tostring)
    elif ($its | length) > 0 then ($its | map(us) | add / length | tostring)
    else "" end),
   (if $err then ($err.error_message // "error") else "" end)]
| @tsv
JQ

while IFS= read -r program; do
  [ -n "$program" ] || continue
  name=$(basename "$program")
  echo "bench.sh: running $name" >&2
  rc=0
  "${pin[@]}" "$program" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
    --benchmark_out="$tmp/$name.json" --benchmark_out_format=json >"$tmp/$name.log" 2>&1 || rc=$?
  if [ -s "$tmp/$name.json" ] && jq -e '.benchmarks' "$tmp/$name.json" >/dev/null 2>&1; then
    jq -r --arg prog "$name" "$to_rows" "$tmp/$name.json" >>"$results"
  fi
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "$tmp/$name.log" >&2
    printf '%s\t(program)\t\t\tfailed with exit status %d\n' "$name" "$rc" >>"$results"
    failed=1
  fi
done <build/bench-programs.txt

# DeepFilterNet3's hop once more on the model runtime's AVX2 kernels
# (VEYRA_RUNTIME_ISA=avx2: the width an AVX2-only processor runs), as
# BM_DFN3StreamingHop/avx2.
if [ -x build/bin/dfn_bench ]; then
  echo "bench.sh: running dfn_bench on the AVX2 kernels" >&2
  rc=0
  VEYRA_RUNTIME_ISA=avx2 "${pin[@]}" build/bin/dfn_bench --benchmark_filter='^BM_DFN3StreamingHop' \
    --benchmark_repetitions="$repetitions" --benchmark_out="$tmp/dfn_bench_avx2.json" \
    --benchmark_out_format=json >"$tmp/dfn_bench_avx2.log" 2>&1 || rc=$?
  if [ -s "$tmp/dfn_bench_avx2.json" ] && jq -e '.benchmarks' "$tmp/dfn_bench_avx2.json" >/dev/null 2>&1; then
    jq -r --arg prog dfn_bench "$to_rows" "$tmp/dfn_bench_avx2.json" |
      awk -F '\t' -v OFS='\t' '{ $2 = $2 "/avx2"; print }' >>"$results"
  fi
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "$tmp/dfn_bench_avx2.log" >&2
    printf 'dfn_bench\t(program, AVX2)\t\t\tfailed with exit status %d\n' "$rc" >>"$results"
    failed=1
  fi
fi

# The live path: once each, in a private PipeWire session, on every core.
while IFS= read -r program; do
  [ -n "$program" ] || continue
  name=$(basename "$program")
  echo "bench.sh: running $name in a private PipeWire session" >&2
  rc=0
  PW_TEST_TIMEOUT=900 scripts/with-pipewire.sh "$program" --benchmark_repetitions=1 \
    --benchmark_out="$tmp/$name.json" --benchmark_out_format=json >"$tmp/$name.log" 2>&1 || rc=$?
  if [ -s "$tmp/$name.json" ] && jq -e '.benchmarks' "$tmp/$name.json" >/dev/null 2>&1; then
    jq -r --arg prog "$name" "$to_rows" "$tmp/$name.json" >>"$results"
  fi
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "$tmp/$name.log" >&2
    printf '%s\t(program)\t\t\tfailed with exit status %d\n' "$name" "$rc" >>"$results"
    failed=1
  fi
done <build/bench-pipewire-programs.txt

echo
echo "Benchmarks: Release build, $pinning, median real time of $repetitions repetitions"
echo "(each at least ${min_time} s unless the benchmark fixes its iterations); load average $load at start."
echo "The live path's rows: one run each in a private PipeWire session, not pinned, in ms (load in the label)."
echo
awk -F '\t' '
  function fmt(t) { return t < 1 ? sprintf("%.3f", t) : t < 100 ? sprintf("%.2f", t) : sprintf("%.1f", t) }
  function row(prog, bench, cost, g, met, about) {
    printf "%-18s %-52s %10s %11s %-4s %s\n", prog, bench, cost, g, met, about
  }
  BEGIN {
    # µ is two bytes: the µs headings come padded by hand.
    printf "%-18s %-52s %s %s %-4s %s\n", "program", "benchmark [label]", "   µs/iter", "    goal µs", "met", "goal is for / error"
  }
  FNR == NR {
    if ($0 ~ /^#/ || NF < 3) next
    op[$1] = $2; goal[$1] = $3; what[$1] = $4; order[++goals] = $1
    next
  }
  {
    bench = $2; seen[bench] = 1
    shown = $3 != "" ? bench " [" $3 "]" : bench
    g = ""; met = ""; about = ""
    if (bench in goal) { g = op[bench] " " goal[bench]; about = what[bench] }
    if ($5 != "") { row($1, shown, "-", g, g != "" ? "no" : "", ($5 ~ /^failed/ ? "" : "error: ") $5); next }
    # A goal written in ms ("34.3 ms") is met in ms and the cost is shown in ms.
    t = $4 + 0; shownCost = fmt(t)
    if (bench in goal && goal[bench] ~ / ms$/) { t = t / 1000; shownCost = sprintf("%.1f ms", t) }
    if (g != "") met = (op[bench] == "<" ? t < goal[bench] + 0 : t <= goal[bench] + 0) ? "yes" : "no"
    row($1, shown, shownCost, g, met, about)
  }
  END {
    for (i = 1; i <= goals; ++i) {
      n = order[i]
      if (n in seen) continue
      # Ratios and sizes have runs of their own.
      if (goal[n] ~ /x$/ || goal[n] ~ / µs\/10ms$/) row("-", n, "-", op[n] " " goal[n], "-", what[n] " (scripts/bench.sh --live-cpu)")
      else if (goal[n] ~ / MB$/) row("-", n, "-", op[n] " " goal[n], "-", what[n] " (scripts/bench.sh --leg-memory)")
      else row("-", n, "not run", op[n] " " goal[n], "no", what[n])
    }
  }
' scripts/bench-goals.tsv "$results"

exit "$failed"
