// A pass-through DeepFilterNet model engine for pipeline tests.
#pragma once

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/CoreMLPredicting.h"
#include "SonarelDFN/DFConstants.h"

namespace sonarel::dfn::testing {

/// A model that passes everything through: unit masks and the identity deep
/// filter. It records what it was given and can be told to fail.
class FakePredictor final : public CoreMLPredicting {
 public:
  explicit FakePredictor(std::int64_t batchFrames = 10, bool hasSpecs = false)
      : contract_{batchFrames, hasSpecs, DFConstants::convLookahead, DFConstants::dfLookahead} {}

  CoreMLModelContract modelContract() const override { return contract_; }

  void resetState() override {
    // The count goes up before the throw, so a refused reset is counted too; predictBatch counts
    // failed calls the same way.
    resetCount += 1;
    if (failReset) throw core::SonarelError::predictionFailed("reset refused");
  }

  DFBatchPrediction predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                 FrameList featReal, FrameList featImag) override {
    callCount += 1;
    if (failPredict) throw core::SonarelError::predictionFailed("fake failure");
    // A wrong list size throws std::logic_error, not SonarelError, so a test that expects a
    // SonarelError cannot mistake a misshapen batch for a model failure.
    const auto n = static_cast<std::size_t>(contract_.batchFrames);
    if (specReal.size() != n || specImag.size() != n || erb.size() != n || featReal.size() != n ||
        featImag.size() != n) {
      throw std::logic_error("batch of the wrong size");
    }
    // The frames are copied out of the caller's views, and just the latest batch is kept.
    lastERB.clear();
    lastFeatReal.clear();
    lastSpecReal.clear();
    for (std::size_t i = 0; i < n; ++i) {
      lastERB.emplace_back(erb[i].begin(), erb[i].end());
      lastFeatReal.emplace_back(featReal[i].begin(), featReal[i].end());
      lastSpecReal.emplace_back(specReal[i].begin(), specReal[i].end());
    }
    DFBatchPrediction out;
    out.masks.assign(n, std::vector<float>(DFConstants::erbBins, maskValue));
    // Each bin owns ten coefficients. A single one at offset 4 lets the bin through unchanged, so
    // bin 3 has its one at index 34.
    std::vector<float> identity(DFConstants::nbDF * 10, 0.0f);
    for (int k = 0; k < DFConstants::nbDF; ++k)
      identity[static_cast<std::size_t>(k * 10 + 4)] = 1.0f;
    out.coefs.assign(n, identity);
    // Leaves n masks but n - 1 coefficient frames, the mismatch a caller has to notice.
    if (shortOutput) out.coefs.pop_back();
    return out;
  }

  CoreMLModelContract contract_;
  int callCount = 0;
  int resetCount = 0;
  bool failPredict = false;
  bool failReset = false;
  bool shortOutput = false;
  float maskValue = 1.0f;
  std::vector<std::vector<float>> lastERB;
  std::vector<std::vector<float>> lastFeatReal;
  std::vector<std::vector<float>> lastSpecReal;
};

/// The band-repeat inverse filterbank (each bin takes its band's gain).
inline std::vector<float> bandRepeatFilterbank() {
  std::vector<float> fb(static_cast<std::size_t>(DFConstants::erbBins * DFConstants::freqBins),
                        0.0f);
  // First bin of band b. The table is row-major by band, so the widths must not add up to more
  // than freqBins or a row would spill into the next.
  int start = 0;
  for (int b = 0; b < DFConstants::erbBins; ++b) {
    for (int k = 0; k < DFConstants::erbWidths[static_cast<std::size_t>(b)]; ++k) {
      fb[static_cast<std::size_t>(b * DFConstants::freqBins + start + k)] = 1.0f;
    }
    start += DFConstants::erbWidths[static_cast<std::size_t>(b)];
  }
  return fb;
}

/// Deterministic test signal: a few tones plus pseudo-random noise.
inline std::vector<float> testSignal(std::size_t count, unsigned seed = 1) {
  std::vector<float> out(count);
  // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on each run.
  unsigned state = seed * 2654435761u + 1u;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly. Dividing by 2^24 gives [0, 1), which becomes noise in
    // about [-0.1, 0.1).
    const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
    const auto t = static_cast<float>(i) / 48000.0f;
    out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) +
             0.2f * std::sin(2.0f * 3.14159265f * 3100.0f * t) + noise;
  }
  return out;
}

}  // namespace sonarel::dfn::testing
