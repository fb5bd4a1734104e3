// The RNNoise streaming engine over the library's 480-sample frames.
#include "SonarelRNNoise/RNNoiseEngine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "platform/concurrency/FloatingPoint.h"

namespace sonarel::rnnoise {

using core::SonarelError;

// Cuts a stream of blocks of any length into 480-sample frames and denoises each through the
// library. Samples wait in pendingSamples_ until a frame is complete; process and flush both go
// through processInto, and each frame ends in processFrameInto, which does the scaling and
// replaces a state that has gone non-finite. After flush, process and flush throw until reset
// reopens the stream. The harness at the end renders the same samples through two engines, one
// after the other, and hands both outputs to a comparison.
std::string_view rawValue(RNNoiseVariant) { return "standard"; }

std::optional<RNNoiseVariant> RNNoiseVariantFromRawValue(std::string_view text) {
  if (text == "standard") return RNNoiseVariant::standard;
  return std::nullopt;
}

std::string_view displayName(RNNoiseVariant) { return "RNNoise (native C, 48 kHz)"; }

namespace {
// Nominal samples in -1..1 become 16-bit scale, so 0.25 reaches the library as 8192. Both factors
// are powers of two, so normal values scale back and forth without rounding.
constexpr float kToLibraryScale = 32768.0f;
constexpr float kFromLibraryScale = 1.0f / 32768.0f;
}  // namespace

RNNoiseEngine::RNNoiseEngine(RNNoiseVariant variant, std::shared_ptr<RNNoiseLibrary> library)
    : variant_(variant), library_(std::move(library)) {
  state_ = library_->create();
  // A throw here skips the destructor, and there is no state yet for it to destroy.
  if (state_ == nullptr) throw SonarelError::modelLoadFailed("rnnoise_create returned nil");
  // Room for a leftover partial frame plus a block of one frame, at most 479 + 480 = 959 samples,
  // without reallocating.
  pendingSamples_.reserve(2 * frameSize);
}

RNNoiseEngine::~RNNoiseEngine() {
  // The state is null here if an earlier attempt to recreate it failed.
  if (state_ != nullptr) library_->destroy(state_);
}

core::NCModelContract RNNoiseEngine::ncModelContract() const {
  return {.modelSampleRate = 48000,
          .inferenceChunkSamples = frameSize,
          .analysisWindowSize = 960,
          .batchFrames = 1,
          .schedulerLookaheadFrames = 0,
          .algorithmicLookaheadFrames = 0,
          .runtime = core::NCRuntimeKind::nativeC,
          .inputLayout = core::NCInputLayout::waveform};
}

core::NCStreamContract RNNoiseEngine::streamContract() const {
  return {.streamSampleRate = 48000,
          .streamHopSize = frameSize,
          .latencyInSamples = frameSize,
          .requiresExactHop = true,
          .supportsPartialFlush = true};
}

std::vector<float> RNNoiseEngine::process(std::span<const float> samples) {
  std::vector<float> output;
  output.reserve(pendingSamples_.size() + samples.size());
  processInto(samples, output);
  return output;
}

void RNNoiseEngine::processInto(std::span<const float> samples, std::vector<float>& output) {
  // Cleared before the checks, so a refused call leaves no stale output behind.
  output.clear();
  if (isFlushed_) throw SonarelError::streamFlushed();
  // Checked before anything is appended: one bad sample rejects the block and leaves the pending
  // samples and the library state as they were.
  if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    throw SonarelError::invalidAudio("Input contains NaN or Inf");
  }
  pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());

  // Integer division rounds down to whole frames: 1000 pending samples give 2 * 480 = 960, and 40
  // stay pending. The output gets its full size before the loop, so the pointers into it stay
  // valid.
  const std::size_t whole = pendingSamples_.size() / frameSize * frameSize;
  output.resize(whole);
  std::size_t consumed = 0;
  try {
    while (pendingSamples_.size() - consumed >= static_cast<std::size_t>(frameSize)) {
      const std::span<const float> frame(pendingSamples_.data() + consumed, frameSize);
      float* out = output.data() + consumed;
      consumed += frameSize;  // a failing frame is not put back
      processFrameInto(frame, out);
    }
  } catch (...) {
    // Drops the frames already run together with the failing one; later samples stay pending for
    // the next call or flush. Output of the frames that succeeded in this call is discarded.
    pendingSamples_.erase(pendingSamples_.begin(),
                          pendingSamples_.begin() + static_cast<std::ptrdiff_t>(consumed));
    output.clear();
    throw;
  }
  pendingSamples_.erase(pendingSamples_.begin(),
                        pendingSamples_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

std::vector<float> RNNoiseEngine::processFrame(std::span<const float> frame) {
  std::vector<float> result(frameSize);
  processFrameInto(frame, result.data());
  return result;
}

void RNNoiseEngine::processFrameInto(std::span<const float> frame, float* out) {
  if (frame.size() != static_cast<std::size_t>(frameSize)) {
    throw SonarelError::invalidAudio("RNNoise requires exactly " + std::to_string(frameSize) +
                                     " samples per frame");
  }
  // Null after a failed recreation; from then on every frame throws here until a reset succeeds.
  if (state_ == nullptr) throw SonarelError::modelLoadFailed("RNNoise state is unavailable");
  // The audio threads flush denormals; a frame of RNNoise keeps them, so that
  // its output stays the native library's bit for bit (flushing changes its
  // quietest outputs, below the smallest normal float, as speech fades into
  // silence).
  const platform::concurrency::ScopedDenormalsKept keep;
  for (std::size_t i = 0; i < inBuffer_.size(); ++i) inBuffer_[i] = frame[i] * kToLibraryScale;
  const float voiceProbability =
      library_->processFrame(state_, outBuffer_.data(), inBuffer_.data());
  if (!std::isfinite(voiceProbability) || !std::all_of(outBuffer_.begin(), outBuffer_.end(),
                                                       [](float v) { return std::isfinite(v); })) {
    // Samples too large for the library's scale overflow inside it, and the
    // NaN would stay in its recurrent state: start that state over.
    library_->destroy(state_);
    state_ = library_->create();
    throw SonarelError::predictionFailed(
        state_ == nullptr ? "RNNoise produced a non-finite value and rnnoise_create returned nil"
                          : "RNNoise produced a non-finite value; its state was reset");
  }
  // Written only after the finite check, so a failing frame leaves the caller's buffer untouched.
  for (std::size_t i = 0; i < outBuffer_.size(); ++i) out[i] = outBuffer_[i] * kFromLibraryScale;
}

std::vector<float> RNNoiseEngine::flush() {
  if (isFlushed_) throw SonarelError::streamFlushed();
  std::vector<float> result;
  try {
    // Whole frames a failed process call left pending run first, as process runs them.
    result = process({});
    // Fewer than 480 samples can remain after process, so they fit in the one zero-padded frame
    // below.
    const std::size_t n = pendingSamples_.size();
    if (n > 0) {
      std::array<float, frameSize> frame{};
      std::copy(pendingSamples_.begin(), pendingSamples_.end(), frame.begin());
      pendingSamples_.clear();
      const std::vector<float> last = processFrame(frame);
      // Keeps only as many outputs as there were real samples, so the stream's total output length
      // matches its input when no frame fails.
      result.insert(result.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (...) {
    pendingSamples_.clear();
    // A failed flush closes the stream as well; only reset reopens it.
    isFlushed_ = true;
    throw;
  }
  isFlushed_ = true;
  return result;
}

void RNNoiseEngine::reset() {
  isFlushed_ = false;
  pendingSamples_.clear();
  if (state_ != nullptr) {
    library_->destroy(state_);
    // Nulled before the create call, so that if it throws, the destructor does not destroy the old
    // state a second time.
    state_ = nullptr;
  }
  state_ = library_->create();
  if (state_ == nullptr) throw SonarelError::modelLoadFailed("rnnoise_create returned nil");
}

namespace RNNoiseABHarness {

std::vector<float> render(core::StreamingEnhancer& engine, std::span<const float> samples) {
  engine.reset();
  std::vector<float> output;
  // A negative hop is raised to 0 before the cast, which would otherwise turn it into a huge size.
  output.reserve(samples.size() +
                 static_cast<std::size_t>(std::max<std::int64_t>(engine.hopSize(), 0)));
  std::size_t offset = 0;
  while (offset < samples.size()) {
    // An engine reporting no positive hop is fed one sample at a time, so the
    // walk always ends.
    const std::size_t hop = static_cast<std::size_t>(std::max<std::int64_t>(engine.hopSize(), 1));
    // The last block may be shorter than a hop: 1000 samples at hop 480 go in as 480, 480 and 40.
    const std::size_t count = std::min(hop, samples.size() - offset);
    const std::vector<float> chunk = engine.process(samples.subspan(offset, count));
    output.insert(output.end(), chunk.begin(), chunk.end());
    offset += count;
  }
  const std::vector<float> tail = engine.flush();
  output.insert(output.end(), tail.begin(), tail.end());
  return output;
}

veyra::pipeline::RNNoiseABComparisonSummary compare(core::StreamingEnhancer& original,
                                                    std::span<const float> samples,
                                                    core::StreamingEnhancer& candidate) {
  const std::vector<float> a = render(original, samples);
  const std::vector<float> b = render(candidate, samples);
  return veyra::pipeline::RNNoiseABComparisonSummary::make(a, b);
}

}  // namespace RNNoiseABHarness

}  // namespace sonarel::rnnoise
