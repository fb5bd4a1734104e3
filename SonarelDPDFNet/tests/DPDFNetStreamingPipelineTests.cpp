// Tests of the DPDFNet streaming pipeline over fake predictors.
#include <gtest/gtest.h>

#include "FakePredictors.h"
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetVariant;
using dpdfnet_test::FakePredictor;
using dpdfnet_test::noise;
using sonarel::core::SonarelError;

namespace {

// Feeds the input hop by hop and joins the outputs. Samples after the last whole hop are dropped,
// so callers pass a multiple of h to get equal lengths.
std::vector<float> runHops(dp::DPDFNetStreamingPipeline& pipeline, const std::vector<float>& input,
                           std::int64_t h) {
  std::vector<float> out;
  for (std::size_t i = 0; i + static_cast<std::size_t>(h) <= input.size();
       i += static_cast<std::size_t>(h)) {
    auto hop = pipeline.processHop(
        std::span<const float>(input).subspan(i, static_cast<std::size_t>(h)), false);
    // Copied before the next call, so the helper does not depend on a hop's result staying valid
    // once the pipeline moves on.
    out.insert(out.end(), hop.begin(), hop.end());
  }
  return out;
}

}  // namespace

TEST(DPDFNetStreamingPipeline, IdentityPredictorDelaysByExactlyOneHop) {
  for (DPDFNetVariant variant : {DPDFNetVariant::dpdfnet2_48khz_hr, DPDFNetVariant::dpdfnet4}) {
    const auto schema = dp::schema(variant);
    auto predictor = std::make_shared<FakePredictor>();
    dp::DPDFNetStreamingPipeline pipeline(predictor, schema);
    // Eight hops of noise with a fixed seed: enough to check the overlap of neighbouring frames
    // well past the silent start.
    const auto input = noise(static_cast<std::size_t>(schema.hopSize * 8), 3);
    const auto out = runHops(pipeline, input, schema.hopSize);
    ASSERT_EQ(out.size(), input.size());
    // The first hop out is silence, because each output hop needs the following frame to be
    // complete. From then on, output sample i is input sample i - hopSize.
    for (std::int64_t i = 0; i < schema.hopSize; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6f);
    for (std::size_t i = schema.hopSize; i < out.size(); ++i)
      ASSERT_NEAR(out[i], input[i - schema.hopSize], 2e-5f);
    EXPECT_EQ(pipeline.totalHops(), 8);
    // Hop 0 carries no signal yet, so the first hop with real output has index 1.
    EXPECT_EQ(pipeline.firstOutputHopIndex(), 1);
    // The predictor gets two values per bin: 2 * 161 = 322 for dpdfnet4.
    EXPECT_EQ(predictor->seen.front().size(), static_cast<std::size_t>(2 * schema.freqBins));
  }
}

TEST(DPDFNetStreamingPipeline, RejectsBadHopsAndBadPredictorOutput) {
  const auto schema = dp::schema(DPDFNetVariant::dpdfnet4);
  auto predictor = std::make_shared<FakePredictor>();
  dp::DPDFNetStreamingPipeline pipeline(predictor, schema);
  // This pipeline sees none of the bad calls. Comparing with it at the end shows whether a refused
  // hop left traces in the other one.
  dp::DPDFNetStreamingPipeline reference(std::make_shared<FakePredictor>(), schema);
  const auto input = noise(160 * 3, 5);
  // Both the throw and its exact text are checked; a call that returns normally is recorded as a
  // failure.
  auto expectMessage = [&](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const SonarelError& error) {
      EXPECT_EQ(error.message(), text);
    }
  };
  expectMessage([&] { pipeline.processHop(std::vector<float>(159), false); },
                "Expected DPDFNet hop with 160 samples, got 159");
  std::vector<float> nanHop(160, 0.0f);
  nanHop[1] = std::nanf("");
  expectMessage([&] { pipeline.processHop(nanHop, false); }, "DPDFNet hop values must be finite");
  // The fake returns two values fewer, so 322 - 2 = 320 appears in the message.
  predictor->shorten = 2;
  expectMessage([&] { pipeline.processHop(std::span(input).first(160), false); },
                "DPDFNet spec_e count 320 does not match 322");
  predictor->shorten = 0;
  predictor->injectNaN = true;
  expectMessage([&] { pipeline.processHop(std::span(input).first(160), false); },
                "DPDFNet spec_e contains NaN or Inf");
  predictor->injectNaN = false;
  // Hops are counted on success alone. The refused ones include two that failed after the
  // predictor had run, so the count must not be raised before its output is checked.
  EXPECT_EQ(pipeline.totalHops(), 0);
  EXPECT_FALSE(pipeline.firstOutputHopIndex().has_value());
  // The failed attempts left the window and accumulator as they were.
  EXPECT_EQ(runHops(pipeline, input, 160), runHops(reference, input, 160));
}

TEST(DPDFNetStreamingPipeline, RetriedHopIsAnalysedExactlyAsOnItsFirstAttempt) {
  const auto schema = dp::schema(DPDFNetVariant::dpdfnet2_48khz_hr);
  auto failing = std::make_shared<FakePredictor>(0.5f);
  // The third call fails, when the window already holds earlier samples. A failure on the first
  // call would not show a window that was shifted twice.
  failing->failOnCall = 3;
  dp::DPDFNetStreamingPipeline pipeline(failing, schema);
  auto clean = std::make_shared<FakePredictor>(0.5f);
  dp::DPDFNetStreamingPipeline reference(clean, schema);
  const auto input = noise(480 * 5, 9);

  std::vector<float> out;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto hop = std::span<const float>(input).subspan(i * 480, 480);
    std::span<const float> result;
    try {
      result = pipeline.processHop(hop, false);
    } catch (const SonarelError&) {
      // The retry must find the window as it was before the failed attempt. Had that attempt
      // already shifted the hop in, the same samples would be analysed twice.
      result = pipeline.processHop(hop, false);  // the caller tries the same hop again
    }
    out.insert(out.end(), result.begin(), result.end());
  }
  EXPECT_EQ(out, runHops(reference, input, 480));
  // Five hops and one failed attempt make six calls. Entries 2 and 3 are the failed call and its
  // retry.
  ASSERT_EQ(failing->seen.size(), 6u);
  EXPECT_EQ(failing->seen[2], failing->seen[3]);  // the retry saw the same frame
  EXPECT_EQ(pipeline.totalHops(), 5);
}

TEST(DPDFNetStreamingPipeline, ResetReproducesTheFirstRun) {
  const auto schema = dp::schema(DPDFNetVariant::dpdfnet4);
  auto predictor = std::make_shared<FakePredictor>(0.7f);
  dp::DPDFNetStreamingPipeline pipeline(predictor, schema);
  const auto input = noise(160 * 6, 11);
  const auto first = runHops(pipeline, input, 160);
  // A reset has to clear the window, the accumulator and the counters, and pass the reset on to
  // the predictor. Anything left over would show in the exact comparison below.
  pipeline.reset();
  EXPECT_EQ(predictor->resets, 1);
  EXPECT_EQ(pipeline.totalHops(), 0);
  EXPECT_FALSE(pipeline.firstOutputHopIndex().has_value());
  EXPECT_EQ(pipeline.coreMLTimeMs(), 0.0);
  EXPECT_EQ(runHops(pipeline, input, 160), first);
  // The counter for the first real output starts afresh as well, so the second run has its silent
  // first hop again.
  EXPECT_EQ(pipeline.firstOutputHopIndex(), 1);
}
