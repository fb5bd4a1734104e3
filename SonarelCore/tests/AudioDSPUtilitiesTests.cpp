// Tests of the block-level audio helpers: energy, channel averaging, decimation, resampling.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SonarelCore/AudioDSPUtilities.h"

namespace sonarel::core {
namespace {

namespace dsp = AudioDSPUtilities;

// The output length is the input count times to/from, rounded down: 2 samples at 1 to 2 give 4, 3
// at 48000 to 16000 give 1, and 2 at the same rates give none. Output i is read at position i *
// from / to with linear interpolation, and positions past the last sample hold its value. In the
// first case the positions 0, 0.5, 1 and 1.5 give 0, 0.5, 1 and 1.
TEST(ResampleLinear, Cases) {
  struct Case {
    std::vector<float> input;
    std::int64_t from, to;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      {{0.0f, 1.0f}, 1, 2, {0.0f, 0.5f, 1.0f, 1.0f}},
      {{0.25f, -1.0f, 7.0f}, 48000, 16000, {0.25f}},
      {{0.25f, -1.0f}, 48000, 16000, {}},
      {{}, 16000, 48000, {}},
      {{1.0f, 3.0f, 5.0f, 7.0f}, 2, 1, {1.0f, 5.0f}},
      {{0.0f, 3.0f}, 1, 3, {0.0f, 1.0f, 2.0f, 3.0f, 3.0f, 3.0f}},
  };
  for (const auto& c : cases) {
    const auto out = dsp::resampleLinear(c.input, c.from, c.to);
    // The size check is fatal because the loop below indexes both vectors by the output's length.
    ASSERT_EQ(out.size(), c.expected.size()) << c.from << "->" << c.to;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
  }
}

// Equal rates must return the very same floats, so the comparison is exact, and it covers the
// empty and one-sample inputs too.
TEST(ResampleLinear, EqualRatesReturnTheInputValues) {
  for (std::size_t n : {0u, 1u, 5u, 1001u}) {
    std::vector<float> input(n);
    for (std::size_t i = 0; i < n; ++i) input[i] = std::sin(static_cast<float>(i)) * 3.0f;
    EXPECT_EQ(dsp::resampleLinear(input, 44100, 44100), input);
  }
}

TEST(AverageChannels, Cases) {
  const std::vector<float> a{1.0f, 2.0f}, b{3.0f, 4.0f}, c{-1.0f, 0.5f};
  const float* two[] = {a.data(), b.data()};
  EXPECT_EQ(dsp::averageChannels(two, 2, 2), (std::vector<float>{2.0f, 3.0f}));
  const float* one[] = {c.data()};
  EXPECT_EQ(dsp::averageChannels(one, 1, 2), c);
  // A frame or channel count of zero or less gives an empty result, so no mean is ever divided by
  // zero.
  EXPECT_TRUE(dsp::averageChannels(two, 2, 0).empty());
  EXPECT_TRUE(dsp::averageChannels(two, 0, 2).empty());
  EXPECT_TRUE(dsp::averageChannels(two, -1, 2).empty());
  const float* three[] = {a.data(), b.data(), c.data()};
  const auto mean = dsp::averageChannels(three, 3, 2);
  // Frame 0 is (1 + 3 - 1) / 3 = 1 and frame 1 is (2 + 4 + 0.5) / 3.
  EXPECT_FLOAT_EQ(mean[0], 1.0f);
  EXPECT_FLOAT_EQ(mean[1], 6.5f / 3.0f);
}

// The mean square is (9 + 16) / 2 = 12.5, and the peak is taken over magnitudes, so -4 gives 4.
// Zero and negative counts report silence instead of dividing by the count.
TEST(EnergyMetrics, Cases) {
  const std::vector<float> block{3.0f, -4.0f};
  const auto m = dsp::energyMetrics(block);
  EXPECT_NEAR(m.rms, std::sqrt(12.5f), 1e-6f);
  EXPECT_EQ(m.peak, 4.0f);
  EXPECT_EQ(dsp::energyMetrics(block.data(), 2), m);
  EXPECT_EQ(dsp::energyMetrics(std::vector<float>{}), (dsp::EnergyMetrics{0.0f, 0.0f}));
  EXPECT_EQ(dsp::energyMetrics(block.data(), 0), (dsp::EnergyMetrics{0.0f, 0.0f}));
  EXPECT_EQ(dsp::energyMetrics(block.data(), -2), (dsp::EnergyMetrics{0.0f, 0.0f}));
}

TEST(DecimateBy3, Cases) {
  // Each output is the mean of three whole inputs: (3 + 6 + 9) / 3 = 6, and the two left over are
  // dropped.
  EXPECT_EQ(dsp::decimateBy3(std::vector<float>{3, 6, 9, 1, 1}), (std::vector<float>{6.0f}));
  EXPECT_TRUE(dsp::decimateBy3(std::vector<float>{1, 2}).empty());
  const std::vector<float> in{0.3f, 0.6f, 0.9f, -3.0f, 0.0f, 3.0f};
  const auto out = dsp::decimateBy3(in.data(), 6);
  ASSERT_EQ(out.size(), 2u);
  const float c = 1.0f / 3.0f;
  // Exact equality pins the arithmetic: each sample is scaled by a float third and then summed
  // from left to right. Dividing the sum by three could round differently.
  EXPECT_EQ(out[0], in[0] * c + in[1] * c + in[2] * c);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
}

TEST(AppendDecimatedBy3, AppendsWhatDecimateComputes) {
  std::vector<float> hop(480);
  for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = std::sin(0.01f * static_cast<float>(i));
  std::vector<float> pending{42.0f};
  dsp::appendDecimatedBy3(hop.data(), 480, pending);
  // The 480 samples add 160 after the one already there, which must stay in front.
  ASSERT_EQ(pending.size(), 161u);
  EXPECT_EQ(pending[0], 42.0f);
  const auto direct = dsp::decimateBy3(hop);
  EXPECT_EQ(std::vector<float>(pending.begin() + 1, pending.end()), direct);
  dsp::appendDecimatedBy3(hop.data(), 2, pending);
  EXPECT_EQ(pending.size(), 161u);
}

TEST(AppendDecimatedBy3, DoesNotReallocateWithinCapacity) {
  std::vector<float> hop(480, 1.0f);
  std::vector<float> pending;
  pending.reserve(320);
  const float* before = pending.data();
  // Two hops of 160 outputs fill the reserved 320 exactly, so the buffer must not move.
  dsp::appendDecimatedBy3(hop.data(), 480, pending);
  dsp::appendDecimatedBy3(hop.data(), 480, pending);
  EXPECT_EQ(pending.data(), before);
  EXPECT_EQ(pending.size(), 320u);
}

}  // namespace
}  // namespace sonarel::core
