// How a capture stream's frames reach the playback stream of the same session
// a cycle later: by graph position, whichever of the two the graph runs first
// in a cycle, with silence as long as a capture cycle that never ran, and a
// lag left by a skipped playback cycle taken back only over quiet input.
#include "platform/coreaudio/pipewire/CycleRing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace platform::coreaudio::pipewire {
namespace {

constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kQuantum = 256;

// What the capture hands on at a graph position: a frame's both samples carry
// its position (loud), or a quiet hiss below -50 dBFS in the quiet stretch.
float sampleAt(std::uint64_t position, std::uint64_t quietFrom, std::uint64_t quietTo) {
  if (position >= quietFrom && position < quietTo)
    return 0.001f * static_cast<float>(std::sin(0.3 * static_cast<double>(position)));
  return 0.5f + static_cast<float>(position % 1000) / 4000.0f;
}

struct Cycle {
  std::uint32_t frames = kQuantum;
  bool captureFirst = false;
  bool captureRuns = true;
  bool playbackRuns = true;
};

struct Case {
  std::string name;
  std::vector<Cycle> cycles;
  std::uint64_t quietFrom = 0, quietTo = 0;  // graph positions of a quiet stretch
  // Per playback cycle that ran: the graph position of the first frame it got
  // (negative: silence, nothing captured there).
  std::vector<std::int64_t> delivered;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CycleRingTable : public ::testing::TestWithParam<Case> {};

TEST_P(CycleRingTable, EachPlaybackCycleGetsTheCaptureOfTheCycleBefore) {
  const Case& c = GetParam();
  PositionRing ring(4096 * 8, kChannels);
  RingReader reader;
  std::vector<float> scratch(4096 * kChannels), captured, played;
  std::vector<std::int64_t> delivered;
  std::uint64_t position = 100000;
  for (const auto& cycle : c.cycles) {
    const auto capture = [&] {
      captured.assign(std::size_t{cycle.frames} * kChannels, 0.0f);
      for (std::uint32_t k = 0; k < cycle.frames; ++k)
        for (std::uint32_t ch = 0; ch < kChannels; ++ch)
          captured[std::size_t{k} * kChannels + ch] =
              sampleAt(position + k, c.quietFrom, c.quietTo);
      ring.write(position, captured.data(), cycle.frames);
    };
    const auto playback = [&] {
      const auto from = reader.start(ring, position, cycle.frames, kChannels, scratch.data(), 4096);
      played.assign(std::size_t{cycle.frames} * kChannels, -1.0f);
      ring.read(from, played.data(), cycle.frames);
      // Whatever it got, it got whole and in order.
      for (std::uint32_t k = 0; k < cycle.frames; ++k) {
        const float expected =
            played[0] == 0.0f ? 0.0f : sampleAt(from + k, c.quietFrom, c.quietTo);
        ASSERT_EQ(played[std::size_t{k} * kChannels], expected) << "frame " << k;
        ASSERT_EQ(played[std::size_t{k} * kChannels + 1], expected) << "frame " << k;
      }
      delivered.push_back(played[0] == 0.0f ? -1 : static_cast<std::int64_t>(from - 100000));
    };
    if (cycle.captureFirst && cycle.captureRuns) capture();
    if (cycle.playbackRuns) playback();
    if (!cycle.captureFirst && cycle.captureRuns) capture();
    position += cycle.frames;
  }
  EXPECT_EQ(delivered, c.delivered);
}

std::vector<Cycle> cycles(std::size_t n, Cycle each = {}) { return std::vector<Cycle>(n, each); }

std::vector<Cycle> with(std::vector<Cycle> list, std::size_t at, Cycle cycle) {
  list[at] = cycle;
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleRingTable,
    ::testing::Values(
        // The first cycle has nothing of the cycle before; then each gets it.
        Case{"PlaybackFirst", cycles(4), 0, 0, {-1, 0, 256, 512}},
        Case{"CaptureFirst", cycles(4, Cycle{kQuantum, true}), 0, 0, {-1, 0, 256, 512}},
        Case{"TheOrderChanges",
             {Cycle{}, Cycle{kQuantum, true}, Cycle{}, Cycle{kQuantum, true}, Cycle{}},
             0,
             0,
             {-1, 0, 256, 512, 768}},
        // A capture cycle that never ran: one cycle of silence in its place, no later.
        Case{"ACaptureCycleMissed",
             with(cycles(5), 1, Cycle{kQuantum, false, false}),
             0,
             0,
             {-1, 0, -1, 512, 768}},
        // A playback cycle skipped in speech: nothing is lost, it goes on a cycle behind...
        Case{"APlaybackCycleSkippedInSpeech",
             with(cycles(6), 2, Cycle{kQuantum, false, true, false}),
             0,
             0,
             {-1, 0, 256, 512, 768}},
        // ... until what it would pass over is quiet: it passes over that and is back a
        // cycle behind its own.
        Case{"APlaybackCycleSkippedThenAPause",
             with(cycles(6), 2, Cycle{kQuantum, false, true, false}),
             100000 + 512,
             100000 + 768,
             {-1, 0, 256, 768, 1024}},
        // A smaller quantum: it reads on from where it was, and comes back over quiet input.
        Case{"TheQuantumShrinks",
             {Cycle{}, Cycle{}, Cycle{128}, Cycle{128}, Cycle{128}},
             0,
             0,
             {-1, 0, 256, 384, 512}}),
    [](const auto& param) { return param.param.name; });

// Far behind (more than the graph's largest quantum), or after the graph's
// clock jumped to another driver's, it reads the cycle before its own at once.
TEST(CycleRing, AfterAJumpOfTheClockItReadsTheCycleBeforeItsOwn) {
  PositionRing ring(4096 * 8, kChannels);
  RingReader reader;
  std::vector<float> frames(kQuantum * kChannels, 0.5f), scratch(4096 * kChannels);
  ring.write(1000, frames.data(), kQuantum);
  EXPECT_EQ(reader.start(ring, 1000 + kQuantum, kQuantum, kChannels, scratch.data(), 4096), 1000u);
  // Another driver's clock, far on: its own previous cycle, whatever it holds.
  ring.write(900000, frames.data(), kQuantum);
  EXPECT_EQ(reader.start(ring, 900000 + kQuantum, kQuantum, kChannels, scratch.data(), 4096),
            900000u);
  // And back to a clock behind it.
  ring.write(5000, frames.data(), kQuantum);
  EXPECT_EQ(reader.start(ring, 5000 + kQuantum, kQuantum, kChannels, scratch.data(), 4096), 5000u);
  // A sample that is not a number is never quiet: behind, it reads on.
  reader.forget();
  std::vector<float> loud(kQuantum * kChannels, NAN);
  ring.write(7000, loud.data(), kQuantum);
  ring.write(7000 + kQuantum, frames.data(), kQuantum);
  EXPECT_EQ(reader.start(ring, 7000 + kQuantum, kQuantum, kChannels, scratch.data(), 4096), 7000u);
  ring.write(7000 + 2 * kQuantum, frames.data(), kQuantum);
  // (It skipped a cycle here.)
  EXPECT_EQ(reader.start(ring, 7000 + 3 * kQuantum, kQuantum, kChannels, scratch.data(), 4096),
            7000u + kQuantum);
}

}  // namespace
}  // namespace platform::coreaudio::pipewire
