// Tests of the DPDFNet enhancer over fake predictors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FakePredictors.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetEnhancer;
using dp::DPDFNetVariant;
using dpdfnet_test::FakePredictor;
using dpdfnet_test::noise;
using sonarel::core::SonarelError;

// Drives the enhancer through fake predictors to check its buffering, flushing, error recovery and
// profiling without a model. Samples collect until a hop is full, each hop passes through the
// predictor and comes out as one hop of audio, and flush pushes out what is left. After a flush
// the stream takes no input until reset. Several tests run a second enhancer as a reference and
// compare the samples exactly.
TEST(DPDFNetEnhancer, ReportsTheVariantsStreamShape) {
  DPDFNetEnhancer e4(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>());
  EXPECT_EQ(e4.sampleRate(), 16000);
  EXPECT_EQ(e4.hopSize(), 160);
  EXPECT_EQ(e4.latencySamples(), 320);
  DPDFNetEnhancer e2(DPDFNetVariant::dpdfnet2_48khz_hr, std::make_shared<FakePredictor>());
  EXPECT_EQ(e2.sampleRate(), 48000);
  EXPECT_EQ(e2.hopSize(), 480);
  EXPECT_EQ(e2.latencySamples(), 960);
  EXPECT_EQ(e2.streamContract(), dp::streamContract(DPDFNetVariant::dpdfnet2_48khz_hr));
}

TEST(DPDFNetEnhancer, BuffersPartialHops) {
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet2_48khz_hr, std::make_shared<FakePredictor>());
  const auto input = noise(500, 1);
  // Four chunks of 100 make 400 samples, less than the hop of 480, so nothing comes out. The fifth
  // brings 500: one hop is returned and 20 samples wait.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(
        enhancer.process(std::span(input).subspan(static_cast<std::size_t>(i) * 100, 100)).empty());
  }
  EXPECT_EQ(enhancer.process(std::span(input).subspan(400, 100)).size(), 480u);
  EXPECT_EQ(enhancer.pendingSampleCount(), 20);
}

TEST(DPDFNetEnhancer, FlushLengths) {
  struct Case {
    std::size_t processed;
    std::size_t expectedProcessOut;
    std::size_t expectedFlushOut;
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{1000, 960, 960}, Case{960, 960, 480}, Case{100, 0, 960}}) {
    SCOPED_TRACE(c.processed);
    DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet2_48khz_hr, std::make_shared<FakePredictor>());
    const auto input = noise(c.processed, 2);
    EXPECT_EQ(enhancer.process(input).size(), c.expectedProcessOut);
    EXPECT_EQ(enhancer.flush().size(), c.expectedFlushOut);
    EXPECT_TRUE(enhancer.flush().empty());
    EXPECT_TRUE(enhancer.isFlushed());
  }
}

TEST(DPDFNetEnhancer, FlushReturnsTheTailOfTheDelayedSignal) {
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>());
  const auto input = noise(400, 3);
  auto out = enhancer.process(input);
  const auto tail = enhancer.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  ASSERT_EQ(out.size(), 640u);  // 2 hops + remainder hop + one zero hop
  // The 400 input samples reappear at indices 160 to 559. The last 80 of them arrive only through
  // the flush, so losing the partial hop would fail here.
  for (std::size_t i = 160; i < 160 + input.size(); ++i) EXPECT_NEAR(out[i], input[i - 160], 2e-5f);
  // Hops run by flush are counted apart from input hops. The 400 samples fill two hops, flush adds
  // two, and the total is their sum.
  EXPECT_EQ(enhancer.profilingSnapshot()->flushHopCount, 2);
  EXPECT_EQ(enhancer.profilingSnapshot()->inputHopCount, 2);
  EXPECT_EQ(enhancer.profilingSnapshot()->hopCount, 4);
}

TEST(DPDFNetEnhancer, FlushedStreamRefusesInputUntilReset) {
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>());
  // Flushing closes even a stream that has had no input.
  enhancer.flush();
  try {
    enhancer.process(std::vector<float>(160, 0.1f));
    FAIL();
  } catch (const SonarelError& error) {
    EXPECT_EQ(error.kind(), SonarelError::Kind::streamFlushed);
  }
  // An empty chunk is refused too, so the flushed check comes before the shortcut that returns
  // nothing for empty input.
  EXPECT_THROW(enhancer.process(std::vector<float>{}), SonarelError);
  enhancer.reset();
  EXPECT_EQ(enhancer.process(std::vector<float>(160, 0.1f)).size(), 160u);
}

TEST(DPDFNetEnhancer, NonFiniteInputIsRefusedBeforeBuffering) {
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>());
  enhancer.process(std::vector<float>(100, 0.1f));
  std::vector<float> bad(100, 0.1f);
  bad[50] = std::nanf("");
  try {
    enhancer.process(bad);
    FAIL();
  } catch (const SonarelError& error) {
    EXPECT_EQ(error.message(), "DPDFNet input contains NaN or Inf");
  }
  // The 50 good samples ahead of the NaN are not kept either. Had the chunk been buffered, the 200
  // samples would have completed a hop of 160.
  EXPECT_EQ(enhancer.pendingSampleCount(), 100);
  EXPECT_TRUE(enhancer.process(std::vector<float>{}).empty());
}

TEST(DPDFNetEnhancer, ProfilingSnapshotAppearsWithTheFirstHop) {
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>());
  EXPECT_FALSE(enhancer.profilingSnapshot().has_value());
  enhancer.process(std::vector<float>(320, 0.1f));
  const auto snapshot = enhancer.profilingSnapshot();
  ASSERT_TRUE(snapshot.has_value());
  // The index counts from 1, so the very first hop already produced output.
  EXPECT_EQ(snapshot->firstOutputHopIndex, 1);
  EXPECT_EQ(snapshot->hopCount, 2);
  EXPECT_EQ(snapshot->inputHopCount, 2);
  enhancer.reset();
  EXPECT_FALSE(enhancer.profilingSnapshot().has_value());
}

TEST(DPDFNetEnhancer, FailedHopStaysPendingAndIsRetriedUnchanged) {
  auto failing = std::make_shared<FakePredictor>(0.5f);
  // The second predictor call throws once, which hits the second hop of the first process call
  // below.
  failing->failOnCall = 2;
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, failing);
  DPDFNetEnhancer reference(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>(0.5f));
  const auto input = noise(160 * 4, 4);
  const auto expected = reference.process(input);

  EXPECT_THROW(enhancer.process(std::span(input).first(480)), SonarelError);
  EXPECT_EQ(enhancer.inputHopCount(), 1);         // the hop before the failure counts as consumed
  EXPECT_EQ(enhancer.pendingSampleCount(), 320);  // the failing hop and the one after it wait
  // The 160 new samples join the 320 that waited, which makes three hops.
  auto out = enhancer.process(std::span(input).subspan(480));
  ASSERT_EQ(out.size(), 480u);
  // Compared from sample 160 on, because the first hop's output belonged to the call that threw
  // and is not handed out again.
  EXPECT_EQ(std::vector<float>(out.begin(), out.end()),
            std::vector<float>(expected.begin() + 160, expected.end()));
  // Calls two and three are the failed hop and its retry. Equal spectra show that the failure did
  // not move the analysis window on; otherwise the retry would see shifted audio.
  EXPECT_EQ(failing->seen[1], failing->seen[2]);
}

// A failed process leaves several whole hops pending; flush runs each of them
// (and the partial hop) into the output instead of copying them all into one
// hop's room.
TEST(DPDFNetEnhancer, FlushAfterAFailedProcessRunsEveryPendingHop) {
  auto failing = std::make_shared<FakePredictor>(0.5f);
  // Failing on the first call means that no hop is consumed, so the whole input of 5 * 160 + 70 =
  // 870 samples stays pending.
  failing->failOnCall = 1;
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, failing);
  DPDFNetEnhancer reference(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>(0.5f));
  const auto input = noise(160 * 5 + 70, 5);
  EXPECT_THROW(enhancer.process(input), SonarelError);
  EXPECT_EQ(enhancer.pendingSampleCount(), 870);
  const auto out = enhancer.flush();
  // The reference spreads the same seven hops over process and flush. The joined result must match
  // exactly, whichever call ran a hop.
  auto expected = reference.process(input);
  const auto tail = reference.flush();
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, expected);  // 5 hops, the partial hop and the zero hop
  EXPECT_TRUE(enhancer.isFlushed());
}

// Bad samples: NaN and infinities are refused before anything changes; huge
// finite samples are taken, and a hop whose spectrum or output overflows is
// given up with the window, the overlap and the model state cleared, so what
// follows comes out as from a new enhancer.
TEST(DPDFNetEnhancer, BadSamplesNeverPoisonTheStream) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, 3e38f};
  const auto input = noise(160 * 12, 8);
  for (const float value : bads) {
    SCOPED_TRACE(value);
    auto predictor = std::make_shared<FakePredictor>(0.5f);
    DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, predictor);
    enhancer.process(std::span(input).first(160 * 3));
    std::vector<float> bad(input.begin() + 160 * 3, input.begin() + 160 * 4);
    bad[17] = value;
    // Where both streams go on, and where a reference enhancer starts.
    std::size_t continueAt = 160 * 3, referenceFrom = 0;
    try {
      for (float v : enhancer.process(bad)) ASSERT_TRUE(std::isfinite(v));
      // Getting here means that the hop was accepted, which is allowed only for a finite sample,
      // however large.
      EXPECT_TRUE(std::isfinite(value));
      for (float v : enhancer.process(std::span(input).subspan(160 * 4)))
        ASSERT_TRUE(std::isfinite(v));
      // An accepted sample is part of the stream's history, so there is no reference to compare
      // with. Finite output is the only demand.
      continue;
    } catch (const SonarelError& error) {
      if (std::isfinite(value)) {
        EXPECT_EQ(error.kind(), SonarelError::Kind::predictionFailed) << error.what();
        EXPECT_EQ(enhancer.pendingSampleCount(), 0);  // the hop is given up, not retried
        // A hop given up clears the history, so both streams go on at sample 640 and the reference
        // starts there with none.
        continueAt = referenceFrom = 160 * 4;
      } else {
        EXPECT_EQ(error.kind(), SonarelError::Kind::invalidAudio);
      }
    }
    DPDFNetEnhancer reference(DPDFNetVariant::dpdfnet4, std::make_shared<FakePredictor>(0.5f));
    // After an overflow this span is empty and the reference stays as new. After a refused sample
    // it holds the first three hops.
    reference.process(std::span(input).subspan(referenceFrom, continueAt - referenceFrom));
    const auto rest = std::span(input).subspan(continueAt);
    EXPECT_EQ(enhancer.process(rest), reference.process(rest));
  }
}

TEST(DPDFNetEnhancer, FailureDuringFlushLeavesItFlushed) {
  auto failing = std::make_shared<FakePredictor>();
  failing->failOnCall = 1;
  DPDFNetEnhancer enhancer(DPDFNetVariant::dpdfnet4, failing);
  enhancer.process(std::vector<float>(50, 0.1f));
  EXPECT_THROW(enhancer.flush(), SonarelError);
  EXPECT_TRUE(enhancer.isFlushed());
  // Unlike a failed process, a failed flush is not retried: the stream counts as ended, and a
  // second call returns nothing instead of running the 50 samples again.
  EXPECT_TRUE(enhancer.flush().empty());
}

TEST(DPDFNetEnhancer, ValidateHostSampleRate) {
  const std::string unsupported =
      "DPDFNet host adapter v1.14.0 supports hostSampleRate \u2208 {nil, 16000, 48000}. Got 44100. "
      "Non-integer "
      "ratios (44100) are tracked for a future release.";
  for (DPDFNetVariant variant : dp::kDPDFNetVariantAllCases) {
    EXPECT_NO_THROW(DPDFNetEnhancer::validateHostSampleRate(std::nullopt, variant));
    // Both rates are accepted for each variant, whatever its own rate, as 48000 / 16000 is the
    // whole number 3. For 44100 neither rate gives a whole ratio.
    EXPECT_NO_THROW(DPDFNetEnhancer::validateHostSampleRate(16000, variant));
    EXPECT_NO_THROW(DPDFNetEnhancer::validateHostSampleRate(48000, variant));
    struct Bad {
      std::int64_t rate;
      std::string message;
    };
    // Zero and negative rates get their own message, so the sign is checked before the list of
    // supported rates.
    for (const Bad& bad : {Bad{0, "hostSampleRate must be > 0"},
                           Bad{-1, "hostSampleRate must be > 0"}, Bad{44100, unsupported}}) {
      try {
        DPDFNetEnhancer::validateHostSampleRate(bad.rate, variant);
        // Records the failure without leaving the test, so the remaining rates and variants are
        // still tried.
        ADD_FAILURE() << bad.rate;
      } catch (const SonarelError& error) {
        EXPECT_EQ(error.kind(), SonarelError::Kind::invalidConfiguration);
        EXPECT_EQ(error.message(), bad.message);
      }
    }
  }
}
