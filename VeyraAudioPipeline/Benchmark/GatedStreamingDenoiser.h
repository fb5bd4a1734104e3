// A denoiser behind a voice-activity gate, run hop by hop for offline measurement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "SonarelDFN/CoreMLPredicting.h"
#include "SonarelDFN/CoreMLStreamingPipeline.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/VADGateStateMachine.h"

namespace veyra::pipeline {

/// What the gated denoiser asks of its gate, one 480-sample hop at 48 kHz at a time.
class GatedHopGating {
 public:
  virtual ~GatedHopGating() = default;
  virtual sonarel::vad::VADGateDecision process(std::span<const float> hop) = 0;
  /// The decision, and whether the voice-activity model itself ran on this hop.
  virtual std::pair<sonarel::vad::VADGateDecision, bool> processReportingUpdate(
      std::span<const float> hop) = 0;
  virtual void reset() noexcept = 0;
};

/// The streaming voice-activity gate as a hop gate.
class StreamingVADGateHopGating final : public GatedHopGating {
 public:
  explicit StreamingVADGateHopGating(std::unique_ptr<sonarel::vad::StreamingVADGate> gate)
      : gate_(std::move(gate)) {}
  sonarel::vad::VADGateDecision process(std::span<const float> hop) override {
    return gate_->process(hop);
  }
  std::pair<sonarel::vad::VADGateDecision, bool> processReportingUpdate(
      std::span<const float> hop) override {
    return gate_->processReportingUpdate(hop);
  }
  void reset() noexcept override { gate_->reset(); }
  const sonarel::vad::StreamingVADGate& gate() const noexcept { return *gate_; }

 private:
  std::unique_ptr<sonarel::vad::StreamingVADGate> gate_;
};

/// The DeepFilterNet hop pipeline behind a voice-activity gate: hops the gate
/// calls closed pass as identity frames, and with the closed-batch policy
/// `skipIfAllReferencedFramesClosed` batches of closed frames skip the model.
/// An offline tool for measuring what gating saves; one caller at a time.
///
/// When the gate or the model fails in the middle of `process`, the call ends
/// with that error, but nothing is lost or repeated: output of the hops that
/// completed before the failure is carried and returned, in order, ahead of the
/// output of the next successful `process`, `processHopMeasured` or `flush`;
/// no hop is offered to the gate twice (a hop the gate failed on goes to the
/// model on the next call as an open hop, as the live pipeline fails open),
/// and a hop the model pipeline has taken is not offered to it again.
class GatedStreamingDenoiser final {
 public:
  using DenoiserConfig = sonarel::dfn::StreamingDenoiser::Config;
  using ProfilingSnapshot = sonarel::dfn::StreamingDenoiser::ProfilingSnapshot;

  struct Config {
    sonarel::vad::StreamingVADGate::Config vad = sonarel::vad::StreamingVADGate::Config::defaults;
    /// `specializationStrategy` is carried and not used.
    DenoiserConfig denoiser = DenoiserConfig::defaults;
    sonarel::dfn::ClosedBatchPolicy closedBatchPolicy = sonarel::dfn::ClosedBatchPolicy::disabled;

    /// The gate's and the denoiser's defaults, closed batches predicted. A
    /// function rather than a constant so that it never reads the other
    /// libraries' defaults before they are initialised.
    static Config defaults();
  };

  struct GatedHopStep {
    sonarel::vad::VADGateDecision decision;
    bool didUpdateVAD = false;
    bool didExecutePredictBatch = false;
    bool didSkipPredictBatch = false;
    std::vector<float> output;
  };

  static constexpr std::int64_t kHopSize = 480;

  /// Checks that the variant supports the backend, loads the model (a graph
  /// engine for `bnns`, else the model runtime with the backend's compute
  /// units) and builds the pipeline and the gate; any error is rethrown.
  explicit GatedStreamingDenoiser(const Config& config);
  /// Over a given model engine and gate; only the pipeline's construction can
  /// fail. `erbInvFB` is the 32 × 481 inverse filterbank (the DeepFilterNet
  /// bundle's table when absent).
  GatedStreamingDenoiser(const Config& config,
                         std::shared_ptr<sonarel::dfn::CoreMLPredicting> engine,
                         std::unique_ptr<GatedHopGating> gate,
                         std::optional<std::vector<float>> erbInvFB = {});

  GatedStreamingDenoiser(const GatedStreamingDenoiser&) = delete;
  GatedStreamingDenoiser& operator=(const GatedStreamingDenoiser&) = delete;

  /// Streaming denoising of any number of samples.
  std::vector<float> process(std::span<const float> samples);
  /// Exactly one hop, with what the gate and the model did on it. Does not
  /// touch the samples `process` holds.
  GatedHopStep processHopMeasured(std::span<const float> hop);
  /// The remaining output; a later flush returns only output carried over
  /// from a failure (usually nothing).
  std::vector<float> flush();
  void reset();

  /// Nothing unless profiling is on and at least one hop was timed.
  std::optional<ProfilingSnapshot> profilingSnapshot() const;

  const Config& config() const noexcept { return config_; }
  const sonarel::dfn::CoreMLStreamingPipeline& pipeline() const noexcept { return *pipeline_; }
  bool isFlushed() const noexcept { return isFlushed_; }
  std::int64_t alignmentTrimCount() const noexcept { return alignmentTrimCount_; }
  std::int64_t alignmentDropped() const noexcept { return alignmentDropped_; }
  /// Input samples held for the next hop.
  std::int64_t pendingSampleCount() const noexcept {
    return static_cast<std::int64_t>(pendingSamples_.size() - pendingReadIndex_);
  }
  /// Output kept from a failed call for the next successful one.
  std::int64_t carriedSampleCount() const noexcept {
    return static_cast<std::int64_t>(carry_.size());
  }

 private:
  static sonarel::dfn::PipelineFrameMode frameMode(
      const sonarel::vad::VADGateDecision& decision) noexcept {
    return decision.shouldRunDenoiser ? sonarel::dfn::PipelineFrameMode::infer
                                      : sonarel::dfn::PipelineFrameMode::identity;
  }
  static void appendOutput(std::vector<float>& to, std::span<const float> output);
  void trimAlignment(std::vector<float>& output);
  /// Trims `output` and keeps it for the next successful call.
  void carry(std::vector<float>& output);
  /// The carried output followed by `output` (trimmed); the carry is emptied.
  std::vector<float> deliver(std::vector<float> output);
  void compact();

  Config config_;
  std::unique_ptr<sonarel::dfn::CoreMLStreamingPipeline> pipeline_;
  std::unique_ptr<GatedHopGating> gate_;
  std::int64_t alignmentTrimCount_ = kHopSize;
  std::vector<float> pendingSamples_;
  std::size_t pendingReadIndex_ = 0;
  bool isFlushed_ = false;
  std::int64_t alignmentDropped_ = 0;
  /// The first pending hop has been through the gate already, which failed on it.
  bool gateFailedOnPendingHop_ = false;
  std::vector<float> carry_;
  std::vector<float> zeroHop_;
};

}  // namespace veyra::pipeline
