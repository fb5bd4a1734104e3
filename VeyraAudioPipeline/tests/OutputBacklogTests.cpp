// Tests of the output backlog keeper and the crossfaded cut.
#include "VeyraAudioPipeline/OutputBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

using Dry = OutputBacklogKeeper::DryCycles;
using Sound = OutputBacklogKeeper::HopSound;

// A hop that is quiet (in every millisecond) or speech.
Sound soundOf(bool quiet) { return {quiet, quiet}; }

// The output ran dry `late` times with the worker late, `lost` times for lost input.
Dry dryOf(std::uint64_t late, std::uint64_t lost = 0) { return {late, lost}; }

// Feeds `hops` writes whose fill swings over a beat of four hops between
// `tightest` and tightest + 300; answers the frames cut in all, and counts
// the writes that gave margin back into `givenBack`.
std::int64_t feed(OutputBacklogKeeper& keeper, std::int64_t hops, std::int64_t tightest, bool quiet,
                  Dry dry = {}, bool catchingUp = false, int* givenBack = nullptr) {
  static constexpr std::int64_t swing[] = {300, 0, 150, 220};
  std::int64_t cut = 0, cutSoFar = 0;
  for (std::int64_t k = 0; k < hops; ++k) {
    // What was left out earlier is missing from the ring now.
    const auto fill = tightest + swing[k % 4] - cutSoFar;
    const auto c = keeper.beforeWrite(fill, dry, soundOf(quiet), catchingUp);
    cut += c.frames;
    cutSoFar += c.frames;
    if (givenBack && c.marginGivenBack) ++*givenBack;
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

// Input lost while the ring held a surplus the keeper had yet to cut: the
// output played on from the surplus, so that much less is left to cut.
// Cutting it all would leave the ring short by what was lost, to run dry at
// its next tightest moment. A ring at its margin has nothing pending to lessen.
TEST(OutputBacklogKeeper, InputLostFromASurplusLeavesThatMuchLessToCut) {
  struct Case {
    const char* what;
    std::int64_t tightest;
    std::int64_t lost;
    std::int64_t cut;  // in all, over quiet hops
  };
  const Case cases[] = {
      {"nothing lost", 96 + 1000, 0, 1000},
      {"part of the surplus lost", 96 + 1000, 400, 600},
      {"all of it lost", 96 + 1000, 1000, 0},
      {"at the margin", 96, 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputBacklogKeeper keeper(beatOf(4));
    // A beat measures the surplus; the loss comes before the first cut.
    auto cut = feed(keeper, 4, c.tightest, true);
    ASSERT_EQ(cut, 0);
    keeper.inputLost(c.lost);
    cut += feed(keeper, 12, c.tightest - c.lost, true);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(keeper.pendingFrames(), 0);
  }
}

// The output ran dry. With the hop it lacked already in (the worker was
// late), the margin widens by a step; with the input missing (the graph
// never delivered it), no margin would have helped, and nothing widens.
// Either way what was pending is forgotten: the silence played took its place.
TEST(OutputBacklogKeeper, OnlyALateWorkerWidensTheMarginAndADryCycleForgetsWhatWasPending) {
  struct Case {
    const char* what;
    Dry dry;
    std::int64_t margin;
    bool widened;
  };
  const Case cases[] = {
      {"late, several cycles in a row", dryOf(5), 96 + 48, true},
      {"input lost, several cycles", dryOf(0, 5), 96, false},
      {"both at once", dryOf(2, 3), 96 + 48, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputBacklogKeeper keeper(beatOf(4));
    // A beat shows 400 frames too many; one hop takes 9 of them.
    feed(keeper, 5, 96 + 400, false);
    EXPECT_EQ(keeper.pendingFrames(), 400 - 9);
    EXPECT_EQ(keeper.beforeWrite(0, c.dry, soundOf(false)),
              (OutputBacklogKeeper::Cut{0, 0, c.widened}));
    EXPECT_EQ(keeper.marginFrames(), c.margin);
    EXPECT_EQ(keeper.pendingFrames(), 0);
    // The next beat is judged against that margin: a ring at it stays.
    EXPECT_EQ(feed(keeper, 40, c.margin, true, c.dry), 0);
  }
  // Many more late dry stretches, each its own (beats apart): the excess never beyond 10 ms.
  OutputBacklogKeeper keeper(beatOf(4));
  for (std::uint64_t u = 1; u < 40; ++u) {
    keeper.beforeWrite(0, dryOf(u), soundOf(false));
    feed(keeper, 12, keeper.marginFrames(), true, dryOf(u));
  }
  EXPECT_EQ(keeper.excessFrames(), 480);
  EXPECT_EQ(keeper.marginFrames(), 96 + 480);
}

// A dry stretch widens the margin once however many of the output's cycles
// it spans (more than a beat without running dry ends it), and the next
// stretch widens it again. After the output ran
// dry, the silence it played (a gap for lost input) takes the ring back to
// its margin: nothing is stretched for it, and only two whole beats found
// short without running dry fill a ring up.
TEST(OutputBacklogKeeper, ADryStretchWidensOnceAndNothingIsStretchedForIt) {
  struct Case {
    const char* what;
    bool late;                   // the worker was late (else the input was lost)
    std::vector<int> dryHops;    // hops (of 60) whose write finds the output run dry again
    std::int64_t tightestAfter;  // where the ring's tightest moment is, less the margin
    std::int64_t excess;
    std::int64_t padded;
  };
  const Case cases[] = {
      {"late, ten dry hops in a row: one step", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 48, 0},
      {"late, one clean beat between: the same stretch, one step", true, {0, 5}, 0, 48, 0},
      {"late, more than a clean beat between: two steps", true, {0, 6}, 0, 96, 0},
      {"late, dry again three beats on: two steps", true, {0, 12}, 0, 96, 0},
      {"late, leaving a surplus: a step, nothing added", true, {0}, 200, 48, 0},
      {"lost input, a gap: nothing widens, nothing added", false, {0}, 0, 0, 0},
      {"lost input twice within two beats: still nothing", false, {0, 5}, 0, 0, 0},
      {"lost input, then the ring stays 100 short: two whole beats fill it",
       false,
       {0},
       -100,
       0,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputBacklogKeeper keeper(beatOf(4));
    feed(keeper, 8, 96, true);
    Dry dry;
    std::int64_t added = 0;
    for (int k = 0; k < 60; ++k) {
      if (std::find(c.dryHops.begin(), c.dryHops.end(), k) != c.dryHops.end())
        ++(c.late ? dry.late : dry.lost);
      static constexpr std::int64_t swing[] = {300, 0, 150, 220};
      const auto fill = keeper.marginFrames() + c.tightestAfter + swing[k % 4] + added;
      const auto cut = keeper.beforeWrite(fill, dry, soundOf(true));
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
  EXPECT_EQ(keeper.beforeWrite(0, dryOf(3), soundOf(false), true).frames, 0);
  EXPECT_EQ(keeper.excessFrames(), 0);
  EXPECT_EQ(keeper.pendingFrames(), 0);
  keeper.beforeWrite(0, dryOf(4), soundOf(false), false);
  EXPECT_EQ(keeper.excessFrames(), 48) << "and once it kept up, a step";
}

// The excess a late worker added is given back by halves, one per stretch
// without the output running dry that way (the write that gives it back says
// so, for the log); the ring then holds that much less. Gaps for lost input
// do not hold the halving up.
TEST(OutputBacklogKeeper, TheExcessHalvesAfterEachStretchWithoutALateWorker) {
  auto config = beatOf(4);
  config.relaxHops = 100;
  OutputBacklogKeeper keeper(config);
  int givenBack = 0;
  for (std::uint64_t u = 1; u <= 4; ++u) {
    keeper.beforeWrite(0, dryOf(u), soundOf(false));
    if (u < 4) feed(keeper, 12, keeper.marginFrames(), true, dryOf(u), false, &givenBack);
  }
  EXPECT_EQ(keeper.excessFrames(), 4 * 48);
  // A ring at the wider margin: nothing to cut while the excess stands.
  EXPECT_EQ(feed(keeper, 99, 96 + 4 * 48, true, dryOf(4), false, &givenBack), 0);
  EXPECT_EQ(givenBack, 0);
  // The 100th hop without a late worker halves it, and the next beat finds
  // the half it freed in the ring.
  EXPECT_EQ(feed(keeper, 12, 96 + 4 * 48, true, dryOf(4), false, &givenBack), 2 * 48);
  EXPECT_EQ(keeper.excessFrames(), 2 * 48);
  EXPECT_EQ(givenBack, 1);
  // A gap for lost input in the next stretch changes nothing of it.
  keeper.beforeWrite(0, dryOf(4, 1), soundOf(false));
  feed(keeper, 100, 96, true, dryOf(4, 1), false, &givenBack);
  EXPECT_EQ(keeper.excessFrames(), 48);
  EXPECT_EQ(givenBack, 2);
  for (int stretch = 0; stretch < 10; ++stretch)
    feed(keeper, 100, 96, true, dryOf(4, 1), false, &givenBack);
  EXPECT_EQ(keeper.excessFrames(), 0) << "after enough stretches the margin is its base again";
  // 48, 24, 12, 6, 3, 1, 0: a stretch that finds no excess gives nothing back.
  EXPECT_EQ(givenBack, 2 + 6);
  // A late worker in between starts the stretch afresh.
  keeper.beforeWrite(0, dryOf(5, 1), soundOf(false));
  feed(keeper, 90, 96 + 48, true, dryOf(5, 1));
  keeper.beforeWrite(0, dryOf(6, 1), soundOf(false));
  feed(keeper, 90, 96 + 96, true, dryOf(6, 1));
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
  EXPECT_EQ(feed(keeper, 30, 0, true, {}, true), 0);
  EXPECT_EQ(keeper.pendingFrames(), 0);
  EXPECT_EQ(feed(keeper, 2 + 20, 96 + 5000, true), 5000 - 300);
}

// A ring below its margin for two whole beats running gets the frames added
// by stretching hops, only in a pause: a hop quiet in every millisecond, with
// the two hops before it quiet (30 ms of pause at least). Speech, a quiet hop
// right after a word, and a quiet hop with a millisecond of sound (a word's
// onset at -40 dBFS) are never stretched; a beat that dipped once (a late
// moment) is left alone.
TEST(OutputBacklogKeeper, ARingBelowItsMarginTwoBeatsRunningIsFilledUpOnlyInAPause) {
  // Feeds hops of the given sounds (cycling) whose fill swings as feed()
  // does, the frames added raising it as they come; answers the frames added
  // and at which hops.
  const auto run = [](OutputBacklogKeeper& keeper, std::int64_t hops, std::int64_t tightest,
                      const std::vector<Sound>& sounds, std::vector<int>* where = nullptr) {
    static constexpr std::int64_t swing[] = {300, 0, 150, 220};
    std::int64_t added = 0;
    for (std::int64_t k = 0; k < hops; ++k) {
      const auto cut = keeper.beforeWrite(tightest + swing[k % 4] + added, {},
                                          sounds[static_cast<std::size_t>(k) % sounds.size()]);
      EXPECT_EQ(cut.frames, 0);
      if (cut.padFrames > 0 && where) where->push_back(static_cast<int>(k));
      added += cut.padFrames;
    }
    return added;
  };
  const Sound speech{false, false}, pause{true, true}, onset{true, false};
  {
    OutputBacklogKeeper keeper(beatOf(4));
    EXPECT_EQ(run(keeper, 8, 96 - 200, {speech}), 0);
    EXPECT_EQ(keeper.pendingFrames(), -200) << "two beats short by 200";
    EXPECT_EQ(run(keeper, 10, 96 - 200, {speech}), 0) << "never in speech";
    EXPECT_EQ(run(keeper, 12, 96 - 200, {speech, pause, pause}), 0)
        << "two quiet hops between words are no pause";
    EXPECT_EQ(run(keeper, 12, 96 - 200, {onset, onset, onset}), 0)
        << "a millisecond of sound in every hop";
    EXPECT_EQ(run(keeper, 1, 96 - 200, {speech}), 0);
    std::vector<int> where;
    EXPECT_EQ(run(keeper, 10, 96 - 200, {pause}, &where), 200);
    EXPECT_EQ(where, std::vector<int>{2}) << "in the third quiet hop of the pause";
    EXPECT_EQ(keeper.paddedFrames(), 200);
  }
  {
    OutputBacklogKeeper keeper(beatOf(4));
    EXPECT_EQ(run(keeper, 4, 96 - 200, {pause}), 0);
    EXPECT_EQ(run(keeper, 12, 96, {pause}), 0) << "one short beat is a late moment";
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

// How a hop sounds: quiet as a whole below -50 dBFS, and quiet throughout when
// every millisecond of it is; a non-finite sample is never quiet.
TEST(OutputBacklogKeeper, AHopIsQuietThroughoutOnlyWhenEveryMillisecondIs) {
  struct Case {
    const char* what;
    float floor;    // a noise floor's amplitude (a sine)
    float burst;    // a 1 ms burst's amplitude at samples 300..347, 0 for none
    float special;  // put at sample 10 when not 0
    bool quiet, throughout;
  };
  const Case cases[] = {
      {"digital silence", 0, 0, 0, true, true},
      {"a floor at -60 dBFS", 0.0014f, 0, 0, true, true},
      {"a floor with a millisecond at -40 dBFS", 0.0014f, 0.014f, 0, true, false},
      {"a floor at -45 dBFS", 0.008f, 0, 0, false, false},
      {"speech", 0.3f, 0, 0, false, false},
      {"a NaN in a silent hop", 0, 0, std::numeric_limits<float>::quiet_NaN(), false, false},
      {"an infinity", 0, 0, std::numeric_limits<float>::infinity(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> hop(480);
    for (std::size_t k = 0; k < hop.size(); ++k) {
      const float s =
          static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(k) / 48000.0));
      hop[k] = c.floor * s + (k >= 300 && k < 348 ? c.burst * s : 0.0f);
    }
    if (c.special != 0) hop[10] = c.special;
    const auto sound = Sound::of(hop.data(), static_cast<std::int64_t>(hop.size()));
    EXPECT_EQ(sound.quiet, c.quiet);
    EXPECT_EQ(sound.quietThroughout, c.throughout);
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
  keeper.beforeWrite(0, dryOf(1), soundOf(true));
  EXPECT_FALSE(keeper.settled());
  feed(keeper, 8, 96 + 48, true, dryOf(1));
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
