// Cost of one 512-sample hop of each FastEnhancer size, model included (built
// twice: on the widest kernels the processor runs, and on the AVX2 ones).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "platform/foundation/Paths.h"

namespace fe = sonarel::fastenhancer;

static void BM_FastEnhancerHop(benchmark::State& state) {
  const auto variant = static_cast<fe::FastEnhancerVariant>(state.range(0));
  std::unique_ptr<fe::FastEnhancerEngine> engine;
  try {
    engine = fe::FastEnhancerEngine::createBlocking({variant, sonarel::core::ComputeBackend::cpu});
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> block(512 * 64);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = 0.3f * std::sin(0.02f * static_cast<float>(i)) + noise(rng);
  std::size_t offset = 0;
  for (auto _ : state) {
    auto out = engine->process(std::span<const float>(block).subspan(offset, 512));
    benchmark::DoNotOptimize(out.data());
    offset = (offset + 512) % block.size();
  }
  state.SetLabel(std::string(fe::FastEnhancerVariantInfo::resourceName(variant)));
}
#ifndef VEYRA_BENCH_AVX2_KERNELS
BENCHMARK(BM_FastEnhancerHop)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
#else
// The same hops on the model runtime's AVX2 kernels on a processor that has
// wider ones (the set is chosen once, at the first model load).
static void BM_FastEnhancerHopAvx2(benchmark::State& state) { BM_FastEnhancerHop(state); }
BENCHMARK(BM_FastEnhancerHopAvx2)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  setenv("VEYRA_RUNTIME_ISA", "avx2", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
#endif
