// Vector routines over plain float arrays, in the shape the DSP code needs.
#include "platform/accelerate/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::accelerate {

// Plain scalar loops for float buffers: element-wise arithmetic and math functions, reductions to
// one value, split-complex magnitudes, FIR decimation, a gain ramp and a matrix-vector product.
// The functions share no state and need no order of calls; the caller supplies buffers long enough
// for the counts, which are not checked. Element-wise loops read index i before writing it, so the
// output may be the same array as an input, but one shifted ahead of it would feed results back
// in. The sums of samples, squares and products accumulate in double and narrow to float once at
// the end.
void add(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}
void subtract(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}
void multiply(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}
void divide(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] / b[i];
}
void scale(const float* a, float s, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}
void divideByScalar(const float* a, float s, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] / s;
}
void addScalar(const float* a, float s, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + s;
}
void scaleAdd(const float* a, float s, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s + b[i];
}
void multiplyAdd(const float* a, const float* b, const float* c, float* out,
                 std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i] + c[i];
}
void fill(float value, float* out, std::size_t n) noexcept { std::fill(out, out + n, value); }
void clear(float* out, std::size_t n) noexcept { std::fill(out, out + n, 0.0f); }
// memmove permits overlapping ranges, and the test for n keeps possibly null pointers of an empty
// range away from it.
void copy(const float* a, float* out, std::size_t n) noexcept {
  if (n) std::memmove(out, a, n * sizeof(float));
}
// The lower bound is applied first, so if low exceeds high every ordinary value becomes high. NaN
// passes through unchanged.
void clip(const float* a, float low, float high, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::min(std::max(a[i], low), high);
}
void absolute(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::fabs(a[i]);
}
void negate(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = -a[i];
}

float sum(const float* a, std::size_t n) noexcept {
  double s = 0.0;
  // Double keeps small terms: 16777216 + 1 + 1 gives 16777218, where a float total would stay at
  // 16777216.
  for (std::size_t i = 0; i < n; ++i) s += a[i];
  return static_cast<float>(s);
}
float sumOfSquares(const float* a, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * a[i];
  return static_cast<float>(s);
}
float dot(const float* a, const float* b, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(s);
}
float meanSquare(const float* a, std::size_t n) noexcept {
  // Returns 0 for empty input instead of the NaN that 0/0 would give.
  if (n == 0) return 0.0f;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * a[i];
  return static_cast<float>(s / static_cast<double>(n));
}
float rootMeanSquare(const float* a, std::size_t n) noexcept {
  if (n == 0) return 0.0f;
  double s = 0.0;
  // Squaring in double lets large samples survive: 1e20 squared overflows float, yet the root
  // brings the result back in range.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * a[i];
  return static_cast<float>(std::sqrt(s / static_cast<double>(n)));
}
// Empty input gives 0. NaN samples are skipped, because the comparison inside std::max is false
// for them.
float maxMagnitude(const float* a, std::size_t n) noexcept {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i]));
  return m;
}
// Starting at minus infinity lets all-negative input work; empty input returns that start value.
float maximum(const float* a, std::size_t n) noexcept {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, a[i]);
  return m;
}
float minimum(const float* a, std::size_t n) noexcept {
  float m = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = std::min(m, a[i]);
  return m;
}

void squaredMagnitudes(ConstSplitComplex z, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = z.realp[i] * z.realp[i] + z.imagp[i] * z.imagp[i];
}
void magnitudes(ConstSplitComplex z, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // For 3 and 4 this gives sqrt(9 + 16) = 5. The squares are floats, so components beyond about
    // 1.8e19 yield infinity.
    out[i] = std::sqrt(z.realp[i] * z.realp[i] + z.imagp[i] * z.imagp[i]);
  }
}

void naturalLog(const float* a, float* out, std::size_t n) noexcept {
  // Zero gives minus infinity and negative input gives NaN.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}
void log10(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log10(a[i]);
}
void exponential(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}
void squareRoot(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(a[i]);
}
void reciprocalSquareRoot(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0f / std::sqrt(a[i]);
}
void reciprocal(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0f / a[i];
}
void power(const float* base, const float* exponent, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(base[i], exponent[i]);
}
void arctangent2(const float* y, const float* x, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::atan2(y[i], x[i]);
}
void sineCosine(const float* a, float* sinOut, float* cosOut, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // The copy lets either output be the input array; otherwise the cosine would be taken of the
    // sine just stored.
    const float v = a[i];
    sinOut[i] = std::sin(v);
    cosOut[i] = std::cos(v);
  }
}

// Slides the filter forward, unreversed, by factor samples per output. It reads (outCount - 1) *
// factor + filterLength inputs: factor 2, length 3 and 4 outputs need 9.
void decimate(const float* in, std::size_t factor, const float* filter, std::size_t filterLength,
              float* out, std::size_t outCount) noexcept {
  for (std::size_t k = 0; k < outCount; ++k) {
    const float* x = in + k * factor;
    float acc = 0.0f;
    for (std::size_t p = 0; p < filterLength; ++p) acc += x[p] * filter[p];
    out[k] = acc;
  }
}

// Computing each gain from its index avoids accumulated rounding. The return value is the start
// for the next block: start 0, step 0.25, n 4 applies 0, 0.25, 0.5, 0.75 and returns 1.
float rampMultiply(const float* in, float start, float step, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * (start + static_cast<float>(i) * step);
  return start + static_cast<float>(n) * step;
}

// The matrix is stored row by row. y must not overlap x or the matrix, since later rows still read
// both after y[r] is written.
void matrixVectorMultiply(const float* matrix, std::size_t rows, std::size_t cols, const float* x,
                          float* y) noexcept {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = matrix + r * cols;
    float acc = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) acc += row[c] * x[c];
    y[r] = acc;
  }
}

}  // namespace platform::accelerate
