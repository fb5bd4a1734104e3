// The DPDFNet streaming pipeline: a frame predictor seen hop by hop.
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "SonarelCore/SonarelError.h"

namespace sonarel::dpdfnet {

using core::SonarelError;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the same monotonic clock that took the start point, so a change of the system time cannot
// make a span negative.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Sizes every working buffer once from the schema, so processHop only overwrites them. The window
// starts as zeros, so the first hop is analysed behind N - H samples of silence. The predictor
// must not be null: processHop and both resets call it unchecked.
DPDFNetStreamingPipeline::DPDFNetStreamingPipeline(
    std::shared_ptr<DPDFNetFramePredicting> predictor, const DPDFNetVariantSchema& schema)
    : predictor_(std::move(predictor)), schema_(schema), stft_(schema) {
  const auto n = static_cast<std::size_t>(schema_.fftSize);
  const auto f = static_cast<std::size_t>(schema_.freqBins);
  slidingInputBuffer_.assign(n, 0.0f);
  candidateWindowScratch_.assign(n, 0.0f);
  analysisRealScratch_.assign(f, 0.0f);
  analysisImagScratch_.assign(f, 0.0f);
  interleavedSpectrumScratch_.assign(2 * f, 0.0f);
  unpackRealScratch_.assign(f, 0.0f);
  unpackImagScratch_.assign(f, 0.0f);
  hopOutputScratch_.assign(static_cast<std::size_t>(schema_.hopSize), 0.0f);
}

namespace {
// True for an empty span. A single NaN or infinity makes it false.
bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}
}  // namespace

// Works on scratch buffers and commits the new window only at the end. Each finiteness check sits
// before the stage that would carry a bad value into state kept between hops.
std::span<const float> DPDFNetStreamingPipeline::processHop(std::span<const float> hop,
                                                            bool catchUp) {
  const std::int64_t h = schema_.hopSize;
  const std::int64_t n = schema_.fftSize;
  const std::int64_t f = schema_.freqBins;
  if (static_cast<std::int64_t>(hop.size()) != h) {
    throw SonarelError::invalidAudio("Expected DPDFNet hop with " + std::to_string(h) +
                                     " samples, got " + std::to_string(hop.size()));
  }
  if (!std::all_of(hop.begin(), hop.end(), [](float v) { return std::isfinite(v); })) {
    throw SonarelError::invalidAudio("DPDFNet hop values must be finite");
  }

  // Slide into the candidate window; the live window moves on only when the
  // hop succeeds, so a retried hop sees the same frame again.
  std::copy(slidingInputBuffer_.begin() + h, slidingInputBuffer_.end(),
            candidateWindowScratch_.begin());
  // With N = 960 and H = 480, old samples 480 to 959 have moved to 0 to 479 and the new hop fills
  // 480 to 959.
  std::copy(hop.begin(), hop.end(), candidateWindowScratch_.begin() + (n - h));

  auto start = Clock::now();
  stft_.analyze(candidateWindowScratch_, analysisRealScratch_, analysisImagScratch_);
  DPDFNetSTFT::interleave(analysisRealScratch_, analysisImagScratch_, interleavedSpectrumScratch_,
                          schema_);
  stftIstftTimeMs_ += millisecondsSince(start);
  // Finite samples can still sum to infinity in the transform. Checking before predict keeps such
  // values out of the recurrent state.
  if (!allFinite(interleavedSpectrumScratch_)) {
    // Samples so large that their spectrum overflows: the hop is given up.
    clearStreamState();
    throw SonarelError::predictionFailed(
        "DPDFNet spectrum of the hop overflows; the stream state was reset");
  }

  start = Clock::now();
  std::span<const float> enhanced;
  try {
    enhanced = predictor_->predict(interleavedSpectrumScratch_, catchUp);
  } catch (...) {
    // A failed call still counts towards the model time. The exception passes on without clearing
    // anything, which leaves the hop open to a retry.
    coreMLTimeMs_ += millisecondsSince(start);
    throw;
  }
  coreMLTimeMs_ += millisecondsSince(start);

  if (static_cast<std::int64_t>(enhanced.size()) != 2 * f) {
    throw SonarelError::predictionFailed("DPDFNet spec_e count " + std::to_string(enhanced.size()) +
                                         " does not match " + std::to_string(2 * f));
  }
  if (!allFinite(enhanced)) {
    // The model's state may hold the same NaN; start it over.
    clearStreamState();
    throw SonarelError::predictionFailed("DPDFNet spec_e contains NaN or Inf");
  }

  start = Clock::now();
  DPDFNetSTFT::deinterleave(enhanced, unpackRealScratch_, unpackImagScratch_, schema_);
  const std::span<const float> frame = stft_.synthesize(unpackRealScratch_, unpackImagScratch_);
  // Must come before overlapAdd, which would mix a non-finite frame into the accumulator and spoil
  // later hops.
  if (!allFinite(frame)) {
    clearStreamState();
    throw SonarelError::predictionFailed("DPDFNet output overflows; the stream state was reset");
  }
  stft_.overlapAdd(frame, hopOutputScratch_);
  stftIstftTimeMs_ += millisecondsSince(start);
  // Two finite numbers can overflow when added. By now the accumulator has taken the frame in, so
  // the stream has to start over.
  if (!allFinite(hopOutputScratch_)) {
    clearStreamState();
    throw SonarelError::predictionFailed("DPDFNet output overflows; the stream state was reset");
  }

  // Commits the window without copying. The old window becomes scratch and is fully overwritten by
  // the next hop.
  slidingInputBuffer_.swap(candidateWindowScratch_);
  totalHops_ += 1;
  // Runs after the increment, so the first successful hop is recorded as 1 and later hops leave it
  // alone.
  if (!firstOutputHopIndex_) firstOutputHopIndex_ = totalHops_;
  return hopOutputScratch_;
}

// Keeps the hop count and timings, since the stream goes on after the lost hop. Window, overlap
// and model state are cleared together because each carries past audio into the next hop.
void DPDFNetStreamingPipeline::clearStreamState() noexcept {
  std::fill(slidingInputBuffer_.begin(), slidingInputBuffer_.end(), 0.0f);
  stft_.resetOverlap();
  predictor_->resetState();
  stateResetCount_ += 1;
}

// Also restarts the hop count, first-output index and timings, but leaves stateResetCount_
// running.
void DPDFNetStreamingPipeline::reset() noexcept {
  std::fill(slidingInputBuffer_.begin(), slidingInputBuffer_.end(), 0.0f);
  stft_.resetOverlap();
  predictor_->resetState();
  totalHops_ = 0;
  firstOutputHopIndex_.reset();
  coreMLTimeMs_ = 0;
  stftIstftTimeMs_ = 0;
}

}  // namespace sonarel::dpdfnet
