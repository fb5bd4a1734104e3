// Tests of the sample-rate converter over streams cut into blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/coreaudio/SampleRateConverter.h"
#include "testsupport/AllocationCounting.h"

namespace platform::coreaudio {
namespace {

// The frame index n is a double so that a delayed position, even a negative one, can be evaluated
// directly.
double sineAt(double frequency, double rate, double n) {
  return std::sin(2 * std::numbers::pi * frequency * n / rate);
}

// Rates are in Hz, hop is the number of input frames given to each convert call, and seconds is
// the length of the input.
struct StreamCase {
  double in, out;
  std::size_t hop;
  double seconds;
};

TEST(SampleRateConverter, UnprimedStreamsAnswerExactCountsWithoutDrift) {
  for (const auto& c : std::vector<StreamCase>{{44100, 48000, 441, 60},
                                               {48000, 44100, 480, 5},
                                               {16000, 48000, 160, 5},
                                               {48000, 16000, 480, 5}}) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    auto converter = SampleRateConverter::create(c.in, c.out, ConverterPrimeMethod::none);
    ASSERT_NE(converter, nullptr);
    const double f = 997.0;
    // The first case gives 60 * 44100 / 441 = 6000 calls of 10 ms each, long enough for a small
    // rate error to add up to a visible drift.
    const std::size_t hops = static_cast<std::size_t>(c.seconds * c.in / c.hop);
    const std::size_t latency = converter->latencyFrames();
    EXPECT_LT(latency, static_cast<std::size_t>(0.02 * c.out)) << "more than 20 ms of added delay";
    // The output has room for one hop at the new rate plus 16 spare frames: 441 frames from 44100
    // to 48000 need 480, so 496 are allotted.
    std::vector<float> in(c.hop),
        out(static_cast<std::size_t>(std::ceil(c.hop * c.out / c.in)) + 16);
    std::uint64_t inTotal = 0, outTotal = 0;
    double worstTail = 0;
    for (std::size_t h = 0; h < hops; ++h) {
      for (std::size_t i = 0; i < c.hop; ++i)
        in[i] = 0.5f * static_cast<float>(sineAt(f, c.in, double(inTotal + i)));
      inTotal += c.hop;
      const std::size_t n = converter->convert(in.data(), c.hop, out.data(), out.size());
      // The count due is computed from the running input total, not per hop, so rounding can't
      // accumulate. After two hops of 441 frames it is floor(882 * 48000 / 44100) = 960.
      const auto due = static_cast<std::uint64_t>(std::floor(double(inTotal) * c.out / c.in));
      ASSERT_EQ(outTotal + n, due) << "hop " << h;
      // The last second must still sit exactly `latency` frames behind the input.
      if (h + static_cast<std::size_t>(c.in / c.hop) >= hops)
        for (std::size_t i = 0; i < n; ++i) {
          // outTotal still excludes this block here, so outTotal + i is the frame's position in
          // the whole stream. Subtracting the latency gives the input moment, in output frames,
          // that it should carry.
          const double t = double(outTotal + i) - double(latency);
          worstTail = std::max(worstTail, std::abs(out[i] - 0.5 * sineAt(f, c.out, t)));
        }
      outTotal += n;
    }
    EXPECT_LT(worstTail, 2e-3);
  }
}

TEST(SampleRateConverter, TheFirstFramesOfAnUnprimedStreamAreTheDelay) {
  auto converter = SampleRateConverter::create(44100, 48000, ConverterPrimeMethod::none);
  ASSERT_NE(converter, nullptr);
  // 441 frames at 44100 Hz last 10 ms, which is exactly 480 frames at 48000 Hz, so the output
  // buffer needs no spare room.
  std::vector<float> in(441, 1.0f), out(480);
  ASSERT_EQ(converter->convert(in.data(), in.size(), out.data(), out.size()), 480u);
  const std::size_t latency = converter->latencyFrames();
  ASSERT_GT(latency, 0u);
  // Only the first half of the delay must be exactly zero, since a filter's response to the step
  // may begin ahead of its nominal delay. The bound of 480 keeps the index inside the one block
  // converted.
  for (std::size_t i = 0; i < std::min<std::size_t>(latency, 480) / 2; ++i)
    EXPECT_EQ(out[i], 0.0f) << i;
}

// Prepared for its call size, an unprimed stream allocates nothing on any
// later call (the leg's worker converts hop by hop), still answers exact
// counts, and a signal that starts after the preparation comes out exactly
// latencyFrames() behind: the preparation's silence is the leading delay.
TEST(SampleRateConverter, APreparedStreamAllocatesNothingAndKeepsItsDelay) {
  for (const auto& c : std::vector<StreamCase>{{48000, 96000, 480, 2},
                                               {48000, 192000, 480, 2},
                                               {96000, 48000, 960, 2},
                                               {192000, 48000, 1920, 2},
                                               {48000, 44100, 480, 2}}) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    auto converter = SampleRateConverter::create(c.in, c.out, ConverterPrimeMethod::none);
    ASSERT_NE(converter, nullptr);
    // Preparation comes before the latency is read and before the allocation scope opens, so
    // whatever it allocates stays out of the count.
    converter->prepare(c.hop);
    const std::size_t latency = converter->latencyFrames();
    const double f = 5000.0;
    std::vector<float> in(c.hop),
        out(static_cast<std::size_t>(std::ceil(c.hop * c.out / c.in)) + 16);
    std::uint64_t inTotal = 0, outTotal = 0;
    double worst = 0;
    // Opened only after both buffers exist. Everything in the loop below falls inside the scope,
    // so the test's own code there must not allocate either.
    testsupport::AllocationScope allocations;
    for (std::size_t h = 0; h < static_cast<std::size_t>(c.seconds * c.in / c.hop); ++h) {
      for (std::size_t i = 0; i < c.hop; ++i)
        in[i] = 0.5f * static_cast<float>(sineAt(f, c.in, double(inTotal + i)));
      inTotal += c.hop;
      const std::size_t n = converter->convert(in.data(), c.hop, out.data(), out.size());
      ASSERT_EQ(outTotal + n,
                static_cast<std::uint64_t>(std::floor(double(inTotal) * c.out / c.in)))
          << "hop " << h;
      for (std::size_t i = 0; i < n; ++i) {
        // Position in the delayed tone, in output frames. At 96000 Hz the comparison starts once t
        // passes 4800.
        const double t = double(outTotal + i) - double(latency);
        // Past the filter's own onset (50 ms), against the tone delayed by the latency.
        if (t > 0.05 * c.out) worst = std::max(worst, std::abs(out[i] - 0.5 * sineAt(f, c.out, t)));
      }
      outTotal += n;
    }
    EXPECT_EQ(allocations.allocations(), 0u);
    // About -74 dB of a 0.5 tone; a delay off by one sample errs by 0.08 or more.
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(SampleRateConverter, OneShotConversionIsAlignedAndComplete) {
  const double f = 440.0;
  std::vector<float> tone(44100);
  for (std::size_t n = 0; n < tone.size(); ++n)
    tone[n] = 0.5f * static_cast<float>(sineAt(f, 44100, double(n)));
  const auto out = resampleMono(tone, 44100, 48000);
  // One second of input should give one second of output, 48000 frames, with two frames of
  // tolerance for rounding at the ends.
  EXPECT_NEAR(static_cast<double>(out.size()), 48000.0, 2.0);
  double worst = 0;
  // The first and last 1000 frames are skipped because the filter lacks neighbouring input there.
  // No latency is subtracted: a one-shot result must line up with the input from frame 0.
  for (std::size_t n = 1000; n < 47000; ++n)
    worst = std::max(worst, std::abs(out[n] - 0.5 * sineAt(f, 48000, double(n))));
  EXPECT_LT(worst, 2e-3);
}

TEST(SampleRateConverter, ResetStartsAFreshStream) {
  auto converter = SampleRateConverter::create(48000, 44100, ConverterPrimeMethod::none);
  ASSERT_NE(converter, nullptr);
  std::vector<float> in(480);
  // A ramp that repeats every 37 frames. As 480 is not a multiple of 37, the pattern jumps where
  // one block meets the next, which gives the filter history something to carry across calls.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 37) / 37.0f;
  // Feeds the same block 20 times and joins the output. The converter is captured by reference, so
  // its state carries over from one run to the next unless it is reset between them.
  auto run = [&] {
    std::vector<float> all, out(1024);
    for (int h = 0; h < 20; ++h) {
      const std::size_t n = converter->convert(in.data(), in.size(), out.data(), out.size());
      all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return all;
  };
  const auto first = run();
  converter->reset();
  // The comparison is exact, float for float: any history or fractional position surviving the
  // reset would alter the first frames or the length.
  EXPECT_EQ(run(), first);
}

TEST(SampleRateConverter, RefusesRatesThatAreNotPositive) {
  EXPECT_EQ(SampleRateConverter::create(0, 48000), nullptr);
  EXPECT_EQ(SampleRateConverter::create(44100, -1), nullptr);
  // NaN compares false with everything, so a plain test for rate <= 0 would let it through; it
  // needs a case of its own.
  EXPECT_EQ(SampleRateConverter::create(std::nan(""), 48000), nullptr);
  EXPECT_TRUE(resampleMono({1.0f}, 0, 48000).empty());
}

}  // namespace
}  // namespace platform::coreaudio
