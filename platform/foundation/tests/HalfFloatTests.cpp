// Tests of half-float conversion against an independent reference.
#include "platform/foundation/HalfFloat.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace pf = platform::foundation;

namespace {

std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }
float floatOf(std::uint32_t u) { return std::bit_cast<float>(u); }
bool halfIsNaN(pf::Half h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0; }

// Reference value of a half computed independently of the converter.
double referenceValue(pf::Half h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

}  // namespace

TEST(HalfFloat, EveryHalfConvertsExactlyAndRoundTrips) {
  for (std::uint32_t i = 0; i <= 0xffff; ++i) {
    const auto h = static_cast<pf::Half>(i);
    const float f = pf::halfToFloat(h);
    if (halfIsNaN(h)) {
      ASSERT_TRUE(std::isnan(f)) << std::hex << i;
      const pf::Half back = pf::floatToHalf(f);
      ASSERT_TRUE(halfIsNaN(back)) << std::hex << i;
      EXPECT_EQ(back & 0x81ffu, h & 0x81ffu) << "sign and payload kept for " << std::hex << i;
      continue;
    }
    ASSERT_EQ(static_cast<double>(f), referenceValue(h)) << std::hex << i;
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << i;
    ASSERT_EQ(pf::floatToHalf(f), h) << std::hex << i;
  }
}

TEST(HalfFloat, FloatsRoundToNearestEven) {
  struct Case {
    float input;
    pf::Half expected;
  };
  const float ulpAtOne = 0x1p-10f;  // half spacing just above 1.0
  const std::vector<Case> cases = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},   // largest half
      {65519.99f, 0x7bff},  // below the midpoint to infinity
      {65520.0f, 0x7c00},   // midpoint ties to even: infinity
      {1e10f, 0x7c00},
      {-1e10f, 0xfc00},
      {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00},
      {1.0f + ulpAtOne / 2, 0x3c00},             // tie, even neighbour is 1.0
      {1.0f + ulpAtOne * 1.5f, 0x3c02},          // tie, even neighbour is above
      {1.0f + ulpAtOne / 2 + 0x1p-20f, 0x3c01},  // just past the tie
      {0x1p-14f, 0x0400},                        // smallest normal
      {0x1p-24f, 0x0001},                        // smallest subnormal
      {0x1p-25f, 0x0000},                        // half of it ties to zero
      {0x1.000002p-25f, 0x0001},                 // just above the tie
      {0x1.8p-24f, 0x0002},                      // 1.5 ulp ties to even (2)
      {0x1.4p-24f, 0x0001},
      {0x1p-26f, 0x0000},
      {-0x1p-24f, 0x8001},
      {0x1.ff8p-15f, 0x03ff},         // largest subnormal
      {0x1.ffcp-15f, 0x0400},         // tie above it rounds to the even smallest normal
      {floatOf(0x00000001), 0x0000},  // float subnormal
      {0.1f, 0x2e66},
      {3.14159265f, 0x4248},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::floatToHalf(c.input), c.expected) << std::hexfloat << c.input;
  }
}

TEST(HalfFloat, NaNStaysNaN) {
  const std::vector<std::uint32_t> nans = {0x7fc00000, 0xffc00000, 0x7f800001, 0x7fa00000,
                                           0x7fffffff};
  for (const auto bits : nans) {
    const pf::Half h = pf::floatToHalf(floatOf(bits));
    EXPECT_TRUE(halfIsNaN(h)) << std::hex << bits;
    EXPECT_EQ((h & 0x8000) != 0, (bits & 0x80000000u) != 0);
  }
}

TEST(HalfFloat, BulkMatchesScalar) {
  // Every half through the bulk path, and a sweep of floats including odd lengths.
  std::vector<pf::Half> halves(65536);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<pf::Half>(i);
  std::vector<float> floats(halves.size());
  pf::convertHalfToFloat(halves.data(), floats.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    if (halfIsNaN(halves[i])) {
      ASSERT_TRUE(std::isnan(floats[i]));
    } else {
      ASSERT_EQ(bitsOf(floats[i]), bitsOf(pf::halfToFloat(halves[i]))) << i;
    }
  }

  std::vector<float> sweep;
  for (std::uint32_t bits = 0; bits < 0xff800000u; bits += 0x1357u) sweep.push_back(floatOf(bits));
  sweep.push_back(65520.0f);
  sweep.push_back(0x1p-25f);
  std::vector<pf::Half> out(sweep.size());
  for (const std::size_t length : {sweep.size(), std::size_t{7}, std::size_t{1}, std::size_t{0}}) {
    std::fill(out.begin(), out.end(), pf::Half{0xdead});
    pf::convertFloatToHalf(sweep.data(), out.data(), length);
    for (std::size_t i = 0; i < length; ++i) {
      if (std::isnan(sweep[i])) {
        ASSERT_TRUE(halfIsNaN(out[i]));
      } else {
        ASSERT_EQ(out[i], pf::floatToHalf(sweep[i])) << std::hexfloat << sweep[i];
      }
    }
    if (length < out.size()) {
      EXPECT_EQ(out[length], pf::Half{0xdead}) << "wrote past the count";
    }
  }
}
