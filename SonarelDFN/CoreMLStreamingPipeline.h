// The DeepFilterNet streaming pipeline with its frame ring and batch scheduling.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "SonarelDFN/CoreMLPredicting.h"
#include "SonarelDFN/DeepFilterOp.h"
#include "SonarelDFN/FeatureExtractor.h"
#include "SonarelDFN/STFT.h"

namespace platform::foundation {
class Bundle;
}

namespace sonarel::dfn {

/// Per-frame choice: use the model's predictions, or pass the frame through
/// with unit gains and the identity deep filter.
enum class PipelineFrameMode : std::uint8_t { infer, identity };

/// Whether a batch whose every referenced frame is in identity mode skips the
/// model call.
enum class ClosedBatchPolicy : std::uint8_t { disabled, skipIfAllReferencedFramesClosed };

/// When the next batch is due.
struct CoreMLBatchScheduler {
  std::int64_t batchFrames = 0;
  std::int64_t convLookahead = 0;
  std::int64_t newFramesSinceLastBatch = 0;
  bool isFirstBatch = true;

  std::int64_t dueThreshold() const noexcept {
    return batchFrames + (isFirstBatch ? convLookahead : 0);
  }
  bool isBatchDue() const noexcept { return newFramesSinceLastBatch >= dueThreshold(); }
};

/// Frames of one width kept oldest first in one reusable block of storage.
class FrameRing {
 public:
  FrameRing(std::size_t width, std::size_t reserveFrames);
  void append(std::span<const float> frame);
  std::span<const float> frame(std::size_t index) const noexcept;
  void removeFirst(std::size_t count) noexcept;
  void clear() noexcept { count_ = 0; }
  std::size_t count() const noexcept { return count_; }

 private:
  std::size_t width_;
  std::size_t count_ = 0;
  std::vector<float> storage_;
};

/// The hop-by-hop DeepFilterNet3 signal path: analysis, features, batched
/// inference through a predictor, gains and deep filter, synthesis.
class CoreMLStreamingPipeline final {
 public:
  /// Loads "erb_inv_fb" from `bundle` (the DeepFilterNet bundle when null).
  CoreMLStreamingPipeline(std::shared_ptr<CoreMLPredicting> predictor, bool enableProfiling = false,
                          ClosedBatchPolicy closedBatchPolicy = ClosedBatchPolicy::disabled,
                          const platform::foundation::Bundle* bundle = nullptr);
  /// Uses the given 32 × 481 inverse filterbank.
  CoreMLStreamingPipeline(std::shared_ptr<CoreMLPredicting> predictor, std::vector<float> erbInvFB,
                          bool enableProfiling, ClosedBatchPolicy closedBatchPolicy);

  CoreMLModelContract modelContract() const { return predictor_->modelContract(); }
  bool hasPendingFrames() const noexcept { return scheduler_.newFramesSinceLastBatch > 0; }

  /// Runs one 480-sample hop; returns N × 480 samples when it completed a
  /// batch, else an empty view. The view is valid until the next call.
  std::span<const float> processHop(std::span<const float> hop,
                                    PipelineFrameMode mode = PipelineFrameMode::infer);
  /// Runs every frame still held and returns their output.
  std::vector<float> flush();
  void reset();
  /// How often a hop whose spectrum overflowed, or a batch that came out
  /// non-finite, cleared every stream state (signal history, features,
  /// rings, filter history and the model's state) before its failure was
  /// thrown. Such a hop is given up, not retried.
  std::int64_t stateResetCount() const noexcept { return stateResetCount_; }

  bool enableProfiling = false;

  std::int64_t N() const noexcept { return N_; }
  std::int64_t convLookahead() const noexcept { return convLookahead_; }
  std::int64_t dfLookahead() const noexcept { return dfLookahead_; }
  std::int64_t totalHops() const noexcept { return totalHops_; }
  std::int64_t totalBatches() const noexcept { return totalBatches_; }
  std::int64_t executedPredictBatchCount() const noexcept { return executedPredictBatchCount_; }
  std::int64_t skippedPredictBatchCount() const noexcept { return skippedPredictBatchCount_; }
  const std::vector<double>& hopTimingsMs() const noexcept { return hopTimingsMs_; }
  double analysisTimeMs() const noexcept { return analysisTimeMs_; }
  double featureTimeMs() const noexcept { return featureTimeMs_; }
  double inferenceTimeMs() const noexcept { return inferenceTimeMs_; }
  double postProcessTimeMs() const noexcept { return postProcessTimeMs_; }
  double synthesisTimeMs() const noexcept { return synthesisTimeMs_; }
  std::optional<std::int64_t> firstOutputHopIndex() const noexcept { return firstOutputHopIndex_; }
  /// Frames currently held (the same in all six rings).
  std::size_t ringCount() const noexcept { return specRealRing_.count(); }
  const CoreMLBatchScheduler& scheduler() const noexcept { return scheduler_; }

 private:
  std::span<const float> runBatch();
  bool shouldSkipBatch(std::size_t ringCount) const;
  void appendFrame(std::span<const float> specReal, std::span<const float> specImag,
                   std::span<const float> erb, std::span<const float> featReal,
                   std::span<const float> featImag, PipelineFrameMode mode);
  void consumeFrames(std::size_t count);
  [[noreturn]] void failClearingStreamState(const char* what);

  STFT stft_;
  FeatureExtractor features_;
  std::shared_ptr<CoreMLPredicting> predictor_;
  DeepFilterOp dfOp_;
  CoreMLBatchScheduler scheduler_;
  std::int64_t N_;
  std::int64_t convLookahead_;
  std::int64_t dfLookahead_;
  std::vector<float> slidingInputBuffer_;
  FrameRing specRealRing_;
  FrameRing specImagRing_;
  FrameRing featERBRing_;
  FrameRing featSpecRealRing_;
  FrameRing featSpecImagRing_;
  std::vector<PipelineFrameMode> frameModeRing_;
  std::size_t dfOpPushedCount_ = 0;
  std::vector<float> zeroERB_;
  std::vector<float> zeroSpecF_;
  std::vector<float> zeroSpec_;
  std::vector<float> unityMask_;
  std::vector<float> identityDFCoefs_;
  ClosedBatchPolicy closedBatchPolicy_;
  std::int64_t totalHops_ = 0;
  std::int64_t stateResetCount_ = 0;
  std::int64_t totalBatches_ = 0;
  std::int64_t executedPredictBatchCount_ = 0;
  std::int64_t skippedPredictBatchCount_ = 0;
  std::vector<double> hopTimingsMs_;
  double analysisTimeMs_ = 0;
  double featureTimeMs_ = 0;
  double inferenceTimeMs_ = 0;
  double postProcessTimeMs_ = 0;
  double synthesisTimeMs_ = 0;
  std::optional<std::int64_t> firstOutputHopIndex_;

  // Per-hop and per-batch work buffers, allocated once.
  std::vector<float> hopReal_;
  std::vector<float> hopImag_;
  std::vector<float> hopERB_;
  std::vector<float> hopFeatReal_;
  std::vector<float> hopFeatImag_;
  std::vector<float> workReal_;
  std::vector<float> workImag_;
  std::vector<std::span<const float>> batchSpecReal_;
  std::vector<std::span<const float>> batchSpecImag_;
  std::vector<std::span<const float>> batchERB_;
  std::vector<std::span<const float>> batchFeatReal_;
  std::vector<std::span<const float>> batchFeatImag_;
  DFBatchPrediction prediction_;
  std::vector<float> batchOutput_;
};

}  // namespace sonarel::dfn
