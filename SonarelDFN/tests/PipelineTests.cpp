// Tests of the DeepFilterNet streaming pipeline and the streaming denoiser.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "FakePredictor.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/CoreMLStreamingPipeline.h"
#include "SonarelDFN/DenoiseEngine.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "platform/foundation/Bundle.h"
#include "testsupport/TempDir.h"

namespace sonarel::dfn {
namespace {

using core::SonarelError;
using testing::FakePredictor;
using testing::testSignal;

// Hop h counts from zero and x must hold at least (h + 1) * 480 samples. The result is a view,
// valid only as long as x.
std::span<const float> hopAt(const std::vector<float>& x, std::size_t h) {
  return std::span<const float>(x).subspan(h * 480, 480);
}

// ---------------------------------------------------------------------------
// Pipeline

TEST(PipelineTest, BatchTimingFollowsTheScheduler) {
  struct Case {
    std::int64_t n;
    std::vector<int> outputHops;  // 1-based hops that return N hops of output
  };
  // The first batch needs N frames plus two look-ahead frames and later ones need N more. For N =
  // 4 that is hop 6, then 10 and 14.
  for (const Case& c : {Case{10, {12, 22, 32}}, Case{4, {6, 10, 14}}, Case{1, {3, 4, 5, 6}}}) {
    SCOPED_TRACE(c.n);
    auto predictor = std::make_shared<FakePredictor>(c.n);
    CoreMLStreamingPipeline pipeline(predictor);
    const std::vector<float> x = testSignal(480 * 40);
    std::vector<int> hopsWithOutput;
    for (int h = 1; h <= static_cast<int>(c.outputHops.back()); ++h) {
      const auto out = pipeline.processHop(hopAt(x, static_cast<std::size_t>(h - 1)));
      if (!out.empty()) {
        EXPECT_EQ(out.size(), static_cast<std::size_t>(c.n) * 480);
        // A batch consumes N frames and leaves the two look-ahead frames, which become the first
        // frames of the next batch.
        EXPECT_EQ(pipeline.ringCount(), 2u);
        hopsWithOutput.push_back(h);
      }
    }
    EXPECT_EQ(hopsWithOutput, c.outputHops);
    EXPECT_EQ(pipeline.firstOutputHopIndex(), c.outputHops.front());
    EXPECT_EQ(predictor->callCount, static_cast<int>(c.outputHops.size()));
  }
}

TEST(PipelineTest, ModelSeesFeaturesTwoFramesAhead) {
  // With a batch of four, the sixth hop completes the first batch, so six hops mean exactly one
  // model call.
  auto predictor = std::make_shared<FakePredictor>(4);
  CoreMLStreamingPipeline pipeline(predictor);
  const std::vector<float> x = testSignal(480 * 6, 21);

  // The same features computed independently, frame by frame.
  STFT stft;
  FeatureExtractor fx;
  std::vector<float> window(960, 0.0f);
  std::vector<std::vector<float>> erbs;
  std::vector<std::vector<float>> specs;
  for (std::size_t h = 0; h < 6; ++h) {
    // The older half must move to the front before the new hop overwrites the back. The first
    // window starts with 480 zeros.
    std::copy(window.begin() + 480, window.end(), window.begin());
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(h * 480), 480, window.begin() + 480);
    auto [re, im] = stft.analyze(window);
    erbs.push_back(fx.erbFeatures(re, im));
    fx.complexFeatures(re, im);
    specs.push_back(re);
  }
  for (std::size_t h = 0; h < 6; ++h) pipeline.processHop(hopAt(x, h));
  ASSERT_EQ(predictor->callCount, 1);
  // Frame i pairs its own spectrum with the features of frame i + 2: frame 0 gets erbs[2] and
  // frame 3 gets erbs[5].
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(predictor->lastERB[i], erbs[i + 2]) << i;
    EXPECT_EQ(predictor->lastSpecReal[i], specs[i]) << i;
  }
  // Flushing the two look-ahead frames gives zero features where no later
  // frame exists.
  const auto tail = pipeline.flush();
  // Frames 4 and 5 remain, giving 2 * 480 = 960 samples. Frame 4 would need the features of frame
  // 6, which does not exist, hence the zeros below.
  EXPECT_EQ(tail.size(), 960u);
  EXPECT_EQ(predictor->lastERB[0], std::vector<float>(32, 0.0f));
}

TEST(PipelineTest, FlushLengths) {
  auto predictor = std::make_shared<FakePredictor>(10);
  CoreMLStreamingPipeline pipeline(predictor);
  // With no frames waiting, flush returns nothing and does not call the model.
  EXPECT_TRUE(pipeline.flush().empty());
  EXPECT_EQ(predictor->callCount, 0);
  const std::vector<float> x = testSignal(480 * 5);
  for (std::size_t h = 0; h < 5; ++h) EXPECT_TRUE(pipeline.processHop(hopAt(x, h)).empty());
  // Five frames give 5 * 480 = 2400 samples. The model still receives a full batch of ten, since
  // the fake refuses other sizes, and the padding is left out of the output.
  EXPECT_EQ(pipeline.flush().size(), 2400u);
  EXPECT_EQ(pipeline.ringCount(), 0u);
  EXPECT_FALSE(pipeline.hasPendingFrames());
}

TEST(PipelineTest, ClosedBatchPolicySkipsTheModelWithoutChangingOutput) {
  const std::vector<float> x = testSignal(480 * 30, 5);
  std::vector<float> outputs[2];
  const ClosedBatchPolicy policies[2] = {ClosedBatchPolicy::skipIfAllReferencedFramesClosed,
                                         ClosedBatchPolicy::disabled};
  for (int p = 0; p < 2; ++p) {
    auto predictor = std::make_shared<FakePredictor>(10);
    predictor->maskValue = 0.25f;  // would change the output if it were used
    CoreMLStreamingPipeline pipeline(predictor, false, policies[p]);
    // Thirty hops reach the batches at hops 12 and 22 but not the one at 32, hence the counts of
    // two below.
    for (std::size_t h = 0; h < 30; ++h) {
      const auto out = pipeline.processHop(hopAt(x, h), PipelineFrameMode::identity);
      outputs[p].insert(outputs[p].end(), out.begin(), out.end());
    }
    if (p == 0) {
      EXPECT_EQ(predictor->callCount, 0);
      EXPECT_EQ(pipeline.skippedPredictBatchCount(), 2);
      EXPECT_EQ(pipeline.executedPredictBatchCount(), 0);
    } else {
      EXPECT_EQ(predictor->callCount, 2);
      EXPECT_EQ(pipeline.executedPredictBatchCount(), 2);
    }
  }
  // Exact equality, although the second run did call a model with masks of 0.25: identity frames
  // must not take their gain from it.
  EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(PipelineTest, HopTimingsAreCapped) {
  auto predictor = std::make_shared<FakePredictor>(10);
  CoreMLStreamingPipeline pipeline(predictor, true);
  const std::vector<float> hop(480, 0.0f);
  std::size_t largest = 0;
  // More hops than the cap of 10000. The largest size is tracked on each hop, because the final
  // size alone would not show an overshoot that was trimmed later.
  for (int h = 0; h < 12000; ++h) {
    pipeline.processHop(hop);
    largest = std::max(largest, pipeline.hopTimingsMs().size());
  }
  EXPECT_LE(largest, 10000u);
  EXPECT_GT(pipeline.analysisTimeMs(), 0.0);
}

TEST(PipelineTest, PredictorFailures) {
  auto predictor = std::make_shared<FakePredictor>(4);
  CoreMLStreamingPipeline pipeline(predictor);
  const std::vector<float> x = testSignal(480 * 20);
  // Five hops stop just short of the first batch of four plus two, so the sixth is the one that
  // calls the model.
  for (std::size_t h = 0; h < 5; ++h) pipeline.processHop(hopAt(x, h));
  predictor->failPredict = true;
  EXPECT_THROW(pipeline.processHop(hopAt(x, 5)), SonarelError);
  // The frames stay; the scheduler starts counting again without look-ahead.
  EXPECT_EQ(pipeline.ringCount(), 6u);
  EXPECT_EQ(pipeline.scheduler().newFramesSinceLastBatch, 0);
  EXPECT_FALSE(pipeline.scheduler().isFirstBatch);
  // The failed flush still throws, but unlike the failed hop it empties the ring.
  EXPECT_THROW(pipeline.flush(), SonarelError);
  EXPECT_EQ(pipeline.ringCount(), 0u);

  // Short predictor output is refused rather than read.
  predictor->failPredict = false;
  predictor->shortOutput = true;
  // Back to the initial schedule, so the first batch again falls on the sixth hop. The fake now
  // returns three coefficient frames for four masks.
  pipeline.reset();
  for (std::size_t h = 0; h < 5; ++h) pipeline.processHop(hopAt(x, h));
  EXPECT_THROW(pipeline.processHop(hopAt(x, 5)), SonarelError);

  // A refused reset of the model is passed on to the caller.
  predictor->failReset = true;
  EXPECT_THROW(pipeline.reset(), SonarelError);
}

TEST(PipelineTest, MisshapenFilterbankFailsConstruction) {
  testsupport::TempDir dir;
  std::vector<unsigned char> bytes;
  // Appends the value with its lowest byte first: 481 becomes E1 01 00 00.
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  // The header gives two dimensions, 481 and 32, in swapped order. The byte count matches the
  // right shape, so only the shape check can reject the table.
  put(2);
  put(481);
  put(32);
  bytes.resize(bytes.size() + 481 * 32 * 4, 0);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // bundle is read.
  std::ofstream(dir / "erb_inv_fb.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const platform::foundation::Bundle bundle(dir.path());
  try {
    CoreMLStreamingPipeline pipeline(std::make_shared<FakePredictor>(10), false,
                                     ClosedBatchPolicy::disabled, &bundle);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
    EXPECT_STREQ(e.what(), "Invalid resource: erb_inv_fb: expected shape [32, 481], got [481, 32]");
  }
}

// A table handed in directly is checked like one read from the bundle: every
// constructor that takes one refuses a wrong size instead of reading past it.
TEST(PipelineTest, WrongSizeFilterbankIsRefusedByEveryConstructor) {
  const std::size_t full = static_cast<std::size_t>(DFConstants::erbBins * DFConstants::freqBins);
  // Covers an empty table, one value too few, one row of 481 too many, and a table of just one
  // value per band.
  for (const std::size_t size : {std::size_t{0}, full - 1, full + 481, std::size_t{32}}) {
    SCOPED_TRACE(size);
    const std::string text =
        "Invalid resource: erb_inv_fb: expected 15392 values (32 × 481), got " +
        std::to_string(size);
    // The lambdas capture `size` by reference and run within the same turn of the loop.
    const std::function<void()> constructors[] = {
        [&] {
          CoreMLStreamingPipeline p(std::make_shared<FakePredictor>(10),
                                    std::vector<float>(size, 1.0f), false,
                                    ClosedBatchPolicy::disabled);
        },
        [&] {
          StreamingDenoiser d(StreamingDenoiser::Config::defaults,
                              std::make_shared<FakePredictor>(10), std::vector<float>(size, 1.0f));
        },
        [&] {
          DenoiseEngine e(std::make_shared<FakePredictor>(10), std::vector<float>(size, 1.0f));
        },
    };
    for (const auto& construct : constructors) {
      try {
        construct();
        ADD_FAILURE();
      } catch (const SonarelError& e) {
        EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
        EXPECT_EQ(std::string(e.what()), text);
      }
    }
  }
  // The counterpart: a table of the right size is accepted, so the refusals above come from the
  // size.
  EXPECT_NO_THROW(
      DenoiseEngine(std::make_shared<FakePredictor>(10), testing::bandRepeatFilterbank()));
}

// ---------------------------------------------------------------------------
// Denoiser

StreamingDenoiser::Config configWith(bool compensateDelay, bool profiling = false) {
  StreamingDenoiser::Config c = StreamingDenoiser::Config::defaults;
  c.compensateDelay = compensateDelay;
  c.enableProfiling = profiling;
  return c;
}

TEST(StreamingDenoiserTest, DefaultsAndContracts) {
  const auto& d = StreamingDenoiser::Config::defaults;
  EXPECT_EQ(d.variant, ModelVariant::standard);
  EXPECT_EQ(d.backend, core::ComputeBackend::ane);
  EXPECT_TRUE(d.compensateDelay);
  EXPECT_FALSE(d.enableProfiling);
  EXPECT_EQ(d.specializationStrategy, core::SpecializationStrategy::defaultStrategy);

  // Latency is (N + 2) * 480: 12 * 480 = 5760, 6 * 480 = 2880 and 3 * 480 = 1440.
  for (auto [n, latency] : {std::pair{10, 5760}, std::pair{4, 2880}, std::pair{1, 1440}}) {
    // Only the ten-frame model is given spectrum inputs, so both input layouts are covered below.
    StreamingDenoiser den(d, std::make_shared<FakePredictor>(n, n == 10));
    EXPECT_EQ(den.latencySamples(), latency);
    EXPECT_EQ(den.sampleRate(), 48000);
    EXPECT_EQ(den.hopSize(), 480);
    EXPECT_EQ(den.streamContract(), (core::NCStreamContract{48000, 480, latency, true, true}));
    EXPECT_EQ(den.ncModelContract().batchFrames, n);
    EXPECT_EQ(den.ncModelContract().inputLayout,
              n == 10 ? core::NCInputLayout::spectrum : core::NCInputLayout::compressedSpectrum);
  }
}

TEST(StreamingDenoiserTest, BlockTimingWithAndWithoutDelayCompensation) {
  for (bool compensate : {true, false}) {
    SCOPED_TRACE(compensate);
    StreamingDenoiser den(configWith(compensate), std::make_shared<FakePredictor>(10));
    const std::vector<float> x = testSignal(480 * 32);
    std::vector<std::size_t> sizes;
    for (std::size_t h = 0; h < 32; ++h) sizes.push_back(den.process(hopAt(x, h)).size());
    for (std::size_t h = 0; h < 32; ++h) {
      std::size_t expected = 0;
      // Index 11 is the twelfth block. Delay compensation drops 480 samples from the first batch,
      // 4800 - 480 = 4320, and later batches are whole.
      if (h == 11) expected = compensate ? 4320 : 4800;
      if (h == 21 || h == 31) expected = 4800;
      EXPECT_EQ(sizes[h], expected) << "block " << h + 1;
    }
  }
}

// The runtime's worker sleeps until `samplesUntilNextOutput` samples have
// come: a call runs a batch exactly when it brings at least that many (seen
// as output without delay compensation, which trims the first batch).
TEST(StreamingDenoiserTest, SamplesUntilNextOutputIsWhatTheNextBatchNeeds) {
  for (std::int64_t n : {10, 4, 1}) {
    SCOPED_TRACE(n);
    StreamingDenoiser den(configWith(false), std::make_shared<FakePredictor>(n));
    EXPECT_EQ(den.samplesUntilNextOutput(), (n + DFConstants::convLookahead) * 480);
    const std::vector<float> x = testSignal(480 * 40);
    std::size_t at = 0;
    int outputs = 0;
    // Sizes below, at and above a hop, 15600 samples in total. With N = 1 the first block of 100
    // leaves 1340 needed, 380 leaves 960, and the block of 1000 then triggers a batch.
    for (const std::size_t size : {100, 380, 1000, 37, 2363, 480, 4800, 960, 1, 479, 5000}) {
      // Must be read before process, which changes it. It stays at least 1, so a caller sleeping
      // on it always waits for some input.
      const auto needed = den.samplesUntilNextOutput();
      ASSERT_GE(needed, 1);
      const auto out = den.process(std::span<const float>(x).subspan(at, size));
      at += size;
      // Checks both directions: enough samples must give output, and too few must give none.
      EXPECT_EQ(!out.empty(), static_cast<std::int64_t>(size) >= needed) << "at " << at;
      outputs += out.empty() ? 0 : 1;
    }
    EXPECT_GE(outputs, 3);
    den.reset();
    EXPECT_EQ(den.samplesUntilNextOutput(), (n + DFConstants::convLookahead) * 480);
  }
}

TEST(StreamingDenoiserTest, IdentityModelReconstructsTheInputExactlyAligned) {
  for (std::int64_t n : {10, 4, 1}) {
    SCOPED_TRACE(n);
    StreamingDenoiser den(configWith(true), std::make_shared<FakePredictor>(n));
    // 48123 samples are not a whole number of hops, and 777-sample blocks do not line up with
    // hops, so partial hops are carried between calls and into the flush.
    const std::vector<float> x = testSignal(48000 + 123, 9);
    std::vector<float> y;
    for (std::size_t start = 0; start < x.size(); start += 777) {
      const auto block =
          std::span<const float>(x).subspan(start, std::min<std::size_t>(777, x.size() - start));
      const auto out = den.process(block);
      y.insert(y.end(), out.begin(), out.end());
    }
    const auto tail = den.flush();
    y.insert(y.end(), tail.begin(), tail.end());
    // Input hops (the completed partial hop included) + 2 + extra zero hops,
    // minus the 480 samples dropped for alignment.
    // Batches complete at hops kN + 2, so the flush pads to the first such
    // count at or after the input hops plus the two look-ahead hops.
    const std::size_t inputHops = (x.size() + 479) / 480;
    const auto nn = static_cast<std::size_t>(n);
    // 48123 samples make 101 hops. For N = 10, k is 11, so 112 hops run and 112 * 480 - 480 =
    // 53280 samples come out. The lower bound of 1 stands for the batch that a flush runs even
    // without input.
    const std::size_t k = std::max<std::size_t>(1, (inputHops + nn - 1) / nn);
    const std::size_t expectedHops = k * nn + 2;
    EXPECT_EQ(y.size(), expectedHops * 480 - 480);
    // Every input sample, the last hop included, comes back exactly: the
    // flush gives the last frames their look-ahead frames.
    float maxErr = 0.0f;
    // With the delay compensated, y[i] belongs to x[i]. The output beyond x.size() is padding and
    // is not compared.
    for (std::size_t i = 0; i < x.size(); ++i) maxErr = std::max(maxErr, std::abs(y[i] - x[i]));
    EXPECT_LT(maxErr, 1e-5f);
  }
}

TEST(StreamingDenoiserTest, FlushOfANewDenoiser) {
  // Flushing without input still runs one batch: N + 2 hops less the one trimmed, so 11 * 480 =
  // 5280 for N = 10.
  for (auto [n, expected] : {std::pair{10, 5280u}, std::pair{4, 2400u}, std::pair{1, 960u}}) {
    StreamingDenoiser den(configWith(true), std::make_shared<FakePredictor>(n));
    const auto out = den.flush();
    EXPECT_EQ(out.size(), expected) << n;
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(den.flush().empty());
    EXPECT_TRUE(den.isFlushed());
    try {
      den.process(std::vector<float>(480, 0.0f));
      FAIL();
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::streamFlushed);
    }
    // After a flush even an empty block is refused, whereas an open stream answers it with an
    // empty result.
    EXPECT_THROW(den.process({}), SonarelError);
  }
}

// Bad samples: NaN and infinities are refused before anything changes; huge
// finite samples are taken, and when they overflow the signal path the hop is
// given up with every stream state cleared, so the next hops come out as from
// a new denoiser and no NaN reaches the model or the output.
TEST(StreamingDenoiserTest, BadSamplesNeverPoisonTheStream) {
  const float inf = std::numeric_limits<float>::infinity();
  // The last two are finite and so pass the input check, but 1e20 squared already exceeds the
  // float range.
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, 3e38f};
  const std::vector<float> x = testSignal(480 * 40, 21);
  for (const float value : bads) {
    SCOPED_TRACE(value);
    auto predictor = std::make_shared<FakePredictor>(4);
    StreamingDenoiser den(configWith(true), predictor);
    // Five clean hops come first, so the bad block is the sixth hop, on which the first batch of
    // four is due.
    for (std::size_t h = 0; h < 5; ++h) den.process(hopAt(x, h));
    std::vector<float> bad(hopAt(x, 5).begin(), hopAt(x, 5).end());
    bad[200] = value;
    // The hop where both streams go on, and where a reference denoiser starts.
    std::size_t continueAt = 5, referenceFrom = 0;
    try {
      // Reaching the next line means the block was taken, which is allowed for finite values only.
      // The rest of the stream must then stay finite, and the comparison with a reference is
      // skipped.
      for (float v : den.process(bad)) ASSERT_TRUE(std::isfinite(v));
      EXPECT_TRUE(std::isfinite(value));
      for (std::size_t h = 6; h < 40; ++h) {
        for (float v : den.process(hopAt(x, h))) ASSERT_TRUE(std::isfinite(v));
      }
      for (const auto& erb : predictor->lastERB) {
        for (float v : erb) ASSERT_TRUE(std::isfinite(v));
      }
      continue;
    } catch (const SonarelError& e) {
      if (std::isfinite(value)) {
        EXPECT_EQ(e.kind(), SonarelError::Kind::predictionFailed) << e.what();
        // The overflow cleared the stream, so the reference starts fresh at hop 6 and the feeding
        // loop below runs zero times.
        continueAt = referenceFrom = 6;
      } else {
        EXPECT_STREQ(e.what(), "Invalid audio: Input contains NaN or Inf");
      }
    }
    StreamingDenoiser reference(configWith(true), std::make_shared<FakePredictor>(4));
    for (std::size_t h = referenceFrom; h < continueAt; ++h) reference.process(hopAt(x, h));
    std::vector<float> y, expected;
    for (std::size_t h = continueAt; h < 40; ++h) {
      const auto out = den.process(hopAt(x, h));
      y.insert(y.end(), out.begin(), out.end());
      const auto ref = reference.process(hopAt(x, h));
      expected.insert(expected.end(), ref.begin(), ref.end());
    }
    EXPECT_EQ(y, expected);
    // Without this, two empty results would count as equal.
    EXPECT_FALSE(y.empty());
    for (const auto& erb : predictor->lastERB) {
      for (float v : erb) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

// A failed process leaves several whole hops pending; flush runs each of them
// (and the partial hop) instead of copying them all into one hop's room.
TEST(StreamingDenoiserTest, FlushAfterAFailedProcessRunsEveryPendingHop) {
  const std::vector<float> x = testSignal(480 * 14 + 100, 23);
  auto predictor = std::make_shared<FakePredictor>(4);
  StreamingDenoiser den(configWith(true), predictor);
  StreamingDenoiser reference(configWith(true), std::make_shared<FakePredictor>(4));
  // The first five hops are taken in without output, and the failure comes on the sixth. Hops 6 to
  // 14 and the 100 extra samples stay pending.
  predictor->failPredict = true;
  EXPECT_THROW(den.process(x),
               SonarelError);  // fails at hop 6, where the first batch is due: 9 hops wait
  // The model has to work again before the flush, which runs the pending hops through it.
  predictor->failPredict = false;
  auto expected = reference.process(x);
  const auto tail = reference.flush();
  expected.insert(expected.end(), tail.begin(), tail.end());
  const auto out = den.flush();
  // The partial hop counts as the fifteenth, so the padding rule gives 4 * 4 + 2 = 18 hops, less
  // one trimmed: 8160 samples. Here they all come from the flush.
  EXPECT_EQ(out.size(), expected.size());  // the failed hop is retried, nothing is lost
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(den.isFlushed());
}

TEST(StreamingDenoiserTest, UnevenBlocksMatchWholeHops) {
  const std::vector<float> x = testSignal(480 * 24, 13);
  auto run = [&](const std::vector<std::size_t>& sizes) {
    StreamingDenoiser den(configWith(true), std::make_shared<FakePredictor>(4));
    std::vector<float> y;
    std::size_t at = 0;
    for (std::size_t s : sizes) {
      const auto out = den.process(std::span<const float>(x).subspan(at, s));
      y.insert(y.end(), out.begin(), out.end());
      at += s;
    }
    return y;
  };
  std::vector<std::size_t> hops(24, 480);
  // 1000 + 440 = 1440 samples are three hops, and 21 more make the same 24 hops as the even run.
  // The first block leaves 40 samples that must be joined with the second.
  std::vector<std::size_t> uneven{1000, 440};
  for (std::size_t i = 0; i < 21; ++i) uneven.push_back(480);
  EXPECT_EQ(run(uneven), run(std::vector<std::size_t>(hops.begin(), hops.begin() + 24)));
}

TEST(StreamingDenoiserTest, ResetAndInvalidInput) {
  const std::vector<float> x = testSignal(480 * 30, 17);
  auto predictor = std::make_shared<FakePredictor>(10);
  // Half gain makes the output depend on the model, so a skipped model would show in the
  // comparison.
  predictor->maskValue = 0.5f;
  StreamingDenoiser den(configWith(true), predictor);
  auto runAll = [&] {
    std::vector<float> y;
    for (std::size_t h = 0; h < 30; ++h) {
      const auto out = den.process(hopAt(x, h));
      y.insert(y.end(), out.begin(), out.end());
    }
    return y;
  };
  const auto first = runAll();
  // Flushing first means the reset has to reopen a closed stream as well as clear its signal
  // state.
  den.flush();
  den.reset();
  EXPECT_FALSE(den.isFlushed());
  EXPECT_EQ(runAll(), first);

  den.reset();
  std::vector<float> bad(480, 0.1f);
  bad[100] = std::numeric_limits<float>::infinity();
  std::vector<float> y;
  for (std::size_t h = 0; h < 30; ++h) {
    // Both bad blocks are extra calls placed before the clean hop 7, which still follows. The
    // output can equal the first run only if the refused calls changed nothing.
    if (h == 7) {
      try {
        den.process(bad);
        ADD_FAILURE();
      } catch (const SonarelError& e) {
        EXPECT_STREQ(e.what(), "Invalid audio: Input contains NaN or Inf");
      }
      bad[100] = std::numeric_limits<float>::quiet_NaN();
      EXPECT_THROW(den.process(bad), SonarelError);
    }
    const auto out = den.process(hopAt(x, h));
    y.insert(y.end(), out.begin(), out.end());
  }
  EXPECT_EQ(y, first);
  EXPECT_TRUE(den.process({}).empty());

  predictor->failReset = true;
  EXPECT_THROW(den.reset(), SonarelError);
}

TEST(StreamingDenoiserTest, PredictorErrorKeepsTheFailingHop) {
  auto predictor = std::make_shared<FakePredictor>(1);
  StreamingDenoiser den(configWith(false), predictor);
  const std::vector<float> x = testSignal(480 * 4, 3);
  // With N = 1 the first batch is due on hop 3, so the first two hops give no output and the third
  // is the one that fails.
  EXPECT_TRUE(den.process(hopAt(x, 0)).empty());
  EXPECT_TRUE(den.process(hopAt(x, 1)).empty());
  predictor->failPredict = true;
  EXPECT_THROW(den.process(hopAt(x, 2)), SonarelError);
  // The next call then runs two hops, the failed one and its own, each giving 480 samples.
  predictor->failPredict = false;
  // The failed hop is still pending and runs again with the next block.
  EXPECT_EQ(den.process(hopAt(x, 3)).size(), 960u);
}

TEST(StreamingDenoiserTest, ProfilingSnapshot) {
  StreamingDenoiser off(configWith(true, false), std::make_shared<FakePredictor>(10));
  // Twelve hops reach a batch, so the missing snapshot is due to the setting and not to a lack of
  // work.
  off.process(std::vector<float>(480 * 12, 0.0f));
  EXPECT_FALSE(off.profilingSnapshot().has_value());

  StreamingDenoiser on(configWith(true, true), std::make_shared<FakePredictor>(10));
  // Even with profiling on, there is no snapshot before the first hop.
  EXPECT_FALSE(on.profilingSnapshot().has_value());
  // Five hops are too few for the first batch at hop 12, so hop data exist while the first-output
  // figures are still unset.
  on.process(std::vector<float>(480 * 5, 0.0f));
  auto early = on.profilingSnapshot();
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->firstOutputHops, 0);
  EXPECT_FALSE(early->firstOutputLatencyMs.has_value());
  // Now 25 hops in total, which pass the batches at hops 12 and 22 but not the one at 32.
  on.process(std::vector<float>(480 * 20, 0.0f));
  const auto s = on.profilingSnapshot();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->hopCount, 25);
  EXPECT_EQ(s->batchCount, 2);
  EXPECT_EQ(s->scheduledBatchCount, 2);
  EXPECT_EQ(s->executedPredictBatchCount, 2);
  EXPECT_EQ(s->firstOutputHops, 12);
  // Twelve hops of 480 samples at 48 kHz last 12 * 10 ms. The figure is stream time, not measured
  // time, so it can be compared exactly.
  EXPECT_EQ(s->firstOutputLatencyMs, 120.0);
  EXPECT_LE(s->p50HopTimeMs, s->p95HopTimeMs);
  EXPECT_LE(s->p99HopTimeMs, s->maxHopTimeMs);
}

}  // namespace
}  // namespace sonarel::dfn
