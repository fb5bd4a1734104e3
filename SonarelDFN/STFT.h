// The 960-point STFT with a 480-sample hop and the Vorbis window at analysis and synthesis.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace sonarel::dfn {

/// 960-point short-time Fourier transform with a 480-sample hop and the
/// Vorbis power-complementary window at analysis and synthesis.
class STFT final {
 public:
  /// Throws `invalidResource` when a DFT setup cannot be created.
  STFT();
  ~STFT();
  STFT(const STFT&) = delete;
  STFT& operator=(const STFT&) = delete;

  static constexpr int fftSize = 960;
  static constexpr int hopSize = 480;
  static constexpr int freqBins = 481;

  const std::vector<float>& window() const noexcept { return window_; }
  float wnorm() const noexcept { return wnorm_; }

  /// Bins 0 … 480 of a 960-sample frame (real parts, imaginary parts).
  std::pair<std::vector<float>, std::vector<float>> analyze(std::span<const float> frame);
  /// In-place form: writes 481 bins into each caller array.
  void analyze(std::span<const float> frame, std::span<float> real, std::span<float> imag);
  /// 960 windowed time samples of 481 bins; the span views an internal buffer
  /// that the next call overwrites.
  std::span<const float> synthesize(std::span<const float> real, std::span<const float> imag);
  /// Adds a synthesised frame and returns the next 480 output samples (an
  /// internal buffer valid until the next call).
  std::span<const float> overlapAdd(std::span<const float> frame);
  /// In-place form: writes 480 samples into `out`.
  void overlapAdd(std::span<const float> frame, std::span<float> out);
  void resetOverlap() noexcept;

  const std::vector<float>& overlapBuffer() const noexcept { return overlapBuffer_; }

 private:
  struct Transforms;

  std::vector<float> window_;
  float wnorm_;
  std::unique_ptr<Transforms> transforms_;
  std::vector<float> overlapBuffer_;
  std::vector<float> scratchEven_;  // even- and odd-indexed samples of a frame
  std::vector<float> scratchOdd_;
  std::vector<float> scratchOutReal_;  // packed spectrum (480 values each)
  std::vector<float> scratchOutImag_;
  std::vector<float> scratchSynthWindowed_;
  std::vector<float> scratchOverlapOut_;
};

}  // namespace sonarel::dfn
