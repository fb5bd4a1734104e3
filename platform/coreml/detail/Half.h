#pragma once
// Half-precision conversion at the runtime's tensor boundaries (the shared
// foundation helper, under the names the runtime's sources use).

#include <cstddef>
#include <cstdint>

#include "platform/foundation/HalfFloat.h"

namespace platform::coreml::detail {

inline float halfToFloat(uint16_t h) { return foundation::halfToFloat(h); }
inline uint16_t floatToHalf(float f) { return foundation::floatToHalf(f); }
inline void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  foundation::convertHalfToFloat(src, dst, n);
}
inline void floatToHalf(const float* src, uint16_t* dst, size_t n) {
  foundation::convertFloatToHalf(src, dst, n);
}
inline float roundThroughHalf(float f) { return halfToFloat(floatToHalf(f)); }

// Rounds float32 values to the nearest half-precision value, in place.
inline void roundThroughHalf(float* values, size_t n) {
  uint16_t tmp[64];
  for (size_t i = 0; i < n; i += 64) {
    size_t m = n - i < 64 ? n - i : 64;
    floatToHalf(values + i, tmp, m);
    halfToFloat(tmp, values + i, m);
  }
}

}  // namespace platform::coreml::detail
