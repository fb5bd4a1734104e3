// Cost of one voice-activity model call (goal: at most 50 µs for the 32 ms model)
// and of one gate hop.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "SonarelVAD/BNNSVADEngine.h"
#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/VADEngine.h"

using namespace sonarel::vad;

namespace {

std::vector<float> tone(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.1f * std::sin(0.07f * float(i)) * (0.6f + 0.4f * std::sin(0.0011f * float(i)));
  return x;
}

template <class MakeEngine>
void runModel(benchmark::State& state, VADModelVariant v, MakeEngine make) {
  std::unique_ptr<VADPredicting> engine;
  try {
    engine = make(v);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const size_t n = size_t(chunkSamples(v));
  const auto x = tone(n * 16);
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->predict(std::span<const float>(x.data() + n * (k++ % 16), n)));
  }
  state.counters["chunk_ms"] = chunkDurationMs(v);
}

void BM_Silero32msModelCall(benchmark::State& state) {
  runModel(state, VADModelVariant::silero32ms, [](VADModelVariant v) {
    return VADEngine::makeEngine(VADEngine::Config{v, sonarel::core::ComputeBackend::cpu});
  });
}
void BM_Silero256msModelCall(benchmark::State& state) {
  runModel(state, VADModelVariant::silero256ms, [](VADModelVariant v) {
    return VADEngine::makeEngine(VADEngine::Config{v, sonarel::core::ComputeBackend::cpu});
  });
}
void BM_Silero32msGraphCall(benchmark::State& state) {
  runModel(state, VADModelVariant::silero32ms,
           [](VADModelVariant v) -> std::unique_ptr<VADPredicting> {
             return std::make_unique<BNNSVADEngine>(v);
           });
}

// The 32 ms Silero engine, or null with the benchmark skipped when it cannot load.
std::unique_ptr<VADPredicting> silero32ms(benchmark::State& state) {
  try {
    return VADEngine::makeEngine(
        VADEngine::Config{VADModelVariant::silero32ms, sonarel::core::ComputeBackend::cpu});
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// One 32 ms model call as a live leg makes it: between two calls (about 30 ms
// apart) the engine and other processes have run on the core, so the weights
// (about 1 MB) are no longer in the nearer caches. Before each timed call
// `range(0)` MB of other memory are touched (outside the timing): 4 MB leaves
// the weights in the shared last-level cache only, 64 MB in memory only. A
// fixed count of calls: the sweeps, not timed, take far longer than the calls.
void BM_Silero32msModelCallCold(benchmark::State& state) {
  const auto engine = silero32ms(state);
  if (!engine) return;
  const size_t n = size_t(chunkSamples(VADModelVariant::silero32ms));
  const auto x = tone(n * 16);
  std::vector<std::uint64_t> other(size_t(state.range(0)) << 17, 1);
  std::uint64_t sink = 0;
  size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < other.size(); i += 8) sink += other[i]++;
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->predict(std::span<const float>(x.data() + n * (k++ % 16), n)));
  }
  benchmark::DoNotOptimize(sink);
}

// One 32 ms model call after the thread waited `range(0)` µs, as a live leg's
// worker does between two calls: asleep (`range(1)` = 0, the thread blocks and
// the core may go idle) or spinning on the clock (`range(1)` = 1, it keeps the
// core). No other memory is touched: the difference between the two, and
// against no wait, is what a wake-up alone costs the call on this machine.
void BM_Silero32msModelCallAfterWait(benchmark::State& state) {
  const auto engine = silero32ms(state);
  if (!engine) return;
  const size_t n = size_t(chunkSamples(VADModelVariant::silero32ms));
  const auto x = tone(n * 16);
  const auto wait = std::chrono::microseconds(state.range(0));
  size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(1) == 0) {
      std::this_thread::sleep_for(wait);
    } else {
      const auto until = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->predict(std::span<const float>(x.data() + n * (k++ % 16), n)));
  }
}

// One 10 ms hop through the gate (the model runs on about one hop in three).
void BM_GateHop(benchmark::State& state) {
  std::unique_ptr<StreamingVADGate> gate;
  try {
    gate = std::make_unique<StreamingVADGate>(StreamingVADGate::Config::defaults);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto x = tone(480 * 64);
  size_t h = 0;
  for (auto _ : state) benchmark::DoNotOptimize(gate->processHop(x.data() + 480 * (h++ % 64), 480));
}

}  // namespace

BENCHMARK(BM_Silero32msModelCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Silero32msModelCallCold)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Silero32msModelCallAfterWait)
    ->ArgNames({"us", "spin"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Silero32msGraphCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Silero256msModelCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateHop)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
