// Tests of the vector routines.
#include "platform/accelerate/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace platform::accelerate {
namespace {

const std::vector<float> kA = {1.0f, -2.0f, 3.0f, -4.0f};
const std::vector<float> kB = {0.5f, 4.0f, -1.0f, 2.0f};

TEST(Vector, ElementWiseOperations) {
  struct Case {
    const char* name;
    std::function<void(float*)> run;
    std::vector<float> expected;
  };
  const float* a = kA.data();
  const float* b = kB.data();
  const Case cases[] = {
      {"add", [&](float* o) { add(a, b, o, 4); }, {1.5f, 2.0f, 2.0f, -2.0f}},
      {"subtract", [&](float* o) { subtract(a, b, o, 4); }, {0.5f, -6.0f, 4.0f, -6.0f}},
      {"multiply", [&](float* o) { multiply(a, b, o, 4); }, {0.5f, -8.0f, -3.0f, -8.0f}},
      {"divide", [&](float* o) { divide(a, b, o, 4); }, {2.0f, -0.5f, -3.0f, -2.0f}},
      {"scale", [&](float* o) { scale(a, 2.0f, o, 4); }, {2.0f, -4.0f, 6.0f, -8.0f}},
      {"divideByScalar",
       [&](float* o) { divideByScalar(a, 2.0f, o, 4); },
       {0.5f, -1.0f, 1.5f, -2.0f}},
      {"addScalar", [&](float* o) { addScalar(a, 1.0f, o, 4); }, {2.0f, -1.0f, 4.0f, -3.0f}},
      {"scaleAdd", [&](float* o) { scaleAdd(a, 2.0f, b, o, 4); }, {2.5f, 0.0f, 5.0f, -6.0f}},
      {"multiplyAdd", [&](float* o) { multiplyAdd(a, b, b, o, 4); }, {1.0f, -4.0f, -4.0f, -6.0f}},
      {"clip", [&](float* o) { clip(a, -2.5f, 2.5f, o, 4); }, {1.0f, -2.0f, 2.5f, -2.5f}},
      {"absolute", [&](float* o) { absolute(a, o, 4); }, {1.0f, 2.0f, 3.0f, 4.0f}},
      {"negate", [&](float* o) { negate(a, o, 4); }, {-1.0f, 2.0f, -3.0f, 4.0f}},
      {"fill", [&](float* o) { fill(7.0f, o, 4); }, {7.0f, 7.0f, 7.0f, 7.0f}},
      {"clear", [&](float* o) { clear(o, 4); }, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"rampMultiply",
       [&](float* o) { EXPECT_FLOAT_EQ(rampMultiply(a, 1.0f, 0.5f, o, 4), 3.0f); },
       {1.0f, -3.0f, 6.0f, -10.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(4, -99.0f);
    c.run(out.data());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Vector, InPlaceAliasingIsAllowed) {
  std::vector<float> v = kA;
  scaleAdd(v.data(), 3.0f, kB.data(), v.data(), 4);
  EXPECT_EQ(v, (std::vector<float>{3.5f, -2.0f, 8.0f, -10.0f}));
  std::vector<float> shifted = {1, 2, 3, 4, 5};
  copy(shifted.data() + 1, shifted.data(), 4);  // overlapping move left
  EXPECT_EQ(shifted, (std::vector<float>{2, 3, 4, 5, 5}));
}

TEST(Vector, Reductions) {
  EXPECT_FLOAT_EQ(sum(kA.data(), 4), -2.0f);
  EXPECT_FLOAT_EQ(sumOfSquares(kA.data(), 4), 30.0f);
  EXPECT_FLOAT_EQ(dot(kA.data(), kB.data(), 4), -18.5f);
  EXPECT_FLOAT_EQ(meanSquare(kA.data(), 4), 7.5f);
  EXPECT_FLOAT_EQ(rootMeanSquare(kA.data(), 4), std::sqrt(7.5f));
  EXPECT_FLOAT_EQ(maxMagnitude(kA.data(), 4), 4.0f);
  EXPECT_FLOAT_EQ(maximum(kA.data(), 4), 3.0f);
  EXPECT_FLOAT_EQ(minimum(kA.data(), 4), -4.0f);
  // Empty inputs.
  EXPECT_EQ(sum(nullptr, 0), 0.0f);
  EXPECT_EQ(rootMeanSquare(nullptr, 0), 0.0f);
  EXPECT_EQ(maxMagnitude(nullptr, 0), 0.0f);
  EXPECT_EQ(maximum(nullptr, 0), -std::numeric_limits<float>::infinity());
  // Long sums stay accurate: 1.44 million samples of 0.1.
  std::vector<float> many(1'440'000, 0.1f);
  EXPECT_NEAR(rootMeanSquare(many.data(), many.size()), 0.1f, 1e-6f);
}

TEST(Vector, SplitComplexAndTranscendentals) {
  const std::vector<float> re = {3.0f, 0.0f, -1.0f}, im = {4.0f, -2.0f, 0.0f};
  std::vector<float> out(3), out2(3);
  squaredMagnitudes({re.data(), im.data()}, out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{25.0f, 4.0f, 1.0f}));
  magnitudes({re.data(), im.data()}, out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{5.0f, 2.0f, 1.0f}));
  arctangent2(im.data(), re.data(), out.data(), 3);
  EXPECT_FLOAT_EQ(out[0], std::atan2(4.0f, 3.0f));
  EXPECT_FLOAT_EQ(out[2], std::atan2(0.0f, -1.0f));

  const std::vector<float> x = {1.0f, 4.0f, 0.25f};
  naturalLog(x.data(), out.data(), 3);
  EXPECT_FLOAT_EQ(out[1], std::log(4.0f));
  log10(x.data(), out.data(), 3);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  squareRoot(x.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 0.5f}));
  reciprocalSquareRoot(x.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 0.5f, 2.0f}));
  reciprocal(x.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 0.25f, 4.0f}));
  const std::vector<float> exps = {0.3f, 0.5f, 2.0f};
  power(x.data(), exps.data(), out.data(), 3);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  EXPECT_FLOAT_EQ(out[2], 0.0625f);
  exponential(x.data(), out.data(), 3);
  EXPECT_FLOAT_EQ(out[0], std::exp(1.0f));
  sineCosine(x.data(), out.data(), out2.data(), 3);
  EXPECT_FLOAT_EQ(out[1], std::sin(4.0f));
  EXPECT_FLOAT_EQ(out2[1], std::cos(4.0f));
}

TEST(Vector, DecimateAppliesFilterAtEveryFactorStep) {
  // A three-tap mean at every third sample.
  const float c = 1.0f / 3.0f;
  const float filter[3] = {c, c, c};
  const std::vector<float> in = {3, 6, 9, 1, 1, 1, 0, 0, 3};
  std::vector<float> out(3);
  decimate(in.data(), 3, filter, 3, out.data(), 3);
  EXPECT_FLOAT_EQ(out[0], 3.0f * c + 6.0f * c + 9.0f * c);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);
}

TEST(Vector, MatrixVectorProductIsRowMajor) {
  const std::vector<float> m = {1, 2, 3, 4, 5, 6};
  const std::vector<float> x = {1, 0, -1};
  std::vector<float> y(2);
  matrixVectorMultiply(m.data(), 2, 3, x.data(), y.data());
  EXPECT_EQ(y, (std::vector<float>{-2.0f, -2.0f}));
}

// Distance in representable floats between two finite or infinite values of
// the same sign (0 and the denormals included).
std::int64_t ulpDistance(float a, float b) {
  std::int32_t ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  return std::llabs(std::int64_t(ia) - std::int64_t(ib));
}

// Against std::pow in double precision, rounded once, over magnitudes from 0
// through the denormals to overflow, for the exponents the spectral
// compression uses (0.3 and its inverse, and their gains, minus one) and a few
// others. Lengths that are not a multiple of any vector width check the tail.
// Bound: 2 units in the last place (it gives at most 1 here; a log or exp
// series one term short, or e·log2 m rounded to float, is off by 4 to tens).
TEST(MagnitudesPower, MatchesStdPowWithinAFewUlpFromZeroToOverflow) {
  std::vector<float> re, im;
  for (double e = -80.0; e <= 66.0; e += 0.0137) {
    re.push_back(static_cast<float>(std::exp2(e)));
    im.push_back(0.0f);
  }
  for (float v = 0.5f; v < 2.0f; v += 0.0009f) {  // densely around a magnitude of 1
    re.push_back(v);
    im.push_back(0.0f);
  }
  const std::size_t n = re.size();  // odd length
  std::vector<float> out(n + 1, -7.0f);
  for (const float exponent :
       {0.3f, 3.3333333f, -0.7f, 2.3333333f, 1.0f, 2.0f, -1.0f, 0.5f, 7.5f, -3.3333333f, 40.0f}) {
    SCOPED_TRACE(exponent);
    magnitudesPower({re.data(), im.data()}, 0.0f, exponent, out.data(), n);
    EXPECT_EQ(out[n], -7.0f) << "wrote past the end";
    for (std::size_t k = 0; k < n; ++k) {
      const float square = re[k] * re[k];
      const float want =
          static_cast<float>(std::pow(static_cast<double>(square), 0.5 * double(exponent)));
      const std::int64_t d = ulpDistance(out[k], want);
      ASSERT_LE(d, 2) << "|" << re[k] << "|^" << exponent << " = " << out[k] << ", want " << want;
    }
  }
}

// The floor and the two parts go into the square as the engines' spectral
// compression writes it: (re^2 + im^2 + floor)^(exponent / 2).
TEST(MagnitudesPower, SquaresBothPartsAndAddsTheFloor) {
  const std::vector<float> re = {3.0f, 0.0f, -1e-13f, 0.0f, 1e19f},
                           im = {4.0f, -2.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> out(re.size());
  magnitudesPower({re.data(), im.data()}, 1e-24f, 0.3f, out.data(), re.size());
  for (std::size_t k = 0; k < re.size(); ++k) {
    const float square = re[k] * re[k] + im[k] * im[k] + 1e-24f;
    EXPECT_LE(ulpDistance(out[k], static_cast<float>(std::pow(double(square), 0.5 * double(0.3f)))),
              2)
        << k << ": " << out[k] << " " << square;
  }
}

// What std::pow gives for the special values an engine can meet (a silent
// bin with no floor, a hop that overflowed to infinity, a NaN), as a table.
TEST(MagnitudesPower, SpecialValuesFollowStdPow) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denormal = 1e-22f;  // its square, 1e-44, is denormal
  const std::vector<float> re = {0.0f, -0.0f, inf, -inf, nan, 1.0f, 1e20f, denormal, 0.0f};
  const std::vector<float> im = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1e20f, 0.0f, nan};
  const std::size_t n = re.size();
  std::vector<float> out(n);
  for (const float exponent : {0.3f, -0.7f, 0.0f, 3.3333333f}) {
    SCOPED_TRACE(exponent);
    magnitudesPower({re.data(), im.data()}, 0.0f, exponent, out.data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      const float square = re[k] * re[k] + im[k] * im[k];
      const float want = std::pow(std::sqrt(square), exponent);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[k])) << k;
      } else if (std::isinf(want) || want == 0.0f) {
        EXPECT_EQ(out[k], want) << k;
      } else {
        EXPECT_LE(ulpDistance(out[k], want), 2) << k << ": " << out[k] << " want " << want;
      }
    }
  }
  // A negative floored square is no magnitude: NaN, as std::pow gives for a
  // negative base and a fractional power.
  magnitudesPower({re.data(), im.data()}, -1.0f, 0.3f, out.data(), 1);
  EXPECT_TRUE(std::isnan(out[0]));
}

}  // namespace
}  // namespace platform::accelerate
