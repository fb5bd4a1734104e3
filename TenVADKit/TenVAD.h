#pragma once
// The TEN VAD facade: one preprocessor and one inference backend; per 256-sample
// chunk at 16 kHz a speech probability and a voiced decision.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "TenVADKit/TenVADPreprocessor.h"

namespace tenvad {

struct TenVADKitVersion {
  static constexpr std::string_view version = "0.0.1";
};

// A recurrent network over the 123-value stacked feature.
class TenVADInferring {
 public:
  virtual ~TenVADInferring() = default;
  // Exactly 123 values (another count stops the process); throws the backend's error.
  virtual float infer(std::span<const float> features) = 0;
  // Forgets the recurrent state.
  virtual void reset() = 0;
};

enum class TenVADBackend { neuralNetwork, mlState, bnnsGraph };
inline constexpr std::array<TenVADBackend, 3> TenVADBackendAllCases{
    TenVADBackend::neuralNetwork, TenVADBackend::mlState, TenVADBackend::bnnsGraph};

struct TenVADResult {
  float probability = 0.0f;
  bool voiced = false;
  std::optional<std::vector<float>> stackedFeature;
};

class TenVAD final {
 public:
  // Builds the preprocessor, then the named backend from the module's bundle;
  // throws the backend's construction error.
  TenVAD(TenVADBackend backend, float threshold);
  // Over a given backend.
  TenVAD(std::unique_ptr<TenVADInferring> inference, float threshold);

  // 256 samples; throws the preprocessor's invalidChunkLength (nothing changes) or
  // the backend's error.
  TenVADResult process(std::span<const std::int16_t> samples);
  // The same into a result the caller owns and reuses: after the first
  // chunk, nothing is allocated (the preprocessor's output is kept here).
  void processInto(std::span<const std::int16_t> samples, TenVADResult& result);
  void reset();

  float threshold() const noexcept { return threshold_; }
  TenVADPreprocessor& preprocessor() noexcept { return preprocessor_; }

 private:
  TenVADPreprocessor preprocessor_;
  TenVADPreprocessorOutput features_;
  std::unique_ptr<TenVADInferring> inference_;
  float threshold_;
};

}  // namespace tenvad
