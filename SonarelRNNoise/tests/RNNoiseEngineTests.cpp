// Engine behaviour over a fake library: buffering, flush, reset, scaling and
// failures, exactly as the pipeline and the harness rely on them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "testsupport/AllocationCounting.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelRNNoise/RNNoiseEngine.h"

namespace sonarel::rnnoise {
namespace {

using core::SonarelError;

// Records what reaches the library; its "denoised" frame is the input halved,
// so output and input can be told apart.
class FakeLibrary final : public RNNoiseLibrary {
 public:
  // Only successful creates are counted, while frames also counts the one made to fail.
  int created = 0, destroyed = 0, frames = 0;
  bool failCreate = false;
  // Zero never fails, because frames is raised to at least 1 before the comparison.
  int failOnFrame = 0;  // the frame (counting from 1) whose processing throws
  float firstIn = 0, lastIn = 0;

  State create() override {
    if (failCreate) return nullptr;
    ++created;
    // The count serves as a handle (1, 2, ...): non-null, so the engine accepts it, and never
    // dereferenced by this fake.
    return reinterpret_cast<State>(static_cast<std::uintptr_t>(created));
  }
  float processFrame(State, float* out, const float* in) override {
    ++frames;
    if (frames == failOnFrame) throw std::runtime_error("library failure");
    // Holds the edge samples of the latest frame that did not fail, as scaled by the engine.
    firstIn = in[0];
    lastIn = in[479];
    for (int i = 0; i < 480; ++i) out[i] = in[i] * 0.5f;
    // Must be finite, or the engine would treat the frame as failed and replace the state.
    return 0;
  }
  void destroy(State) override { ++destroyed; }
};

// Each sample differs from its neighbour by 1e-4, so a shifted or repeated frame shows up in a
// comparison of values.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-4f;
  return v;
}

struct Fixture : ::testing::Test {
  // Declared before the engine because members are initialised in this order and the engine takes
  // it. Constructing the engine already calls create once, so created is 1 when a test body
  // starts.
  std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
  RNNoiseEngine engine{RNNoiseVariant::standard, lib};
};

TEST(RNNoiseVariantTest, RawValuesAndContracts) {
  EXPECT_EQ(rawValue(RNNoiseVariant::standard), "standard");
  EXPECT_EQ(RNNoiseVariantFromRawValue("standard"), RNNoiseVariant::standard);
  EXPECT_EQ(RNNoiseVariantFromRawValue("Standard"), std::nullopt);
  EXPECT_EQ(RNNoiseVariantFromRawValue(""), std::nullopt);
  EXPECT_EQ(displayName(RNNoiseVariant::standard), "RNNoise (native C, 48 kHz)");

  RNNoiseEngine engine(RNNoiseVariant::standard, std::make_shared<FakeLibrary>());
  const auto m = engine.ncModelContract();
  EXPECT_EQ(m, (core::NCModelContract{48000, 480, 960, 1, 0, 0, core::NCRuntimeKind::nativeC,
                                      core::NCInputLayout::waveform}));
  EXPECT_EQ(engine.streamContract(), (core::NCStreamContract{48000, 480, 480, true, true}));
  EXPECT_EQ(engine.sampleRate(), 48000);
  EXPECT_EQ(engine.hopSize(), 480);
  EXPECT_EQ(engine.latencySamples(), 480);
}

TEST_F(Fixture, BuffersUntilWholeFrames) {
  struct Step {
    std::size_t in;
    std::size_t out;
    std::size_t pending;
  };
  // 479 -> nothing; +1 -> one frame; 1000 -> two frames, 40 pending; 440 -> one frame.
  const Step steps[] = {{479, 0, 479}, {1, 480, 0}, {1000, 960, 40}, {440, 480, 0}, {0, 0, 0}};
  // The steps share one engine, so each result depends on what the earlier ones left pending.
  for (const Step& s : steps) {
    EXPECT_EQ(engine.process(ramp(s.in)).size(), s.out) << s.in;
    EXPECT_EQ(engine.pendingCount(), s.pending) << s.in;
  }
  // The steps feed 479 + 1 + 1000 + 440 = 1920 samples, exactly four frames; the empty block adds
  // none.
  EXPECT_EQ(lib->frames, 4);
}

TEST_F(Fixture, ScalesToLibraryRangeAndBack) {
  std::vector<float> frame(480, 0.25f);
  frame.front() = 1.0f;
  frame.back() = -1.0f;
  const auto out = engine.process(frame);
  EXPECT_EQ(lib->firstIn, 32768.0f);
  EXPECT_EQ(lib->lastIn, -32768.0f);
  ASSERT_EQ(out.size(), 480u);
  // 1.0 goes in as 32768, is halved to 16384 and comes back as 0.5. Exact comparison works because
  // each factor is a power of two.
  EXPECT_EQ(out.front(), 0.5f);
  EXPECT_EQ(out[1], 0.125f);
}

TEST_F(Fixture, FlushCompletesPartialFrameAndThenRefuses) {
  EXPECT_EQ(engine.process(ramp(1000)).size(), 960u);
  const auto tail = engine.flush();
  // The 40 samples left after two frames; the outputs of the 440 padding zeros are cut off.
  EXPECT_EQ(tail.size(), 40u);
  EXPECT_TRUE(engine.isFlushed());
  EXPECT_THROW(engine.flush(), SonarelError);
  try {
    // Ten samples would complete no frame, so the refusal must come before any buffering.
    engine.process(ramp(10));
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::streamFlushed);
  }
}

TEST_F(Fixture, FlushOnNewEngineIsEmpty) {
  EXPECT_TRUE(engine.flush().empty());
  // With nothing pending, flush does not run a frame of pure padding.
  EXPECT_EQ(lib->frames, 0);
}

TEST_F(Fixture, NonFiniteBlockRejectedWholeWithoutEffect) {
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    auto block = ramp(600);
    // The block is longer than a frame, so accepting it would have run the library, and the 300
    // good samples in front of the bad one must not be kept either.
    block[300] = bad;
    try {
      engine.process(block);
      FAIL();
    } catch (const SonarelError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid audio: Input contains NaN or Inf");
    }
    EXPECT_EQ(engine.pendingCount(), 0u);
  }
  EXPECT_EQ(lib->frames, 0);
}

TEST_F(Fixture, ResetRecreatesStateAndReopens) {
  // Runs one frame and leaves 220 samples pending for the flush.
  engine.process(ramp(700));
  engine.flush();
  engine.reset();
  EXPECT_FALSE(engine.isFlushed());
  EXPECT_EQ(engine.pendingCount(), 0u);
  // One create from the constructor and one from reset; flush leaves the state alone.
  EXPECT_EQ(lib->created, 2);
  EXPECT_EQ(lib->destroyed, 1);
  EXPECT_EQ(engine.process(ramp(480)).size(), 480u);
}

TEST_F(Fixture, FailedRecreationLeavesNoStateUntilNextReset) {
  lib->failCreate = true;
  try {
    engine.reset();
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(std::string(e.what()), "Model load failed: rnnoise_create returned nil");
  }
  // Buffering needs no state, so this call succeeds even though the recreation failed.
  engine.process(ramp(100));
  try {
    engine.process(ramp(500));  // completes a frame: consumed, error thrown
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(std::string(e.what()), "Model load failed: RNNoise state is unavailable");
  }
  // 100 + 500 = 600 samples, less the failing frame of 480.
  EXPECT_EQ(engine.pendingCount(), 120u);  // the failing frame is gone, the rest stays
  lib->failCreate = false;
  engine.reset();
  EXPECT_EQ(engine.process(ramp(480)).size(), 480u);
}

// A failed process leaves several whole frames pending; flush runs each of
// them (and the partial frame) instead of copying them into one frame's room.
TEST_F(Fixture, FlushAfterAFailedProcessRunsEveryPendingFrame) {
  lib->failOnFrame = 1;
  EXPECT_THROW(engine.process(ramp(480 * 4 + 100)), std::runtime_error);
  // The first of four whole frames was consumed by the failure, which leaves 1540 samples. The
  // fake fails only on that frame number, so the flush can run the rest.
  EXPECT_EQ(engine.pendingCount(), 480u * 3 + 100);
  const auto out = engine.flush();
  ASSERT_EQ(out.size(), 480u * 3 + 100);
  const auto in = ramp(480 * 4 + 100);
  // The first frame is lost, so output i belongs to input 480 + i.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.5f * in[480 + i]) << i;
  EXPECT_TRUE(engine.isFlushed());
  EXPECT_EQ(engine.pendingCount(), 0u);
}

TEST_F(Fixture, FlushFailureStillFlushes) {
  lib->failCreate = true;
  EXPECT_THROW(engine.reset(), SonarelError);
  // Something must be pending: with no samples left, flush would run no frame and would not notice
  // the missing state.
  engine.process(ramp(10));
  EXPECT_THROW(engine.flush(), SonarelError);
  EXPECT_TRUE(engine.isFlushed());
  EXPECT_EQ(engine.pendingCount(), 0u);
}

TEST(RNNoiseEngineConstruction, FailsWhenLibraryCannotCreate) {
  auto lib = std::make_shared<FakeLibrary>();
  lib->failCreate = true;
  EXPECT_THROW(RNNoiseEngine(RNNoiseVariant::standard, lib), SonarelError);
}

TEST(RNNoiseEngineConstruction, FrameOfWrongLengthRefused) {
  RNNoiseEngine engine(RNNoiseVariant::standard, std::make_shared<FakeLibrary>());
  try {
    // Called directly because process would simply buffer 479 samples and never reach the length
    // check.
    engine.processFrame(ramp(479));
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid audio: RNNoise requires exactly 480 samples per frame");
  }
}

TEST(RNNoiseABSummary, ComparesCommonPrefix) {
  const std::vector<float> a{1, 2, 3, 4};
  const std::vector<float> b{1, 2.5f, 2, 4, 9};
  const auto s = veyra::pipeline::RNNoiseABComparisonSummary::make(a, b);
  EXPECT_EQ(s.originalSamples, 4);
  EXPECT_EQ(s.candidateSamples, 5);
  EXPECT_TRUE(s.allFinite);
  EXPECT_DOUBLE_EQ(s.maxAbsDelta, 1.0);
  // Over the four shared positions the differences are 0, 0.5, -1 and 0, so the squares sum to
  // 1.25 and the root mean square is about 0.559. The fifth candidate sample counts towards the
  // length only.
  EXPECT_DOUBLE_EQ(s.rmsDelta, std::sqrt((0.25 + 1.0) / 4.0));
  const std::vector<float> empty;
  const std::vector<float> nan{std::numeric_limits<float>::quiet_NaN()};
  // There is no shared position here, so both deltas are 0, yet the NaN must still clear
  // allFinite.
  const auto e = veyra::pipeline::RNNoiseABComparisonSummary::make(empty, nan);
  EXPECT_FALSE(e.allFinite);
  EXPECT_EQ(e.maxAbsDelta, 0.0);
  EXPECT_EQ(e.rmsDelta, 0.0);
}

// An engine whose hop is not positive must not make the harness loop forever.
class ZeroHopEngine final : public core::StreamingEnhancer {
 public:
  core::NCModelContract ncModelContract() const override { return {}; }
  core::NCStreamContract streamContract() const override { return {48000, 0, 0, false, false}; }
  // Echoes its input, so the length of the rendered output shows that each sample was fed once.
  std::vector<float> process(std::span<const float> s) override { return {s.begin(), s.end()}; }
  std::vector<float> flush() override { return {}; }
  void reset() override {}
};

TEST(RNNoiseABHarnessTest, RendersWholeBufferEvenWithoutPositiveHop) {
  ZeroHopEngine engine;
  EXPECT_EQ(RNNoiseABHarness::render(engine, ramp(37)).size(), 37u);
}

TEST(RNNoiseABHarnessTest, RenderWalksHopsAndFlushes) {
  auto lib = std::make_shared<FakeLibrary>();
  RNNoiseEngine engine(RNNoiseVariant::standard, lib);
  // 960 samples come from process and the last 40 from flush.
  EXPECT_EQ(RNNoiseABHarness::render(engine, ramp(1000)).size(), 1000u);
  // The first render left the engine flushed, so without the reset this one would throw.
  EXPECT_EQ(RNNoiseABHarness::render(engine, ramp(1000)).size(), 1000u);  // render resets first
}

// With the real library: after warm-up a frame allocates nothing, through the
// caller-owned-buffer form (the engine runs on real-time threads).
TEST(RNNoiseRealTime, FramesAllocateNothingAfterWarmUp) {
  RNNoiseEngine engine;
  std::vector<float> input(480 * 40);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) +
               0.01f * std::sin(2.1f * static_cast<float>(i));
  std::vector<float> out;
  // Room for one frame, which processInto needs in order not to allocate for its output.
  out.reserve(480);
  // Five frames run before counting starts, so allocations made on first use are left out.
  for (std::size_t f = 0; f < 5; ++f)
    engine.processInto(std::span(input).subspan(f * 480, 480), out);
  testsupport::AllocationScope scope;
  std::size_t produced = 0;
  for (std::size_t f = 5; f < 40; ++f) {
    engine.processInto(std::span(input).subspan(f * 480, 480), out);
    produced += out.size();
  }
  EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
  // Shows that the 35 counted frames really ran; calls that only buffered could also pass the
  // allocation check.
  EXPECT_EQ(produced, 35u * 480u);
}

}  // namespace
}  // namespace sonarel::rnnoise
