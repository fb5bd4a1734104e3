// What every Silero engine checks of one chunk before its model sees it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/detail/Errors.h"

namespace sonarel::vad::detail {

// Throws invalidAudio unless `chunk` is exactly one chunk of the variant, every sample finite.
inline void checkChunk(VADModelVariant variant, std::span<const float> chunk) {
  const int64_t expected = chunkSamples(variant);
  if (static_cast<int64_t>(chunk.size()) != expected)
    throwError(ErrorKind::invalidAudio, "Expected " + std::to_string(expected) + " samples for " +
                                            std::string(rawValue(variant)) + ", got " +
                                            std::to_string(chunk.size()));
  if (!std::all_of(chunk.begin(), chunk.end(), [](float v) { return std::isfinite(v); }))
    throwError(ErrorKind::invalidAudio, "Input contains NaN or Inf");
}

// A chunk no sample of which exceeds 1e-7 in magnitude: the engines answer 0
// for it without running the model.
inline bool isSilent(std::span<const float> chunk) {
  return std::all_of(chunk.begin(), chunk.end(), [](float v) { return std::fabs(v) <= 1e-7f; });
}

}  // namespace sonarel::vad::detail
