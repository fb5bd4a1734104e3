#pragma once

// IEEE 754 binary16 ("half") conversion. Float to half rounds to nearest,
// ties to even; magnitudes of 65520 and above become infinity; NaNs stay NaN
// (payload kept where it fits); subnormals are converted exactly.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::foundation {

// Bits of one half-precision value.
using Half = std::uint16_t;

Half floatToHalf(float value) noexcept;
float halfToFloat(Half value) noexcept;

// Bulk conversions over `count` elements (uses the processor's conversion
// instructions where available; results equal the scalar forms bit for bit
// except for NaN payloads, which may be quieted). Neither allocates.
void convertFloatToHalf(const float* source, Half* destination, std::size_t count) noexcept;
void convertHalfToFloat(const Half* source, float* destination, std::size_t count) noexcept;

inline void convertFloatToHalf(std::span<const float> source,
                               std::span<Half> destination) noexcept {
  convertFloatToHalf(source.data(), destination.data(),
                     source.size() < destination.size() ? source.size() : destination.size());
}
inline void convertHalfToFloat(std::span<const Half> source,
                               std::span<float> destination) noexcept {
  convertHalfToFloat(source.data(), destination.data(),
                     source.size() < destination.size() ? source.size() : destination.size());
}

}  // namespace platform::foundation
