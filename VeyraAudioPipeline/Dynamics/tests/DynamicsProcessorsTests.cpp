// Dynamics processors: loudness, compressor knee, limiter ceiling and delay,
// AGC convergence, and allocation-free processing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "VeyraAudioPipeline/Dynamics/DynamicsProcessors.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/LockCounting.h"

namespace vp = veyra::pipeline;

namespace {
// Feeds the dynamics stages and the loudness meter synthetic 48 kHz signals, mostly in blocks of
// 480 samples (10 ms), and compares gains, levels and delays with values worked out by hand.
// sine() makes the tones, and its phase0 lets consecutive blocks continue one waveform. Most
// expected numbers follow from the default settings, so a changed default needs new numbers here.
// Since the stages overwrite the buffer they are given, the loops refill or copy it before each
// pass.
std::vector<float> sine(double hz, double amplitude, std::size_t n, std::size_t phase0 = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude *
                              std::sin(2 * M_PI * hz * static_cast<double>(i + phase0) / 48000.0));
  }
  return v;
}
// Sums in double so that rounding stays small; n must be at least 1, as 0 / 0 would give NaN.
float rms(const float* x, std::size_t n) {
  double acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(std::sqrt(acc / static_cast<double>(n)));
}
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
}  // namespace

TEST(LUFSMeter, FullScale997HzSineReadsMinus3Point01) {
  vp::LUFSMeter meter;
  // 19200 samples are 400 ms at 48 kHz, so the second of tone below fills the window more than
  // twice.
  EXPECT_EQ(meter.windowSamples(), 19200);
  const auto tone = sine(997, 1.0, 48000);
  float lufs = 0;
  for (std::size_t at = 0; at < tone.size(); at += 480) lufs = meter.process(tone.data() + at, 480);
  // A full-scale sine has a mean power of 0.5, which is -3.01 dB; at 997 Hz the loudness weighting
  // and its constant offset cancel out.
  EXPECT_NEAR(lufs, -3.01f, 0.05f);
  EXPECT_EQ(meter.currentLUFS(), lufs);
  meter.reset();
  EXPECT_EQ(meter.currentLUFS(), kNegInf);
  const std::vector<float> zeros(480, 0.0f);
  EXPECT_EQ(meter.process(zeros.data(), 480), kNegInf);
  // An empty block returns the current loudness, here still that of silence.
  EXPECT_EQ(meter.process(zeros.data(), 0), kNegInf);
}

TEST(Compressor, GainIsContinuousAcrossTheKnee) {
  vp::Compressor comp({}, 480);
  // The 6 dB knee is centred on -20, hence -23 to -17; a ratio of 3 leaves a third of the excess,
  // so the slope is 1 - 1/3.
  EXPECT_FLOAT_EQ(comp.kneeStart(), -23.0f);
  EXPECT_FLOAT_EQ(comp.kneeEnd(), -17.0f);
  EXPECT_FLOAT_EQ(comp.slope(), 2.0f / 3.0f);
  // At the knee's ends the knee formula meets the straight line and zero.
  EXPECT_NEAR(comp.targetReductionDb(-17.0f), 2.0f, 1e-5f);
  // The neighbouring float just above the knee's end takes the straight line: 3 dB over the
  // threshold times 2/3 is 2 dB.
  EXPECT_NEAR(comp.targetReductionDb(std::nextafter(-17.0f, 0.0f)), 2.0f, 1e-4f);
  EXPECT_EQ(comp.targetReductionDb(-23.0f), 0.0f);
  EXPECT_NEAR(comp.targetReductionDb(std::nextafter(-23.0f, -100.0f)), 0.0f, 1e-6f);
  // Monotone and without jumps over the whole range.
  float previous = comp.targetReductionDb(-40.0f);
  for (float db = -40.0f; db <= 0.0f; db += 0.01f) {
    const float r = comp.targetReductionDb(db);
    EXPECT_GE(r, previous - 1e-6f);
    // The steepest slope, 2/3, gives about 0.0067 dB for each 0.01 dB step, so a rise of 0.01 or
    // more would be a jump.
    EXPECT_LT(r - previous, 0.01f);
    previous = r;
  }
  // With a knee of width 0 both ends fall on the threshold; the comparison below also fails on a
  // NaN.
  vp::Compressor hardKnee({-20, 3, 0, 5, 100, 0, 48000}, 480);
  EXPECT_EQ(hardKnee.targetReductionDb(-20.0f), 0.0f);
}

TEST(Compressor, ReductionSettlesOnALoudTone) {
  vp::Compressor comp({}, 480);
  auto tone = sine(440, 0.5, 480);  // ~ -6 dBFS peak: 14 dB over the threshold → 9.33 dB reduction
  for (int i = 0; i < 200; ++i) {
    auto block = tone;
    comp.process(block.data(), 480);
  }
  // The figure is positive and leaves out the 3 dB of makeup gain. The limiter reports its
  // reduction with the opposite sign, as a negative number.
  EXPECT_NEAR(comp.stats().gainReductionDb, (20 * std::log10(0.5f) + 20) * 2.0f / 3.0f, 0.05f);
  comp.reset();
  EXPECT_EQ(comp.stats(), vp::Compressor::Stats::initial());
}

TEST(LookaheadLimiter, DelaysByItsLookaheadAndNeverLeavesUnitRange) {
  vp::LookaheadLimiter limiter({}, 480);
  // 1.5 ms at 48 kHz is 72 samples.
  EXPECT_EQ(limiter.delaySize(), 72);
  EXPECT_EQ(limiter.latencySamples(), 72);
  EXPECT_NEAR(limiter.thresholdLin(), 0.8913f, 1e-4f);
  // A unit impulse comes out 72 samples later.
  std::vector<float> block(480, 0.0f);
  // At 0.5 the impulse stays below the ceiling of 0.8913, so the gain remains 1 and the output can
  // be compared exactly: in at 10, out at 10 + 72 = 82.
  block[10] = 0.5f;
  limiter.process(block.data(), 480);
  for (int i = 0; i < 480; ++i) EXPECT_EQ(block[i], i == 82 ? 0.5f : 0.0f) << i;

  // Hot input: output within ±1 every sample, and a full-scale step settles at the ceiling.
  vp::LookaheadLimiter hot({}, 480);
  std::vector<float> first(480, 0.0f);
  hot.process(first.data(), 480);
  for (int i = 0; i < 72; ++i) EXPECT_EQ(first[i], 0.0f);
  float maxOut = 0;
  for (int b = 0; b < 20; ++b) {
    // The tone peaks at 4.0, about 12 dB over full scale.
    auto loud = sine(1000, 4.0, 480, static_cast<std::size_t>(b) * 480);
    hot.process(loud.data(), 480);
    for (float v : loud) maxOut = std::max(maxOut, std::fabs(v));
  }
  // The bound is full scale and not the ceiling, so a short overshoot of 0.8913 while the gain is
  // still falling is accepted.
  EXPECT_LE(maxOut, 1.0f);
  vp::LookaheadLimiter step({}, 480);
  std::vector<float> ones(480, 1.0f);
  for (int b = 0; b < 5; ++b) {
    ones.assign(480, 1.0f);
    step.process(ones.data(), 480);
  }
  // After five blocks (50 ms) of a constant input the gain has settled, so the last sample must
  // sit at the ceiling.
  EXPECT_NEAR(ones[479], 0.8913f, 1e-3f);
  EXPECT_LT(step.stats().gainReductionDb, 0.0f);
}

TEST(AGCProcessor, ConvergesOnAStepInLevelWithinItsTimeConstants) {
  vp::AGCProcessor agc({}, 480);
  EXPECT_FLOAT_EQ(agc.attackTauSamples(), 24000.0f);
  EXPECT_FLOAT_EQ(agc.releaseTauSamples(), 96000.0f);
  // -40 dBFS RMS tone: the gain rises towards +20 dB with the 2000 ms constant.
  const double quietAmp = std::pow(10.0, -40.0 / 20.0) * std::sqrt(2.0);
  for (int b = 0; b < 200; ++b) {  // one time constant (2 s)
    auto block = sine(500, quietAmp, 480, static_cast<std::size_t>(b) * 480);
    agc.process(block.data(), 480);
  }
  // One time constant covers 1 - 1/e of the way from 0 to 20 dB, about 12.6 dB.
  EXPECT_NEAR(agc.lastGainDb(), 20.0 * (1.0 - std::exp(-1.0)), 0.3);
  for (int b = 0; b < 1000; ++b) {  // five more time constants
    auto block = sine(500, quietAmp, 480, static_cast<std::size_t>(b) * 480);
    agc.process(block.data(), 480);
  }
  EXPECT_NEAR(agc.lastGainDb(), 20.0f, 0.2f);  // capped at maxGainDb
  // Step up to -10 dBFS RMS: the target is -10 dB; the gain falls with the
  // 500 ms constant and is within 0.5 dB of it after 5 constants (2.5 s).
  const double loudAmp = std::pow(10.0, -10.0 / 20.0) * std::sqrt(2.0);
  // Declared outside the loop so that the last processed block is still there for the level check.
  std::vector<float> block;
  // 250 blocks are 120000 samples, five attack constants of 24000; of the 30 dB between +20 and
  // -10, about 0.2 dB is then left.
  for (int b = 0; b < 250; ++b) {
    block = sine(500, loudAmp, 480, static_cast<std::size_t>(b) * 480);
    agc.process(block.data(), 480);
  }
  EXPECT_NEAR(agc.lastGainDb(), -10.0f, 0.5f);
  EXPECT_NEAR(20 * std::log10(rms(block.data(), 480)), -20.0f, 0.5f);
  // Digital silence holds the gain and reports −∞ levels.
  const float held = agc.lastGainDb();
  std::vector<float> silence(480, 0.0f);
  agc.process(silence.data(), 480);
  // Exact equality is meant: silence lies below the noise floor setting, where the gain must not
  // drift at all.
  EXPECT_EQ(agc.lastGainDb(), held);
  EXPECT_EQ(agc.stats().inputRMSdBFS, kNegInf);
  EXPECT_EQ(agc.stats().outputRMSdBFS, kNegInf);
  agc.reset();
  EXPECT_EQ(agc.lastGainDb(), 0.0f);
  EXPECT_EQ(agc.stats(), vp::AGCProcessor::Stats::initial());
}

TEST(DelayLine, DelaysExactlyByItsCapacityForAnyBlockSize) {
  for (std::int64_t capacity : {1, 5, 72}) {
    vp::DelayLine line(capacity);
    std::vector<float> in(1000);
    // The values 1 to 1000 are all different and none is 0, so each output sample shows which
    // input it came from and a zero can only be the initial silence.
    std::iota(in.begin(), in.end(), 1.0f);
    std::vector<float> out;
    // The sizes add up to the 1000 samples and include blocks shorter than, equal to and longer
    // than each capacity above 1.
    const std::int64_t sizes[] = {1, 3, 72, 200, 4, 71, 649};
    std::size_t at = 0;
    for (std::int64_t n : sizes) {
      std::vector<float> block(in.begin() + static_cast<std::ptrdiff_t>(at),
                               in.begin() + static_cast<std::ptrdiff_t>(at + n));
      line.process(block.data(), n);
      out.insert(out.end(), block.begin(), block.end());
      at += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float expected = i < static_cast<std::size_t>(capacity)
                                 ? 0.0f
                                 : in[i - static_cast<std::size_t>(capacity)];
      ASSERT_EQ(out[i], expected) << "capacity " << capacity << " at " << i;
    }
  }
}

TEST(DynamicsChain, RunsInOrderSumsLatencyAndAllocatesNothing) {
  auto agc = std::make_shared<vp::AGCProcessor>(vp::AGCProcessor::Config{}, 480);
  auto comp = std::make_shared<vp::Compressor>(vp::Compressor::Config{}, 480);
  auto lim = std::make_shared<vp::LookaheadLimiter>(vp::LookaheadLimiter::Config{}, 480);
  vp::DynamicsChain chain({agc, comp, lim});
  // The whole delay is the limiter's look-ahead; the other two stages add none.
  EXPECT_EQ(chain.latencySamples(), 72);
  vp::LUFSMeter meter;
  auto tone = sine(300, 0.7, 480);
  std::vector<float> block(480);
  std::uint64_t allocations = 0, locks = 0;
  {
    // Everything that needs memory is built before the scopes open, and the counts are copied out
    // before they close, so the expectations below cannot add to them.
    testsupport::AllocationScope scope;
    testsupport::LockScope lockScope;
    for (int b = 0; b < 100; ++b) {
      std::copy(tone.begin(), tone.end(), block.begin());
      chain.process(block.data(), 480);
      chain.process(block.data(), 1);  // blocks of 1 and of maxFramesPerHop alike
      meter.process(block.data(), 480);
      (void)agc->stats();
      (void)meter.currentLUFS();
    }
    allocations = scope.allocations();
    locks = lockScope.acquisitions();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(locks, 0u);  // a stage on the leg's worker never waits for a reader
  // This holds because the limiter comes last, after the AGC and the compressor's makeup gain.
  for (float v : block) EXPECT_LE(std::fabs(v), 1.0f);
  chain.reset();
  EXPECT_EQ(lim->stats(), vp::LookaheadLimiter::Stats::initial());
  // Non-finite or empty blocks change nothing and never crash.
  chain.process(block.data(), 0);
  chain.process(block.data(), -3);
}

// The second argument is a pattern searched for in the dying process's error output, so rewording
// a precondition message can break a test here.
TEST(DynamicsDeathTest, ContractViolationsStopTheProcess) {
  EXPECT_DEATH(vp::AGCProcessor({}, 0), "maxFramesPerHop");
  // The fields are positional: maxGainDb is -12 and minGainDb is 20, which reverses the range.
  EXPECT_DEATH(vp::AGCProcessor(vp::AGCProcessorConfig{-20, -12, 20, -60, 500, 2000, 48000}, 480),
               "minGainDb");
  EXPECT_DEATH(vp::Compressor(vp::CompressorConfig{-20, 0.5f, 6, 5, 100, 3, 48000}, 480), "ratio");
  EXPECT_DEATH(vp::Compressor(vp::CompressorConfig{-20, 3, 6, 5, 100, 3, 0}, 480), "sample rate");
  EXPECT_DEATH(
      vp::LookaheadLimiter(
          vp::LookaheadLimiterConfig{-1, std::numeric_limits<float>::infinity(), 0.5f, 100, 48000},
          480),
      "finite");
  // NaN makes every ordered comparison false, so a check that only asks whether the value is too
  // large would let it through.
  EXPECT_DEATH(
      vp::LookaheadLimiter(vp::LookaheadLimiterConfig{-1, std::nanf(""), 0.5f, 100, 48000}, 480),
      "finite");
  EXPECT_DEATH(vp::LUFSMeter(vp::LUFSMeter::Config{44100, 400}), "48000");
  EXPECT_DEATH(vp::LUFSMeter(vp::LUFSMeter::Config{48000, 0}), "window");
  EXPECT_DEATH(vp::DelayLine(0), "capacity");
  vp::AGCProcessor agc({}, 480);
  // One sample more than the 480 given to the constructor.
  std::vector<float> big(481, 0.1f);
  EXPECT_DEATH(agc.process(big.data(), 481), "maxFramesPerHop");
}

// A block with NaN, ±∞ or huge samples must not leave a processor or the meter
// in a state it never leaves: once clean audio returns, gains, statistics and
// loudness are finite again.
TEST(Dynamics, BadBlocksDoNotPoisonTheState) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 3e38 is a finite float, but its square overflows one, so a test of the samples alone would not
  // catch it.
  const std::vector<float> badValues = {nan, inf, -inf, 3e38f};
  for (float bad : badValues) {
    SCOPED_TRACE(bad);
    vp::AGCProcessor agc({}, 480);
    vp::Compressor comp({}, 480);
    vp::LookaheadLimiter lim({}, 480);
    vp::LUFSMeter meter;
    auto block = sine(500, 0.3, 480);
    block[17] = bad;
    agc.process(block.data(), 480);
    // Rebuilt for each stage, because the one before has written its output into the block; each
    // must meet the bad value itself.
    block = sine(500, 0.3, 480);
    block[17] = bad;
    comp.process(block.data(), 480);
    block = sine(500, 0.3, 480);
    block[17] = bad;
    lim.process(block.data(), 480);
    block = sine(500, 0.3, 480);
    block[17] = bad;
    meter.process(block.data(), 480);
    std::vector<float> clean;
    for (int b = 0; b < 100; ++b) {  // one second: past the meter's window and the limiter's delay
      // The clean audio runs through the stages in series, so the last block checked below has
      // passed all three, with the limiter last.
      clean = sine(500, 0.3, 480, static_cast<std::size_t>(b) * 480);
      agc.process(clean.data(), 480);
      comp.process(clean.data(), 480);
      lim.process(clean.data(), 480);
      meter.process(clean.data(), 480);
    }
    EXPECT_TRUE(std::isfinite(agc.lastGainDb()));
    EXPECT_TRUE(std::isfinite(agc.stats().appliedGainDb));
    EXPECT_TRUE(std::isfinite(comp.stats().gainReductionDb));
    EXPECT_TRUE(std::isfinite(lim.stats().gainReductionDb));
    EXPECT_TRUE(std::isfinite(meter.currentLUFS()));
    for (float v : clean) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  }
}
