// Per-hop cost of the DPDFNet streaming pipeline (window, STFT, packing,
// inverse STFT and overlap-add) around a pass-through frame predictor, i.e.
// everything but the model itself.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"

namespace {

class PassThrough final : public sonarel::dpdfnet::DPDFNetFramePredicting {
 public:
  std::span<const float> predict(std::span<const float> spec, bool) override {
    out_.assign(spec.begin(), spec.end());
    return out_;
  }
  void resetState() noexcept override {}

 private:
  std::vector<float> out_;
};

void BM_DPDFNetPipelineHop(benchmark::State& state) {
  const auto variant = static_cast<sonarel::dpdfnet::DPDFNetVariant>(state.range(0));
  const auto schema = sonarel::dpdfnet::schema(variant);
  sonarel::dpdfnet::DPDFNetStreamingPipeline pipeline(std::make_shared<PassThrough>(), schema);
  std::vector<float> hop(static_cast<std::size_t>(schema.hopSize));
  for (std::size_t i = 0; i < hop.size(); ++i)
    hop[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
  for (auto _ : state) benchmark::DoNotOptimize(pipeline.processHop(hop, false).data());
  state.SetLabel(schema.modelProfile);
}

}  // namespace

BENCHMARK(BM_DPDFNetPipelineHop)
    ->Arg(static_cast<int>(sonarel::dpdfnet::DPDFNetVariant::dpdfnet2_48khz_hr))
    ->Arg(static_cast<int>(sonarel::dpdfnet::DPDFNetVariant::dpdfnet4));
BENCHMARK_MAIN();
