// The output dynamics stages; each runs in place on the leg's worker thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "VeyraAudioPipeline/Dynamics/DynamicsSettings.h"

namespace veyra::pipeline {

/// A block-based dynamics stage working in place on mono float samples.
/// `process` allocates nothing; one thread drives an object at a time.
class DynamicsProcessor {
 public:
  virtual ~DynamicsProcessor() = default;
  /// The delay the processor adds, in samples.
  virtual std::int64_t latencySamples() const = 0;
  /// Processes `count` samples of `samples` in place. A count of 0 or less
  /// changes nothing; a count above the processor's block limit stops the process.
  virtual void process(float* samples, std::int64_t count) = 0;
  /// Returns to the freshly constructed state.
  virtual void reset() = 0;
};

/// A value the processing thread publishes once per block and any thread
/// reads, without a lock, so that a stage on the leg's worker never waits
/// for a reader: the value's words sit between a sequence count that is odd
/// while a store is under way, and a reader copies again when a store
/// overlapped its copy. One thread stores at a time.
///
/// The words are stored with release and loaded with acquire order: a reader
/// that sees any word of a store under way then sees that store's odd count
/// when it looks at the sequence again, and copies once more.
template <class T>
class PublishedValue {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kWords = (sizeof(T) + 3) / 4;
  using Words = std::array<std::uint32_t, kWords>;
  using Bytes = std::array<unsigned char, kWords * 4>;

 public:
  explicit PublishedValue(T initial) { store(initial); }
  T load() const {
    Words words{};
    while (true) {
      const auto before = sequence_.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;
      for (std::size_t k = 0; k < kWords; ++k) words[k] = words_[k].load(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) break;
    }
    const auto bytes = std::bit_cast<Bytes>(words);
    std::array<unsigned char, sizeof(T)> exact;
    std::copy_n(bytes.begin(), sizeof(T), exact.begin());
    return std::bit_cast<T>(exact);
  }
  void store(const T& value) {
    Bytes bytes{};
    const auto exact = std::bit_cast<std::array<unsigned char, sizeof(T)>>(value);
    std::copy(exact.begin(), exact.end(), bytes.begin());
    const auto words = std::bit_cast<Words>(bytes);
    const auto sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < kWords; ++k) words_[k].store(words[k], std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

 private:
  std::atomic<std::uint32_t> sequence_{0};
  std::array<std::atomic<std::uint32_t>, kWords> words_{};
};

/// Automatic gain control: steers the block RMS towards a target level within
/// gain limits, holding the gain below a noise floor.
class AGCProcessor final : public DynamicsProcessor {
 public:
  using Config = AGCProcessorConfig;
  struct Stats {
    float inputRMSdBFS = -std::numeric_limits<float>::infinity();
    float outputRMSdBFS = -std::numeric_limits<float>::infinity();
    float appliedGainDb = 0;
    static Stats initial() { return {}; }
    friend bool operator==(const Stats&, const Stats&) = default;
  };

  /// `maxFramesPerHop` ≥ 1, rate > 0, minGainDb ≤ maxGainDb; otherwise the process stops.
  AGCProcessor(Config config, std::int64_t maxFramesPerHop);

  std::int64_t latencySamples() const override { return 0; }
  void process(float* samples, std::int64_t count) override;
  void reset() override;
  Stats stats() const { return stats_.load(); }

  const Config& config() const noexcept { return config_; }
  float noiseFloorLin() const noexcept { return noiseFloorLin_; }
  float attackTauSamples() const noexcept { return attackTauSamples_; }
  float releaseTauSamples() const noexcept { return releaseTauSamples_; }
  float lastGainDb() const noexcept { return lastGainDb_; }

 private:
  Config config_;
  float noiseFloorLin_;
  float attackTauSamples_;
  float releaseTauSamples_;
  std::vector<float> rampBuffer_;
  std::int64_t maxFramesPerHop_;
  float lastGainDb_ = 0;
  PublishedValue<Stats> stats_{Stats::initial()};
};

/// Soft-knee downward compressor with make-up gain.
class Compressor final : public DynamicsProcessor {
 public:
  using Config = CompressorConfig;
  struct Stats {
    float inputPeakDbFS = -std::numeric_limits<float>::infinity();
    float outputPeakDbFS = -std::numeric_limits<float>::infinity();
    float gainReductionDb = 0;  ///< smoothed reduction, positive dB
    static Stats initial() { return {}; }
    friend bool operator==(const Stats&, const Stats&) = default;
  };

  /// `maxFramesPerHop` ≥ 1, rate > 0, ratio ≥ 1; otherwise the process stops.
  Compressor(Config config, std::int64_t maxFramesPerHop);

  std::int64_t latencySamples() const override { return 0; }
  void process(float* samples, std::int64_t count) override;
  void reset() override;
  Stats stats() const { return stats_.load(); }

  /// The static reduction (dB, ≥ 0) for a block peak level.
  float targetReductionDb(float peakDb) const noexcept;
  float slope() const noexcept { return slope_; }
  float kneeStart() const noexcept { return kneeStart_; }
  float kneeEnd() const noexcept { return kneeEnd_; }
  float attackTauSamples() const noexcept { return attackTauSamples_; }
  float releaseTauSamples() const noexcept { return releaseTauSamples_; }

 private:
  Config config_;
  float attackTauSamples_;
  float releaseTauSamples_;
  float slope_;
  float kneeStart_;
  float kneeEnd_;
  std::vector<float> rampBuffer_;
  std::int64_t maxFramesPerHop_;
  float lastReductionDb_ = 0;
  PublishedValue<Stats> stats_{Stats::initial()};
};

/// Delays samples in place by exactly `capacity` samples.
class DelayLine final {
 public:
  explicit DelayLine(std::int64_t capacity);
  void process(float* samples, std::int64_t count) noexcept;
  void reset() noexcept;
  std::int64_t capacity() const noexcept { return capacity_; }
  /// The stored samples, oldest first (they leave the delay first).
  const std::vector<float>& buffer() const noexcept { return buffer_; }

 private:
  std::int64_t capacity_;
  std::vector<float> buffer_;
  std::vector<float> scratch_;
};

/// Look-ahead peak limiter: the audio is delayed by the look-ahead so the gain
/// reaches its target before a peak leaves; output is clipped to [-1, 1].
class LookaheadLimiter final : public DynamicsProcessor {
 public:
  using Config = LookaheadLimiterConfig;
  struct Stats {
    float inputPeakDbFS = -std::numeric_limits<float>::infinity();
    float outputPeakDbFS = -std::numeric_limits<float>::infinity();
    float gainReductionDb = 0;  ///< 20·log10 of the applied gain: 0 or negative
    static Stats initial() { return {}; }
    friend bool operator==(const Stats&, const Stats&) = default;
  };

  /// `maxFramesPerHop` ≥ 1, rate > 0, a finite look-ahead; otherwise the process stops.
  LookaheadLimiter(Config config, std::int64_t maxFramesPerHop);

  std::int64_t latencySamples() const override { return delaySize_; }
  void process(float* samples, std::int64_t count) override;
  void reset() override;
  Stats stats() const { return stats_.load(); }

  float thresholdLin() const noexcept { return thresholdLin_; }
  std::int64_t delaySize() const noexcept { return delaySize_; }
  float attackTauSamples() const noexcept { return attackTauSamples_; }
  float releaseTauSamples() const noexcept { return releaseTauSamples_; }

 private:
  Config config_;
  float thresholdLin_;
  float attackTauSamples_;
  float releaseTauSamples_;
  std::int64_t delaySize_;
  DelayLine delayLine_;
  std::vector<float> rampBuffer_;
  std::int64_t maxFramesPerHop_;
  float lastGain_ = 1.0f;
  PublishedValue<Stats> stats_{Stats::initial()};
};

/// Runs processors in order on the same buffer.
class DynamicsChain final : public DynamicsProcessor {
 public:
  explicit DynamicsChain(std::vector<std::shared_ptr<DynamicsProcessor>> processors);
  std::int64_t latencySamples() const override;
  void process(float* samples, std::int64_t count) override;
  void reset() override;
  const std::vector<std::shared_ptr<DynamicsProcessor>>& processors() const noexcept {
    return processors_;
  }

 private:
  std::vector<std::shared_ptr<DynamicsProcessor>> processors_;
};

/// Settings of the loudness meter (`LUFSMeter::Config`).
struct LUFSMeterConfig {
  float sampleRate = 48000;  ///< only 48000 is accepted
  float windowMs = 400;      ///< positive
  friend bool operator==(const LUFSMeterConfig&, const LUFSMeterConfig&) = default;
};

/// Short-window loudness with ITU-R BS.1770 K-weighting at 48 kHz, ungated.
class LUFSMeter final {
 public:
  using Config = LUFSMeterConfig;

  explicit LUFSMeter(Config config = {});
  /// Feeds a block and returns the loudness after it (−∞ until any energy arrived).
  float process(const float* samples, std::int64_t count);
  float currentLUFS() const { return lufs_.load(); }
  void reset();
  std::int64_t windowSamples() const noexcept { return windowSamples_; }

 private:
  struct BiquadCoef {
    float b0, b1, b2, a1, a2;
  };
  struct BiquadState {
    float z1 = 0, z2 = 0;
  };

  Config config_;
  std::int64_t windowSamples_;
  std::vector<float> squareRing_;
  std::int64_t ringWriteIndex_ = 0;
  std::int64_t fillCount_ = 0;
  double runningSum_ = 0;
  BiquadCoef stage1_;
  BiquadCoef stage2_;
  BiquadState s1State_;
  BiquadState s2State_;
  PublishedValue<float> lufs_{-std::numeric_limits<float>::infinity()};
};

}  // namespace veyra::pipeline
