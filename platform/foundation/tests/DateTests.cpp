// Tests of dates.
#include "platform/foundation/Date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pf = platform::foundation;

TEST(Date, ReferenceDateIs2001) {
  // 978307200 is the number of seconds from 1970 to the start of 2001 in UTC, so it maps to zero;
  // one second and 500,000,000 ns more give 1.5.
  EXPECT_EQ(pf::Date::fromTimeIntervalSince1970(978307200.0).timeIntervalSinceReferenceDate(), 0.0);
  EXPECT_EQ(pf::Date::fromUnix(978307201, 500'000'000).timeIntervalSinceReferenceDate(), 1.5);
  // 12.25 is exact in binary, so the trip through the system clock can be compared for equality.
  const auto d = pf::Date::fromTimeIntervalSinceReferenceDate(12.25);
  EXPECT_EQ(pf::Date::fromSystemClock(d.systemClockTime()), d);
  EXPECT_LT(d, d.addingTimeInterval(0.001));
  EXPECT_DOUBLE_EQ(d.addingTimeInterval(3).timeIntervalSince(d), 3.0);
  const double now = pf::Date::now().timeIntervalSinceReferenceDate();
  EXPECT_GT(now, 7.0e8);  // later than 2023
}

TEST(Date, ShortestRoundTripTextReadsBack) {
  const std::vector<std::pair<double, std::string>> exact = {
      {0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.0, "-2"},
      {787486385.123456, "787486385.123456"},
      {1e21, "1e+21"},
  };
  for (const auto& [value, text] : exact) EXPECT_EQ(pf::shortestRoundTripText(value), text);
  // The list includes the smallest subnormal and the largest finite double; the text must read
  // back to the same value, not a near one.
  for (const double value : {1.0 / 3.0, 787486385.1234567, 5e-324, 1.7976931348623157e308}) {
    const auto parsed = pf::parseDouble(pf::shortestRoundTripText(value));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, value);
  }
}

TEST(Date, ParseDoubleTrimsAndRejects) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // Surrounding whitespace and a leading plus are accepted, but "1.5x" and "1 2" are rejected
  // whole instead of giving their numeric prefix.
  const std::vector<Case> cases = {
      {"1.5", 1.5},          {"  42\n", 42.0},       {"\t-3e2\r\n", -300.0},
      {"+7", 7.0},           {"", std::nullopt},     {"   ", std::nullopt},
      {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pf::parseDouble(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Date, MonotonicClockNeverGoesBack) {
  const auto a = pf::monotonicUptimeNanoseconds();
  const auto b = pf::monotonicUptimeNanoseconds();
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_LE(a, b);
  EXPECT_GT(pf::monotonicUptimeSeconds(), 0.0);
}
