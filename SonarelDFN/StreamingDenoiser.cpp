// The DeepFilterNet3 engine as a streaming enhancer.
#include "SonarelDFN/StreamingDenoiser.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "SonarelCore/SonarelError.h"

namespace sonarel::dfn {

using core::SonarelError;

// Turns audio chunks of arbitrary length into fixed hops for the pipeline and collects the
// enhanced samples it returns. Input is queued in pendingSamples_, with pendingReadIndex_ marking
// what has been consumed; each full hop is copied to hopScratch_ and passed through runHop, and
// output is trimmed at the start of the stream to compensate for delay. A stream is a series of
// process calls ended by one flush, after which reset is required before more input is accepted.
const StreamingDenoiser::Config StreamingDenoiser::Config::defaults{};

namespace {
constexpr std::size_t kHop = DFConstants::hopSize;
}

StreamingDenoiser::StreamingDenoiser(const Config& config,
                                     std::shared_ptr<CoreMLPredicting> predictor,
                                     const platform::foundation::Bundle* bundle)
    : config_(config),
      pipeline_(std::move(predictor), config.enableProfiling, ClosedBatchPolicy::disabled, bundle),
      hopScratch_(kHop, 0.0f) {
  pendingSamples_.reserve(4 * kHop);
}

// Takes the inverse filterbank directly, where the other constructor passes a bundle to the
// pipeline instead.
StreamingDenoiser::StreamingDenoiser(const Config& config,
                                     std::shared_ptr<CoreMLPredicting> predictor,
                                     std::vector<float> erbInvFB)
    : config_(config),
      pipeline_(std::move(predictor), std::move(erbInvFB), config.enableProfiling,
                ClosedBatchPolicy::disabled),
      hopScratch_(kHop, 0.0f) {
  pendingSamples_.reserve(4 * kHop);
}

core::NCModelContract StreamingDenoiser::ncModelContract() const {
  return modelContract().ncModelContract();
}

core::NCStreamContract StreamingDenoiser::streamContract() const {
  const CoreMLModelContract contract = modelContract();
  // The delay counts a full batch plus the convolution look-ahead, in samples. With 4 frames per
  // batch and a look-ahead of 2, it would be (4 + 2) × hop size. The deep filter's look-ahead is
  // not part of this sum.
  return core::NCStreamContract{
      DFConstants::sampleRate, DFConstants::hopSize,
      (contract.batchFrames + contract.convLookahead) * DFConstants::hopSize, true, true};
}

// Appends to result, so several hops can gather in one buffer. The pipeline may return nothing for
// a hop while a batch is still filling.
void StreamingDenoiser::runHop(std::span<const float> hop, std::vector<float>& result) {
  const std::span<const float> out = pipeline_.processHop(hop, PipelineFrameMode::infer);
  result.insert(result.end(), out.begin(), out.end());
}

std::vector<float> StreamingDenoiser::process(std::span<const float> samples) {
  std::vector<float> result;
  result.reserve(samples.size() + static_cast<std::size_t>(pipeline_.N()) * kHop);
  processInto(samples, result);
  return result;
}

void StreamingDenoiser::processInto(std::span<const float> samples, std::vector<float>& result) {
  result.clear();
  if (isFlushed_) throw SonarelError::streamFlushed();
  if (samples.empty()) return;
  // The whole chunk is checked before any of it is queued, so a rejected chunk leaves the stream
  // as it was.
  if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    throw SonarelError::invalidAudio("Input contains NaN or Inf");
  }
  pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());

  // Consumes whole hops and leaves the rest for the next call. With 480-sample hops, 700 queued
  // samples give one hop and leave 220 waiting.
  while (pendingSamples_.size() - pendingReadIndex_ >= kHop) {
    std::copy_n(pendingSamples_.begin() + static_cast<std::ptrdiff_t>(pendingReadIndex_), kHop,
                hopScratch_.begin());
    // Remembered so that the handler can tell whether a failing hop also cleared the pipeline's
    // state.
    const std::int64_t resets = pipeline_.stateResetCount();
    try {
      runHop(hopScratch_, result);
    } catch (...) {
      // A hop whose failure cleared the stream state is given up; the stream
      // starts over, one STFT delay to trim again. Any other failing hop is
      // tried again by the next call.
      if (pipeline_.stateResetCount() != resets) {
        pendingReadIndex_ += kHop;
        alignmentDropped_ = 0;
      }
      throw;
    }
    // Advanced after the hop succeeds, so that a failure leaves it in the queue.
    pendingReadIndex_ += kHop;
  }
  // Dropping consumed samples in one go avoids shifting the queue after every hop. Fewer samples
  // than a hop remain here, so one consumed hop already passes the half: 480 read of 700 exceeds
  // 350, and the remaining 220 move to the front.
  if (pendingReadIndex_ > pendingSamples_.size() / 2) {
    pendingSamples_.erase(pendingSamples_.begin(),
                          pendingSamples_.begin() + static_cast<std::ptrdiff_t>(pendingReadIndex_));
    pendingReadIndex_ = 0;
  }
  trimAlignment(result);
}

std::vector<float> StreamingDenoiser::flush() {
  if (isFlushed_) return {};
  // Set before any work, so a repeated flush returns nothing even if this one throws.
  isFlushed_ = true;
  std::vector<float> result;
  // Whole hops a failed process call left pending run first, as process runs them.
  while (pendingSamples_.size() - pendingReadIndex_ >= kHop) {
    std::copy_n(pendingSamples_.begin() + static_cast<std::ptrdiff_t>(pendingReadIndex_), kHop,
                hopScratch_.begin());
    // Advanced before the hop runs, unlike in processInto, since a flush that fails is not
    // resumed.
    pendingReadIndex_ += kHop;
    runHop(hopScratch_, result);
  }
  const std::size_t remaining = pendingSamples_.size() - pendingReadIndex_;
  if (remaining > 0) {
    // The last partial hop is padded with silence: 220 remaining samples are followed by 260
    // zeros. Clearing first removes samples left from the previous hop.
    std::fill(hopScratch_.begin(), hopScratch_.end(), 0.0f);
    std::copy_n(pendingSamples_.begin() + static_cast<std::ptrdiff_t>(pendingReadIndex_), remaining,
                hopScratch_.begin());
    runHop(hopScratch_, result);
    pendingSamples_.clear();
    pendingReadIndex_ = 0;
  }
  // The scratch hop may still hold real audio, so it is cleared before serving as the silent input
  // for all the following hops.
  std::fill(hopScratch_.begin(), hopScratch_.end(), 0.0f);
  for (std::int64_t i = 0; i < pipeline_.convLookahead(); ++i) runHop(hopScratch_, result);
  while (pipeline_.hasPendingFrames()) runHop(hopScratch_, result);
  // Every frame still held comes out once more: that is the stream's length.
  const std::size_t length = result.size() + pipeline_.ringCount() * kHop;
  // The pipeline's own flush filters its last frames without the frames the
  // deep filter looks ahead to, which spoils the last input hop. Further zero
  // hops give those frames their look-ahead through ordinary batches; what
  // they add is silence beyond the stream's length and is cut off.
  for (std::int64_t i = 0; i < pipeline_.dfLookahead(); ++i) runHop(hopScratch_, result);
  while (pipeline_.hasPendingFrames()) runHop(hopScratch_, result);
  std::vector<float> tail = pipeline_.flush();
  result.insert(result.end(), tail.begin(), tail.end());
  // The minimum lets this shorten the result but not pad it. The cut precedes the trim because
  // length is measured from the untrimmed start of this result.
  result.resize(std::min(result.size(), length));
  trimAlignment(result);
  return result;
}

// Converts the frames missing from the next batch into samples and subtracts those already queued.
// With a threshold of 10, 7 new frames and 200 pending samples, it gives 3 × 480 - 200 = 1240.
// Both lower limits keep the answer at one or more, even when a batch is already due or a failed
// call left whole hops queued.
std::int64_t StreamingDenoiser::samplesUntilNextOutput() const {
  const CoreMLBatchScheduler& scheduler = pipeline_.scheduler();
  const std::int64_t hops =
      std::max<std::int64_t>(1, scheduler.dueThreshold() - scheduler.newFramesSinceLastBatch);
  const auto pending = static_cast<std::int64_t>(pendingSamples_.size() - pendingReadIndex_);
  return std::max<std::int64_t>(1, hops * static_cast<std::int64_t>(kHop) - pending);
}

// Clears the flushed mark, so input is accepted again, and restarts the delay trim for the new
// stream.
void StreamingDenoiser::reset() {
  pipeline_.reset();
  pendingSamples_.clear();
  pendingReadIndex_ = 0;
  isFlushed_ = false;
  alignmentDropped_ = 0;
}

// Removes the leading delay across as many calls as it takes. If the trim count were 480 and the
// first two results held 300 and 600 samples, 300 would be removed and then 180. Empty results
// count for nothing.
void StreamingDenoiser::trimAlignment(std::vector<float>& result) {
  if (!config_.compensateDelay || alignmentDropped_ >= alignmentTrimCount_) return;
  const auto k = std::min<std::int64_t>(static_cast<std::int64_t>(result.size()),
                                        alignmentTrimCount_ - alignmentDropped_);
  result.erase(result.begin(), result.begin() + k);
  alignmentDropped_ += k;
}

std::optional<StreamingDenoiser::ProfilingSnapshot> StreamingDenoiser::profilingSnapshot() const {
  if (!config_.enableProfiling) return std::nullopt;
  const std::vector<double>& timings = pipeline_.hopTimingsMs();
  if (timings.empty()) return std::nullopt;
  // The timings are sorted in a copy, leaving the pipeline's record in hop order. Percentiles are
  // picked by index without interpolation: for 50 hops, p50, p95 and p99 read elements 25, 47 and
  // 49.
  std::vector<double> sorted = timings;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  ProfilingSnapshot s;
  s.hopCount = pipeline_.totalHops();
  s.batchCount = pipeline_.totalBatches();
  s.scheduledBatchCount = pipeline_.totalBatches();
  s.executedPredictBatchCount = pipeline_.executedPredictBatchCount();
  s.skippedPredictBatchCount = pipeline_.skippedPredictBatchCount();
  s.meanHopTimeMs = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(n);
  s.p50HopTimeMs = sorted[n / 2];
  s.p95HopTimeMs =
      sorted[std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.95)))];
  s.p99HopTimeMs =
      sorted[std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.99)))];
  s.maxHopTimeMs = sorted[n - 1];
  s.analysisTimeMs = pipeline_.analysisTimeMs();
  s.featureTimeMs = pipeline_.featureTimeMs();
  s.inferenceTimeMs = pipeline_.inferenceTimeMs();
  s.postProcessTimeMs = pipeline_.postProcessTimeMs();
  s.synthesisTimeMs = pipeline_.synthesisTimeMs();
  if (const auto first = pipeline_.firstOutputHopIndex()) {
    s.firstOutputHops = *first;
    // Each hop stands for 10 ms of audio, so a first output at hop index 12 is reported as 120 ms.
    // This is stream time, not measured computing time.
    s.firstOutputLatencyMs = static_cast<double>(*first) * 10.0;
  }
  return s;
}

}  // namespace sonarel::dfn
