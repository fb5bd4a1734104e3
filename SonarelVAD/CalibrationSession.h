#pragma once
// Read-aloud calibration of the gate for one microphone: a session records the hops
// and the gate's probabilities, the caller's speech recognition yields the words, and
// the scorer turns both into a recommended threshold profile.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/VADThresholdCalibrator.h"

namespace sonarel::vad {

struct CalibrationSnapshot {
  // One entry per model chunk: the probabilities the gate's state machine was fed.
  std::vector<float> probabilities;
  std::vector<float> audio48k;
  double durationSeconds = 0;
  // For each probability, the index of the 10 ms hop that produced it. When it does
  // not hold one index per probability, entry i stands for hop i.
  std::vector<int64_t> probabilityHopIndices;
};

struct CalibrationText {
  std::string language;
  std::string displayText;
  std::vector<std::string> expectedWords;
  bool operator==(const CalibrationText&) const = default;
};

struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;
};

struct CalibrationResult {
  VADThresholdProfile recommended;
  double wordAccuracy = 0;
  VADCalibrationReport report;
  bool needsRetry = false;
  std::vector<std::string> warnings;
};

class CalibrationSession final {
 public:
  explicit CalibrationSession(std::unique_ptr<StreamingVADGate> gate);

  // One 480-sample hop at 48 kHz. A hop of another length is refused (the gate's
  // invalidAudio) before anything is recorded. An engine error is rethrown after the
  // hop's audio and a placeholder probability of 0 for the lost chunk are recorded,
  // so the recording and the probabilities stay in step.
  VADGateDecision process(std::span<const float> hop);
  CalibrationSnapshot snapshot() const;
  void reset();

  int64_t hopSize() const noexcept { return hopSize_; }
  StreamingVADGate& vadGate() noexcept { return *vadGate_; }

 private:
  std::unique_ptr<StreamingVADGate> vadGate_;
  std::vector<float> probabilities_;
  std::vector<int64_t> probabilityHopIndices_;
  std::vector<float> audioBuffer_;
  int64_t hopSize_ = 480;
  int64_t hopCount_ = 0;
};

namespace CalibrationTextProvider {
// "de", "en", "es", "fr", "it", "pt", "ru".
std::vector<std::string> availableLanguages();
// The identifier lowercased and cut to two characters; English when unknown.
CalibrationText text(std::string_view languageIdentifier);
}  // namespace CalibrationTextProvider

namespace CalibrationScorer {
CalibrationResult score(
    const CalibrationSnapshot& snapshot, const std::vector<std::string>& expectedWords,
    const std::vector<std::string>& recognizedWords,
    const std::optional<std::vector<WordTiming>>& wordTimings = std::nullopt,
    const std::optional<std::vector<VADThresholdProfile>>& candidates = std::nullopt);
double wordAccuracy(const std::vector<std::string>& expected,
                    const std::vector<std::string>& recognized);
int64_t alignWords(const std::vector<std::string>& a, const std::vector<std::string>& b);
int64_t levenshteinDistance(std::string_view a, std::string_view b);
// 558 profiles.
std::vector<VADThresholdProfile> defaultCandidates();

// Text helpers used by the scorer: lowercase, trim punctuation then white space;
// diacritic-insensitive folding.
std::string normalizeWord(std::string_view word);
std::string foldDiacritics(std::string_view word);
}  // namespace CalibrationScorer

}  // namespace sonarel::vad
