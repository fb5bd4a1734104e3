// The TEN VAD engine adapter; runs on the thread that owns its gate or sensor.
#include "SonarelVAD/TenVADKitEngine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "SonarelCore/SonarelError.h"

namespace sonarel::vad {

std::int16_t floatToInt16(float x) noexcept {
  float v = x * 32768.0f;
  if (v < 32767.0f) {
    v = std::max(v, -32768.0f);
  } else {
    v = 32767.0f;  // also NaN
  }
  return static_cast<std::int16_t>(v);
}

TenVADKitEngine::TenVADKitEngine()
    : TenVADKitEngine(std::make_unique<tenvad::TenVAD>(tenvad::TenVADBackend::bnnsGraph, 0.5f)) {}

TenVADKitEngine::TenVADKitEngine(std::unique_ptr<tenvad::TenVAD> tenVad)
    : tenVad_(std::move(tenVad)) {}

float TenVADKitEngine::predict(std::span<const float> chunk) {
  if (chunk.size() != int16Scratch_.size()) {
    throw core::SonarelError::invalidAudio("TenVADKitEngine expected 256 samples, got " +
                                           std::to_string(chunk.size()));
  }
  if (!std::all_of(chunk.begin(), chunk.end(), [](float v) { return std::isfinite(v); })) {
    throw core::SonarelError::invalidAudio("Input contains NaN or Inf");
  }
  for (std::size_t i = 0; i < chunk.size(); ++i) int16Scratch_[i] = floatToInt16(chunk[i]);
  tenVad_->processInto(int16Scratch_, result_);
  return result_.probability;
}

void TenVADKitEngine::reset() noexcept {
  try {
    tenVad_->reset();
  } catch (...) {
    // A backend that cannot make a fresh state keeps its old one; the next
    // prediction reports the fault.
  }
}

}  // namespace sonarel::vad
