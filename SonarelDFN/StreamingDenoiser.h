// The DeepFilterNet3 engine as a streaming enhancer, with its task-form factory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "SonarelDFN/AsyncDenoising.h"
#include "SonarelDFN/CoreMLStreamingPipeline.h"
#include "SonarelDFN/ModelVariant.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dfn {

/// The DeepFilterNet3 engine as a streaming enhancer: blocks of any length in,
/// 480-sample hops through one streaming pipeline, enhanced samples out.
class StreamingDenoiser final : public core::StreamingEnhancer, public AsyncDenoising {
 public:
  struct Config {
    ModelVariant variant = ModelVariant::standard;
    core::ComputeBackend backend = core::ComputeBackend::ane;
    bool compensateDelay = true;
    bool enableProfiling = false;
    core::SpecializationStrategy specializationStrategy =
        core::SpecializationStrategy::defaultStrategy;

    static const Config defaults;
    friend bool operator==(const Config&, const Config&) = default;
  };

  struct ProfilingSnapshot {
    std::int64_t hopCount = 0;
    std::int64_t batchCount = 0;
    std::int64_t scheduledBatchCount = 0;
    std::int64_t executedPredictBatchCount = 0;
    std::int64_t skippedPredictBatchCount = 0;
    double meanHopTimeMs = 0;
    double p50HopTimeMs = 0;
    double p95HopTimeMs = 0;
    double p99HopTimeMs = 0;
    double maxHopTimeMs = 0;
    double analysisTimeMs = 0;
    double featureTimeMs = 0;
    double inferenceTimeMs = 0;
    double postProcessTimeMs = 0;
    double synthesisTimeMs = 0;
    std::int64_t firstOutputHops = 0;
    std::optional<double> firstOutputLatencyMs;
  };

  /// Validates the backend, prepares the model on it (reporting progress on
  /// the Core ML path) and builds the denoiser. The blocking work runs on the
  /// shared worker pool; the progress callback is called from there.
  static platform::concurrency::Task<std::shared_ptr<StreamingDenoiser>> create(
      Config config, core::ModelLoadingProgress progress = {});
  /// Prepares (compiles and caches) the model without building an engine.
  static platform::concurrency::Task<void> prewarm(Config config,
                                                   core::ModelLoadingProgress progress = {});
  /// `create` and `prewarm` on the calling thread.
  static std::shared_ptr<StreamingDenoiser> createSynchronously(
      const Config& config, const core::ModelLoadingProgress& progress = {});
  static void prewarmSynchronously(const Config& config,
                                   const core::ModelLoadingProgress& progress = {});

  /// Builds the denoiser over a ready predictor; throws what the pipeline's
  /// construction throws. `bundle` supplies "erb_inv_fb" (the DeepFilterNet
  /// bundle when null).
  StreamingDenoiser(const Config& config, std::shared_ptr<CoreMLPredicting> predictor,
                    const platform::foundation::Bundle* bundle = nullptr);
  /// Builds the denoiser over a ready predictor and a given 32 × 481 filterbank.
  StreamingDenoiser(const Config& config, std::shared_ptr<CoreMLPredicting> predictor,
                    std::vector<float> erbInvFB);

  core::NCModelContract ncModelContract() const override;
  core::NCStreamContract streamContract() const override;
  CoreMLModelContract modelContract() const { return pipeline_.modelContract(); }
  const Config& config() const noexcept { return config_; }

  std::vector<float> process(std::span<const float> samples) override;
  /// Allocates nothing once `out` has room for the call's output.
  void processInto(std::span<const float> samples, std::vector<float>& out) override;
  std::vector<float> flush() override;
  void reset() override;
  /// The samples that complete the frames of the next batch, less those
  /// already pending.
  std::int64_t samplesUntilNextOutput() const override;

  std::optional<ProfilingSnapshot> profilingSnapshot() const;

  bool isFlushed() const noexcept { return isFlushed_; }
  const CoreMLStreamingPipeline& pipeline() const noexcept { return pipeline_; }

 private:
  void runHop(std::span<const float> hop, std::vector<float>& result);
  void trimAlignment(std::vector<float>& result);

  Config config_;
  CoreMLStreamingPipeline pipeline_;
  std::int64_t alignmentTrimCount_ = 480;
  std::vector<float> pendingSamples_;
  std::size_t pendingReadIndex_ = 0;
  bool isFlushed_ = false;
  std::int64_t alignmentDropped_ = 0;
  std::vector<float> hopScratch_;
};

}  // namespace sonarel::dfn
