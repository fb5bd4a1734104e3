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
#   scripts/bench.sh --soak [MINUTES [RUNS]] only the soak run of the live path:
#       MINUTES per engine (default 10), shared by RUNS runs (default 3)
#   scripts/bench.sh --host-restarts [ROUNDS] only the host-restart run: veyra-audio-host
#       killed and started again ROUNDS times (default 50) under a running controller;
#       prints how many rounds had the leg back on "Veyra Audio" within 2 s and the
#       worst recovery time (the test command runs 5 of them)
# VEYRA_BENCH_CPU=N picks the core (default: the last one this shell may use);
# CMAKE_BUILD_PARALLEL_LEVEL=N caps the build's jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

soak=
soak_runs=3
host_restarts=
usage="usage: scripts/bench.sh [--soak [MINUTES [RUNS]] | --host-restarts [ROUNDS]]"
if [ "${1:-}" = "--host-restarts" ]; then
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
  # Three engines, each MINUTES long, plus loading and analysis: bounded generously.
  timeout_s=$(awk -v m="$soak" 'BEGIN { printf "%d", m * 3 * 60 * 1.5 + 600 }')
  echo "bench.sh: soak run, $soak min per engine in $soak_runs runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  PW_TEST_TIMEOUT=$timeout_s scripts/with-pipewire.sh build/bin/live_soak --minutes "$soak" --runs "$soak_runs"
  exit $?
fi

pin=()
pinning="not pinned (taskset not found)"
if command -v taskset >/dev/null 2>&1; then
  cpu=${VEYRA_BENCH_CPU:-$(taskset -pc $$ | sed 's/.*: //' | grep -oE '[0-9]+' | tail -n 1)}
  if taskset -c "$cpu" true 2>/dev/null; then
    pin=(taskset -c "$cpu")
    pinning="pinned to CPU $cpu (taskset -c $cpu)"
  else
    pinning="not pinned (taskset -c $cpu refused)"
  fi
fi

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
    for (i = 1; i <= goals; ++i)
      if (!(order[i] in seen)) row("-", order[i], "not run", op[order[i]] " " goal[order[i]], "no", what[order[i]])
  }
' scripts/bench-goals.tsv "$results"

exit "$failed"
