// Tests of the output backlog keeper and the crossfaded cut.
#include "VeyraAudioPipeline/OutputBacklog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace veyra::pipeline {
namespace {

OutputBacklogKeeper::Config beatOf(std::int64_t hops) {
  OutputBacklogKeeper::Config config;
  config.beatHops = hops;
  config.marginFrames = 96;
  config.marginStepFrames = 48;
  config.maxMarginFrames = 480;
  return config;
}

// Feeds `hops` writes whose fill swings over a beat of four hops between
// `tightest` and tightest + 300; answers the frames cut in all.
std::int64_t feed(OutputBacklogKeeper& keeper, std::int64_t hops, std::int64_t tightest, bool quiet,
                  std::uint64_t underruns = 0) {
  static constexpr std::int64_t swing[] = {300, 0, 150, 220};
  std::int64_t cut = 0, cutSoFar = 0;
  for (std::int64_t k = 0; k < hops; ++k) {
    // What was left out earlier is missing from the ring now.
    const auto fill = tightest + swing[k % 4] - cutSoFar;
    const auto c = keeper.beforeWrite(fill, underruns, quiet).frames;
    cut += c;
    cutSoFar += c;
  }
  return cut;
}

TEST(OutputBacklogKeeper, ARingAtItsMarginIsLeftAloneAndASurplusIsCutExactly) {
  struct Case {
    const char* what;
    std::int64_t tightest;
    bool quiet;
    std::int64_t hops;  // enough to see a beat and cut what it showed
    std::int64_t cut;
  };
  const Case cases[] = {
      {"at the margin", 96, false, 40, 0},
      {"a surplus below the smallest worth cutting", 96 + 20, false, 40, 0},
      {"a surplus, quiet hops: whole stretches", 96 + 1000, true, 12, 1000},
      {"a surplus in speech: a few samples a hop", 96 + 100, false, 4 + 12, 100},
      {"speech cuts no faster than 9 samples a hop", 96 + 1000, false, 4 + 20, 20 * 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputBacklogKeeper keeper(beatOf(4));
    EXPECT_EQ(feed(keeper, c.hops, c.tightest, c.quiet), c.cut);
  }
}

TEST(OutputBacklogKeeper, AnUnderrunWidensTheMarginOnceAndForgetsWhatWasPending) {
  OutputBacklogKeeper keeper(beatOf(4));
  // A beat shows 400 frames too many; one hop takes 9 of them.
  feed(keeper, 5, 96 + 400, false);
  EXPECT_EQ(keeper.pendingFrames(), 400 - 9);
  // The output ran dry, several times in a row: one step wider, nothing pending.
  EXPECT_EQ(keeper.beforeWrite(0, 5, false).frames, 0);
  EXPECT_EQ(keeper.marginFrames(), 96 + 48);
  EXPECT_EQ(keeper.pendingFrames(), 0);
  // The next beat is judged against the wider margin: a ring at it stays.
  EXPECT_EQ(feed(keeper, 40, 96 + 48, true, 5), 0);
  // Many more underruns: never beyond the limit.
  for (std::uint64_t u = 6; u < 40; ++u) keeper.beforeWrite(0, u, false);
  EXPECT_EQ(keeper.marginFrames(), 480);
}

TEST(CutWithCrossfade, LeavesOutTheCutAndJoinsTheSeamSmoothly) {
  constexpr std::int64_t kCount = 480;
  struct Case {
    std::int64_t cut;
    std::int64_t expected;  // the new count
  };
  for (const Case c : {Case{0, 480}, Case{9, 471}, Case{352, 128}, Case{479, 128}, Case{-5, 480}}) {
    SCOPED_TRACE(c.cut);
    // A 300 Hz sine: the join of two stretches 9 or more samples apart in
    // phase must not jump by more than the sine's own largest step.
    std::vector<float> samples(kCount);
    for (std::int64_t k = 0; k < kCount; ++k)
      samples[k] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 300.0 * k / 48000.0));
    const auto original = samples;
    const auto count = cutWithCrossfade(samples.data(), kCount, c.cut);
    EXPECT_EQ(count, c.expected);
    const float largestStep = 0.5f * static_cast<float>(2 * M_PI * 300.0 / 48000.0);
    for (std::int64_t k = 1; k < count; ++k)
      EXPECT_LE(std::abs(samples[k] - samples[k - 1]), 2 * largestStep + 1e-6f) << k;
    // Both ends are kept as they were.
    EXPECT_EQ(samples.front(), original.front());
    EXPECT_EQ(samples[count - 1], original.back());
  }
  // A constant stays constant across the seam.
  std::vector<float> flat(kCount, 0.25f);
  const auto count = cutWithCrossfade(flat.data(), kCount, 100);
  for (std::int64_t k = 0; k < count; ++k) EXPECT_FLOAT_EQ(flat[k], 0.25f);
}

}  // namespace
}  // namespace veyra::pipeline
