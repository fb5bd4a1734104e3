// ERB gains and the complex deep filter applied to a spectrum frame.
#include "SonarelDFN/DeepFilterOp.h"

#include <algorithm>
#include <string>

#include "SonarelCore/SonarelError.h"

namespace sonarel::dfn {

// Shapes a spectrum frame in two steps: 32 band gains are spread over 481 bins through the inverse
// filterbank, then a 5-tap complex filter replaces bins 0 to 95. The filter reads its own stored
// frames, from a five-slot ring filled by pushFrame or from a padded copy in applyOffline, not the
// frame being scaled. Gains must therefore come first, or they would also scale the filtered bins.
// Both paths share the scratch buffers, so one object serves one call at a time.
DeepFilterOp::DeepFilterOp(std::vector<float> erbInvFB)
    : erbInvFB_(std::move(erbInvFB)),
      specBufReal_(nbDF * dfOrder, 0.0f),
      specBufImag_(nbDF * dfOrder, 0.0f),
      scratchGains_(freqBins, 0.0f),
      scratchCoefReal_(nbDF * dfOrder, 0.0f),
      scratchCoefImag_(nbDF * dfOrder, 0.0f),
      scratchAccumReal_(nbDF, 0.0f),
      scratchAccumImag_(nbDF, 0.0f) {
  // Every gain reads a whole 32 × 481 table; a table of any other size would
  // be read past its end.
  if (erbInvFB_.size() != static_cast<size_t>(erbBins * freqBins)) {
    throw core::SonarelError::invalidResource(
        "erb_inv_fb: expected " + std::to_string(erbBins * freqBins) + " values (32 × 481), got " +
        std::to_string(erbInvFB_.size()));
  }
  for (size_t b = 0; b < static_cast<size_t>(erbBins); ++b) {
    const float* row = erbInvFB_.data() + b * freqBins;
    // An all-zero row ends with lo = hi = 481, an empty span, and the gain loop then skips that
    // band.
    size_t lo = 0, hi = static_cast<size_t>(freqBins);
    while (lo < hi && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    bandSpans_.emplace_back(lo, hi);
  }
}

void DeepFilterOp::pushFrame(std::span<const float> real, std::span<const float> imag) {
  // The slot cycles through 0 to 4, so the sixth push overwrites the first frame.
  const auto slot = static_cast<size_t>(bufferIndex_ % dfOrder);
  std::copy_n(real.begin(), nbDF, specBufReal_.begin() + static_cast<long>(slot * nbDF));
  std::copy_n(imag.begin(), nbDF, specBufImag_.begin() + static_cast<long>(slot * nbDF));
  bufferIndex_ += 1;
}

void DeepFilterOp::applyERBGains(std::span<const float> mask, std::span<float> real,
                                 std::span<float> imag) {
  // Bands may overlap and add into the same bin, so the sums must start from zero on each call. A
  // bin that no band covers keeps gain 0 and is silenced.
  std::fill(scratchGains_.begin(), scratchGains_.end(), 0.0f);
  for (size_t b = 0; b < static_cast<size_t>(erbBins); ++b) {
    const float m = mask[b];
    const float* row = erbInvFB_.data() + b * freqBins;
    const auto [lo, hi] = bandSpans_[b];
    for (size_t f = lo; f < hi; ++f) scratchGains_[f] += row[f] * m;
  }
  for (size_t f = 0; f < static_cast<size_t>(freqBins); ++f) {
    real[f] *= scratchGains_[f];
    imag[f] *= scratchGains_[f];
  }
}

// Leaves the result in the scratch accumulators for the caller to copy out. Each tap pointer must
// give 96 readable values, and coefs must hold 96 × 10 values.
void DeepFilterOp::filterInto(std::span<const float> coefs, const float* const* tapsReal,
                              const float* const* tapsImag) {
  for (size_t k = 0; k < static_cast<size_t>(nbDF); ++k) {
    for (size_t t = 0; t < static_cast<size_t>(dfOrder); ++t) {
      // Coefficients arrive per bin as five real and imaginary pairs and are regrouped per tap.
      // For bin 3 and tap 2 the pair at 34 and 35 goes to index 2 × 96 + 3 = 195.
      scratchCoefReal_[t * nbDF + k] = coefs[k * 10 + 2 * t];
      scratchCoefImag_[t * nbDF + k] = coefs[k * 10 + 2 * t + 1];
    }
  }
  std::fill(scratchAccumReal_.begin(), scratchAccumReal_.end(), 0.0f);
  std::fill(scratchAccumImag_.begin(), scratchAccumImag_.end(), 0.0f);
  for (size_t t = 0; t < static_cast<size_t>(dfOrder); ++t) {
    const float* sr = tapsReal[t];
    const float* si = tapsImag[t];
    const float* cr = scratchCoefReal_.data() + t * nbDF;
    const float* ci = scratchCoefImag_.data() + t * nbDF;
    for (size_t k = 0; k < static_cast<size_t>(nbDF); ++k) {
      // Complex product of bin and coefficient, without conjugation, summed over the taps.
      scratchAccumReal_[k] += sr[k] * cr[k] - si[k] * ci[k];
      scratchAccumImag_[k] += sr[k] * ci[k] + si[k] * cr[k];
    }
  }
}

// Only bins 0 to 95 of the given frame are overwritten; higher bins keep their band gains.
void DeepFilterOp::applyDeepFilter(std::span<const float> coefs, std::span<float> real,
                                   std::span<float> imag) {
  const float* tapsReal[dfOrder];
  const float* tapsImag[dfOrder];
  for (long t = 0; t < dfOrder; ++t) {
    // Tap 0 is the oldest frame and tap 4 the newest. After 7 pushes, tap 0 gives 502 % 5 = slot 2
    // (the third frame) and tap 4 gives 506 % 5 = slot 1 (the seventh). Adding 500, a multiple of
    // 5, changes no slot but keeps the dividend from going negative before five pushes.
    const auto slot = static_cast<size_t>((bufferIndex_ - dfOrder + t + 500) % dfOrder);
    tapsReal[t] = specBufReal_.data() + slot * nbDF;
    tapsImag[t] = specBufImag_.data() + slot * nbDF;
  }
  filterInto(coefs, tapsReal, tapsImag);
  std::copy(scratchAccumReal_.begin(), scratchAccumReal_.end(), real.begin());
  std::copy(scratchAccumImag_.begin(), scratchAccumImag_.end(), imag.begin());
}

std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>>
DeepFilterOp::applyOffline(const std::vector<std::vector<float>>& real,
                           const std::vector<std::vector<float>>& imag,
                           const std::vector<std::vector<float>>& masks,
                           const std::vector<std::vector<float>>& coefs) {
  const size_t frames = real.size();
  // Two zero frames on either side let the first and last frames have a full five-tap window.
  std::vector<float> padReal((frames + 4) * nbDF, 0.0f);
  std::vector<float> padImag((frames + 4) * nbDF, 0.0f);
  for (size_t i = 0; i < frames; ++i) {
    std::copy_n(real[i].begin(), nbDF, padReal.begin() + static_cast<long>((i + 2) * nbDF));
    std::copy_n(imag[i].begin(), nbDF, padImag.begin() + static_cast<long>((i + 2) * nbDF));
  }
  std::vector<std::vector<float>> outReal(frames);
  std::vector<std::vector<float>> outImag(frames);
  for (size_t i = 0; i < frames; ++i) {
    outReal[i] = real[i];
    outImag[i] = imag[i];
    applyERBGains(masks[i], outReal[i], outImag[i]);
    const float* tapsReal[dfOrder];
    const float* tapsImag[dfOrder];
    for (size_t t = 0; t < static_cast<size_t>(dfOrder); ++t) {
      // Padded rows i to i + 4 are input frames i - 2 to i + 2. The ring gives the same window for
      // frame i once frame i + 2 has been pushed.
      tapsReal[t] = padReal.data() + (i + t) * nbDF;
      tapsImag[t] = padImag.data() + (i + t) * nbDF;
    }
    filterInto(coefs[i], tapsReal, tapsImag);
    std::copy(scratchAccumReal_.begin(), scratchAccumReal_.end(), outReal[i].begin());
    std::copy(scratchAccumImag_.begin(), scratchAccumImag_.end(), outImag[i].begin());
  }
  return {std::move(outReal), std::move(outImag)};
}

// Zeroed slots stand for the frames before the start, so a filter run before five pushes reads
// silence there.
void DeepFilterOp::resetHistory() noexcept {
  std::fill(specBufReal_.begin(), specBufReal_.end(), 0.0f);
  std::fill(specBufImag_.begin(), specBufImag_.end(), 0.0f);
  bufferIndex_ = 0;
}

}  // namespace sonarel::dfn
