// Powers of split-complex magnitudes in one vector pass: log2 and exp2 as
// polynomials over the number's own exponent and mantissa, built for AVX-512
// and AVX2 and chosen at run time (a scalar loop without AVX2).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/accelerate/Vector.h"
#include "platform/accelerate/detail/VectorWidth.h"

namespace platform::accelerate {

namespace {

// N lanes: the float parts go in N floats, the logarithm in N doubles (one
// 512-bit register for AVX-512's N = 8, one 256-bit register for AVX2's 4).
template <int N>
struct Lanes {
  typedef float F __attribute__((vector_size(N * sizeof(float))));
  typedef std::int32_t I __attribute__((vector_size(N * sizeof(float))));
  typedef double D __attribute__((vector_size(N * sizeof(double))));
};

#define VEYRA_POWER_INLINE __attribute__((always_inline)) inline

// The exponent, prepared once per call: e = exponent / 2 (the power applies to
// the squared magnitude) and the results at 0 and +inf.
struct Exponent {
  double e;
  float atZero, atInfinity;
};

Exponent prepare(float exponent) {
  const float inf = __builtin_inff();
  return {0.5 * double(exponent), exponent > 0.0f ? 0.0f : inf, exponent > 0.0f ? inf : 0.0f};
}

// m^e for a vector of m (m >= 0; NaN for m < 0 or NaN), e != 0, to about one
// unit in the last place. m = 2^k · a with a in [√½, √2); the logarithm goes on
// in double precision (so that e·log2 m keeps its fraction whatever the size of
// e·k): ln a from the series of atanh(s), s = (a − 1)/(a + 1), |s| <= 0.172, to
// s^13. Then 2^(n + r), |r| <= ½, with 2^r as a float polynomial.
template <int N>
VEYRA_POWER_INLINE typename Lanes<N>::F powerOf(typename Lanes<N>::F m, const Exponent& x) {
  using F = typename Lanes<N>::F;
  using I = typename Lanes<N>::I;
  using D = typename Lanes<N>::D;

  // Exponent and mantissa from the float's bits (32-bit lanes: AVX2 has no
  // 64-bit arithmetic shift nor integer-to-double conversion); denormals
  // scaled up first.
  const I denormal = m < 0x1p-126f;
  const F scaled = denormal ? m * 0x1p24f : m;
  const I bits = (I)scaled;
  I k = ((bits >> 23) & 0xff) - 127 - (denormal & 24);
  const I mantissaBits = (bits & 0x7fffff) | 0x3f800000;
  F af = (F)mantissaBits;
  const I high = af > 1.41421356f;
  af = high ? af * 0.5f : af;
  k -= high;  // true is −1
  const D a = __builtin_convertvector(af, D);

  const D s = (a - 1.0) / (a + 1.0);
  const D s2 = s * s;
  D series = s2 * (1.0 / 13.0) + 1.0 / 11.0;
  series = series * s2 + 1.0 / 9.0;
  series = series * s2 + 1.0 / 7.0;
  series = series * s2 + 1.0 / 5.0;
  series = series * s2 + 1.0 / 3.0;
  const D log2A = (2.0 * s + 2.0 * s * (s2 * series)) * 1.4426950408889634;
  D t = (__builtin_convertvector(k, D) + log2A) * x.e;
  t = t > 300.0 ? D{} + 300.0 : t;
  t = t < -300.0 ? D{} - 300.0 : t;
  const D magic = D{} + 0x1.8p52;  // adding and taking it away rounds to an integer
  const D whole = (t + magic) - magic;
  const F r = __builtin_convertvector(t - whole, F);
  const I n = __builtin_convertvector(whole, I);

  // 2^r = e^(r ln 2), |r ln 2| <= 0.35: Taylor to the seventh power.
  const F u = r * 0.693147180559945309f;
  F p = u * (1.0f / 5040.0f) + 1.0f / 720.0f;
  p = p * u + 1.0f / 120.0f;
  p = p * u + 1.0f / 24.0f;
  p = p * u + 1.0f / 6.0f;
  p = p * u + 0.5f;
  p = p * u + 1.0f;
  p = p * u + 1.0f;

  // 2^n in two factors, each a normal float (|n| <= 300 is clamped to 252), so
  // that an overflow gives infinity and a small result rounds once to its denormal.
  I nc = n > 252 ? I{} + 252 : n;
  nc = nc < -252 ? I{} - 252 : nc;
  const I n1 = nc >> 1;
  const I n2 = nc - n1;
  const I b1 = (n1 + 127) << 23, b2 = (n2 + 127) << 23;
  F y = p * (F)b1 * (F)b2;

  y = m == 0.0f ? F{} + x.atZero : y;
  y = m == __builtin_inff() ? F{} + x.atInfinity : y;
  y = m < 0.0f ? F{} + __builtin_nanf("") : y;
  y = m != m ? m : y;
  return y;
}

template <int N>
VEYRA_POWER_INLINE void magnitudesPowerBody(ConstSplitComplex z, float floorSquare,
                                            const Exponent& x, float* out, std::size_t n) {
  using F = typename Lanes<N>::F;
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    F re, im;
    std::memcpy(&re, z.realp + i, sizeof re);
    std::memcpy(&im, z.imagp + i, sizeof im);
    const F y = powerOf<N>(re * re + im * im + floorSquare, x);
    std::memcpy(out + i, &y, sizeof y);
  }
  if (i < n) {
    F re{}, im{};
    std::memcpy(&re, z.realp + i, (n - i) * sizeof(float));
    std::memcpy(&im, z.imagp + i, (n - i) * sizeof(float));
    const F y = powerOf<N>(re * re + im * im + floorSquare, x);
    std::memcpy(out + i, &y, (n - i) * sizeof(float));
  }
}

using MagnitudesPowerFn = void (*)(ConstSplitComplex, float, const Exponent&, float*, std::size_t);

__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,prefer-vector-width=512"))) void
magnitudesPowerAvx512(ConstSplitComplex z, float floorSquare, const Exponent& x, float* out,
                      std::size_t n) {
  magnitudesPowerBody<8>(z, floorSquare, x, out, n);
}
__attribute__((target("avx2,fma"))) void magnitudesPowerAvx2(ConstSplitComplex z, float floorSquare,
                                                             const Exponent& x, float* out,
                                                             std::size_t n) {
  magnitudesPowerBody<4>(z, floorSquare, x, out, n);
}
// Without AVX2 the vector form gains nothing over the C library's powf (no
// 64-bit lanes for the double-precision log): a plain loop.
void magnitudesPowerPortable(ConstSplitComplex z, float floorSquare, const Exponent& x, float* out,
                             std::size_t n) {
  const auto e = static_cast<float>(x.e);  // exponent / 2, exact
  for (std::size_t i = 0; i < n; ++i) {
    const float m = z.realp[i] * z.realp[i] + z.imagp[i] * z.imagp[i] + floorSquare;
    out[i] = m < 0.0f ? __builtin_nanf("") : std::pow(m, e);
  }
}

// The widest form the processor runs (VEYRA_RUNTIME_ISA may ask for a narrower one).
MagnitudesPowerFn chosenMagnitudesPower() {
  switch (detail::chosenVectorWidth()) {
    case detail::VectorWidth::avx512: return &magnitudesPowerAvx512;
    case detail::VectorWidth::avx2: return &magnitudesPowerAvx2;
    case detail::VectorWidth::portable: break;
  }
  return &magnitudesPowerPortable;
}

}  // namespace

void magnitudesPower(ConstSplitComplex z, float floorSquare, float exponent, float* out,
                     std::size_t n) noexcept {
  if (exponent == 0.0f) {
    fill(1.0f, out, n);  // x^0 is 1 for every x, NaN included
    return;
  }
  chosenMagnitudesPower()(z, floorSquare, prepare(exponent), out, n);
}

}  // namespace platform::accelerate
