// What every Silero engine checks of one chunk before its model sees it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/detail/Errors.h"

namespace sonarel::vad::detail {

// Whether any sample of `chunk` has a magnitude whose bits (a float without its sign, read as
// an integer: magnitudes, infinity and then NaN order as these do) pass `test`: one pass without
// branches or early exit, so it runs down whole vectors.
template <class Test>
inline bool anyMagnitudeBits(std::span<const float> chunk, Test test) {
  int any = 0;
  for (float v : chunk) any |= test(int32_t(std::bit_cast<uint32_t>(v) & 0x7fffffffu)) ? 1 : 0;
  return any != 0;
}

// Throws invalidAudio unless `chunk` is exactly one chunk of the variant, every sample finite.
inline void checkChunk(VADModelVariant variant, std::span<const float> chunk) {
  const int64_t expected = chunkSamples(variant);
  if (static_cast<int64_t>(chunk.size()) != expected)
    throwError(ErrorKind::invalidAudio, "Expected " + std::to_string(expected) + " samples for " +
                                            std::string(rawValue(variant)) + ", got " +
                                            std::to_string(chunk.size()));
  constexpr int32_t infinity = std::bit_cast<int32_t>(INFINITY);
  if (anyMagnitudeBits(chunk, [](int32_t m) { return (m & infinity) == infinity; }))
    throwError(ErrorKind::invalidAudio, "Input contains NaN or Inf");
}

// A chunk no sample of which exceeds 1e-7 in magnitude: the engines answer 0
// for it without running the model.
inline bool isSilent(std::span<const float> chunk) {
  constexpr int32_t threshold = std::bit_cast<int32_t>(1e-7f);
  return !anyMagnitudeBits(chunk, [](int32_t m) { return m > threshold; });
}

}  // namespace sonarel::vad::detail
