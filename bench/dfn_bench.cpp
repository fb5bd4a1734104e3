// Cost per 10 ms hop of the DeepFilterNet3 streaming denoiser on one core:
// the whole hop (analysis, features, the model once every N hops, deep
// filter, synthesis) averaged over whole batches, and the signal path alone
// with a pass-through model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "SonarelDFN/StreamingDenoiser.h"
#include "testsupport/TempDir.h"

namespace dfn = sonarel::dfn;

namespace {

std::vector<float> noisySignal(std::size_t count) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i)
    x[i] = 0.3f * std::sin(0.02f * static_cast<float>(i)) + noise(rng);
  return x;
}

/// Unit masks and the identity deep filter, at no cost.
class PassThroughModel final : public dfn::CoreMLPredicting {
 public:
  dfn::CoreMLModelContract modelContract() const override { return {10, false, 2, 2}; }
  void resetState() override {}
  dfn::DFBatchPrediction predictBatch(dfn::FrameList, dfn::FrameList, dfn::FrameList,
                                      dfn::FrameList, dfn::FrameList) override {
    dfn::DFBatchPrediction out;
    out.masks.assign(10, std::vector<float>(32, 1.0f));
    std::vector<float> identity(960, 0.0f);
    for (std::size_t k = 0; k < 96; ++k) identity[k * 10 + 4] = 1.0f;
    out.coefs.assign(10, identity);
    return out;
  }
};

void runHops(benchmark::State& state, dfn::StreamingDenoiser& denoiser) {
  const std::vector<float> block = noisySignal(480 * 1000);
  std::size_t offset = 0;
  for (auto _ : state) {
    auto out = denoiser.process(std::span<const float>(block).subspan(offset, 480));
    benchmark::DoNotOptimize(out.data());
    offset = (offset + 480) % block.size();
  }
}

}  // namespace

static void BM_DFN3StreamingHop(benchmark::State& state) {
  static testsupport::TempDir cache("dfn-bench-cache");
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  std::shared_ptr<dfn::StreamingDenoiser> denoiser;
  try {
    dfn::StreamingDenoiser::Config config = dfn::StreamingDenoiser::Config::defaults;
    config.backend = sonarel::core::ComputeBackend::cpu;
    denoiser = dfn::StreamingDenoiser::createSynchronously(config);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  runHops(state, *denoiser);
  state.SetLabel("standard, N=10");
}
// Whole batches per measurement: 10 hops of which one runs the model.
BENCHMARK(BM_DFN3StreamingHop)->Iterations(2000)->Unit(benchmark::kMicrosecond);

static void BM_DFNSignalPathHop(benchmark::State& state) {
  dfn::StreamingDenoiser denoiser(dfn::StreamingDenoiser::Config::defaults,
                                  std::make_shared<PassThroughModel>());
  runHops(state, denoiser);
}
BENCHMARK(BM_DFNSignalPathHop)->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
