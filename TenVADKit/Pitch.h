#pragma once
// Pitch estimation of the TEN VAD front end: low-pass and 4:1 decimation to 4 kHz,
// an order-16 LPC whitening filter, a normalised cross-correlation of the residual
// over two 32-sample sub-frames per chunk and a Viterbi tracker over the last six
// sub-frames. Lags are counted at 4 kHz; correlation index i stands for lag 64 - i.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "TenVADKit/AlignedFloatBuffer.h"
#include "platform/accelerate/Biquad.h"

namespace tenvad {

// Cascade of second-order sections with its delay.
class Biquad final {
 public:
  // Coefficients in groups of (b0, b1, b2, a1, a2); the count must be 5 * sectionCount.
  Biquad(std::span<const double> coefficients, std::ptrdiff_t sectionCount);

  std::ptrdiff_t sectionCount() const noexcept { return sectionCount_; }
  AlignedFloatBuffer& state() noexcept { return state_; }

  // Filters n samples, carrying the delay across calls. out may alias in.
  void process(const float* in, float* out, std::ptrdiff_t n) noexcept;
  void reset() noexcept { state_.zero(); }

 private:
  std::unique_ptr<platform::accelerate::BiquadCascade> setup_;
  std::ptrdiff_t sectionCount_;
  AlignedFloatBuffer state_;
};

class PitchLowPassDecimator final {
 public:
  static const std::array<double, 25> coefficients;

  PitchLowPassDecimator();
  // 256 samples in, 64 samples out: out[k] = lowpass[4k + 3].
  const float* process(const float* input) noexcept;
  void reset() noexcept { biquad_.reset(); }

  Biquad& biquad() noexcept { return biquad_; }
  const AlignedFloatBuffer& outputBuffer() const noexcept { return outputBuffer_; }

 private:
  Biquad biquad_;
  AlignedFloatBuffer lpBuffer_;
  AlignedFloatBuffer outputBuffer_;
};

// 17 autocorrelation values (order + 1) in, order + 1 polynomial coefficients out.
void levinsonDurbin(const float* autocorrelation, int order, float* coefficients) noexcept;

class LPCResidual final {
 public:
  static constexpr int kOrder = 16;
  LPCResidual();
  // count (1 ... 64) samples in, count residual samples out.
  void process(const float* input, std::ptrdiff_t count, const float* coefficients,
               float* output) noexcept;
  void reset() noexcept { history_.zero(); }
  const AlignedFloatBuffer& history() const noexcept { return history_; }

 private:
  AlignedFloatBuffer history_;
  AlignedFloatBuffer scratch_;
  std::ptrdiff_t scratchCapacity_ = 80;
};

using PitchCorrelationRow = std::array<float, 65>;

class PitchXCorr final {
 public:
  PitchXCorr();
  // The 129-sample residual history in (oldest first); rows[0] (older sub-frame)
  // and rows[1] (newer) and the two sub-frame energies out.
  void process(const float* excBuf, std::array<PitchCorrelationRow, 2>& rows,
               std::array<float, 2>& energies) noexcept;

 private:
  AlignedFloatBuffer xCorrInst_;
  AlignedFloatBuffer excBufSq_;
  AlignedFloatBuffer xCorrFull_;
};

class PitchViterbi final {
 public:
  static constexpr int kStates = 56;
  struct Result {
    bool voiced;
    int bestState;
    float pitchHz;
  };

  // Exactly two rows and two energies.
  Result process(std::span<const PitchCorrelationRow> rows,
                 std::span<const float> energies) noexcept;
  void reset() noexcept;

  // Weighted least-squares line through (p, lags[p]), p = 0 ... 5, extrapolated to
  // p = 5.5 with its slope limited; returns the pitch in Hz (4000 / lag).
  static float lineFitPitch(const std::array<float, 6>& weights,
                            const std::array<float, 6>& lags) noexcept;

  int xCorrOffsetIdx() const noexcept { return xCorrOffsetIdx_; }
  float lastPitchFreq() const noexcept { return lastPitchFreq_; }
  bool lastVoiced() const noexcept { return lastVoiced_; }
  float voicedThreshold() const noexcept { return voicedThreshold_; }
  const std::array<std::array<float, 65>, 6>& xCorr() const noexcept { return xCorr_; }

 private:
  std::array<std::array<float, 65>, 6> xCorr_{};
  std::array<float, 6> frmWeight_{};
  std::array<std::array<float, kStates>, 2> pitchMaxPathReg_{};
  std::array<std::array<int, 64>, 6> pitchPrev_{};
  int bestPeriodEst_ = 0;
  float pitchMaxPathAll_ = 0.0f;
  int xCorrOffsetIdx_ = 0;
  float lastPitchFreq_ = 0.0f;
  bool lastVoiced_ = false;
  float voicedThreshold_ = 0.3f;
};

}  // namespace tenvad
