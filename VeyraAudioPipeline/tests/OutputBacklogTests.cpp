// Tests of the output backlog keeper and the crossfaded cut.
#include "VeyraAudioPipeline/OutputBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  config.maxExcessFrames = 480;
  return config;
}

// Feeds `hops` writes whose fill swings over a beat of four hops between
// `tightest` and tightest + 300; answers the frames cut in all.
std::int64_t feed(OutputBacklogKeeper& keeper, std::int64_t hops, std::int64_t tightest, bool quiet,
                  std::uint64_t underruns = 0, bool catchingUp = false) {
  static constexpr std::int64_t swing[] = {300, 0, 150, 220};
  std::int64_t cut = 0, cutSoFar = 0;
  for (std::int64_t k = 0; k < hops; ++k) {
    // What was left out earlier is missing from the ring now.
    const auto fill = tightest + swing[k % 4] - cutSoFar;
    const auto c = keeper.beforeWrite(fill, underruns, quiet, catchingUp).frames;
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
  // Many more underruns, each its own (beats apart): the excess never beyond 10 ms.
  for (std::uint64_t u = 6; u < 40; ++u) {
    keeper.beforeWrite(0, u, false);
    feed(keeper, 12, keeper.marginFrames(), true, u);
  }
  EXPECT_EQ(keeper.excessFrames(), 480);
  EXPECT_EQ(keeper.marginFrames(), 96 + 480);
}

// A ring that lost input (the graph dropped a cycle of it) runs dry in hop
// after hop until its beat's tightest moment has passed, and after that sits
// on the edge, running dry again each beat. That is one underrun for the
// margin, however many hops it spans, and the ring is short: its margin
// comes back as silence in the next quiet hops, where waiting for two clean
// beats would wait for ever. One dry hop alone (a late hop) adds nothing
// unless the next beat finds the ring short too.
TEST(OutputBacklogKeeper, ADryStretchWidensOnceAndARingThatStaysShortIsFilledUp) {
  struct Case {
    const char* what;
    std::vector<int> dryHops;    // hops (of 60) whose write finds the output run dry again
    std::int64_t tightestAfter;  // where the ring's tightest moment is after the first
    std::int64_t excess;
    std::int64_t padded;
  };
  const Case cases[] = {
      {"ten dry hops in a row: one step, the margin back",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       0,
       48,
       96 + 48},
      {"dry again the next beat, on the edge: one step, the margin back", {0, 4}, 0, 48, 96 + 48},
      {"dry again three beats on: two steps", {0, 12}, 0, 96, 96 + 96},
      {"one late hop that left a surplus: a step, nothing added", {0}, 96 + 48 + 200, 48, 0},
      {"one dry hop, then a short beat: the deficit added", {0}, 0, 48, 96 + 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputBacklogKeeper keeper(beatOf(4));
    feed(keeper, 8, 96, true);
    std::uint64_t underruns = 0;
    std::int64_t added = 0;
    for (int k = 0; k < 60; ++k) {
      const bool dry = std::find(c.dryHops.begin(), c.dryHops.end(), k) != c.dryHops.end();
      if (dry) ++underruns;
      static constexpr std::int64_t swing[] = {300, 0, 150, 220};
      const auto fill = dry ? 0 : c.tightestAfter + swing[k % 4] + added;
      const auto cut = keeper.beforeWrite(fill, underruns, true);
      added += cut.padFrames - cut.frames;
    }
    EXPECT_EQ(keeper.excessFrames(), c.excess);
    EXPECT_EQ(keeper.paddedFrames(), c.padded);
  }
}

// The output running dry while the worker works off a backlog of input (it
// stalled) says nothing of the cadences: the margin stays, and what was
// pending is forgotten all the same.
TEST(OutputBacklogKeeper, AnUnderrunWhileCatchingUpWidensNothing) {
  OutputBacklogKeeper keeper(beatOf(4));
  feed(keeper, 5, 96 + 400, false);
  EXPECT_GT(keeper.pendingFrames(), 0);
  EXPECT_EQ(keeper.beforeWrite(0, 3, false, true).frames, 0);
  EXPECT_EQ(keeper.excessFrames(), 0);
  EXPECT_EQ(keeper.pendingFrames(), 0);
  keeper.beforeWrite(0, 4, false, false);
  EXPECT_EQ(keeper.excessFrames(), 48) << "and once it kept up, a step";
}

// The excess an underrun added is given back by halves, one per stretch
// without an underrun; the ring then holds that much less.
TEST(OutputBacklogKeeper, TheExcessHalvesAfterEachStretchWithoutAnUnderrun) {
  auto config = beatOf(4);
  config.relaxHops = 100;
  OutputBacklogKeeper keeper(config);
  for (std::uint64_t u = 1; u <= 4; ++u) {
    keeper.beforeWrite(0, u, false);
    if (u < 4) feed(keeper, 12, keeper.marginFrames(), true, u);
  }
  EXPECT_EQ(keeper.excessFrames(), 4 * 48);
  // A ring at the wider margin: nothing to cut while the excess stands.
  EXPECT_EQ(feed(keeper, 99, 96 + 4 * 48, true, 4), 0);
  // The 100th hop without an underrun halves it, and the next beat finds the
  // half it freed in the ring.
  EXPECT_EQ(feed(keeper, 12, 96 + 4 * 48, true, 4), 2 * 48);
  EXPECT_EQ(keeper.excessFrames(), 2 * 48);
  for (int stretch = 0; stretch < 10; ++stretch) feed(keeper, 100, 96, true, 4);
  EXPECT_EQ(keeper.excessFrames(), 0) << "after enough stretches the margin is its base again";
  // An underrun in between starts the stretch afresh.
  keeper.beforeWrite(0, 5, false);
  feed(keeper, 90, 96 + 48, true, 5);
  keeper.beforeWrite(0, 6, false);
  feed(keeper, 90, 96 + 96, true, 6);
  EXPECT_EQ(keeper.excessFrames(), 96);
}

// A fill so far above the margin that the cadences' swing cannot reach down
// to it (a stall's backlog, worked off) is cut without waiting for the
// beat's end, from the hops a partial beat needs on; a fill within the swing
// waits for the whole beat. While the worker is still working off input, the
// fill is not measured at all.
TEST(OutputBacklogKeeper, AStallsBacklogIsCutBeforeTheBeatEnds) {
  auto config = beatOf(64);
  config.swingFrames = 300;
  config.earlyHops = 2;
  struct Case {
    const char* what;
    std::int64_t tightest;
    std::int64_t hops;
    std::int64_t cut;
  };
  const Case cases[] = {
      {"far above: cut after two hops", 96 + 5000, 2 + 20, 5000 - 300},
      {"within the swing: only after the beat", 96 + 250, 2 + 20, 0},
      {"within the swing, a whole beat: cut", 96 + 250, 64 + 20, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputBacklogKeeper keeper(config);
    EXPECT_EQ(feed(keeper, c.hops, c.tightest, true), c.cut);
  }
  // Catching up after a stall: the ring filling from empty says nothing.
  OutputBacklogKeeper keeper(config);
  EXPECT_EQ(feed(keeper, 30, 0, true, 0, true), 0);
  EXPECT_EQ(keeper.pendingFrames(), 0);
  EXPECT_EQ(feed(keeper, 2 + 20, 96 + 5000, true), 5000 - 300);
}

// A ring below its margin for two beats running (the graph dropped input)
// gets the frames added in its quiet hops until it is back at the margin; speech
// is never stretched, and a beat that dipped once (a late moment) is left
// alone.
TEST(OutputBacklogKeeper, ARingBelowItsMarginTwoBeatsRunningIsFilledUpInQuietHops) {
  // Feeds hops whose fill swings as feed() does, the frames added raising it
  // as they come; answers the frames added.
  const auto run = [](OutputBacklogKeeper& keeper, std::int64_t hops, std::int64_t tightest,
                      bool quiet) {
    static constexpr std::int64_t swing[] = {300, 0, 150, 220};
    std::int64_t added = 0;
    for (std::int64_t k = 0; k < hops; ++k) {
      const auto cut = keeper.beforeWrite(tightest + swing[k % 4] + added, 0, quiet);
      EXPECT_EQ(cut.frames, 0);
      added += cut.padFrames;
    }
    return added;
  };
  {
    OutputBacklogKeeper keeper(beatOf(4));
    EXPECT_EQ(run(keeper, 8, 96 - 200, false), 0);
    EXPECT_EQ(keeper.pendingFrames(), -200) << "two beats short by 200";
    EXPECT_EQ(run(keeper, 10, 96 - 200, false), 0) << "never in speech";
    EXPECT_EQ(run(keeper, 10, 96 - 200, true), 200) << "in the first quiet hop";
    EXPECT_EQ(keeper.paddedFrames(), 200);
  }
  {
    OutputBacklogKeeper keeper(beatOf(4));
    EXPECT_EQ(run(keeper, 4, 96 - 200, true), 0);
    EXPECT_EQ(run(keeper, 12, 96, true), 0) << "one short beat is a late moment";
  }
  // The hop is stretched in its middle with its own sound (a noise floor
  // stays one: no run of zeros), its halves kept and the joins smooth.
  std::vector<float> hop(480);
  for (std::size_t k = 0; k < hop.size(); ++k)
    hop[k] =
        0.003f * std::sin(2.0f * 3.14159265f * 300.0f * static_cast<float>(k) / 48000.0f) + 0.001f;
  float steepest = 0;
  for (std::size_t k = 1; k < hop.size(); ++k)
    steepest = std::max(steepest, std::abs(hop[k] - hop[k - 1]));
  for (const std::int64_t pad : {0, 1, 63, 200, 352}) {
    SCOPED_TRACE(pad);
    std::vector<float> padded(480 + 352, -1.0f);
    EXPECT_EQ(stretchQuietHop(hop.data(), 480, pad, padded.data()), 480 + pad);
    for (std::size_t k = 0; k < 240; ++k) {
      EXPECT_EQ(padded[k], hop[k]) << k;
      EXPECT_EQ(padded[240 + pad + k], hop[240 + k]) << k;
    }
    for (std::int64_t k = 1; k < 480 + pad; ++k) {
      EXPECT_NE(padded[k], 0.0f) << k;
      EXPECT_LE(std::abs(padded[k] - padded[k - 1]), 3 * steepest) << k;
    }
  }
}

// The keeper calls the backlog settled once a whole beat found nothing to
// cut, and not while anything is to be cut or after the output ran dry.
TEST(OutputBacklogKeeper, SettledOnceABeatFindsNothingToCut) {
  OutputBacklogKeeper keeper(beatOf(4));
  EXPECT_FALSE(keeper.settled());
  feed(keeper, 5, 96 + 400, true);  // the fifth hop cuts 352 of the 400
  EXPECT_FALSE(keeper.settled());
  feed(keeper, 10, 96 + 48, true);  // and the next the rest
  EXPECT_TRUE(keeper.settled());
  keeper.beforeWrite(0, 1, true);
  EXPECT_FALSE(keeper.settled());
  feed(keeper, 8, 96 + 48, true, 1);
  EXPECT_TRUE(keeper.settled());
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
