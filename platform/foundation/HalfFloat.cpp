// IEEE 754 binary16 ("half") conversion.
#include "platform/foundation/HalfFloat.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::foundation {

namespace {

// Converts numbers between float and half precision, singly or in bulk. The scalar functions take
// the bit pattern apart, and float to half leaves the rounding of dropped bits to roundShift. The
// bulk functions ask hasF16C, then either convert eight elements per instruction and finish the
// remainder with the scalar functions, or run the scalar functions throughout.
inline std::uint32_t floatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float bitsFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// `shift` must be 1 to 31, since halfway needs shift - 1; the callers here pass 13 to 24. With
// shift 2, 6 is a tie above the odd 1 and gives 2, while 10 is a tie above the even 2 and stays 2.
inline Half roundShift(std::uint32_t value, unsigned shift) {
  // value >> shift, rounded to nearest with ties to even.
  const std::uint32_t result = value >> shift;
  const std::uint32_t remainder = value & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1u);
  if (remainder > halfway || (remainder == halfway && (result & 1u)))
    return static_cast<Half>(result + 1u);
  return static_cast<Half>(result);
}

}  // namespace

Half floatToHalf(float value) noexcept {
  const std::uint32_t x = floatBits(value);
  const auto sign = static_cast<Half>((x >> 16) & 0x8000u);
  const std::uint32_t magnitude = x & 0x7fffffffu;

  if (magnitude >= 0x7f800000u) {
    if (magnitude == 0x7f800000u) return sign | 0x7c00u;
    Half payload = static_cast<Half>((magnitude >> 13) & 0x3ffu);
    if (payload == 0) payload = 0x200u;  // keep it a NaN
    return sign | 0x7c00u | payload;
  }
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // >= 65520 rounds past the largest half
  if (magnitude >= 0x38800000u) {                       // normal half
    // Rebias the exponent from 127 to 15, a difference of 112. For 1.0 the field goes from 127 to
    // 15, and the shift by 13 yields 0x3c00.
    const std::uint32_t exponent = (magnitude >> 23) - 112u;
    const std::uint32_t combined = (exponent << 23) | (magnitude & 0x7fffffu);
    return sign | roundShift(combined, 13);  // a mantissa carry moves into the exponent correctly
  }
  if (magnitude < 0x33000000u)
    return sign;  // below 2^-25: rounds to zero (2^-25 itself ties to zero)
  // Subnormal half: value = mantissa * 2^-24.
  const std::uint32_t exponent = magnitude >> 23;
  // Restore the implicit leading one before shifting. 2^-24 has exponent field 103, so the shift
  // is 23 and the result 1, the smallest subnormal.
  const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
  return sign | roundShift(mantissa, 126u - exponent);
}

float halfToFloat(Half value) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(value & 0x8000u) << 16;
  const std::uint32_t exponent = (value >> 10) & 0x1fu;
  const std::uint32_t mantissa = value & 0x3ffu;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    // Negating the float, not the integer, keeps the sign of negative zero.
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 31) return bitsFloat(sign | 0x7f800000u | (mantissa << 13));
  return bitsFloat(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

#if defined(__x86_64__)
namespace {

// Call only after hasF16C() returned true. Neither pointer needs vector alignment.
__attribute__((target("avx,f16c"))) void floatToHalfF16C(const float* s, Half* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(s + i);
    // The rounding mode is given here explicitly so that the result matches roundShift whatever
    // mode the thread has set.
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), h);
  }
  for (; i < n; ++i) d[i] = floatToHalf(s[i]);
}

__attribute__((target("avx,f16c"))) void halfToFloatF16C(const Half* s, float* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm256_storeu_ps(d + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) d[i] = halfToFloat(s[i]);
}

// Both features are required because the loops use 256-bit AVX registers; the answer is worked out
// once.
bool hasF16C() {
  static const bool has = (__builtin_cpu_init(), true) && __builtin_cpu_supports("avx") &&
                          __builtin_cpu_supports("f16c");
  return has;
}

}  // namespace
#endif

void convertFloatToHalf(const float* source, Half* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (hasF16C()) {
    floatToHalfF16C(source, destination, count);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void convertHalfToFloat(const Half* source, float* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (hasF16C()) {
    halfToFloatF16C(source, destination, count);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace platform::foundation
