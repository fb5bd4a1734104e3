// The 960-point STFT with a 480-sample hop and the Vorbis window.
#include "SonarelDFN/STFT.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "platform/accelerate/DFT.h"

namespace sonarel::dfn {

using platform::accelerate::DFTDirection;
using platform::accelerate::RealDFT;

// The frames are real and their spectra Hermitian, so both directions run as
// packed real transforms (half the work of a complex transform of the frame).
struct STFT::Transforms {
  std::unique_ptr<RealDFT> forward;
  std::unique_ptr<RealDFT> inverse;
};

namespace {
constexpr std::size_t kN = STFT::fftSize;
constexpr std::size_t kHop = STFT::hopSize;
constexpr std::size_t kBins = STFT::freqBins;
constexpr std::size_t kHalf = kN / 2;
}  // namespace

STFT::STFT()
    : window_(kN),
      wnorm_(1.0f / static_cast<float>(kN)),
      transforms_(std::make_unique<Transforms>()),
      overlapBuffer_(kN, 0.0f),
      scratchEven_(kHalf, 0.0f),
      scratchOdd_(kHalf, 0.0f),
      scratchOutReal_(kHalf, 0.0f),
      scratchOutImag_(kHalf, 0.0f),
      scratchSynthWindowed_(kN, 0.0f),
      scratchOverlapOut_(kHop, 0.0f) {
  const float pi = std::numbers::pi_v<float>;
  for (std::size_t n = 0; n < kN; ++n) {
    const float s = std::sin(pi * (static_cast<float>(n) + 0.5f) / static_cast<float>(kN));
    window_[n] = std::sin((pi / 2.0f) * s * s);
  }
  transforms_->forward = RealDFT::create(kN, DFTDirection::forward);
  if (!transforms_->forward) {
    throw core::SonarelError::invalidResource("Failed to create forward DFT setup for size " +
                                              std::to_string(kN));
  }
  transforms_->inverse = RealDFT::create(kN, DFTDirection::inverse);
  if (!transforms_->inverse) {
    transforms_->forward.reset();
    throw core::SonarelError::invalidResource("Failed to create inverse DFT setup for size " +
                                              std::to_string(kN));
  }
}

STFT::~STFT() = default;

std::pair<std::vector<float>, std::vector<float>> STFT::analyze(std::span<const float> frame) {
  std::vector<float> real(kBins);
  std::vector<float> imag(kBins);
  analyze(frame, real, imag);
  return {std::move(real), std::move(imag)};
}

void STFT::analyze(std::span<const float> frame, std::span<float> real, std::span<float> imag) {
  // Windowed samples split even/odd; the packed forward transform gives twice
  // bins 1 … 479, and twice bins 0 and 480 (both real) in element 0.
  for (std::size_t n = 0; n < kHalf; ++n) {
    scratchEven_[n] = frame[2 * n] * window_[2 * n];
    scratchOdd_[n] = frame[2 * n + 1] * window_[2 * n + 1];
  }
  transforms_->forward->execute(scratchEven_.data(), scratchOdd_.data(), scratchOutReal_.data(),
                                scratchOutImag_.data());
  const float scale = 0.5f * wnorm_;
  real[0] = scratchOutReal_[0] * scale;
  imag[0] = 0.0f;
  for (std::size_t k = 1; k < kHalf; ++k) {
    real[k] = scratchOutReal_[k] * scale;
    imag[k] = scratchOutImag_[k] * scale;
  }
  real[kHalf] = scratchOutImag_[0] * scale;
  imag[kHalf] = 0.0f;
}

std::span<const float> STFT::synthesize(std::span<const float> real, std::span<const float> imag) {
  // The real part of the inverse transform of the Hermitian spectrum whose
  // bins 0 … 480 are given (the imaginary parts of bins 0 and 480 do not reach
  // it): the packed inverse with bins 0 and 480 in element 0.
  scratchOutReal_[0] = real[0];
  scratchOutImag_[0] = real[kHalf];
  std::copy_n(real.begin() + 1, kHalf - 1, scratchOutReal_.begin() + 1);
  std::copy_n(imag.begin() + 1, kHalf - 1, scratchOutImag_.begin() + 1);
  transforms_->inverse->execute(scratchOutReal_.data(), scratchOutImag_.data(), scratchEven_.data(),
                                scratchOdd_.data());
  for (std::size_t n = 0; n < kHalf; ++n) {
    scratchSynthWindowed_[2 * n] = scratchEven_[n] * window_[2 * n];
    scratchSynthWindowed_[2 * n + 1] = scratchOdd_[n] * window_[2 * n + 1];
  }
  return scratchSynthWindowed_;
}

std::span<const float> STFT::overlapAdd(std::span<const float> frame) {
  overlapAdd(frame, scratchOverlapOut_);
  return scratchOverlapOut_;
}

void STFT::overlapAdd(std::span<const float> frame, std::span<float> out) {
  for (std::size_t n = 0; n < kN; ++n) overlapBuffer_[n] += frame[n];
  std::copy_n(overlapBuffer_.begin(), kHop, out.begin());
  std::copy(overlapBuffer_.begin() + kHop, overlapBuffer_.end(), overlapBuffer_.begin());
  std::fill(overlapBuffer_.begin() + kHop, overlapBuffer_.end(), 0.0f);
}

void STFT::resetOverlap() noexcept {
  std::fill(overlapBuffer_.begin(), overlapBuffer_.end(), 0.0f);
}

}  // namespace sonarel::dfn
