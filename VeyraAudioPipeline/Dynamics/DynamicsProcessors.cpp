// The output dynamics stages; each runs in place on the leg's worker thread.
#include "VeyraAudioPipeline/Dynamics/DynamicsProcessors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VeyraAudioPipeline/Precondition.h"
#include "platform/accelerate/Vector.h"

namespace veyra::pipeline {

namespace acc = platform::accelerate;
using detail::require;

namespace {
// Shapes the level of mono float blocks in place and measures loudness. The gain control,
// compressor and limiter each derive a target from the whole block's level, move a smoothed value
// towards it with an attack or release time constant, and apply the change as a ramp; the limiter
// does so on delayed audio. A chain runs its members in order over one buffer. The last gain,
// delay contents and filter states carry over between blocks, so blocks must arrive in sequence.
// Statistics are published at the end of a block, while the loudness meter leaves the samples
// untouched.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kMeterInputBound = 65536.0f;  // 96 dB above full scale

// Time constant in samples: 10 ms at 48000 Hz gives 480. The 0.001 ms floor keeps it above zero,
// since process divides by it.
float tauSamples(float ms, float sampleRate) { return std::max(ms, 0.001f) * 0.001f * sampleRate; }

// The floor of 1e-10 limits the result to −200 dB and avoids the logarithm of 0. NaN passes
// through std::max here, which is what lets the compressor detect it afterwards.
float toDb(float v) { return 20.0f * std::log10(std::max(v, 1e-10f)); }
/// −∞ for a level of 0 (or below), otherwise the level in dB.
float statDb(float v) { return v > 0.0f ? toDb(v) : kNegInf; }
float fromDb(float db) { return std::pow(10.0f, db / 20.0f); }

// The ramp buffers hold maxFramesPerHop values, so a longer block would be written past their end.
void checkBlock(std::int64_t count, std::int64_t maxFramesPerHop) {
  require(count <= maxFramesPerHop, "dynamics block longer than maxFramesPerHop");
}

/// Fills `ramp` with start + i·(end − start)/n and multiplies it into the block.
void applyLinearRamp(float* samples, float* ramp, std::int64_t n, float start, float end) {
  // Divides by n, not n − 1, so the ramp stops one step short of end and the next block starts
  // exactly there. From 1 to 2 over 4 samples it gives 1, 1.25, 1.5, 1.75.
  const float step = (end - start) / static_cast<float>(n);
  for (std::int64_t i = 0; i < n; ++i) ramp[i] = start + static_cast<float>(i) * step;
  acc::multiply(samples, ramp, samples, static_cast<std::size_t>(n));
}
}  // namespace

// ---------------------------------------------------------------- AGC

AGCProcessor::AGCProcessor(Config config, std::int64_t maxFramesPerHop)
    : config_(config),
      noiseFloorLin_(fromDb(config.noiseFloorDbFS)),
      attackTauSamples_(tauSamples(config.attackMs, config.sampleRate)),
      releaseTauSamples_(tauSamples(config.releaseMs, config.sampleRate)),
      maxFramesPerHop_(maxFramesPerHop) {
  require(maxFramesPerHop >= 1, "AGCProcessor needs maxFramesPerHop >= 1");
  require(config.sampleRate > 0, "AGCProcessor needs a positive sample rate");
  require(config.minGainDb <= config.maxGainDb, "AGCProcessor needs minGainDb <= maxGainDb");
  // Sized once here so that process need not allocate.
  rampBuffer_.assign(static_cast<std::size_t>(maxFramesPerHop), 1.0f);
}

void AGCProcessor::process(float* samples, std::int64_t count) {
  if (count <= 0) return;
  checkBlock(count, maxFramesPerHop_);
  const auto n = static_cast<std::size_t>(count);
  const float rms = acc::rootMeanSquare(samples, n);
  // Below the noise floor the gain holds; so it does on a block whose level is
  // not a number (a NaN or infinite sample), which would otherwise leave the
  // gain non-finite for good.
  float target = lastGainDb_;
  if (std::isfinite(rms) && !(rms < noiseFloorLin_)) {
    // With a target of −20 dBFS, a block at −32 dBFS asks for +12 dB before the gain limits apply.
    target =
        std::min(std::max(config_.targetRMSdBFS - toDb(rms), config_.minGainDb), config_.maxGainDb);
  }
  // This smooths a gain, so a rise takes the release time and a fall the attack time; the
  // compressor smooths a reduction and compares the other way round.
  const float tau = lastGainDb_ < target ? releaseTauSamples_ : attackTauSamples_;
  // One step for the whole block equals count single-sample steps towards the same target. When
  // count equals tau the factor is about 0.37, so 63% of the distance is covered.
  const float coef = std::exp(-static_cast<float>(count) / tau);
  const float newGainDb = lastGainDb_ * coef + target * (1.0f - coef);
  // Needs the old gain as its starting point, so lastGainDb_ is updated only afterwards.
  applyLinearRamp(samples, rampBuffer_.data(), count, fromDb(lastGainDb_), fromDb(newGainDb));
  lastGainDb_ = newGainDb;
  // The output level is measured after the ramp, and the published gain is the one reached at the
  // block's end.
  stats_.store({statDb(rms), statDb(acc::rootMeanSquare(samples, n)), newGainDb});
}

void AGCProcessor::reset() {
  lastGainDb_ = 0;
  std::fill(rampBuffer_.begin(), rampBuffer_.end(), 1.0f);
  stats_.store(Stats::initial());
}

// ---------------------------------------------------------------- Compressor

Compressor::Compressor(Config config, std::int64_t maxFramesPerHop)
    : config_(config),
      attackTauSamples_(tauSamples(config.attackMs, config.sampleRate)),
      releaseTauSamples_(tauSamples(config.releaseMs, config.sampleRate)),
      slope_(1.0f - 1.0f / config.ratio),
      kneeStart_(config.thresholdDbFS - config.kneeDb / 2.0f),
      kneeEnd_(config.thresholdDbFS + config.kneeDb / 2.0f),
      maxFramesPerHop_(maxFramesPerHop) {
  require(maxFramesPerHop >= 1, "Compressor needs maxFramesPerHop >= 1");
  require(config.sampleRate > 0, "Compressor needs a positive sample rate");
  require(config.ratio >= 1, "Compressor needs a ratio of at least 1");
  rampBuffer_.assign(static_cast<std::size_t>(maxFramesPerHop), 1.0f);
}

// Zero below the knee, a straight line above it and a parabola between that meets both without a
// jump. With threshold −20, ratio 4 and knee 6 the slope is 0.75: a peak of −8 gives 12 · 0.75 = 9
// dB, and a peak at the threshold gives 0.75 · 9 / 12 ≈ 0.56 dB.
float Compressor::targetReductionDb(float peakDb) const noexcept {
  if (peakDb < kneeStart_) return 0.0f;
  if (peakDb > kneeEnd_) return (peakDb - config_.thresholdDbFS) * slope_;
  // With a knee of 0 a peak exactly at the threshold gets this far, and the formula below would
  // divide 0 by 0.
  if (config_.kneeDb <= 0.0f) return 0.0f;
  const float over = peakDb - kneeStart_;
  return slope_ * over * over / (2.0f * config_.kneeDb);
}

void Compressor::process(float* samples, std::int64_t count) {
  if (count <= 0) return;
  checkBlock(count, maxFramesPerHop_);
  const auto n = static_cast<std::size_t>(count);
  const float peak = acc::maxMagnitude(samples, n);
  const float peakDb = peak == 0.0f ? -120.0f : toDb(peak);
  // A block whose peak is not finite holds the reduction instead of leaving it
  // non-finite for good.
  const float target = std::isfinite(peakDb) ? targetReductionDb(peakDb) : lastReductionDb_;
  const float tau = lastReductionDb_ < target ? attackTauSamples_ : releaseTauSamples_;
  const float coef = std::exp(-static_cast<float>(count) / tau);
  const float newReductionDb = lastReductionDb_ * coef + target * (1.0f - coef);
  // Make-up gain and reduction share one ramp: with 6 dB of make-up and a reduction going from 2
  // to 4 dB, the gain moves from +4 to +2 dB.
  applyLinearRamp(samples, rampBuffer_.data(), count,
                  fromDb(config_.makeupGainDb - lastReductionDb_),
                  fromDb(config_.makeupGainDb - newReductionDb));
  lastReductionDb_ = newReductionDb;
  stats_.store({statDb(peak), statDb(acc::maxMagnitude(samples, n)), newReductionDb});
}

void Compressor::reset() {
  lastReductionDb_ = 0;
  std::fill(rampBuffer_.begin(), rampBuffer_.end(), 1.0f);
  stats_.store(Stats::initial());
}

// ---------------------------------------------------------------- DelayLine

DelayLine::DelayLine(std::int64_t capacity) : capacity_(capacity) {
  require(capacity >= 1, "DelayLine needs a capacity of at least 1");
  buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
  // Either branch of process saves at most capacity samples here, so this size suffices for any
  // block length.
  scratch_.assign(static_cast<std::size_t>(capacity), 0.0f);
}

void DelayLine::process(float* samples, std::int64_t count) noexcept {
  if (count <= 0) return;
  const auto n = static_cast<std::size_t>(count);
  const auto c = static_cast<std::size_t>(capacity_);
  float* stored = buffer_.data();
  float* kept = scratch_.data();
  // The block is shorter than the delay: with [a b c d] stored, the block [1 2] becomes [a b] and
  // the store [c d 1 2]. The input is saved first because the output overwrites it.
  if (n < c) {
    std::memcpy(kept, samples, n * sizeof(float));
    std::memcpy(samples, stored, n * sizeof(float));
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(stored, stored + n, (c - n) * sizeof(float));
    std::memcpy(stored + (c - n), kept, n * sizeof(float));
  } else {
    // The block fills the whole store: with [a b] stored, [1 2 3] becomes [a b 1] and the store [2
    // 3]. The tail must be saved before the shift overwrites it.
    std::memcpy(kept, samples + (n - c), c * sizeof(float));
    std::memmove(samples + c, samples, (n - c) * sizeof(float));
    std::memcpy(samples, stored, c * sizeof(float));
    std::memcpy(stored, kept, c * sizeof(float));
  }
}

// The scratch buffer needs no clearing, since process writes it before reading it.
void DelayLine::reset() noexcept { std::fill(buffer_.begin(), buffer_.end(), 0.0f); }

// ---------------------------------------------------------------- LookaheadLimiter

namespace {
// Look-ahead in whole samples: 5 ms at 48000 Hz gives 240. The finite and size checks must come
// before the cast, which is undefined for values out of range. The minimum of 1 satisfies
// DelayLine's own requirement.
std::int64_t limiterDelay(const LookaheadLimiterConfig& config) {
  const double samples =
      static_cast<double>(config.sampleRate) * static_cast<double>(config.lookaheadMs) * 0.001;
  require(std::isfinite(samples), "LookaheadLimiter look-ahead is not a finite number of samples");
  require(config.sampleRate > 0, "LookaheadLimiter needs a positive sample rate");
  require(samples < 1e9, "LookaheadLimiter look-ahead too long");
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(samples)));
}
}  // namespace

LookaheadLimiter::LookaheadLimiter(Config config, std::int64_t maxFramesPerHop)
    : config_(config),
      thresholdLin_(fromDb(config.thresholdDbFS)),
      attackTauSamples_(tauSamples(config.attackMs, config.sampleRate)),
      releaseTauSamples_(tauSamples(config.releaseMs, config.sampleRate)),
      delaySize_(limiterDelay(config)),
      delayLine_(delaySize_),
      maxFramesPerHop_(maxFramesPerHop) {
  require(maxFramesPerHop >= 1, "LookaheadLimiter needs maxFramesPerHop >= 1");
  rampBuffer_.assign(static_cast<std::size_t>(maxFramesPerHop), 1.0f);
}

void LookaheadLimiter::process(float* samples, std::int64_t count) {
  if (count <= 0) return;
  checkBlock(count, maxFramesPerHop_);
  const auto n = static_cast<std::size_t>(count);
  const float inPeak = acc::maxMagnitude(samples, n);
  // Loud samples from earlier blocks may still be waiting in the delay, so they must keep holding
  // the gain down until they have left.
  const float heldPeak = acc::maxMagnitude(delayLine_.buffer().data(), delayLine_.buffer().size());
  const float peak = std::max(inPeak, heldPeak);
  // A threshold of 0.5 and a peak of 2 give a target gain of 0.25.
  const float target = peak > thresholdLin_ ? thresholdLin_ / peak : 1.0f;
  const float tau = target < lastGain_ ? attackTauSamples_ : releaseTauSamples_;
  const float coef = std::exp(-static_cast<float>(count) / tau);
  const float newGain = lastGain_ * coef + target * (1.0f - coef);
  // This block's input starts to leave after delaySize_ samples, so the ramp ends by then and the
  // rest stays at newGain. With a delay of 240 and a block of 480, the first half ramps.
  const std::int64_t rampLength = std::min(count, delaySize_);
  const float step = (newGain - lastGain_) / static_cast<float>(rampLength);
  float* ramp = rampBuffer_.data();
  for (std::int64_t i = 0; i < rampLength; ++i) ramp[i] = lastGain_ + static_cast<float>(i) * step;
  std::fill(ramp + rampLength, ramp + count, newGain);
  // The delay runs before the gain because the ramp belongs to the outgoing samples. The store
  // thus keeps unscaled audio, as the heldPeak measurement expects.
  delayLine_.process(samples, count);
  acc::multiply(samples, ramp, samples, n);
  // Smoothing can leave newGain above the target, so peaks may still exceed full scale at this
  // point.
  acc::clip(samples, -1.0f, 1.0f, samples, n);
  lastGain_ = newGain;
  // The reported input peak covers only the arriving block, not the samples held in the delay.
  stats_.store({statDb(inPeak), statDb(acc::maxMagnitude(samples, n)),
                newGain > 0.0f ? toDb(newGain) : kNegInf});
}

void LookaheadLimiter::reset() {
  delayLine_.reset();
  lastGain_ = 1.0f;
  std::fill(rampBuffer_.begin(), rampBuffer_.end(), 1.0f);
  stats_.store(Stats::initial());
}

// ---------------------------------------------------------------- DynamicsChain

DynamicsChain::DynamicsChain(std::vector<std::shared_ptr<DynamicsProcessor>> processors)
    : processors_(std::move(processors)) {
  // Checked once here, so the loops below can dereference each member without testing it.
  for (const auto& p : processors_) require(p != nullptr, "DynamicsChain member is null");
}

std::int64_t DynamicsChain::latencySamples() const {
  std::int64_t total = 0;
  // The members run in series, so their delays add up.
  for (const auto& p : processors_) total += p->latencySamples();
  return total;
}

void DynamicsChain::process(float* samples, std::int64_t count) {
  // Each member works on its predecessor's output, so the order of the list changes the sound.
  for (const auto& p : processors_) p->process(samples, count);
}

void DynamicsChain::reset() {
  // Members are shared pointers, so a reset also affects anyone else who holds the same processor.
  for (const auto& p : processors_) p->reset();
}

// ---------------------------------------------------------------- LUFSMeter

LUFSMeter::LUFSMeter(Config config)
    : config_(config),
      windowSamples_(0),
      stage1_{1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.73248076f},
      stage2_{1.0f, -2.0f, 1.0f, -1.9900475f, 0.99007225f} {
  // The filter coefficients above are fixed numbers for this one rate.
  require(config.sampleRate == 48000.0f, "LUFSMeter accepts only 48000 Hz");
  require(config.windowMs > 0 && std::isfinite(config.windowMs) && config.windowMs < 1e7f,
          "LUFSMeter needs a positive, finite window");
  // A 400 ms window gives 19200 samples.
  windowSamples_ = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::round(config.windowMs * 0.001 * 48000.0)));
  squareRing_.assign(static_cast<std::size_t>(windowSamples_), 0.0f);
}

float LUFSMeter::process(const float* samples, std::int64_t count) {
  // An empty block returns the last published loudness and leaves the window as it is.
  if (count <= 0) return lufs_.load();
  const BiquadCoef a = stage1_;
  const BiquadCoef b = stage2_;
  BiquadState s1 = s1State_;
  BiquadState s2 = s2State_;
  float* ring = squareRing_.data();
  std::int64_t index = ringWriteIndex_;
  double sum = runningSum_;
  for (std::int64_t i = 0; i < count; ++i) {
    // A non-finite sample reads as silence and a huge one is bounded, so the
    // running sum and the filter states never turn non-finite.
    const float raw = samples[i];
    const float x =
        std::isfinite(raw) ? std::clamp(raw, -kMeterInputBound, kMeterInputBound) : 0.0f;
    // Each section computes its output first, then updates z1 from the old z2 before z2 is
    // replaced; reordering these lines would change the filter. The first section's output feeds
    // the second.
    const float y1 = a.b0 * x + s1.z1;
    s1.z1 = a.b1 * x - a.a1 * y1 + s1.z2;
    s1.z2 = a.b2 * x - a.a2 * y1;
    const float k = b.b0 * y1 + s2.z1;
    s2.z1 = b.b1 * y1 - b.a1 * k + s2.z2;
    s2.z2 = b.b2 * y1 - b.a2 * k;
    const float sq = k * k;
    // Swapping the oldest square for the newest keeps the cost per sample independent of the
    // window length. Slots not yet filled hold 0 and subtract nothing.
    sum -= static_cast<double>(ring[index]);
    sum += static_cast<double>(sq);
    ring[index] = sq;
    if (++index == windowSamples_) index = 0;
  }
  s1State_ = s1;
  s2State_ = s2;
  ringWriteIndex_ = index;
  fillCount_ = std::min(fillCount_ + count, windowSamples_);
  // Repeated adding and subtracting can leave a tiny negative remainder, which is not a valid
  // energy.
  runningSum_ = std::max(sum, 0.0);
  float loudness = kNegInf;
  // Until the window is full the mean covers only the samples received: after 4800 of 19200 it
  // divides by 4800.
  const std::int64_t n = std::min(windowSamples_, fillCount_);
  if (runningSum_ > 0 && n >= 1) {
    // A mean square of 1 after weighting reads as −0.691, the offset used by BS.1770.
    loudness = 10.0f * std::log10(static_cast<float>(runningSum_) / static_cast<float>(n)) - 0.691f;
  }
  lufs_.store(loudness);
  return loudness;
}

// The filter states are cleared along with the ring, or the tail of the old signal would leak into
// the new measurement.
void LUFSMeter::reset() {
  std::fill(squareRing_.begin(), squareRing_.end(), 0.0f);
  ringWriteIndex_ = 0;
  fillCount_ = 0;
  runningSum_ = 0;
  s1State_ = {};
  s2State_ = {};
  lufs_.store(kNegInf);
}

}  // namespace veyra::pipeline
