// The 960-point STFT with a 480-sample hop and the Vorbis window.
#include "SonarelDFN/STFT.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "platform/accelerate/DFT.h"

namespace sonarel::dfn {

using platform::accelerate::ComplexDFT;
using platform::accelerate::DFTDirection;

struct STFT::Transforms {
  std::unique_ptr<ComplexDFT> forward;
  std::unique_ptr<ComplexDFT> inverse;
};

namespace {
constexpr std::size_t kN = STFT::fftSize;
constexpr std::size_t kHop = STFT::hopSize;
constexpr std::size_t kBins = STFT::freqBins;
}  // namespace

STFT::STFT()
    : window_(kN),
      wnorm_(1.0f / static_cast<float>(kN)),
      transforms_(std::make_unique<Transforms>()),
      overlapBuffer_(kN, 0.0f),
      scratchWindowed_(kN, 0.0f),
      scratchImagPart_(kN, 0.0f),
      scratchOutReal_(kN, 0.0f),
      scratchOutImag_(kN, 0.0f),
      scratchFullReal_(kN, 0.0f),
      scratchFullImag_(kN, 0.0f),
      scratchSynthWindowed_(kN, 0.0f),
      scratchOverlapOut_(kHop, 0.0f) {
  const float pi = std::numbers::pi_v<float>;
  for (std::size_t n = 0; n < kN; ++n) {
    const float s = std::sin(pi * (static_cast<float>(n) + 0.5f) / static_cast<float>(kN));
    window_[n] = std::sin((pi / 2.0f) * s * s);
  }
  transforms_->forward = ComplexDFT::create(kN, DFTDirection::forward);
  if (!transforms_->forward) {
    throw core::SonarelError::invalidResource("Failed to create forward DFT setup for size " +
                                              std::to_string(kN));
  }
  transforms_->inverse = ComplexDFT::create(kN, DFTDirection::inverse);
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
  for (std::size_t n = 0; n < kN; ++n) scratchWindowed_[n] = frame[n] * window_[n];
  std::fill(scratchImagPart_.begin(), scratchImagPart_.end(), 0.0f);
  transforms_->forward->execute(scratchWindowed_.data(), scratchImagPart_.data(),
                                scratchOutReal_.data(), scratchOutImag_.data());
  for (std::size_t k = 0; k < kBins; ++k) {
    real[k] = scratchOutReal_[k] * wnorm_;
    imag[k] = scratchOutImag_[k] * wnorm_;
  }
}

std::span<const float> STFT::synthesize(std::span<const float> real, std::span<const float> imag) {
  std::fill(scratchFullReal_.begin(), scratchFullReal_.end(), 0.0f);
  std::fill(scratchFullImag_.begin(), scratchFullImag_.end(), 0.0f);
  std::copy_n(real.begin(), kBins, scratchFullReal_.begin());
  std::copy_n(imag.begin(), kBins, scratchFullImag_.begin());
  for (std::size_t k = 1; k < kBins - 1; ++k) {
    scratchFullReal_[kN - k] = real[k];
    scratchFullImag_[kN - k] = -imag[k];
  }
  transforms_->inverse->execute(scratchFullReal_.data(), scratchFullImag_.data(),
                                scratchOutReal_.data(), scratchOutImag_.data());
  for (std::size_t n = 0; n < kN; ++n) scratchSynthWindowed_[n] = scratchOutReal_[n] * window_[n];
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
