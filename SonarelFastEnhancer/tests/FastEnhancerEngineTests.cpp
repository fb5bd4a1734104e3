// The engine's signal path and stream behaviour over small models made in the
// test: buffering, flush, reset, the mask blend, element types and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonarelCore/SonarelError.h"
#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "platform/coreml/ModelBuilder.h"
#include "testsupport/TempDir.h"

namespace sonarel::fastenhancer {
namespace {

namespace cm = platform::coreml;
using core::ComputeBackend;
using core::SonarelError;

// Checks the size tables and drives the engine over a small generated model whose outputs are
// known in advance. FakeModelOptions picks element types, the constant mask and which outputs
// exist; fakeTinyModel writes and loads that model, and the fixture wraps it in an engine of the
// tiny size. Because the mask ignores the input and the states just count hops, wrong samples
// point to the engine's buffering, transforms or state handling rather than to a network. Several
// tests compare an engine that failed or was reset with what a new one would give.
struct FakeModelOptions {
  cm::ElementType specType = cm::ElementType::float32;
  cm::ElementType maskType = cm::ElementType::float32;
  float maskReal = 1.0f;  // constant mask (maskReal, maskImag) for every bin
  float maskImag = 0.0f;
  bool withMask = true;
  bool withStates = true;
};

// A tiny-shaped model: a constant mask, and next states = states + 1.
std::shared_ptr<cm::Model> fakeTinyModel(const testsupport::TempDir& dir,
                                         const FakeModelOptions& o) {
  cm::ModelBuilder b;
  // The 512 bins are interleaved, real part at 2k and imaginary part at 2k + 1, hence 1024
  // constants below.
  b.input("compressed_spec", o.specType, {1, 512, 1, 2});
  std::vector<float> constant(1024);
  for (std::size_t k = 0; k < 512; ++k)
    constant[2 * k] = o.maskReal, constant[2 * k + 1] = o.maskImag;
  b.weight("zero", {1}, {0.0f})
      .weight("constant", {1, 512, 1, 2}, constant)
      .weight("one", {1}, {1.0f});
  // Multiplying by zero keeps the input connected to the mask without affecting it while the
  // spectrum is finite; an infinite or NaN bin gives NaN here, which carries into the mask.
  b.op("m0", "mul", {"compressed_spec", "zero"}, {"scaled"});
  b.op("m1", "add", {"scaled", "constant"}, {"mask"});
  // Leaving out an output drops only its declaration; the operations stay, so the model still runs
  // and the engine finds the name missing afterwards.
  if (o.withMask) b.output("mask", o.maskType, {1, 512, 1, 2});
  for (int i = 0; i < 2; ++i) {
    const std::string s = "gru_h_" + std::to_string(i);
    // Two states of {1, 20, 24} must agree with stateCount and stateShape for tiny, the size the
    // tests give the engine.
    b.input(s, o.specType, {1, 20, 24});
    b.op("n" + std::to_string(i), "add", {s, "one"}, {s + "_next"});
    if (o.withStates) b.output(s + "_next", o.specType, {1, 20, 24});
  }
  const auto url = dir / "Fake.mlmodelc";
  b.write(url);
  return cm::Model::load(url);
}

// Phase starts at zero on each call, so blocks from separate calls don't join into one continuous
// tone.
std::vector<float> sine(std::size_t n, double hz, float amplitude = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / 48000.0));
  return v;
}

TEST(FastEnhancerVariantTest, TableOfSizes) {
  struct Row {
    FastEnhancerVariant v;
    const char* raw;
    const char* resource;
    int states;
    std::vector<std::int64_t> shape;
  };
  const Row rows[] = {
      {FastEnhancerVariant::tiny, "t", "FastEnhancer_T_48kHz", 2, {1, 20, 24}},
      {FastEnhancerVariant::base, "b", "FastEnhancer_B_48kHz", 3, {1, 36, 36}},
      {FastEnhancerVariant::small, "s", "FastEnhancer_S_48kHz", 3, {1, 48, 48}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rawValue(r.v), r.raw);
    EXPECT_EQ(FastEnhancerVariantFromRawValue(r.raw), r.v);
    EXPECT_EQ(FastEnhancerVariantInfo::resourceName(r.v), r.resource);
    EXPECT_EQ(FastEnhancerVariantInfo::stateCount(r.v), r.states);
    EXPECT_EQ(FastEnhancerVariantInfo::stateShape(r.v), r.shape);
  }
  EXPECT_EQ(FastEnhancerVariantFromRawValue("S"), std::nullopt);
  EXPECT_EQ(FastEnhancerVariantInfo::displayName(FastEnhancerVariant::small),
            "FastEnhancer-S (207K params, 508 KB)");
}

TEST(FastEnhancerVariantTest, BackendValidation) {
  for (FastEnhancerVariant v : allFastEnhancerVariants) {
    for (ComputeBackend b : {ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::auto_}) {
      EXPECT_NO_THROW(FastEnhancerVariantInfo::validateBackend(v, b));
    }
    EXPECT_THROW(FastEnhancerVariantInfo::validateBackend(v, ComputeBackend::bnns), SonarelError);
  }
  EXPECT_NO_THROW(
      FastEnhancerVariantInfo::validateBackend(FastEnhancerVariant::small, ComputeBackend::ane));
  try {
    FastEnhancerVariantInfo::validateBackend(FastEnhancerVariant::tiny, ComputeBackend::ane);
    FAIL();
  } catch (const SonarelError& e) {
    // The message lists backends in a different order from supportedBackends, which returns cpu,
    // gpu, auto for tiny.
    EXPECT_EQ(std::string(e.what()),
              "Invalid configuration: FastEnhancerVariant t does not support backend .ane. "
              "Supported: .auto, .cpu, .gpu");
  }
}

TEST(FastEnhancerVariantTest, BadBackendThrowsBeforeAnyProgress) {
  int reports = 0;
  // The backend must be refused before the first progress call, so the counter has to stay at
  // zero.
  EXPECT_THROW(
      FastEnhancerEngine::createBlocking({FastEnhancerVariant::base, ComputeBackend::bnns},
                                         [&](const core::ModelLoadingState&) { ++reports; }),
      SonarelError);
  EXPECT_EQ(reports, 0);
}

// GoogleTest builds a new fixture for each test, and the directory outlives the engines, which are
// locals of the test body.
struct EngineFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::unique_ptr<FastEnhancerEngine> make(const FakeModelOptions& o = {}) {
    return std::make_unique<FastEnhancerEngine>(FastEnhancerVariant::tiny, fakeTinyModel(dir, o));
  }
};

TEST_F(EngineFixture, ConstantsAndContracts) {
  auto e = make();
  EXPECT_EQ(e->streamContract(), (core::NCStreamContract{48000, 512, 1024, true, true}));
  EXPECT_EQ(e->ncModelContract(),
            (core::NCModelContract{48000, 512, 1024, 1, 0, 0, core::NCRuntimeKind::coreML,
                                   core::NCInputLayout::compressedSpectrum}));
  // An unnormalised round trip scales by 2 * 1024 = 2048. An impulse at sample 256 has equal
  // energy in its 1024 bins, so losing the Nyquist bin removes 1/1024 of its peak: 2048 - 2 =
  // 2046.
  EXPECT_EQ(e->fftRoundTripScale(), 2046.0f);
  EXPECT_EQ(e->window()[0], 0.0f);
  // A periodic Hann window of 1024 peaks exactly at 512; a symmetric one would peak between 511
  // and 512 and miss 1.0.
  EXPECT_EQ(e->window()[512], 1.0f);
  ASSERT_EQ(e->gruStates().size(), 2u);
  EXPECT_EQ(e->gruStates()[0].shape(), (std::vector<std::int64_t>{1, 20, 24}));
}

TEST_F(EngineFixture, BuffersWholeHopsAndFlushes) {
  auto e = make();
  EXPECT_TRUE(e->process({}).empty());
  EXPECT_TRUE(e->process(sine(511, 440)).empty());
  // The 511 samples held back plus this one complete a hop.
  EXPECT_EQ(e->process(sine(1, 440)).size(), 512u);
  EXPECT_EQ(e->process(sine(1500, 440)).size(), 1024u);
  // 1500 = 2 * 512 + 476, so two hops come out and 476 samples wait.
  EXPECT_EQ(e->pendingCount(), 476u);
  // The 476 waiting samples are filled up to a hop, then one more hop brings out the overlap-add
  // carry: 2 * 512. After that the stream is closed until reset.
  EXPECT_EQ(e->flush().size(), 1024u);
  EXPECT_THROW(e->flush(), SonarelError);
  EXPECT_THROW(e->process(sine(10, 440)), SonarelError);
  e->reset();
  EXPECT_EQ(e->flush().size(), 512u);  // nothing pending: only the carry hop
}

TEST_F(EngineFixture, NonFiniteBlockLeavesPendingAsItWas) {
  auto e = make();
  e->process(sine(100, 440));
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto block = sine(700, 440);
    // With 100 samples pending, the bad value would sit at position 799, past the first whole hop.
    // The count stays at 100 only if the entire block is checked before a sample is queued or a
    // hop runs.
    block[699] = bad;
    try {
      e->process(block);
      FAIL();
    } catch (const SonarelError& err) {
      EXPECT_EQ(std::string(err.what()), "Invalid audio: Input contains NaN or Inf");
    }
    EXPECT_EQ(e->pendingCount(), 100u);
  }
}

// With the mask blended fully toward identity, the engine is a delay line: a
// 1 kHz sine comes back 512 samples later, scaled by 1024/1023.
TEST_F(EngineFixture, IdentityMaskDelaysByOneHop) {
  struct Case {
    const char* name;
    FakeModelOptions model;
    float strength;
  };
  FakeModelOptions garbage;
  garbage.maskReal = 0.1f;
  // A mask far from identity, so any trace of it at strength 0 would break the delay-line
  // comparison.
  garbage.maskImag = 0.7f;
  FakeModelOptions halfIdentity;
  halfIdentity.specType = cm::ElementType::float16;
  halfIdentity.maskType = cm::ElementType::float16;
  const Case cases[] = {
      {"strength 0 ignores the model's mask", garbage, 0.0f},
      {"identity mask at full strength", FakeModelOptions{}, 1.0f},
      {"strength above 1 acts as 1", FakeModelOptions{}, 3.0f},
      {"float16 model", halfIdentity, 1.0f},
  };
  for (const Case& c : cases) {
    testsupport::TempDir d;
    FastEnhancerEngine e(FastEnhancerVariant::tiny, fakeTinyModel(d, c.model));
    e.maskStrength = c.strength;
    const auto in = sine(512 * 20, 1000);
    const auto out = e.process(in);
    ASSERT_EQ(out.size(), in.size());
    // The engine divides by the measured 2046, but a 1 kHz sine has almost nothing at Nyquist and
    // really comes back scaled by 2048: 2048 / 2046 = 1024 / 1023.
    const float gain = 1024.0f / 1023.0f;
    // Half precision rounds the spectrum and mask far more coarsely, hence the limit a hundred
    // times wider.
    const float tolerance = c.model.specType == cm::ElementType::float16 ? 2e-3f : 2e-5f;
    float worst = 0;
    // Starts at the third hop, past the silent first hop and the one holding the sine's onset;
    // out[n] pairs with in[n - 512].
    for (std::size_t n = 1024; n < out.size(); ++n)
      worst = std::max(worst, std::fabs(out[n] - gain * in[n - 512]));
    EXPECT_LT(worst, tolerance) << c.name;
    // The first frame's first half is the zeroed history, so its output carries almost no signal.
    for (std::size_t n = 0; n < 512; ++n)
      ASSERT_LT(std::fabs(out[n]), 1e-3f) << c.name;  // near-silent first hop
  }
}

// The engine takes its element type from the model's compressed_spec input and creates the
// recurrent states in that same type.
TEST_F(EngineFixture, ElementTypeFollowsTheDeclaredInput) {
  FakeModelOptions half;
  half.specType = cm::ElementType::float16;
  EXPECT_EQ(make(half)->modelDataType(), cm::MultiArrayDataType::float16);
  EXPECT_EQ(make()->modelDataType(), cm::MultiArrayDataType::float32);
  EXPECT_EQ(make(half)->gruStates()[1].dataType(), cm::MultiArrayDataType::float16);
}

TEST_F(EngineFixture, StatesFeedBackAndResetToZero) {
  auto e = make();
  e->process(sine(512 * 3, 300));
  EXPECT_EQ(e->gruStates()[0][0], 3.0);  // three hops, each adding one
  // Index 479 is the last of 20 * 24 = 480 values, so the whole array was carried from hop to hop,
  // not just its start.
  EXPECT_EQ(e->gruStates()[1][479], 3.0);
  e->reset();
  EXPECT_EQ(e->gruStates()[0][0], 0.0);
  EXPECT_EQ(e->pendingCount(), 0u);
}

TEST_F(EngineFixture, MissingOutputsAreReported) {
  FakeModelOptions noMask;
  noMask.withMask = false;
  FakeModelOptions noStates;
  noStates.withStates = false;
  // With both next states missing, the error names the first one, gru_h_0_next.
  const std::pair<FakeModelOptions, const char*> cases[] = {
      {noMask, "Prediction failed: Missing mask in model output"},
      {noStates, "Prediction failed: Missing gru_h_0_next in model output"},
  };
  for (const auto& [options, text] : cases) {
    testsupport::TempDir d;
    FastEnhancerEngine e(FastEnhancerVariant::tiny, fakeTinyModel(d, options));
    try {
      e.process(sine(600, 440));
      FAIL() << text;
    } catch (const SonarelError& err) {
      EXPECT_EQ(std::string(err.what()), text);
    }
    // 600 - 512 = 88.
    EXPECT_EQ(e.pendingCount(), 88u);  // the failed hop is gone, the rest stays
    // A failed flush leaves the engine streaming.
    EXPECT_THROW(e.flush(), SonarelError);
    EXPECT_FALSE(e.isFlushed());
  }
}

// Bad samples: NaN and infinities are refused before anything changes; huge
// finite samples are taken, and when they overflow the signal path the hop
// fails and the engine starts clean, so no NaN lingers in its state.
TEST_F(EngineFixture, BadSamplesNeverPoisonTheStream) {
  const float inf = std::numeric_limits<float>::infinity();
  // The last three are finite and pass the input check, but squaring even 1e20 gives 1e40, beyond
  // the float maximum of about 3.4e38.
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, 3e38f, -3e38f};
  const auto before = sine(700, 440);  // one hop runs, 188 samples wait
  const auto after = sine(512 * 4, 300);
  for (const float value : bads) {
    SCOPED_TRACE(value);
    auto e = make();
    auto reference = make();
    e->process(before);
    auto bad = sine(512, 440);
    // Queued behind the 188 waiting samples, it becomes sample 288 of the next 512-sample hop.
    bad[100] = value;  // lands in the next hop
    try {
      for (float v : e->process(bad)) ASSERT_TRUE(std::isfinite(v));
      // Reaching this line means process accepted the block, which is allowed only for a finite
      // value; the hops that follow must then stay finite too.
      EXPECT_TRUE(std::isfinite(value));
      for (float v : e->process(after)) ASSERT_TRUE(std::isfinite(v));
      continue;
    } catch (const SonarelError& err) {
      if (!std::isfinite(value)) {
        // Refused whole before anything changed: as if it had never been given.
        EXPECT_EQ(err.kind(), SonarelError::Kind::invalidAudio);
        EXPECT_EQ(e->pendingCount(), 188u);
        reference->process(before);
      } else {
        // The overflowing hop failed and took the stream state with it: what
        // follows comes out as from a new engine.
        EXPECT_EQ(err.kind(), SonarelError::Kind::predictionFailed) << err.what();
        EXPECT_EQ(e->pendingCount(), 188u);
        // The failed hop used the 188 waiting samples and the first 324 of this block, so its last
        // 188 are still pending. A new engine given just those must match from here on.
        reference->process(std::span<const float>(bad).subspan(512 - 188));
      }
    }
    // Exact equality: a leftover of the history, the carry or the recurrent states would show as a
    // difference.
    EXPECT_EQ(e->process(after), reference->process(after));
    for (const auto& state : e->gruStates()) EXPECT_TRUE(std::isfinite(state[0]));
  }
}

// A failed hop leaves the later whole hops of its block pending; flush runs
// each of them, then the partial hop and the carry hop.
TEST_F(EngineFixture, FlushAfterAFailedProcessRunsEveryPendingHop) {
  auto e = make();
  auto block = sine(512 * 3 + 100, 440);
  // Finite, so the block is accepted, but it overflows the first hop and leaves 2 * 512 + 100
  // samples queued.
  block[5] = 3e38f;
  EXPECT_THROW(e->process(block), SonarelError);
  EXPECT_EQ(e->pendingCount(), 512u * 2 + 100);
  const auto out = e->flush();
  // Two whole hops, the 100 samples filled up to a third, and the carry hop: 4 * 512 = 2048.
  EXPECT_EQ(out.size(), 512u * 4);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(e->isFlushed());
  EXPECT_EQ(e->pendingCount(), 0u);
}

}  // namespace
}  // namespace sonarel::fastenhancer
