// The gain control a talker's outgoing voice is leveled with: it follows the
// level of their speech, not of each block.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "VeyraAudioPipeline/Dynamics/DynamicsProcessors.h"
#include "VeyraAudioPipeline/Dynamics/DynamicsSettings.h"

namespace veyra::pipeline {

/// Gain control for speech, as a call wants it: the gain is set from the
/// talker's speech level (the mean power of the blocks that hold speech, over
/// the last seconds of speech) and moves only while they speak, so that it
/// holds through pauses and noise and does not ride the loud and soft
/// syllables or phrases of one talker.
///
/// A block is speech when its level is above the silence level and at least
/// `speechAboveFloorDb` above the noise floor: the level of the quietest
/// block of the last `floorWindowMs` (kept as the minima of eight parts of
/// that span). Steady noise thus becomes the floor once it has lasted that
/// long, while during speech the short gaps between words keep the floor
/// down. Once `settleMs` of speech is heard, a
/// gain more than the tolerance away from the one that brings the speech
/// level to the target moves towards it with the rising or falling time
/// constant, counted in speech only, until it is within a quarter of a dB;
/// inside the tolerance it stays where it is. The tolerance is
/// `earlyToleranceDb` at the first speech and narrows to `toleranceDb` over
/// the level window: a level measured over a second or two of speech is
/// still that of its loudest words, and a talker near the target would
/// otherwise have the gain moved during their first sentence and back later. The gain is applied as
/// a ramp across each block; nothing is allocated while processing.
class SpeechGainControl final : public DynamicsProcessor {
 public:
  using Config = SpeechGainControlConfig;
  struct Stats {
    float inputRMSdBFS = -std::numeric_limits<float>::infinity();
    float noiseFloorDbFS = -std::numeric_limits<float>::infinity();
    /// −∞ until speech was heard.
    float speechLevelDbFS = -std::numeric_limits<float>::infinity();
    float appliedGainDb = 0;
    /// Whether the last block counted as speech.
    bool speech = false;
    static Stats initial() { return {}; }
    friend bool operator==(const Stats&, const Stats&) = default;
  };

  /// `maxFramesPerHop` ≥ 1, rate > 0, minGainDb ≤ maxGainDb, positive
  /// window and time constants; otherwise the process stops.
  SpeechGainControl(Config config, std::int64_t maxFramesPerHop);

  std::int64_t latencySamples() const override { return 0; }
  void process(float* samples, std::int64_t count) override;
  void reset() override;
  Stats stats() const { return stats_.load(); }

  const Config& config() const noexcept { return config_; }
  float gainDb() const noexcept { return gainDb_; }

 private:
  /// Measures the block (its RMS level `rms`) and moves the gain.
  void adapt(float rms, std::int64_t count);
  /// Takes a block's level into the noise floor.
  void trackFloor(float levelDb, std::int64_t count);

  static constexpr std::size_t kFloorParts = 8;

  Config config_;
  double floorPartSamples_;
  double levelWindowSamples_;
  double settleSamples_;
  float riseTauSamples_;
  float fallTauSamples_;
  std::vector<float> rampBuffer_;
  std::int64_t maxFramesPerHop_;

  // The noise floor: the minima of the last parts of its span, and of the
  // part under way.
  std::array<float, kFloorParts> partMinima_{};
  std::size_t partsKept_ = 0;
  std::size_t nextPart_ = 0;
  float currentMinimum_ = 0;
  double currentPartSamples_ = 0;
  bool floorKnown_ = false;
  float floorDb_ = 0;
  double speechPower_ = 0;
  double speechSamples_ = 0;
  bool correcting_ = false;
  bool lastWasSpeech_ = false;
  float gainDb_ = 0;
  PublishedValue<Stats> stats_{Stats::initial()};
};

}  // namespace veyra::pipeline
