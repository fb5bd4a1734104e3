// The TEN VAD engine as a voice-activity engine of the gate: 256-sample chunks of
// 16 kHz floats in -1 ... 1 are converted to int16 and run through the facade.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "SonarelVAD/VADPredicting.h"
#include "TenVADKit/TenVAD.h"

namespace sonarel::vad {

// x * 32768, limited to -32768 ... 32767 (NaN gives 32767), truncated toward zero.
std::int16_t floatToInt16(float x) noexcept;

class TenVADKitEngine final : public VADPredicting {
 public:
  // The facade with the graph backend and the threshold 0.5, as the VAD engine
  // factory and the calibration trace builder build it; throws its construction error.
  TenVADKitEngine();
  // Over a built facade.
  explicit TenVADKitEngine(std::unique_ptr<tenvad::TenVAD> tenVad);

  VADModelVariant variant() const override { return VADModelVariant::tenVad; }
  // Exactly 256 samples, else SonarelError(invalidAudio) and nothing changes.
  float predict(std::span<const float> chunk) override;
  void reset() noexcept override;

 private:
  std::unique_ptr<tenvad::TenVAD> tenVad_;
  std::array<std::int16_t, 256> int16Scratch_{};
  tenvad::TenVADResult result_;  // reused every chunk
};

}  // namespace sonarel::vad
