// Tests of the DeepFilterNet BNNS engine over small stand-in graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/BNNSEngine.h"
#include "platform/coreml/ModelBuilder.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/TempDir.h"

namespace sonarel::dfn {
namespace {

using core::SonarelError;
using platform::coreml::Attr;
using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;

// The defaults build a graph the engine accepts. A test overrides a single field with a designated
// initializer, so an error can be traced to that one difference.
struct GraphOptions {
  bool withCoefs = true;
  bool oversized = false;
  bool extraInput = false;
  ElementType features = ElementType::float16;
  ElementType maskType = ElementType::float16;
};

/// A small stand-in for a DeepFilterNet graph with N = 1: masks = ERB features
/// + a counter kept in "state_enc", coefficients from a constant.
std::filesystem::path writeGraph(const testsupport::TempDir& dir, const GraphOptions& o) {
  ModelBuilder b;
  const ElementType f16 = ElementType::float16;
  const ElementType f32 = ElementType::float32;
  b.input("feat_erbs", o.features, {1, 1, 1, 32});
  b.input("feat_specs", f16, {1, 1, 1, 96, 2});
  if (o.extraInput) b.input("extra", f32, {1, 4});
  // 40000 floats of 4 bytes make 160000 bytes, which is past the 131072-byte buffer named in the
  // expected message.
  if (o.oversized) b.input("big", f32, {1, 40000});
  b.input("state_enc", f32, {1, 256, 1});
  b.weight("one", {1}, {1.0f});
  std::vector<float> coefs(960);
  // The values cycle through 0, 0.125 … 1.125 every ten entries. Multiples of 1/8 in this range
  // are exact as half floats, so the trip through the float16 output loses nothing.
  for (std::size_t i = 0; i < coefs.size(); ++i) coefs[i] = static_cast<float>(i % 10) * 0.125f;
  b.weight("coefs", {1, 1, 96, 10}, coefs);
  // Adds 1 to the whole state through broadcasting. The graph itself remembers nothing: the count
  // grows only if the engine feeds "state_enc_next" back as "state_enc" on the next call.
  b.op("next", "add", {"state_enc", "one"}, {"state_enc_next"});
  b.op("flat", "reshape", {"state_enc"}, {"flat"}, {Attr("shape", {256})});
  // Reads element 0 of the incoming state, not of the incremented one, so the first call after a
  // reset adds 0 to the masks.
  b.op("counter", "slice", {"flat"}, {"counter"},
       {Attr("axis", 0), Attr("begin", 0), Attr("end", 1)});
  b.op("erb", "reshape", {"feat_erbs"}, {"erb"}, {Attr("shape", {1, 1, 1, 32})});
  b.op("mask", "add", {"erb", "counter"}, {"masks"});
  // Without this op and its matching output below, the weight stays in the graph but no 'df_coefs'
  // argument exists for the engine to find.
  if (o.withCoefs) b.op("coef", "identity", {"coefs"}, {"df_coefs"});
  b.output("masks", o.maskType, {1, 1, 1, 32});
  if (o.withCoefs) b.output("df_coefs", f16, {1, 1, 96, 10});
  b.output("state_enc_next", f32, {1, 256, 1});
  const auto url = dir / "Fake.mlmodelc";
  b.write(url);
  return url;
}

DFBatchPrediction predict(BNNSEngine& engine, const std::vector<float>& erb) {
  const std::vector<float> spec(481, 0.0f), feat(96, 0.25f);
  const std::vector<std::span<const float>> s{spec}, e{erb}, f{feat};
  return engine.predictBatch(s, s, e, f, f);
}

TEST(BNNSEngineTest, RefusesStandardBeforeLookingForTheModel) {
  try {
    // No model path is given, so the error kind shows the order of the checks: a search that ran
    // first would report a missing resource instead of an unsupported variant.
    BNNSEngine engine(ModelVariant::standard);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::modelLoadFailed);
    EXPECT_EQ(e.message(),
              "BNNS Graph backend does not support variant 'standard' because the model requires "
              "`specs` input");
  }
  try {
    // This variant passes the first check, so the search for the model runs and fails. The test
    // relies on that resource not being found where the tests run.
    BNNSEngine engine(ModelVariant::v2b_n1);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
    EXPECT_EQ(e.message(), "DeepFilterNet3_v2b_N1_ANE");
  }
}

TEST(BNNSEngineTest, RunsTheGraphAndCarriesItsState) {
  testsupport::TempDir dir;
  BNNSEngine engine(ModelVariant::v2b_n1, writeGraph(dir, {}));
  EXPECT_EQ(engine.modelContract(), (CoreMLModelContract{1, false, 2, 2}));
  std::vector<float> erb(32);
  // Steps of 0.5 from -3.0 to 12.5 are exact as half floats, and so are their sums with the
  // counter.
  for (std::size_t b = 0; b < 32; ++b) erb[b] = 0.5f * static_cast<float>(b) - 3.0f;

  for (float counter : {0.0f, 1.0f, 2.0f}) {
    const auto out = predict(engine, erb);
    ASSERT_EQ(out.masks.size(), 1u);
    ASSERT_EQ(out.coefs.size(), 1u);
    for (std::size_t b = 0; b < 32; ++b) EXPECT_FLOAT_EQ(out.masks[0][b], erb[b] + counter);
    // Index 7 gives 7 · 0.125 = 0.875; index 953 gives 953 % 10 = 3, so 0.375. The second lies in
    // the last bin's row, which shows that the whole array is copied.
    EXPECT_FLOAT_EQ(out.coefs[0][7], 0.875f);
    EXPECT_FLOAT_EQ(out.coefs[0][953], 0.375f);
  }
  // Three calls have brought the counter to 3. Only a cleared state makes the next mask equal the
  // plain ERB value again.
  engine.resetState();
  EXPECT_FLOAT_EQ(predict(engine, erb).masks[0][3], erb[3]);

  // Values beyond the half range reach the graph as infinities.
  erb[0] = 1.0e6f;
  // The largest finite half is 65504, so 1.0e6 overflows. Adding the counter, now 1, leaves
  // infinity unchanged.
  EXPECT_EQ(predict(engine, erb).masks[0][0], std::numeric_limits<float>::infinity());
}

// The pipeline calls this once per batch on the audio path: with its
// prediction reused, a batch allocates nothing (state names and outputs are
// resolved when the engine is made).
TEST(BNNSEngineTest, BatchIntoAReusedPredictionAllocatesNothing) {
  if (!testsupport::countsCAllocations()) GTEST_SKIP() << "counted in the normal build";
  testsupport::TempDir dir;
  BNNSEngine engine(ModelVariant::v2b_n1, writeGraph(dir, {}));
  const std::vector<float> spec(481, 0.0f), feat(96, 0.25f), erb(32, 0.5f);
  const std::vector<std::span<const float>> s{spec}, e{erb}, f{feat};
  DFBatchPrediction result;
  // A warm-up call outside the counted scope lets the result get its storage. It also uses counter
  // value 0, so the ten counted calls see 1 to 10.
  engine.predictBatchInto(s, s, e, f, f, result);
  testsupport::AllocationScope scope;
  for (int i = 0; i < 10; ++i) engine.predictBatchInto(s, s, e, f, f, result);
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_FLOAT_EQ(result.masks[0][0], 0.5f + 10.0f);  // the counter state moved on every batch
}

TEST(BNNSEngineTest, PositionsWithoutAKnownNameGetGapBuffers) {
  testsupport::TempDir dir;
  BNNSEngine engine(ModelVariant::v3_bt_n1, writeGraph(dir, {.extraInput = true}));
  EXPECT_EQ(engine.gapBufferCount(), 1u);
  EXPECT_EQ(engine.argCount(), 7u);  // three outputs, four inputs
  // The extra input feeds no operation, so it must not disturb the masks: the counter is 0 and the
  // ERB value comes back as it was.
  EXPECT_EQ(predict(engine, std::vector<float>(32, 0.5f)).masks[0][0], 0.5f);
}

// A graph that lacks an output the pipeline reads, or whose argument would
// not fit the fixed buffers, is refused when the engine is made.
TEST(BNNSEngineTest, RefusesGraphsItCannotServe) {
  struct Case {
    const char* label;
    GraphOptions options;
    const char* message;
  };
  const Case cases[] = {
      {"no coefficients", {.withCoefs = false}, "BNNS graph for v2b_n1 has no 'df_coefs' argument"},
      {"oversized argument",
       {.oversized = true},
       "BNNS argument 'big' of v2b_n1 needs 160000 bytes, more than the 131072-byte buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir dir;
    try {
      BNNSEngine engine(ModelVariant::v2b_n1, writeGraph(dir, c.options));
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::modelLoadFailed);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The engine writes features and reads masks as half floats: a 32-bit
  // argument would give garbage masks silently, so the graph is refused.
  const std::pair<GraphOptions, const char*> wrongTypes[] = {
      {{.features = ElementType::float32},
       "BNNS argument 'feat_erbs' of v2b_n1 holds 128 bytes, not 1 × 32 half floats"},
      {{.maskType = ElementType::float32},
       "BNNS argument 'masks' of v2b_n1 holds 128 bytes, not 1 × 32 half floats"},
  };
  for (const auto& [options, message] : wrongTypes) {
    SCOPED_TRACE(message);
    testsupport::TempDir dir;
    try {
      BNNSEngine engine(ModelVariant::v2b_n1, writeGraph(dir, options));
      ADD_FAILURE() << "accepted";
    } catch (const SonarelError& e) {
      // A wrong element type is reported as an invalid resource, unlike the missing or oversized
      // arguments above. The 128 bytes in the message are 32 floats of 4 bytes; 32 halves would
      // take 64.
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
      EXPECT_EQ(e.message(), message);
    }
  }
  testsupport::TempDir empty;
  try {
    BNNSEngine engine(ModelVariant::v2b_n1, empty / "Missing.mlmodelc");
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.message(), "BNNS graph compilation failed for v2b_n1");
  }
}

TEST(BNNSEngineTest, FloatArrayFromHalf) {
  EXPECT_TRUE(floatArrayFromHalf(nullptr, 0).empty());
  // With exponent bias 15, 0x3C00 has exponent 15 and is 1.0, 0xC000 has the sign bit and exponent
  // 16 and is -2.0, and 0x3800 has exponent 14 and is 0.5.
  const platform::foundation::Half values[] = {0x3C00, 0xC000, 0x3800};
  EXPECT_EQ(floatArrayFromHalf(values, 3), (std::vector<float>{1.0f, -2.0f, 0.5f}));
}

}  // namespace
}  // namespace sonarel::dfn
