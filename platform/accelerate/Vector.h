#pragma once
// Vector routines over plain float arrays (pointer + count), in the shape the DSP
// code needs: element-wise arithmetic, reductions, split-complex magnitudes,
// element-wise transcendental functions, decimation, ramps and a matrix-vector
// product. None of them allocates; `out` may alias an input unless noted.
// Reductions accumulate in double precision and return a float.
#include <cstddef>

#include "platform/accelerate/DFT.h"

namespace platform::accelerate {

// ---- element-wise arithmetic
void add(const float* a, const float* b, float* out, std::size_t n) noexcept;       // a + b
void subtract(const float* a, const float* b, float* out, std::size_t n) noexcept;  // a - b
void multiply(const float* a, const float* b, float* out, std::size_t n) noexcept;  // a * b
void divide(const float* a, const float* b, float* out, std::size_t n) noexcept;    // a / b
void scale(const float* a, float s, float* out, std::size_t n) noexcept;            // a * s
void divideByScalar(const float* a, float s, float* out, std::size_t n) noexcept;   // a / s
void addScalar(const float* a, float s, float* out, std::size_t n) noexcept;        // a + s
// a * s + b
void scaleAdd(const float* a, float s, const float* b, float* out, std::size_t n) noexcept;
// a * b + c
void multiplyAdd(const float* a, const float* b, const float* c, float* out,
                 std::size_t n) noexcept;
void fill(float value, float* out, std::size_t n) noexcept;
void clear(float* out, std::size_t n) noexcept;
void copy(const float* a, float* out, std::size_t n) noexcept;  // memmove semantics
// Limits every value to [low, high].
void clip(const float* a, float low, float high, float* out, std::size_t n) noexcept;
void absolute(const float* a, float* out, std::size_t n) noexcept;
void negate(const float* a, float* out, std::size_t n) noexcept;

// ---- reductions (0 for n == 0, except where noted)
float sum(const float* a, std::size_t n) noexcept;
float sumOfSquares(const float* a, std::size_t n) noexcept;
float dot(const float* a, const float* b, std::size_t n) noexcept;
float meanSquare(const float* a, std::size_t n) noexcept;
float rootMeanSquare(const float* a, std::size_t n) noexcept;
float maxMagnitude(const float* a, std::size_t n) noexcept;
float maximum(const float* a, std::size_t n) noexcept;  // -infinity for n == 0
float minimum(const float* a, std::size_t n) noexcept;  // +infinity for n == 0

// ---- split-complex
// out[k] = re[k]^2 + im[k]^2
void squaredMagnitudes(ConstSplitComplex z, float* out, std::size_t n) noexcept;
// out[k] = sqrt(re[k]^2 + im[k]^2)
void magnitudes(ConstSplitComplex z, float* out, std::size_t n) noexcept;
// out[k] = (re[k]^2 + im[k]^2 + floorSquare)^(exponent / 2): the magnitude, its
// square floored, to a power, in one vector pass (no square root, no scalar
// pow), within a few units in the last place of std::pow. Special values go
// as std::pow takes them: x^0 = 1 (NaN included), 0 and +inf to a positive or
// negative power, NaN in NaN out; a negative floored square (a negative
// floorSquare) gives NaN.
void magnitudesPower(ConstSplitComplex z, float floorSquare, float exponent, float* out,
                     std::size_t n) noexcept;

// ---- element-wise transcendental functions
void naturalLog(const float* a, float* out, std::size_t n) noexcept;
void log10(const float* a, float* out, std::size_t n) noexcept;
void exponential(const float* a, float* out, std::size_t n) noexcept;
void squareRoot(const float* a, float* out, std::size_t n) noexcept;
void reciprocalSquareRoot(const float* a, float* out, std::size_t n) noexcept;
void reciprocal(const float* a, float* out, std::size_t n) noexcept;
// out[k] = base[k] ^ exponent[k]
void power(const float* base, const float* exponent, float* out, std::size_t n) noexcept;
// out[k] = atan2(y[k], x[k])
void arctangent2(const float* y, const float* x, float* out, std::size_t n) noexcept;
// sinOut[k] = sin(a[k]), cosOut[k] = cos(a[k])
void sineCosine(const float* a, float* sinOut, float* cosOut, std::size_t n) noexcept;

// ---- filtering and gain
// Decimation with an FIR filter: out[k] = sum_{p < filterLength} in[k*factor + p] * filter[p],
// k < outCount. `in` must hold (outCount - 1) * factor + filterLength values. No aliasing.
void decimate(const float* in, std::size_t factor, const float* filter, std::size_t filterLength,
              float* out, std::size_t outCount) noexcept;
// out[k] = in[k] * (start + k * step); returns the gain after the last sample,
// start + n * step.
float rampMultiply(const float* in, float start, float step, float* out, std::size_t n) noexcept;

// ---- linear algebra
// y = M x with M row-major (rows x cols). y must not alias x or M.
void matrixVectorMultiply(const float* matrix, std::size_t rows, std::size_t cols, const float* x,
                          float* y) noexcept;

}  // namespace platform::accelerate
