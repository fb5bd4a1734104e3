// The DPDFNet streaming pipeline over a frame predictor, with profiling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "SonarelDPDFNet/DPDFNetSTFT.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"

namespace sonarel::dpdfnet {

/// A DPDFNet model engine seen frame by frame. The predictor owns the model's
/// recurrent state and advances it on every successful `predict`.
class DPDFNetFramePredicting {
 public:
  virtual ~DPDFNetFramePredicting() = default;
  /// `spec`: 2F floats, bin k's real part at 2k and imaginary part at 2k + 1.
  /// Returns the enhanced spectrum "spec_e" in the same layout; the span
  /// refers to the predictor's own buffer and stays valid until its next call.
  /// `catchUp` is true while the caller works off a backlog of hops.
  virtual std::span<const float> predict(std::span<const float> spec, bool catchUp) = 0;
  /// Back to the variant's initial state; never fails.
  virtual void resetState() noexcept = 0;
};

/// What a pipeline and its enhancer report about the work done so far.
struct DPDFNetProfilingSnapshot {
  std::int64_t hopCount = 0;
  std::int64_t inputHopCount = 0;
  std::int64_t flushHopCount = 0;
  double coreMLTimeMs = 0;
  double stftIstftTimeMs = 0;
  std::optional<std::int64_t> firstOutputHopIndex;

  friend bool operator==(const DPDFNetProfilingSnapshot&,
                         const DPDFNetProfilingSnapshot&) = default;
};

/// Sliding N-sample window → STFT → predictor → inverse STFT with
/// overlap-add: H samples out for every H samples in.
class DPDFNetStreamingPipeline final {
 public:
  DPDFNetStreamingPipeline(std::shared_ptr<DPDFNetFramePredicting> predictor,
                           const DPDFNetVariantSchema& schema);

  /// Runs one hop of exactly H samples and returns H samples; the span refers
  /// to the pipeline's own buffer until the next call. A hop that fails leaves
  /// the analysis window and the overlap accumulator as they were, so the same
  /// hop can be tried again and is analysed exactly as on its first attempt.
  std::span<const float> processHop(std::span<const float> hop, bool catchUp);
  /// Window, accumulator, model state and counters back to their initial values.
  void reset() noexcept;
  /// How often a hop that overflowed or came back non-finite cleared the
  /// window, the accumulator and the model state; such a hop is given up, not
  /// retried.
  std::int64_t stateResetCount() const noexcept { return stateResetCount_; }

  const std::shared_ptr<DPDFNetFramePredicting>& predictor() const noexcept { return predictor_; }
  const DPDFNetVariantSchema& schema() const noexcept { return schema_; }
  std::int64_t totalHops() const noexcept { return totalHops_; }
  std::optional<std::int64_t> firstOutputHopIndex() const noexcept { return firstOutputHopIndex_; }
  double coreMLTimeMs() const noexcept { return coreMLTimeMs_; }
  double stftIstftTimeMs() const noexcept { return stftIstftTimeMs_; }
  const std::vector<float>& slidingInputBuffer() const noexcept { return slidingInputBuffer_; }

 private:
  void clearStreamState() noexcept;

  std::shared_ptr<DPDFNetFramePredicting> predictor_;
  DPDFNetVariantSchema schema_;
  DPDFNetSTFT stft_;
  std::vector<float> slidingInputBuffer_;
  // The window with the current hop slid in; it replaces the sliding window
  // only when the hop succeeds.
  std::vector<float> candidateWindowScratch_;
  std::vector<float> analysisRealScratch_;
  std::vector<float> analysisImagScratch_;
  std::vector<float> interleavedSpectrumScratch_;
  std::vector<float> unpackRealScratch_;
  std::vector<float> unpackImagScratch_;
  std::vector<float> hopOutputScratch_;
  std::int64_t totalHops_ = 0;
  std::int64_t stateResetCount_ = 0;
  std::optional<std::int64_t> firstOutputHopIndex_;
  double coreMLTimeMs_ = 0;
  double stftIstftTimeMs_ = 0;
};

}  // namespace sonarel::dpdfnet
