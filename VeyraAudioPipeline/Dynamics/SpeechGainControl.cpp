// The speech-level gain control (runs on the leg's worker thread).
#include "VeyraAudioPipeline/Dynamics/SpeechGainControl.h"

#include <algorithm>
#include <cmath>

#include "VeyraAudioPipeline/Precondition.h"
#include "platform/accelerate/Vector.h"

namespace veyra::pipeline {

namespace acc = platform::accelerate;
using detail::require;

namespace {
// Levels a voice block by block. process() measures the block's RMS, lets adapt() move gainDb_,
// then multiplies the samples by a ramp from the gain before the block to the gain after it.
// adapt() compares the block with the noise floor of the blocks before it, passes its level to
// trackFloor(), and goes on to the speech level and the gain only if the block was speech. The
// sample counts carried between calls make the result depend on the audio's length, not on the
// number of calls.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
/// The lowest the noise floor goes: digital silence would otherwise leave it
/// where no rise ever brings it back.
constexpr float kFloorBottomDb = -120.0f;
/// A correction ends once the gain is this close to where the level wants it.
constexpr float kSettledDb = 0.25f;

float fromDb(float db) { return std::pow(10.0f, db / 20.0f); }
float samplesOf(float ms, float sampleRate) { return ms * 0.001f * sampleRate; }
}  // namespace

// The lengths become samples here, so later steps only compare counts: with the defaults a floor
// part is 76800 / 8 = 9600 samples, or 20 blocks of 480.
SpeechGainControl::SpeechGainControl(Config config, std::int64_t maxFramesPerHop)
    : config_(config),
      floorPartSamples_(samplesOf(config.floorWindowMs, config.sampleRate) / kFloorParts),
      levelWindowSamples_(samplesOf(config.levelWindowMs, config.sampleRate)),
      settleSamples_(samplesOf(config.settleMs, config.sampleRate)),
      riseTauSamples_(samplesOf(config.riseMs, config.sampleRate)),
      fallTauSamples_(samplesOf(config.fallMs, config.sampleRate)),
      maxFramesPerHop_(maxFramesPerHop) {
  require(maxFramesPerHop >= 1, "SpeechGainControl needs maxFramesPerHop >= 1");
  require(config.sampleRate > 0, "SpeechGainControl needs a positive sample rate");
  require(config.minGainDb <= config.maxGainDb, "SpeechGainControl needs minGainDb <= maxGainDb");
  // The level window and both time constants are divisors in adapt(), so zero must not get
  // through.
  require(config.levelWindowMs > 0 && config.floorWindowMs > 0 && config.riseMs > 0 &&
              config.fallMs > 0,
          "SpeechGainControl needs positive windows and time constants");
  require(config.toleranceDb >= 0 && config.earlyToleranceDb >= 0 && config.settleMs >= 0,
          "SpeechGainControl needs tolerances and a settling time of at least 0");
  rampBuffer_.assign(static_cast<std::size_t>(maxFramesPerHop), 1.0f);
}

void SpeechGainControl::trackFloor(float levelDb, std::int64_t count) {
  // The first block of a part replaces the minimum, which still holds the finished part's value.
  currentMinimum_ = currentPartSamples_ > 0 ? std::min(currentMinimum_, levelDb) : levelDb;
  currentPartSamples_ += static_cast<double>(count);
  if (currentPartSamples_ >= floorPartSamples_) {
    partMinima_[nextPart_] = currentMinimum_;
    nextPart_ = (nextPart_ + 1) % kFloorParts;
    partsKept_ = std::min(partsKept_ + 1, kFloorParts);
    currentPartSamples_ = 0;
  }
  // When a part has just closed, its minimum is already in partMinima_, so this block's level is
  // only a starting value for the search.
  float floor = currentPartSamples_ > 0 ? currentMinimum_ : levelDb;
  for (std::size_t k = 0; k < partsKept_; ++k) floor = std::min(floor, partMinima_[k]);
  floorDb_ = floor;
  floorKnown_ = true;
}

void SpeechGainControl::adapt(float rms, std::int64_t count) {
  const float levelDb =
      std::max(rms > 0.0f ? 20.0f * std::log10(rms) : kFloorBottomDb, kFloorBottomDb);
  // The very first block is never speech, as there is no floor to compare it with. With a floor of
  // -55 dB, a block needs -45 dB to count.
  const bool speech = floorKnown_ && levelDb >= config_.silenceDbFS &&
                      levelDb >= floorDb_ + config_.speechAboveFloorDb;
  trackFloor(levelDb, count);
  lastWasSpeech_ = speech;
  if (!speech) return;

  // The speech level: the mean power of all speech so far while there is
  // less than a window of it, then a moving mean over the window.
  const auto n = static_cast<double>(count);
  speechSamples_ += n;
  // The first block gets weight 1, the second of equal size 1/2, and so on; from 384000 samples (8
  // s) on, a block of 480 keeps a weight of 0.00125.
  const double weight = std::max(n / speechSamples_, std::min(1.0, n / levelWindowSamples_));
  speechPower_ += weight * (static_cast<double>(rms) * rms - speechPower_);
  if (speechSamples_ < settleSamples_ || speechPower_ <= 0) return;

  const auto speechDb = static_cast<float>(10.0 * std::log10(speechPower_));
  const float wanted =
      std::clamp(config_.targetRMSdBFS - speechDb, config_.minGainDb, config_.maxGainDb);
  const float error = wanted - gainDb_;
  const auto heard = static_cast<float>(std::min(1.0, speechSamples_ / levelWindowSamples_));
  const float tolerance =
      config_.earlyToleranceDb + (config_.toleranceDb - config_.earlyToleranceDb) * heard;
  // Between the two limits the flag keeps its value, so a correction begun at 7 dB runs on through
  // the tolerance instead of stopping at its edge.
  if (std::abs(error) > tolerance)
    correcting_ = true;
  else if (std::abs(error) < kSettledDb)
    correcting_ = false;
  if (!correcting_) return;
  const float tau = error > 0 ? riseTauSamples_ : fallTauSamples_;
  // A block of 480 with a tau of 48000 closes about 1% of the error; the factor stays below 1, so
  // the gain cannot overshoot.
  gainDb_ += error * (1.0f - std::exp(-static_cast<float>(count) / tau));
}

void SpeechGainControl::process(float* samples, std::int64_t count) {
  if (count <= 0) return;
  require(count <= maxFramesPerHop_, "dynamics block longer than maxFramesPerHop");
  const auto n = static_cast<std::size_t>(count);
  const float rms = acc::rootMeanSquare(samples, n);
  const float startGainDb = gainDb_;
  // A block whose level is not a number (a NaN or infinite sample) changes
  // nothing: it would leave the floor or the speech level non-finite for good.
  if (std::isfinite(rms)) adapt(rms, count);
  const float start = fromDb(startGainDb);
  const float step = (fromDb(gainDb_) - start) / static_cast<float>(count);
  float* ramp = rampBuffer_.data();
  // The last sample stops one step short of the new gain, with which the next block starts, so
  // there is no jump between blocks.
  for (std::int64_t i = 0; i < count; ++i) ramp[i] = start + static_cast<float>(i) * step;
  acc::multiply(samples, ramp, samples, n);
  stats_.store({rms > 0.0f && std::isfinite(rms) ? 20.0f * std::log10(rms) : kNegInf,
                floorKnown_ ? floorDb_ : kNegInf,
                speechPower_ > 0 ? static_cast<float>(10.0 * std::log10(speechPower_)) : kNegInf,
                gainDb_, lastWasSpeech_});
}

// The ramp buffer keeps its size, so processing can go on at once; clearing floorKnown_ makes the
// next block a first block again.
void SpeechGainControl::reset() {
  partMinima_.fill(0.0f);
  partsKept_ = 0;
  nextPart_ = 0;
  currentMinimum_ = 0;
  currentPartSamples_ = 0;
  floorKnown_ = false;
  floorDb_ = 0;
  speechPower_ = 0;
  speechSamples_ = 0;
  correcting_ = false;
  lastWasSpeech_ = false;
  gainDb_ = 0;
  std::fill(rampBuffer_.begin(), rampBuffer_.end(), 1.0f);
  stats_.store(Stats::initial());
}

}  // namespace veyra::pipeline
