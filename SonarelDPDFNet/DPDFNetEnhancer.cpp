// The DPDFNet enhancer: a frame predictor behind the streaming pipeline.
#include "SonarelDPDFNet/DPDFNetEnhancer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"

namespace sonarel::dpdfnet {

using core::SonarelError;

// Cuts sample blocks of any length into fixed hops and feeds them to the streaming pipeline, which
// drives the frame predictor. Incoming samples queue in pendingSamples_, with a read index marking
// what has been consumed, and whole hops run as soon as they are available. flush pads and runs
// what is left, then closes the stream, after which processing throws until reset reopens it.
// hopScratch_ is the one hop-sized buffer that both paths hand to the pipeline.
DPDFNetEnhancer::DPDFNetEnhancer(DPDFNetVariant variant,
                                 std::shared_ptr<DPDFNetFramePredicting> predictor)
    : variant_(variant),
      ncModelContract_(dpdfnet::ncModelContract(variant)),
      streamContract_(dpdfnet::streamContract(variant)),
      schema_(dpdfnet::schema(variant)),
      pipeline_(std::move(predictor), schema_),
      hopScratch_(static_cast<std::size_t>(schema_.hopSize), 0.0f) {}

// The engine must not be null, since its variant is read to pick the schema and contracts.
DPDFNetEnhancer::DPDFNetEnhancer(std::shared_ptr<DPDFNetCoreMLEngine> engine)
    : DPDFNetEnhancer(engine->variant(), engine) {}

std::vector<float> DPDFNetEnhancer::process(std::span<const float> samples, bool catchUp) {
  std::vector<float> result;
  processInto(samples, catchUp, result);
  return result;
}

// result is emptied before any check, so old output never survives a throw. Non-finite input is
// refused before it is queued. An empty block returns early and does not retry a hop left pending
// by an earlier failure.
void DPDFNetEnhancer::processInto(std::span<const float> samples, bool catchUp,
                                  std::vector<float>& result) {
  result.clear();
  if (isFlushed_) throw SonarelError::streamFlushed();
  if (samples.empty()) return;
  if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    throw SonarelError::invalidAudio("DPDFNet input contains NaN or Inf");
  }
  pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
  runWholeHops(catchUp, result);
}

void DPDFNetEnhancer::runWholeHops(bool catchUp, std::vector<float>& result) {
  const std::int64_t h = schema_.hopSize;
  const std::int64_t available =
      static_cast<std::int64_t>(pendingSamples_.size()) - pendingReadIndex_;
  // Reserves for whole hops alone: 1000 samples with a hop of 480 give 2 hops, so room for 960.
  result.reserve(result.size() + static_cast<std::size_t>((available / h) * h));
  while (static_cast<std::int64_t>(pendingSamples_.size()) - pendingReadIndex_ >= h) {
    std::copy_n(pendingSamples_.begin() + pendingReadIndex_, h, hopScratch_.begin());
    // Comparing this count after a failure shows whether the pipeline cleared its state during the
    // hop, which decides if the hop is dropped or kept.
    const std::int64_t resets = pipeline_.stateResetCount();
    std::span<const float> out;
    try {
      out = pipeline_.processHop(hopScratch_, catchUp);
    } catch (...) {
      // A hop that cleared the stream state is given up; any other failure
      // leaves it pending for the next call.
      if (pipeline_.stateResetCount() != resets) {
        inputHopCount_ += 1;
        pendingReadIndex_ += h;
      }
      throw;
    }
    result.insert(result.end(), out.begin(), out.end());
    inputHopCount_ += 1;
    pendingReadIndex_ += h;
  }
  // Consumed samples are erased in one move instead of after each hop. When the loop ends normally
  // after running a hop, at least one hop was read and less than one remains, so the test holds:
  // 960 read of 1000 leaves 40 at the front.
  if (pendingReadIndex_ > static_cast<std::int64_t>(pendingSamples_.size()) / 2) {
    pendingSamples_.erase(pendingSamples_.begin(), pendingSamples_.begin() + pendingReadIndex_);
    pendingReadIndex_ = 0;
  }
}

// A second call returns nothing. Whole hops run here still count as input hops, while the padded
// and silent ones below count as flush hops.
std::vector<float> DPDFNetEnhancer::flush() {
  if (isFlushed_) return {};
  isFlushed_ = true;
  // Whole hops a failed process call left pending run first, as process runs them.
  std::vector<float> result;
  runWholeHops(false, result);
  const std::int64_t remaining =
      static_cast<std::int64_t>(pendingSamples_.size()) - pendingReadIndex_;
  if (remaining > 0) {
    // Clears the previous hop's samples first, so the space after the tail is silence: 40 samples
    // in a hop of 480 are followed by 440 zeros.
    std::fill(hopScratch_.begin(), hopScratch_.end(), 0.0f);
    std::copy_n(pendingSamples_.begin() + pendingReadIndex_, remaining, hopScratch_.begin());
    const std::span<const float> out = pipeline_.processHop(hopScratch_, false);
    result.insert(result.end(), out.begin(), out.end());
    flushHopCount_ += 1;
    pendingSamples_.clear();
    pendingReadIndex_ = 0;
  }
  // One more hop of zeros follows if the pipeline has run at all, so flushing an unused stream
  // yields no output. With a hop of 480, a stream of 1000 samples ends with 2 input hops and 2
  // flush hops.
  if (pipeline_.totalHops() >= 1) {
    std::fill(hopScratch_.begin(), hopScratch_.end(), 0.0f);
    const std::span<const float> out = pipeline_.processHop(hopScratch_, false);
    result.insert(result.end(), out.begin(), out.end());
    flushHopCount_ += 1;
  }
  return result;
}

// Also lifts the flushed mark, so the same enhancer can take a new stream.
void DPDFNetEnhancer::reset() noexcept {
  pipeline_.reset();
  pendingSamples_.clear();
  pendingReadIndex_ = 0;
  isFlushed_ = false;
  inputHopCount_ = 0;
  flushHopCount_ = 0;
}

// Empty until the first hop has run.
std::optional<DPDFNetProfilingSnapshot> DPDFNetEnhancer::profilingSnapshot() const {
  if (pipeline_.totalHops() < 1) return std::nullopt;
  return DPDFNetProfilingSnapshot{pipeline_.totalHops(),
                                  inputHopCount_,
                                  flushHopCount_,
                                  pipeline_.coreMLTimeMs(),
                                  pipeline_.stftIstftTimeMs(),
                                  pipeline_.firstOutputHopIndex()};
}

void DPDFNetEnhancer::validateHostSampleRate(std::optional<std::int64_t> hostSampleRate,
                                             DPDFNetVariant variant) {
  if (!hostSampleRate) return;
  const std::int64_t host = *hostSampleRate;
  if (host <= 0) throw SonarelError::invalidConfiguration("hostSampleRate must be > 0");
  const std::int64_t engine = dpdfnet::schema(variant).sampleRate;
  // Tested before the list of rates, so a host already at the engine's rate passes whatever that
  // rate is.
  if (host == engine) return;
  if (host == 16000 || host == 48000) {
    // Either direction may divide evenly: 48000 against 16000 passes, and so does 16000 against
    // 48000.
    if (host % engine == 0 || engine % host == 0) return;
    throw SonarelError::invalidConfiguration(
        "DPDFNet host adapter v1.14.0 supports integer ratios only. "
        "Got hostSampleRate=" +
        std::to_string(host) + ", engineSampleRate=" + std::to_string(engine) + ".");
  }
  throw SonarelError::invalidConfiguration(
      "DPDFNet host adapter v1.14.0 supports hostSampleRate \u2208 {nil, 16000, 48000}. Got " +
      std::to_string(host) + ". Non-integer ratios (44100) are tracked for a future release.");
}

}  // namespace sonarel::dpdfnet
