// Cost of one 480-sample (10 ms) RNNoise frame through the engine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "SonarelRNNoise/RNNoiseEngine.h"

static void BM_RNNoiseFrame(benchmark::State& state) {
  sonarel::rnnoise::RNNoiseEngine engine;
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> block(480 * 100);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.3f * std::sin(0.02f * static_cast<float>(i)) + noise(rng);
  }
  std::vector<float> out;
  out.reserve(480);
  std::size_t offset = 0;
  for (auto _ : state) {
    // The caller-owned form the real-time pipeline calls.
    engine.processInto(std::span<const float>(block).subspan(offset, 480), out);
    benchmark::DoNotOptimize(out.data());
    offset = (offset + 480) % block.size();
  }
}
BENCHMARK(BM_RNNoiseFrame)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
