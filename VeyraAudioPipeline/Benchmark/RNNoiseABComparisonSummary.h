// How a candidate RNNoise rendering differs from an original one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace veyra::pipeline {

/// How a candidate rendering differs from an original one.
struct RNNoiseABComparisonSummary {
  std::int64_t originalSamples = 0;
  std::int64_t candidateSamples = 0;
  bool allFinite = true;
  double maxAbsDelta = 0;
  double rmsDelta = 0;

  friend bool operator==(const RNNoiseABComparisonSummary&,
                         const RNNoiseABComparisonSummary&) = default;

  /// Differences are taken in single precision (candidate − original) over
  /// the common prefix and accumulated in double precision.
  static RNNoiseABComparisonSummary make(std::span<const float> original,
                                         std::span<const float> candidate) {
    RNNoiseABComparisonSummary s;
    s.originalSamples = static_cast<std::int64_t>(original.size());
    s.candidateSamples = static_cast<std::int64_t>(candidate.size());
    auto finite = [](float v) { return std::isfinite(v); };
    s.allFinite = std::all_of(original.begin(), original.end(), finite) &&
                  std::all_of(candidate.begin(), candidate.end(), finite);
    const std::size_t n = std::min(original.size(), candidate.size());
    double sumSquares = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float diff = candidate[i] - original[i];
      const double d = static_cast<double>(diff);
      s.maxAbsDelta = std::max(s.maxAbsDelta, std::fabs(d));
      sumSquares += d * d;
    }
    s.rmsDelta = n == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(n));
    return s;
  }
};

}  // namespace veyra::pipeline
