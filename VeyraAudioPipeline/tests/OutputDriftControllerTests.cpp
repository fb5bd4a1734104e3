// Tests of the output drift controller and the history ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <numeric>
#include <vector>

#include "VeyraAudioPipeline/FloatHistoryRing.h"
#include "VeyraAudioPipeline/OutputDriftController.h"

namespace veyra::pipeline {
namespace {

using Config = OutputDriftController::Configuration;

constexpr std::uint64_t kTickNs = 250'000'000;  // 250 ms
constexpr std::int64_t kHop = 480;

struct DriftRun {
  std::vector<std::int64_t> answers;  // one per tick after the warm-up
  OutputDriftController::StateSnapshot last;
};

/// First tick plus four warming ticks, then `ticks` running ticks; the device
/// consumes `rate` frames per second and the backlog stays at `backlog`.
DriftRun drive(const Config& config, double rate, std::int64_t backlog, int ticks) {
  OutputDriftController c(config);
  double consumed = 1000;
  std::uint64_t t = 5'000'000'000;
  DriftRun run;
  for (int i = 0; i < 1 + 4 + ticks; ++i) {
    const std::int64_t n = c.tick(t, static_cast<std::uint64_t>(consumed), backlog);
    if (i >= 5)
      run.answers.push_back(n);
    else
      EXPECT_EQ(n, kHop) << "warm-up tick " << i;
    t += kTickNs;
    consumed += rate * 0.25;
  }
  run.last = c.snapshot();
  return run;
}

std::int64_t count(const std::vector<std::int64_t>& v, std::int64_t x) {
  return static_cast<std::int64_t>(std::count(v.begin(), v.end(), x));
}

TEST(OutputDriftController, PresetsDifferOnlyInTargetBacklog) {
  const Config bt = Config::bluetooth(48000, kHop);
  const Config wired = Config::wired(48000, kHop);
  EXPECT_EQ(bt.targetBacklogFrames, 2400);
  EXPECT_EQ(wired.targetBacklogFrames, 1200);
  Config same = wired;
  same.targetBacklogFrames = 2400;
  EXPECT_EQ(same, bt);  // the same gains, clamp, deadband and thresholds
  EXPECT_EQ(bt.tickIntervalNs, kTickNs);
  EXPECT_DOUBLE_EQ(bt.gradientEMAAlpha, 0.2);
  EXPECT_EQ(bt.deadbandFrames, 24);
  EXPECT_DOUBLE_EQ(bt.backlogPGain, 0.005);
  EXPECT_DOUBLE_EQ(bt.rateClamp, 0.005);
  EXPECT_EQ(bt.warmingTicksRequired, 4);
  EXPECT_EQ(bt.warmingBacklogTolerance, 240);
  EXPECT_EQ(bt.idleBacklogThreshold, 240);
  EXPECT_EQ(Config::forRoute(OutputDriftController::RouteType::bluetooth, 48000, kHop), bt);
  EXPECT_EQ(Config::forRoute(OutputDriftController::RouteType::wired, 48000, kHop), wired);
}

TEST(OutputDriftController, CorrectionTable) {
  struct Case {
    const char* name;
    Config config;
    double rate;
    std::int64_t backlog;
    std::int64_t inserts, drops, idle;  // over 40 running ticks
    double gHat;                        // after them
  };
  const Config wired = Config::wired(48000, kHop);
  const Config bt = Config::bluetooth(48000, kHop);
  const Case cases[] = {
      // Exact rate, backlog within the ±24-frame deadband: never corrects.
      {"exact rate at target", wired, 48000, 1200, 0, 0, 0, 0.0},
      {"exact rate, 24 over target", wired, 48000, 1224, 0, 0, 0, 0.0},
      {"exact rate, 24 under target", wired, 48000, 1176, 0, 0, 0, 0.0},
      // 0.3 % fast: about 36 frames of budget per tick, so every tick inserts one.
      {"0.3 % fast", wired, 48000 * 1.003, 1200, 40, 0, 0, 0.003},
      // 1 % fast is clamped to 0.5 %.
      {"1 % fast, clamped", wired, 48000 * 1.01, 1200, 40, 0, 0, 0.005},
      {"0.3 % slow", wired, 48000 * 0.997, 1200, 0, 40, 0, -0.003},
      // 1000 frames over target: 5 frames less budget per tick, a drop each tick.
      {"+1000 frames of backlog", wired, 48000, 2200, 0, 40, 0, 0.0},
      {"-1000 frames of backlog (Bluetooth)", bt, 48000, 1400, 40, 0, 0, 0.0},
      // An idle device (backlog under 240) only counts idle ticks.
      // The estimate keeps what the warm-up taught it: 0.003 × (1 − 0.8⁴).
      {"idle device, fast", wired, 48000 * 1.003, 239, 0, 0, 40, 0.003 * (1 - 0.4096)},
      // The same backlog is on target for Bluetooth and 1200 frames over for wired.
      {"Bluetooth at 2400", bt, 48000, 2400, 0, 0, 0, 0.0},
      {"wired at 2400", wired, 48000, 2400, 0, 40, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriftRun run = drive(c.config, c.rate, c.backlog, 40);
    EXPECT_EQ(count(run.answers, kHop + 1), c.inserts);
    EXPECT_EQ(count(run.answers, kHop - 1), c.drops);
    EXPECT_EQ(run.last.totalInsertions, c.inserts);
    EXPECT_EQ(run.last.totalDrops, c.drops);
    EXPECT_EQ(run.last.totalIdleTicks, c.idle);
    EXPECT_FALSE(run.last.warming);
    EXPECT_NEAR(run.last.gHat, c.gHat, 2e-5);
    EXPECT_EQ(run.last.lastBacklog, c.backlog);
  }
}

TEST(OutputDriftController, WarmingTrainsTheEstimateWithoutCorrecting) {
  OutputDriftController c(Config::wired(48000, kHop));
  EXPECT_EQ(c.tick(1'000'000'000, 0, 5000), kHop);  // first tick: starting point only
  EXPECT_EQ(c.snapshot().gHat, 0.0);
  std::uint64_t consumed = 0;
  for (int i = 1; i <= 4; ++i) {
    consumed += 12036;  // 0.3 % fast
    EXPECT_EQ(c.tick(1'000'000'000 + i * kTickNs, consumed, 5000), kHop);
    EXPECT_EQ(c.snapshot().warming, i < 4);
    EXPECT_EQ(c.snapshot().warmingTicks, i < 4 ? i : 0);
  }
  // 0.2 × 0.003 compounded over four ticks.
  EXPECT_NEAR(c.snapshot().gHat, 0.003 * (1 - 0.8 * 0.8 * 0.8 * 0.8), 1e-9);
  EXPECT_EQ(c.snapshot().budget, 0.0);
  EXPECT_EQ(c.snapshot().totalDrops + c.snapshot().totalInsertions, 0);
}

TEST(OutputDriftController, SameHostTimeAnswersNominalAndKeepsTheEstimate) {
  OutputDriftController c(Config::wired(48000, kHop));
  std::uint64_t t = 0, consumed = 0;
  for (int i = 0; i < 6; ++i) {
    c.tick(t, consumed, 1200);
    t += kTickNs;
    consumed += 12036;
  }
  const auto before = c.snapshot();
  EXPECT_EQ(c.tick(t - kTickNs, consumed + 500, 3000), kHop);
  auto after = c.snapshot();
  EXPECT_EQ(after.lastBacklog, 3000);
  after.lastBacklog = before.lastBacklog;
  EXPECT_EQ(after, before);
  // Also while warming.
  OutputDriftController w(Config::wired(48000, kHop));
  w.tick(10, 0, 1200);
  EXPECT_EQ(w.tick(10, 99999, 1200), kHop);
  EXPECT_EQ(w.snapshot().gHat, 0.0);
  EXPECT_EQ(w.snapshot().warmingTicks, 1);
}

TEST(OutputDriftController, ResetKeepsTotalsAndWarmsAgain) {
  OutputDriftController c(Config::wired(48000, kHop));
  std::uint64_t t = 0, consumed = 0;
  for (int i = 0; i < 10; ++i) {
    c.tick(t, consumed, 2200);
    t += kTickNs;
    consumed += 12000;
  }
  ASSERT_GT(c.snapshot().totalDrops, 0);
  const auto drops = c.snapshot().totalDrops;
  c.reset();
  const auto s = c.snapshot();
  EXPECT_TRUE(s.warming);
  EXPECT_EQ(s.gHat, 0.0);
  EXPECT_EQ(s.budget, 0.0);
  EXPECT_EQ(s.lastBacklog, 0);
  EXPECT_EQ(s.totalDrops, drops);
  // A device counter that restarted from zero is accepted after the reset.
  EXPECT_EQ(c.tick(t, 0, 2200), kHop);
  EXPECT_EQ(c.tick(t + kTickNs, 12000, 2200), kHop);
  EXPECT_TRUE(c.snapshot().warming);
}

TEST(OutputDriftControllerDeathTest, ClockGoingBackwardsStops) {
  OutputDriftController c(Config::wired(48000, kHop));
  c.tick(kTickNs * 2, 100, 1200);
  EXPECT_DEATH(c.tick(kTickNs, 200, 1200), "host time went backwards");
  EXPECT_DEATH(c.tick(kTickNs * 3, 50, 1200), "consumed frame count went backwards");
}

// --- FloatHistoryRing -------------------------------------------------------

std::vector<float> iota(int from, int count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

std::vector<float> readBack(const FloatHistoryRing& r, std::int64_t count, std::int64_t delay) {
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), -1.0f);
  out.resize(static_cast<std::size_t>(r.read(count, delay, out.data())));
  return out;
}

TEST(FloatHistoryRing, KeepsTheLastCapacitySamples) {
  FloatHistoryRing r(8);
  const auto x = iota(1, 10);  // 1 ... 10
  r.write(x.data(), 10);
  EXPECT_EQ(r.filled(), 8);
  EXPECT_EQ(readBack(r, 8, 0), iota(3, 8));
  // Four samples ending two before the newest: 5 6 7 8.
  EXPECT_EQ(readBack(r, 4, 2), iota(5, 4));
}

TEST(FloatHistoryRing, DelayedReadsAcrossTheWrap) {
  FloatHistoryRing r(8);
  // Written in uneven pieces so that the write index wraps several times.
  int next = 1;
  for (int piece : {3, 5, 2, 7, 1, 6}) {
    const auto x = iota(next, piece);
    r.write(x.data(), piece);
    next += piece;
  }
  const int newest = next - 1;  // 24
  ASSERT_EQ(r.writeIndex(), 24 % 8);
  struct Case {
    std::int64_t count, delay;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {3, 0, iota(newest - 2, 3)},
      {4, 3, iota(newest - 6, 4)},  // spans the wrap point
      {8, 0, iota(newest - 7, 8)},
      {20, 2, iota(newest - 7, 6)},  // limited to what lies beyond the delay
      {5, 8, {}},                    // the delay takes everything
      {5, 100, {}},                  // a delay beyond `filled` gives nothing
      {5, -3, iota(newest - 4, 5)},  // a negative delay counts as 0
      {0, 0, {}},
      {-1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << " delay " << c.delay);
    EXPECT_EQ(readBack(r, c.count, c.delay), c.expected);
  }
}

TEST(FloatHistoryRing, PartlyFilledAndReset) {
  FloatHistoryRing r(16);
  const auto x = iota(1, 5);
  r.write(x.data(), 5);
  r.write(x.data(), 0);
  r.write(x.data(), -4);
  EXPECT_EQ(r.filled(), 5);
  EXPECT_EQ(readBack(r, 10, 0), iota(1, 5));
  EXPECT_EQ(readBack(r, 2, 6), std::vector<float>{});  // delay larger than filled
  r.reset();
  EXPECT_EQ(r.filled(), 0);
  EXPECT_EQ(r.writeIndex(), 0);
  EXPECT_EQ(readBack(r, 4, 0), std::vector<float>{});
}

TEST(FloatHistoryRing, AvailableBlocks) {
  FloatHistoryRing r(1000);
  const auto x = iota(0, 970);
  r.write(x.data(), 970);
  EXPECT_EQ(r.availableBlocks(480, 0), 2);
  EXPECT_EQ(r.availableBlocks(480, 1), 1);  // (970 − 480) / 480
  EXPECT_EQ(r.availableBlocks(480, 2), 0);
  EXPECT_EQ(r.availableBlocks(480, -5), 2);
  EXPECT_EQ(r.availableBlocks(0, 0), 0);
  EXPECT_EQ(r.availableBlocks(-1, 0), 0);
  EXPECT_EQ(r.availableBlocks(10, INT64_MAX), 0);  // no overflow on a huge delay
}

TEST(FloatHistoryRingDeathTest, NonPositiveCapacityStops) {
  EXPECT_DEATH(FloatHistoryRing(0), "capacity must be positive");
}

}  // namespace
}  // namespace veyra::pipeline
