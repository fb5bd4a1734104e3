// Scripted DPDFNet frame predictors for tests.
#pragma once

#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"

namespace dpdfnet_test {

/// `count` samples of uniform noise in [-0.5, 0.5), the same for the same seed.
inline std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

/// Returns its input scaled by `gain`, can fail on chosen calls, and records
/// every spectrum it was given.
class FakePredictor final : public sonarel::dpdfnet::DPDFNetFramePredicting {
 public:
  explicit FakePredictor(float gain = 1.0f) : gain(gain) {}

  std::span<const float> predict(std::span<const float> spec, bool catchUp) override {
    calls += 1;
    catchUpFlags.push_back(catchUp);
    seen.emplace_back(spec.begin(), spec.end());
    if (failOnCall == calls) throw sonarel::core::SonarelError::predictionFailed("fake failure");
    output.assign(spec.begin(), spec.end());
    for (float& v : output) v *= gain;
    if (shorten > 0) output.resize(output.size() - static_cast<std::size_t>(shorten));
    if (injectNaN) output[0] = std::nanf("");
    return output;
  }
  void resetState() noexcept override { resets += 1; }

  float gain;
  int calls = 0;
  int resets = 0;
  int failOnCall = 0;
  int shorten = 0;
  bool injectNaN = false;
  std::vector<bool> catchUpFlags;
  std::vector<std::vector<float>> seen;
  std::vector<float> output;
};

}  // namespace dpdfnet_test
