// Tests of whole-recording segmentation and its signal helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "FakeVADEngine.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/VADSegmentation.h"

using namespace sonarel::vad;
using namespace sonarel::vad::testing;
using sonarel::core::ComputeBackend;
using sonarel::core::SonarelError;

namespace {

// Gate whose state follows every chunk directly: open at p >= 0.65, closed at p <= 0.35.
StreamingVADGate::Config directGate() {
  return StreamingVADGate::Config(VADModelVariant::silero32ms,
                                  VADThresholdProfile{0.65f, 0.35f, 1, 1, 1}, ComputeBackend::cpu,
                                  -50.0f, 6.0f, 2000, 1);
}

// A DC signal at 48 kHz: its decimated chunks carry the level, which the fake engine
// reads back as the probability.
std::vector<float> levels(const std::vector<std::pair<double, float>>& runs) {
  std::vector<float> x;
  for (auto [seconds, level] : runs) x.insert(x.end(), size_t(std::lround(seconds * 48000)), level);
  return x;
}

std::unique_ptr<FakeVADEngine> levelEngine() {
  return std::make_unique<FakeVADEngine>(VADModelVariant::silero32ms, std::make_shared<FakeLog>(),
                                         [](size_t, std::span<const float> c) { return c[0]; });
}

// Hop at which chunk k (0-based) completes: 160 (h + 1) >= 512 (k + 1).
int hopOfChunk(int k) { return (512 * (k + 1) + 159) / 160 - 1; }

std::vector<VADSegment> segment(const std::vector<float>& x, VADSegmentationConfig c = {}) {
  return segmentSpeech(x, 48000.0, directGate(), c, levelEngine());
}

}  // namespace

TEST(VADSegmentation, InputChecks) {
  const std::vector<float> x(960, 0.1f);
  struct Case {
    double rate;
    const char* message;
  };
  const Case cases[] = {
      {0.0, "segmentSpeech requires a positive finite sample rate, got 0.0"},
      {-16000.0, "segmentSpeech requires a positive finite sample rate, got -16000.0"},
      {std::nan(""), "segmentSpeech requires a positive finite sample rate, got nan"},
      {INFINITY, "segmentSpeech requires a positive finite sample rate, got inf"},
      {0.3, "segmentSpeech requires a sample rate that rounds to a positive integer, got 0.3"},
  };
  for (const auto& c : cases) {
    try {
      segmentSpeech(x, c.rate, directGate(), {}, levelEngine());
      ADD_FAILURE() << c.message;
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  auto bad = x;
  bad[5] = std::numeric_limits<float>::infinity();
  try {
    segment(bad);
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.message(), "segmentSpeech input contains NaN or Inf");
  }
  // 0.5 rounds to 1 Hz and is accepted: one sample becomes 48000.
  EXPECT_NO_THROW(segmentSpeech(std::vector<float>{0.9f}, 0.5, directGate(), {}, levelEngine()));
  // Fewer than 480 samples: no hop, no segment.
  EXPECT_TRUE(segment(std::vector<float>(479, 0.9f)).empty());
}

TEST(VADSegmentation, SegmentEndsAtTheClosingHop) {
  // Speech chunks 0..k-1, then silence at a level above the energy floor.
  const int k = 62;
  std::vector<float> x(size_t(hopOfChunk(k)) * 480 + 480 * 20, 0.1f);
  std::fill(x.begin(), x.begin() + (512 * k) * 3, 0.9f);
  auto segs = segment(x, VADSegmentationConfig{0.0, 0.5, 0.0});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_NEAR(segs[0].startSeconds, hopOfChunk(0) * 0.01, 1e-12);
  const double close = hopOfChunk(k) * 0.01;  // chunk k is the first silent one
  EXPECT_NEAR(segs[0].endSeconds, close + 0.01, 1e-12);
  EXPECT_FLOAT_EQ(segs[0].peakProbability, 0.9f);
}

TEST(VADSegmentation, OpenSegmentEndsAtInputDuration) {
  const std::vector<float> x(48000 + 100, 0.8f);
  auto segs = segment(x);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].endSeconds, 48100.0 / 48000.0);
  EXPECT_FLOAT_EQ(segs[0].peakProbability, 0.8f);
}

TEST(VADSegmentation, MergeDropAndPad) {
  // Gaps measured between the segments the gate produces; the gate adds one
  // or two chunks (32 ms each) of delay at each edge.
  auto twoRuns = [](double gap, float peak2) {
    return levels({{0.5, 0.7f}, {gap, 0.1f}, {0.5, peak2}, {0.5, 0.1f}});
  };
  auto merged = segment(twoRuns(0.3, 0.95f));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].peakProbability, 0.95f);
  EXPECT_NEAR(merged[0].endSeconds, 1.3, 0.07);

  auto apart = segment(twoRuns(0.6, 0.95f));
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_FLOAT_EQ(apart[0].peakProbability, 0.7f);
  EXPECT_FLOAT_EQ(apart[1].peakProbability, 0.95f);

  // A 0.25 s run is dropped with the default minimum of 0.3 s.
  EXPECT_TRUE(segment(levels({{0.5, 0.1f}, {0.25, 0.9f}, {0.5, 0.1f}})).empty());

  // Padding never reaches below 0 or beyond the input's end.
  auto padded = segment(levels({{0.1, 0.1f}, {1.0, 0.9f}, {0.1, 0.1f}}),
                        VADSegmentationConfig{0.3, 0.5, 0.2});
  ASSERT_EQ(padded.size(), 1u);
  EXPECT_EQ(padded[0].startSeconds, 0.0);
  EXPECT_DOUBLE_EQ(padded[0].endSeconds, 1.2);
}

TEST(VADSegmentation, ResamplesOtherRates) {
  // 16 kHz input: one second of speech level, then silence level.
  std::vector<float> x(16000, 0.9f);
  x.resize(32000, 0.1f);
  auto segs = segmentSpeech(x, 16000.0, directGate(), {}, levelEngine());
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_NEAR(segs[0].endSeconds, 1.0, 0.07);
}

TEST(VADDSPUtilities, ForwardsToCoreHelpers) {
  const std::vector<float> x{3.0f, -4.0f};
  auto m = VADDSPUtilities::energyMetrics(x);
  EXPECT_NEAR(m.rms, std::sqrt(12.5f), 1e-5);
  EXPECT_EQ(m.peak, 4.0f);
  EXPECT_EQ(VADDSPUtilities::energyMetrics(x.data(), 0), (VADDSPUtilities::EnergyMetrics{0, 0}));
  const std::vector<float> y{3, 6, 9, 1, 1};
  EXPECT_EQ(VADDSPUtilities::decimateBy3(y), std::vector<float>{6.0f});
  std::vector<float> dst{1.0f};
  VADDSPUtilities::appendDecimatedBy3(y.data(), 2, dst);
  EXPECT_EQ(dst.size(), 1u);
}
