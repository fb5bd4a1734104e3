// The DPDFNet enhancer and what the asynchronous runtime needs of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dpdfnet {

class DPDFNetCoreMLEngine;

/// What the asynchronous DPDFNet runtime needs of its engine.
class DPDFNetAsyncEnhancing {
 public:
  virtual ~DPDFNetAsyncEnhancing() = default;
  virtual std::int64_t engineSampleRate() const = 0;
  virtual std::int64_t engineHopSize() const = 0;
  /// Returns the output that became available (whole hops).
  virtual std::vector<float> process(std::span<const float> samples, bool catchUp) = 0;
  /// `process` into a buffer the runtime owns and reuses (`out` is replaced
  /// by the output); the default forwards to `process`.
  virtual void processInto(std::span<const float> samples, bool catchUp, std::vector<float>& out) {
    out.clear();
    std::vector<float> produced = process(samples, catchUp);
    out.insert(out.end(), produced.begin(), produced.end());
  }
  virtual std::vector<float> flush() = 0;
  virtual void reset() = 0;
};

/// The DPDFNet engine as a streaming enhancer: blocks of any length at the
/// variant's rate are cut into hops and run through one streaming pipeline.
/// One thread at a time; no locks.
class DPDFNetEnhancer final : public core::StreamingEnhancer, public DPDFNetAsyncEnhancing {
 public:
  struct Config {
    DPDFNetVariant variant = DPDFNetVariant::dpdfnet2_48khz_hr;
    core::ComputeBackend backend = core::ComputeBackend::ane;
    core::SpecializationStrategy specializationStrategy =
        core::SpecializationStrategy::defaultStrategy;

    friend bool operator==(const Config&, const Config&) = default;
  };

  DPDFNetEnhancer(DPDFNetVariant variant, std::shared_ptr<DPDFNetFramePredicting> predictor);
  /// Over an existing Core ML engine, with that engine's variant.
  explicit DPDFNetEnhancer(std::shared_ptr<DPDFNetCoreMLEngine> engine);

  /// Validates the backend, builds the predictor and the enhancer.
  static std::unique_ptr<DPDFNetEnhancer> create(const Config& config,
                                                 const core::ModelLoadingProgress& progress = {});
  /// The engine choice: BNNS Graph for `bnns`, else the admitted stateful
  /// engine, else the stateless Core ML engine.
  static std::shared_ptr<DPDFNetFramePredicting> makePredictor(
      const Config& config, const core::ModelLoadingProgress& progress = {});
  /// Prepares what `create` would load and keeps nothing.
  static void prewarm(const Config& config, const core::ModelLoadingProgress& progress = {});
  /// Task forms of the three above: model loads, graph compilation and the
  /// admission check run on the worker pool, progress is reported on the
  /// executor that awaits the task, and a cancelled task stops before its next
  /// blocking step with `CancellationError` (reported as `failed`).
  static platform::concurrency::Task<std::unique_ptr<DPDFNetEnhancer>> createAsync(
      Config config, core::ModelLoadingProgress progress = {});
  static platform::concurrency::Task<std::shared_ptr<DPDFNetFramePredicting>> makePredictorAsync(
      Config config, core::ModelLoadingProgress progress = {});
  static platform::concurrency::Task<void> prewarmAsync(Config config,
                                                        core::ModelLoadingProgress progress = {});
  /// Host rates the asynchronous runtime may convert from.
  static void validateHostSampleRate(std::optional<std::int64_t> hostSampleRate,
                                     DPDFNetVariant variant);

  // StreamingEnhancer
  core::NCModelContract ncModelContract() const override { return ncModelContract_; }
  core::NCStreamContract streamContract() const override { return streamContract_; }
  std::vector<float> process(std::span<const float> samples) override {
    return process(samples, false);
  }
  /// Allocates nothing once `out` has room for the call's output.
  void processInto(std::span<const float> samples, std::vector<float>& out) override {
    processInto(samples, false, out);
  }
  std::vector<float> flush() override;
  void reset() noexcept override;

  // DPDFNetAsyncEnhancing
  std::int64_t engineSampleRate() const override { return streamContract_.streamSampleRate; }
  std::int64_t engineHopSize() const override { return streamContract_.streamHopSize; }
  std::vector<float> process(std::span<const float> samples, bool catchUp) override;
  void processInto(std::span<const float> samples, bool catchUp, std::vector<float>& out) override;

  std::optional<DPDFNetProfilingSnapshot> profilingSnapshot() const;

  DPDFNetVariant variant() const noexcept { return variant_; }
  const DPDFNetVariantSchema& schema() const noexcept { return schema_; }
  const DPDFNetStreamingPipeline& pipeline() const noexcept { return pipeline_; }
  bool isFlushed() const noexcept { return isFlushed_; }
  std::int64_t inputHopCount() const noexcept { return inputHopCount_; }
  std::int64_t flushHopCount() const noexcept { return flushHopCount_; }
  /// Samples waiting for a whole hop.
  std::int64_t pendingSampleCount() const noexcept {
    return static_cast<std::int64_t>(pendingSamples_.size()) - pendingReadIndex_;
  }

 private:
  /// Runs every whole hop pending and appends their output to `result`.
  void runWholeHops(bool catchUp, std::vector<float>& result);

  DPDFNetVariant variant_;
  core::NCModelContract ncModelContract_;
  core::NCStreamContract streamContract_;
  DPDFNetVariantSchema schema_;
  DPDFNetStreamingPipeline pipeline_;
  std::vector<float> pendingSamples_;
  std::int64_t pendingReadIndex_ = 0;
  bool isFlushed_ = false;
  std::int64_t inputHopCount_ = 0;
  std::int64_t flushHopCount_ = 0;
  std::vector<float> hopScratch_;
};

}  // namespace sonarel::dpdfnet
