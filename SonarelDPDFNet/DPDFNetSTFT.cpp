// Analysis and synthesis of one DPDFNet frame.
#include "SonarelDPDFNet/DPDFNetSTFT.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "platform/accelerate/DFT.h"

namespace sonarel::dpdfnet {

using core::SonarelError;
using platform::accelerate::ComplexDFT;
using platform::accelerate::DFTDirection;

namespace {

// Converts audio frames to one-sided spectra and back, then joins the resulting frames into a
// continuous stream. A frame is windowed and transformed by analyze; synthesize rebuilds the
// two-sided spectrum, inverts it and windows again; overlapAdd sums successive results and
// releases one hop per call. The two transforms share output scratch, and the overlap buffer
// carries audio from one call to the next, so frames must be added in order and resetOverlap
// called before an unrelated stream. Sizes and finiteness are checked before these buffers are
// touched, so a rejected frame does not disturb the stream.
bool allFinite(std::span<const float> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Turns a non-positive size or any exception into null, which the constructor reports as
// invalidResource. The size test comes first because a negative value would become huge when cast
// to size_t.
std::unique_ptr<ComplexDFT> makeSetup(std::int64_t n, DFTDirection direction) {
  if (n <= 0) return nullptr;
  try {
    return ComplexDFT::create(static_cast<std::size_t>(n), direction);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// For an even size, the squares of two values half a window apart add up to 1. With size 4 the
// values are about 0.228, 0.974, 0.974 and 0.228, and 0.228² + 0.974² ≈ 1. Since the window is
// applied in both analysis and synthesis, frames overlapping by half add back to the original
// level.
std::vector<float> DPDFNetSTFT::makeWindow(std::int64_t fftSize) {
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(fftSize, 0)));
  const float halfPi = 1.5707963f;
  const float half = static_cast<float>(fftSize / 2);
  for (std::size_t i = 0; i < window.size(); ++i) {
    // The 0.5 samples the curve at mid-points, which makes the window symmetric and keeps its
    // first value above zero.
    const float s = std::sin((static_cast<float>(i) + 0.5f) * halfPi / half);
    window[i] = std::sin(halfPi * s * s);
  }
  return window;
}

DPDFNetSTFT::DPDFNetSTFT(const DPDFNetVariantSchema& schema)
    : schema_(schema),
      fftSize_(schema.fftSize),
      hopSize_(schema.hopSize),
      freqBins_(schema.freqBins),
      wnorm_(1.0f / static_cast<float>(schema.fftSize)),
      window_(makeWindow(schema.fftSize)) {
  forwardSetup_ = makeSetup(fftSize_, DFTDirection::forward);
  if (!forwardSetup_) {
    throw SonarelError::invalidResource("Failed to create DPDFNet forward DFT setup for size " +
                                        std::to_string(fftSize_));
  }
  inverseSetup_ = makeSetup(fftSize_, DFTDirection::inverse);
  if (!inverseSetup_) {
    forwardSetup_.reset();
    throw SonarelError::invalidResource("Failed to create DPDFNet inverse DFT setup for size " +
                                        std::to_string(fftSize_));
  }
  // The size is known to be positive here, as makeSetup returns null otherwise. The buffers keep
  // this length, so the per-frame methods can index them without resizing.
  const auto n = static_cast<std::size_t>(fftSize_);
  overlapBuffer_.assign(n, 0.0f);
  scratchWindowed_.assign(n, 0.0f);
  scratchImagPart_.assign(n, 0.0f);
  scratchOutReal_.assign(n, 0.0f);
  scratchOutImag_.assign(n, 0.0f);
  scratchFullReal_.assign(n, 0.0f);
  scratchFullImag_.assign(n, 0.0f);
  scratchSynthWindowed_.assign(n, 0.0f);
}

DPDFNetSTFT::~DPDFNetSTFT() = default;

void DPDFNetSTFT::analyze(std::span<const float> frame, std::span<float> real,
                          std::span<float> imag) {
  if (static_cast<std::int64_t>(frame.size()) != fftSize_) {
    throw SonarelError::invalidAudio("Expected DPDFNet STFT frame with " +
                                     std::to_string(fftSize_) + " samples, got " +
                                     std::to_string(frame.size()));
  }
  if (!allFinite(frame))
    throw SonarelError::invalidAudio("DPDFNet STFT frame values must be finite");
  // The outputs may be longer than the bin count; entries past it are left as they were.
  if (static_cast<std::int64_t>(real.size()) < freqBins_ ||
      static_cast<std::int64_t>(imag.size()) < freqBins_) {
    throw SonarelError::invalidAudio("Output spectrum buffers must hold " +
                                     std::to_string(freqBins_) + " bins");
  }
  for (std::size_t i = 0; i < frame.size(); ++i) scratchWindowed_[i] = frame[i] * window_[i];
  // The samples are real, so the transform gets a zero imaginary part.
  std::fill(scratchImagPart_.begin(), scratchImagPart_.end(), 0.0f);
  forwardSetup_->execute(scratchWindowed_.data(), scratchImagPart_.data(), scratchOutReal_.data(),
                         scratchOutImag_.data());
  const auto f = static_cast<std::size_t>(freqBins_);
  // The upper bins of a real signal mirror the lower ones as complex conjugates, so storing the
  // first freqBins_ is enough for synthesize to rebuild them.
  std::copy_n(scratchOutReal_.begin(), f, real.begin());
  std::copy_n(scratchOutImag_.begin(), f, imag.begin());
}

std::span<const float> DPDFNetSTFT::synthesize(std::span<const float> real,
                                               std::span<const float> imag) {
  if (static_cast<std::int64_t>(real.size()) != freqBins_ ||
      static_cast<std::int64_t>(imag.size()) != freqBins_) {
    throw SonarelError::invalidAudio("Expected " + std::to_string(freqBins_) +
                                     " DPDFNet spectrum bins");
  }
  if (!allFinite(real) || !allFinite(imag)) {
    throw SonarelError::invalidAudio("DPDFNet spectrum values must be finite");
  }
  std::fill(scratchFullReal_.begin(), scratchFullReal_.end(), 0.0f);
  std::fill(scratchFullImag_.begin(), scratchFullImag_.end(), 0.0f);
  const auto f = static_cast<std::size_t>(freqBins_);
  const auto n = static_cast<std::size_t>(fftSize_);
  std::copy_n(real.begin(), f, scratchFullReal_.begin());
  std::copy_n(imag.begin(), f, scratchFullImag_.begin());
  // Fills the upper half with conjugates of the lower bins, which makes the inverse transform
  // real. With n = 8 and f = 5, k runs from 1 to 3 and fills bins 7, 6 and 5. Bin 0 and the middle
  // bin 4 are their own mirrors and are not written again.
  for (std::size_t k = 1; k + f <= n; ++k) {
    scratchFullReal_[n - k] = real[k];
    scratchFullImag_[n - k] = -imag[k];
  }
  inverseSetup_->execute(scratchFullReal_.data(), scratchFullImag_.data(), scratchOutReal_.data(),
                         scratchOutImag_.data());
  for (std::size_t i = 0; i < n; ++i) {
    // The inverse transform is unscaled, so 1/N is applied here. The imaginary output is ignored,
    // because with a mirrored spectrum it carries no part of the signal.
    scratchOutReal_[i] *= wnorm_;
    scratchSynthWindowed_[i] = scratchOutReal_[i] * window_[i];
  }
  // Neither analyze nor overlapAdd writes to this buffer, so the result can be passed straight to
  // overlapAdd.
  return scratchSynthWindowed_;
}

// Needs a hop no longer than the frame, because the copy and shift below work inside a buffer of
// fftSize_ samples.
void DPDFNetSTFT::overlapAdd(std::span<const float> frame, std::span<float> output) {
  if (static_cast<std::int64_t>(frame.size()) != fftSize_) {
    throw SonarelError::invalidAudio("Expected DPDFNet synthesis frame with " +
                                     std::to_string(fftSize_) + " samples, got " +
                                     std::to_string(frame.size()));
  }
  if (!allFinite(frame))
    throw SonarelError::invalidAudio("DPDFNet synthesis frame values must be finite");
  if (static_cast<std::int64_t>(output.size()) < hopSize_) {
    throw SonarelError::invalidAudio("Output buffer must hold " + std::to_string(hopSize_) +
                                     " samples");
  }
  const auto n = static_cast<std::size_t>(fftSize_);
  const auto h = static_cast<std::size_t>(hopSize_);
  for (std::size_t i = 0; i < n; ++i) overlapBuffer_[i] += frame[i];
  // These samples receive nothing from later frames, so they are final. With n = 4 and h = 2, a
  // buffer of {a, b, c, d} outputs a and b and becomes {c, d, 0, 0}.
  std::copy_n(overlapBuffer_.begin(), h, output.begin());
  // Must follow the output copy, since it overwrites those samples. The ranges overlap, which a
  // forward copy allows because the target lies before the source.
  std::copy(overlapBuffer_.begin() + static_cast<std::ptrdiff_t>(h), overlapBuffer_.end(),
            overlapBuffer_.begin());
  // Clears the stale copy left by the shift; otherwise those samples would be added a second time
  // to the next frame.
  std::fill(overlapBuffer_.end() - static_cast<std::ptrdiff_t>(h), overlapBuffer_.end(), 0.0f);
}

void DPDFNetSTFT::resetOverlap() noexcept {
  std::fill(overlapBuffer_.begin(), overlapBuffer_.end(), 0.0f);
}

// Stores bin k at positions 2k and 2k + 1, so bin 2 lands in slots 4 and 5. The schema only
// supplies the expected bin count, and a longer destination keeps its tail.
void DPDFNetSTFT::interleave(std::span<const float> real, std::span<const float> imag,
                             std::span<float> destination, const DPDFNetVariantSchema& schema) {
  const std::int64_t f = schema.freqBins;
  if (static_cast<std::int64_t>(real.size()) != f || imag.size() != real.size()) {
    throw SonarelError::invalidAudio("Expected " + std::to_string(f) + " real/imag bins");
  }
  if (static_cast<std::int64_t>(destination.size()) < 2 * f) {
    throw SonarelError::invalidAudio("Destination must hold " + std::to_string(2 * f) + " values");
  }
  for (std::size_t k = 0; k < real.size(); ++k) {
    destination[2 * k] = real[k];
    destination[2 * k + 1] = imag[k];
  }
}

// Reverses interleave. The input length must be exactly twice the bin count, while the outputs may
// be longer.
void DPDFNetSTFT::deinterleave(std::span<const float> interleaved, std::span<float> real,
                               std::span<float> imag, const DPDFNetVariantSchema& schema) {
  const std::int64_t f = schema.freqBins;
  if (static_cast<std::int64_t>(interleaved.size()) != 2 * f) {
    throw SonarelError::invalidAudio("Expected interleaved DPDFNet spectrum with " +
                                     std::to_string(2 * f) + " values");
  }
  if (static_cast<std::int64_t>(real.size()) < f || static_cast<std::int64_t>(imag.size()) < f) {
    throw SonarelError::invalidAudio("Output buffers must hold " + std::to_string(f) + " bins");
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(f); ++k) {
    real[k] = interleaved[2 * k];
    imag[k] = interleaved[2 * k + 1];
  }
}

}  // namespace sonarel::dpdfnet
