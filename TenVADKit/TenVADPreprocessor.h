#pragma once
// Front end of the TEN VAD model: each chunk of 256 int16 samples at 16 kHz becomes
// one row of 41 features (40 normalised log-mel energies and a normalised pitch),
// stacked with the two previous rows into the model's 123-value input.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TenVADKit/AlignedFloatBuffer.h"
#include "TenVADKit/Pitch.h"
#include "platform/accelerate/DFT.h"

namespace tenvad {

// Power spectrum of a 768-sample periodic-Hann window over the last 768 samples,
// zero-padded to a 1024-point DFT.
class STFT final {
 public:
  STFT();
  // 256 new samples in; powerOut() holds bins 0 ... 512 afterwards.
  void process(const float* samples) noexcept;
  void reset() noexcept;

  const AlignedFloatBuffer& window() const noexcept { return window_; }
  const AlignedFloatBuffer& powerOut() const noexcept { return powerOut_; }

 private:
  std::unique_ptr<platform::accelerate::RealDFT> setup_;
  AlignedFloatBuffer window_;
  AlignedFloatBuffer ringBuffer_;
  AlignedFloatBuffer windowed_;
  AlignedFloatBuffer realIn_, imagIn_;
  AlignedFloatBuffer realOut_, imagOut_;
  AlignedFloatBuffer powerOut_;
};

class MelFilterbank final {
 public:
  static constexpr int bandCount = 40;
  static constexpr int binCount = 513;
  static constexpr float powerScale = 9.313225746154785e-10f;  // 2^-30
  static const std::array<int, 42> edgeBins;
  static const std::array<float, 40> means;
  static const std::array<float, 40> stds;

  MelFilterbank();
  // 513 power values in; output() holds the 40 band energies times 2^-30.
  void apply(const float* power) noexcept;
  // ln(v + 1e-20), then (v - mean) * invStd, in place.
  void normalize() noexcept;

  const AlignedFloatBuffer& matrix() const noexcept { return matrix_; }
  const AlignedFloatBuffer& output() const noexcept { return output_; }
  const AlignedFloatBuffer& cmvnInvStds() const noexcept { return cmvnInvStds_; }

 private:
  AlignedFloatBuffer matrix_;
  AlignedFloatBuffer output_;
  AlignedFloatBuffer cmvnMeans_;
  AlignedFloatBuffer cmvnInvStds_;
};

class FrameStacker final {
 public:
  static constexpr int rowSize = 41;
  static constexpr int stackSize = 123;
  void push(std::span<const float> row) noexcept;
  void reset() noexcept;
  const std::array<float, stackSize>& stack() const noexcept { return stack_; }
  std::int64_t pushCount() const noexcept { return pushCount_; }

 private:
  std::array<float, stackSize> stack_{};
  std::int64_t pushCount_ = 0;
};

struct TenVADPreprocessorOutput {
  std::vector<float> melLogCMVN;
  float pitchFeature = 0.0f;
  bool voicedFlag = false;
  std::optional<std::vector<float>> stackedFeature;
};

struct TenVADIntermediates {
  std::vector<float> int16Float;
  std::vector<float> biquadOut;
  std::vector<float> stftPower;
  std::vector<float> melRaw;
  std::vector<float> melLogCMVN;
  std::vector<float> pitchLPOut;
  std::vector<float> lpcCoefs;
  std::vector<float> lpcResidual;
  std::vector<float> xcorr;
  int peakLag = 0;
  float pitchFeature = 0.0f;
};

class TenVADPreprocessorError final : public std::exception {
 public:
  enum class Kind { invalidChunkLength };
  static TenVADPreprocessorError invalidChunkLength(std::int64_t expected, std::int64_t got);

  Kind kind() const noexcept { return Kind::invalidChunkLength; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t got() const noexcept { return got_; }
  const std::string& message() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  TenVADPreprocessorError(std::int64_t expected, std::int64_t got);
  std::int64_t expected_;
  std::int64_t got_;
  std::string text_;
};

class TenVADPreprocessor final {
 public:
  static constexpr int samplesPerChunk = 256;
  static constexpr int melBandCount = 40;
  static constexpr float pitchMean = 92.3569f;
  static constexpr float pitchStd = 115.21369f;

  TenVADPreprocessor();

  // Exactly 256 samples; throws TenVADPreprocessorError otherwise, changing nothing.
  TenVADPreprocessorOutput process(std::span<const std::int16_t> samples);
  // The same into an output the caller owns and reuses: once `out` has held
  // one result, a chunk allocates nothing (without captured intermediates).
  void processInto(std::span<const std::int16_t> samples, TenVADPreprocessorOutput& out);
  void reset() noexcept;

  bool captureIntermediates = false;
  const std::optional<TenVADIntermediates>& intermediates() const noexcept {
    return intermediates_;
  }

 private:
  float timeSignalPre_ = 0.0f;
  std::array<float, 17> lpcCoefs_{};
  std::array<float, 17> autocorr_{};
  STFT stft_;
  MelFilterbank mel_;
  PitchLowPassDecimator pitchLP_;
  LPCResidual lpcResidual_;
  PitchXCorr xcorr_;
  PitchViterbi viterbi_;
  FrameStacker stacker_;
  std::array<float, 41> featRowScratch_{};
  AlignedFloatBuffer excBuf_;
  AlignedFloatBuffer inputFloat_;
  AlignedFloatBuffer preEmphOut_;
  AlignedFloatBuffer residualScratch_;
  std::optional<TenVADIntermediates> intermediates_;
};

}  // namespace tenvad
