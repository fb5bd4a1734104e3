#pragma once
// Picks the threshold profile that makes the gate behave best on recorded traces of
// speech probabilities: every candidate replays the gate state machine over the
// traces, is scored and ranked.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/VADPredicting.h"
#include "platform/coreml/Model.h"

namespace sonarel::vad {

class VADCalibrationTraceError final : public std::exception {
 public:
  enum class Kind { maskLengthMismatch };
  static VADCalibrationTraceError maskLengthMismatch(int64_t maskCount, int64_t probabilityCount);

  Kind kind() const noexcept { return Kind::maskLengthMismatch; }
  int64_t maskCount() const noexcept { return maskCount_; }
  int64_t probabilityCount() const noexcept { return probabilityCount_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const VADCalibrationTraceError& o) const noexcept {
    return maskCount_ == o.maskCount_ && probabilityCount_ == o.probabilityCount_;
  }

 private:
  VADCalibrationTraceError(int64_t maskCount, int64_t probabilityCount);
  int64_t maskCount_;
  int64_t probabilityCount_;
  std::string text_;
};

// One probability per model chunk, with an optional expected-speech mask.
struct VADCalibrationTrace {
  std::vector<float> probabilities;
  std::optional<std::vector<bool>> expectedSpeechMask;

  VADCalibrationTrace() = default;
  VADCalibrationTrace(std::vector<float> p, std::optional<std::vector<bool>> mask)
      : probabilities(std::move(p)), expectedSpeechMask(std::move(mask)) {}
  // Throws maskLengthMismatch when a mask is given whose length differs.
  static VADCalibrationTrace checked(std::vector<float> p, std::optional<std::vector<bool>> mask);
};

struct VADCalibrationCandidate {
  VADThresholdProfile profile;
  double score = 0;
  double falseOpenRate = 0;
  double falseCloseRate = 0;
  int64_t transitionCount = 0;
  bool operator==(const VADCalibrationCandidate&) const = default;
};

struct VADCalibrationReport {
  VADThresholdProfile recommended;
  std::vector<VADCalibrationCandidate> rankedCandidates;
  std::vector<std::string> warnings;
};

// Values start + k * step computed as one single-precision fused multiply-add, up to
// and including limit when hit exactly.
std::vector<float> singlePrecisionStride(float start, float limit, float step);

// Runs a voice-activity engine over recorded audio.
class VADCalibrationTraceBuilder {
 public:
  // Throws SonarelError(invalidAudio) for a rate below 1, maskLengthMismatch, and the
  // engine's construction and prediction errors.
  static VADCalibrationTrace makeTrace(
      const std::vector<float>& samples, int64_t sampleRate, VADModelVariant variant,
      platform::coreml::ComputeUnits computeUnits,
      const std::optional<std::vector<bool>>& expectedSpeechMask = std::nullopt);
  // The same over an engine the caller built (chunks of the engine's variant);
  // the engine is not reset first.
  static VADCalibrationTrace makeTrace(
      const std::vector<float>& samples, int64_t sampleRate, VADPredicting& engine,
      const std::optional<std::vector<bool>>& expectedSpeechMask = std::nullopt);
};

class VADThresholdCalibrator {
 public:
  // 49 profiles: opening 0.55 ... 0.85, closing 0.20 ... 0.50, counts (2, 3, 4).
  static std::vector<VADThresholdProfile> defaultCandidates();
  // Every mask must be exactly as long as its trace's probabilities.
  static VADCalibrationCandidate evaluateCandidate(const VADThresholdProfile& profile,
                                                   const std::vector<VADCalibrationTrace>& traces);
  // candidates must not be empty.
  static VADCalibrationReport calibrate(std::vector<VADCalibrationTrace> traces,
                                        const std::vector<VADThresholdProfile>& candidates);
};

// makeTrace, then calibrate over that one trace.
class VADCalibrationToolkit {
 public:
  static VADCalibrationReport calibrate(
      const std::vector<float>& samples, int64_t sampleRate, VADModelVariant variant,
      platform::coreml::ComputeUnits computeUnits,
      const std::optional<std::vector<bool>>& expectedSpeechMask = std::nullopt,
      const std::optional<std::vector<VADThresholdProfile>>& candidates = std::nullopt);
};

}  // namespace sonarel::vad
