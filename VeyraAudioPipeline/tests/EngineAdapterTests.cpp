// The engine adapter and its rate converters, with scripted engines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "VeyraAudioPipeline/EngineAdapter.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/AudioFixtures.h"

namespace vp = veyra::pipeline;
using sonarel::core::NCModelContract;
using sonarel::core::NCStreamContract;
using sonarel::core::SonarelError;
using testsupport::ramp;

namespace {

// Derives from std::runtime_error and not from SonarelError, so the error table below can check
// that a foreign exception is counted under its own class name, without a namespace.
struct CustomEngineError : std::runtime_error {
  CustomEngineError() : std::runtime_error("custom") {}
};

/// Returns its input (block by block) unless told to fail or to corrupt it.
class ScriptedEngine final : public sonarel::core::StreamingEnhancer {
 public:
  // The shape is stored unchecked, so the death tests can build engines with a zero rate or hop
  // and leave the refusal to the adapter.
  ScriptedEngine(std::int64_t rate, std::int64_t hop, std::int64_t latency = 0)
      : contract_{rate, hop, latency, true, true} {}
  NCModelContract ncModelContract() const override { return {}; }
  NCStreamContract streamContract() const override { return contract_; }
  std::vector<float> process(std::span<const float> samples) override {
    // The block is logged before the failure check, so a call that throws still appears in
    // `blocks`.
    blocks.emplace_back(samples.begin(), samples.end());
    // One shot: the flag is cleared before the throw, so the next call succeeds. `failure` must be
    // set first, since rethrowing a null exception pointer is undefined.
    if (failNext) {
      failNext = false;
      std::rethrow_exception(failure);
    }
    std::vector<float> out(samples.begin(), samples.end());
    // Overwrites the leading samples of every block for as long as `poison` is set; it is not used
    // up by a call.
    for (std::size_t i = 0; i < poison.size() && i < out.size(); ++i) out[i] = poison[i];
    return out;
  }
  std::vector<float> flush() override {
    ++flushes;
    return flushTail;
  }
  void reset() override {
    // Throws before the counter moves, so `resets` counts successful resets only.
    if (resetThrows) throw SonarelError::predictionFailed("reset refused");
    ++resets;
  }

  NCStreamContract contract_;
  std::vector<std::vector<float>> blocks;
  bool failNext = false;
  std::exception_ptr failure;
  std::vector<float> poison;
  std::vector<float> flushTail;
  bool resetThrows = false;
  int flushes = 0;
  int resets = 0;
};

}  // namespace

// A 512-sample engine at 48 kHz: nothing on the first call, then one host hop
// per call, the engine running 15 times in every 16 calls; samples in order.
TEST(EngineAdapter, ReblocksA512HopEngineIntoHostHops) {
  auto engine = std::make_shared<ScriptedEngine>(48000, 512);
  vp::EngineAdapter adapter(engine);
  std::vector<float> produced;
  int outputs = 0;
  for (int call = 0; call < 16; ++call) {
    // Each ramp starts where the previous one ended, so a sample's value is its index in the
    // stream. Call 0 leaves 480 samples pending, too few for the engine. Call 1 makes 960: one
    // block of 512 runs, 448 stay pending, 480 go out and 32 wait in the output queue.
    const auto out = adapter.process(ramp(480, static_cast<float>(call * 480)));
    if (call == 0) {
      EXPECT_TRUE(out.empty());
    }
    if (!out.empty()) {
      EXPECT_EQ(out.size(), 480u);
      ++outputs;
      produced.insert(produced.end(), out.begin(), out.end());
    }
  }
  EXPECT_EQ(outputs, 15);
  EXPECT_EQ(engine->blocks.size(), 15u);
  for (const auto& block : engine->blocks) EXPECT_EQ(block.size(), 512u);
  for (std::size_t i = 0; i < produced.size(); ++i) ASSERT_EQ(produced[i], static_cast<float>(i));
  const auto t = adapter.telemetry();
  EXPECT_EQ(t.engineCallsTotal, 15u);
  EXPECT_EQ(t.inputFIFODepthSamples, 0);  // 16 × 480 = 15 × 512
  // 7680 samples have come out of the engine and 7200 have been handed on, so 480 are queued. The
  // engine declares no latency of its own, so this queue is the whole latency reported below.
  EXPECT_EQ(t.outputFIFODepthSamples, 15 * 512 - 15 * 480);
  EXPECT_EQ(adapter.latencySamples(), 15 * 512 - 15 * 480);
}

TEST(EngineAdapter, A480HopEngineAnswersOnTheSameCall) {
  auto engine = std::make_shared<ScriptedEngine>(48000, 480, 480);
  vp::EngineAdapter adapter(engine);
  const auto in = ramp(480, 1.0f);
  EXPECT_EQ(adapter.process(in), in);
  // Equal hops leave nothing queued between calls, so the total latency is just the 480 samples
  // the engine declares.
  EXPECT_EQ(adapter.latencySamples(), 480);
  EXPECT_EQ(adapter.engineLatencySamples(), 480);
  EXPECT_EQ(adapter.engineHopSize(), 480);
}

TEST(EngineAdapter, NonFiniteOutputIsScrubbedAndCounted) {
  auto engine = std::make_shared<ScriptedEngine>(48000, 480);
  const float inf = std::numeric_limits<float>::infinity();
  engine->poison = {std::nanf(""), inf, -inf, -std::nanf("")};
  vp::EngineAdapter adapter(engine);
  const auto out = adapter.process(std::vector<float>(480, 0.5f));
  ASSERT_EQ(out.size(), 480u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0.0f);
  EXPECT_EQ(out[4], 0.5f);
  // The poison is still set, so this second hop adds four more replacements to the first four,
  // which makes 8.
  adapter.process(std::vector<float>(480, 0.5f));
  EXPECT_EQ(adapter.telemetry().nanReplacementsTotal, 8u);
}

// Bad host blocks without conversion: empty blocks do nothing, long blocks are
// re-blocked (one host hop out per call, the rest kept in order), non-finite
// input never leaves the adapter.
TEST(EngineAdapter, BadHostBlocks) {
  auto engine = std::make_shared<vp::PassthroughEnhancer>();
  vp::EngineAdapter adapter(engine);
  EXPECT_TRUE(adapter.process(std::span<const float>{}).empty());
  // Ten host hops in one block: the first comes back at once and the other nine, 4320 samples,
  // wait in the output queue.
  const auto long10 = ramp(4800, 0.0f);
  const auto first = adapter.process(long10);
  ASSERT_EQ(first.size(), 480u);
  EXPECT_EQ(first[479], 479.0f);
  EXPECT_EQ(adapter.telemetry().outputFIFODepthSamples, 4320);
  // An empty block adds no input but still collects one queued hop, which leaves 3840 samples.
  const auto second = adapter.process(std::span<const float>{});
  ASSERT_EQ(second.size(), 480u);
  EXPECT_EQ(second[0], 480.0f);
  // After the two edits below, 478 samples are NaN and one is infinite, hence 479 replacements.
  // 1e38 is huge but finite and must pass unchanged.
  std::vector<float> poisoned(480, std::numeric_limits<float>::quiet_NaN());
  poisoned[1] = std::numeric_limits<float>::infinity();
  poisoned[2] = 1e38f;
  // This call queues 480 samples and takes 480 older ones out, so the queue still holds 3840 and
  // the poisoned hop is its last 480.
  adapter.process(poisoned);
  const auto rest = adapter.flush();
  ASSERT_EQ(rest.size(), 3840u + 480u - 480u);
  const std::size_t at = rest.size() - 480;
  EXPECT_EQ(rest[at], 0.0f);
  EXPECT_EQ(rest[at + 1], 0.0f);
  EXPECT_EQ(rest[at + 2], 1e38f);
  EXPECT_EQ(adapter.telemetry().nanReplacementsTotal, 479u);
}

TEST(EngineAdapter, FlushPadsTheRemainderToOneEngineHop) {
  auto engine = std::make_shared<ScriptedEngine>(48000, 480);
  engine->flushTail = {9.0f, 9.0f, 9.0f};
  // Both adapters in this test share one engine, so its block and flush counts add up across them.
  // The check for a single flush therefore has to come before this adapter is flushed at the end.
  vp::EngineAdapter adapter(engine);
  // 100 samples pending with a 480-sample engine hop: feed through a 512-hop
  // view is not possible, so use a host hop of 100 samples.
  vp::EngineAdapter small(engine, 48000, 100);
  EXPECT_TRUE(small.process(ramp(100, 1.0f)).empty());
  // The 100 pending samples are padded with 380 zeros to fill one engine hop. The result is that
  // hop's 480 samples followed by the 3 of the engine's own tail.
  const auto rest = small.flush();
  ASSERT_EQ(engine->blocks.size(), 1u);
  ASSERT_EQ(engine->blocks[0].size(), 480u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(engine->blocks[0][i], static_cast<float>(i + 1));
  for (int i = 100; i < 480; ++i) EXPECT_EQ(engine->blocks[0][i], 0.0f);
  EXPECT_EQ(engine->flushes, 1);
  EXPECT_EQ(rest.size(), 483u);  // not a multiple of the host hop
  EXPECT_EQ(rest.back(), 9.0f);
  EXPECT_EQ(small.telemetry().engineCallsTotal, 1u);
  // Nothing pending: flush only flushes the engine.
  EXPECT_EQ(adapter.flush().size(), 3u);
}

TEST(EngineAdapter, ErrorsAreCountedByKindAndRethrown) {
  auto engine = std::make_shared<ScriptedEngine>(48000, 480);
  vp::EngineAdapter adapter(engine);
  // Four SonarelError kinds are counted under their own names. The other two tried here, invalid
  // configuration and missing resource, share the general "SonarelError" entry, which is why it
  // reaches 2.
  const struct {
    std::exception_ptr error;
    const char* kind;
  } cases[] = {
      {std::make_exception_ptr(SonarelError::predictionFailed("p")), "predictionFailed"},
      {std::make_exception_ptr(SonarelError::modelLoadFailed("m")), "modelLoadFailed"},
      {std::make_exception_ptr(SonarelError::invalidAudio("a")), "invalidAudio"},
      {std::make_exception_ptr(SonarelError::streamFlushed()), "streamFlushed"},
      {std::make_exception_ptr(SonarelError::invalidConfiguration("c")), "SonarelError"},
      {std::make_exception_ptr(SonarelError::resourceNotFound("r")), "SonarelError"},
      {std::make_exception_ptr(CustomEngineError()), "CustomEngineError"},
  };
  for (const auto& c : cases) {
    engine->failNext = true;
    engine->failure = c.error;
    EXPECT_ANY_THROW(adapter.process(std::vector<float>(480, 0.1f)));
    EXPECT_EQ(vp::EngineAdapter::errorKind(c.error), c.kind);
  }
  auto t = adapter.telemetry();
  // A call that throws counts both as a call and as an error, so seven failures give 7 in each
  // total.
  EXPECT_EQ(t.engineErrorsTotal, 7u);
  EXPECT_EQ(t.engineCallsTotal, 7u);
  EXPECT_EQ(t.engineErrorByKind.at("SonarelError"), 2u);
  EXPECT_EQ(t.engineErrorByKind.at("predictionFailed"), 1u);
  // The adapter stays usable.
  EXPECT_EQ(adapter.process(std::vector<float>(480, 0.1f)).size(), 480u);

  // A reset that throws changes nothing; one that succeeds clears every counter.
  auto fifoEngine = std::make_shared<ScriptedEngine>(48000, 512);
  // A 512-sample hop is used so that both queues hold something when the reset is refused; with
  // equal hops they would be empty and a partial reset could go unnoticed.
  vp::EngineAdapter fifoAdapter(fifoEngine);
  fifoAdapter.process(std::vector<float>(480, 0.1f));
  fifoAdapter.process(std::vector<float>(480, 0.1f));
  // Two host hops are 960 samples: 512 went through the engine and 448 are pending. Of the 512
  // produced, 480 were returned and 32 remain.
  const auto before = fifoAdapter.telemetry();
  fifoEngine->resetThrows = true;
  EXPECT_THROW(fifoAdapter.reset(), SonarelError);
  EXPECT_EQ(fifoAdapter.telemetry(), before);
  EXPECT_EQ(before.outputFIFODepthSamples, 32);
  EXPECT_EQ(before.inputFIFODepthSamples, 448);

  // This adapter has counted calls and errors by now, so equality with a default snapshot shows
  // that the totals and the error map are cleared.
  adapter.reset();
  EXPECT_EQ(adapter.telemetry(), vp::AdapterTelemetrySnapshot{});
  EXPECT_EQ(engine->resets, 1);
}

TEST(EngineAdapter, ResamplesAround16kHzEngine) {
  auto engine = std::make_shared<ScriptedEngine>(16000, 160);
  vp::EngineAdapter adapter(engine);
  std::vector<float> dc(480, 0.25f);
  std::vector<float> out;
  // The first hops still carry the filters' start-up from silence, so only the last of the four is
  // kept and compared.
  for (int i = 0; i < 4; ++i) out = adapter.process(dc);
  ASSERT_EQ(out.size(), 480u);
  ASSERT_EQ(engine->blocks.back().size(), 160u);
  // Unity gain at 0 Hz once the filter history is full.
  for (float v : engine->blocks.back()) EXPECT_NEAR(v, 0.25f, 1e-5f);
  for (float v : out) EXPECT_NEAR(v, 0.25f, 1e-5f);
}

TEST(LinearResampler, EndPointsAndDegenerateInputs) {
  // The capacity bounds the number of output samples per call, here 1536; asking for more stops
  // the process, as the death test shows.
  vp::LinearResampler r(3 * 512);
  const auto x = ramp(160, 1.0f);
  const auto same = r.process(x, 160);
  EXPECT_TRUE(std::equal(same.begin(), same.end(), x.begin()));
  // Stretching 160 samples to 256 keeps the first and last values exactly, and a rising input must
  // never give a falling output.
  const auto up = r.process(x, 256);
  ASSERT_EQ(up.size(), 256u);
  EXPECT_EQ(up.front(), 1.0f);
  EXPECT_EQ(up.back(), 160.0f);
  for (std::size_t i = 1; i < up.size(); ++i) EXPECT_GE(up[i], up[i - 1]);
  // A single sample has no neighbour to interpolate with, so it is repeated; an empty input gives
  // zeros instead of an error.
  const float one[] = {0.5f};
  for (float v : r.process(one, 7)) EXPECT_EQ(v, 0.5f);
  for (float v : r.process({}, 5)) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(r.process(x, 1)[0], 1.0f);
}

TEST(AntiAliasFilter, KaiserTapsAndDecimation) {
  vp::AntiAliasFilter filter(48000, 16000);
  EXPECT_EQ(filter.factor(), 3);
  ASSERT_EQ(filter.taps().size(), 63u);
  // The taps sum to 1, which is unity gain at 0 Hz: a constant signal keeps its level through the
  // filter.
  const float sum = std::accumulate(filter.taps().begin(), filter.taps().end(), 0.0f);
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  for (std::size_t i = 0; i < 63; ++i)
    EXPECT_FLOAT_EQ(filter.taps()[i], filter.taps()[62 - i]);  // linear phase

  const auto x = ramp(480, 0.0f);
  const auto y = filter.process(x);
  EXPECT_EQ(y.size(), 160u);
  // The history is one sample shorter than the 63 taps and holds the newest input, here x[418] to
  // x[479], so the next block continues without a seam.
  ASSERT_EQ(filter.history().size(), 62u);
  for (std::size_t i = 0; i < 62; ++i) EXPECT_EQ(filter.history()[i], x[480 - 62 + i]);
  // Too few samples: nothing out, history kept.
  const auto kept = filter.history();
  // Two samples are fewer than the decimation factor of 3, so not even one output sample is due.
  const float two[] = {1.0f, 2.0f};
  EXPECT_TRUE(filter.process(two).empty());
  EXPECT_EQ(filter.history(), kept);
  filter.reset();
  for (float v : filter.history()) EXPECT_EQ(v, 0.0f);

  // A tone above the 7500 Hz cut-off is attenuated, one well below passes.
  auto rmsAfter = [](double hz) {
    // A new filter for each tone, so that no history from the previous one leaks into the
    // measurement.
    vp::AntiAliasFilter f(48000, 16000);
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<float>(std::sin(2 * M_PI * hz * i / 48000.0));
    const auto out = f.process(tone);
    double acc = 0;
    // The first 100 outputs are skipped because the 62 samples of zero history affect about the
    // first 21. The rest is steady, and a unit sine that passes has an RMS of sqrt(0.5).
    for (std::size_t i = 100; i < out.size(); ++i) acc += out[i] * out[i];
    return std::sqrt(acc / static_cast<double>(out.size() - 100));
  };
  EXPECT_NEAR(rmsAfter(1000), std::sqrt(0.5), 0.01);
  // At an output rate of 16000 Hz a 12000 Hz tone would fold down to 4000 Hz, inside the speech
  // band, if the filter let it through.
  EXPECT_LT(rmsAfter(12000), 0.01);
}

TEST(PassthroughEnhancer, ReturnsItsInputAndAnEmptyFlush) {
  vp::PassthroughEnhancer engine;
  const auto x = ramp(480, -3.0f);
  EXPECT_EQ(engine.process(x), x);
  EXPECT_TRUE(engine.flush().empty());
  EXPECT_NO_THROW(engine.reset());
  EXPECT_EQ(engine.streamContract(), (NCStreamContract{48000, 480, 0, false, true}));
  const auto model = engine.ncModelContract();
  EXPECT_EQ(model.modelSampleRate, 48000);
  EXPECT_EQ(model.inferenceChunkSamples, 480);
  EXPECT_EQ(model.batchFrames, 1);
  EXPECT_EQ(model.runtime, sonarel::core::NCRuntimeKind::nativeC);
}

TEST(EngineAdapterDeathTest, OutOfContractShapesStopTheProcess) {
  EXPECT_DEATH(vp::EngineAdapter(std::make_shared<ScriptedEngine>(0, 480)), "positive");
  EXPECT_DEATH(vp::EngineAdapter(std::make_shared<ScriptedEngine>(48000, 0)), "positive");
  // 48000 is not a whole multiple of 44100, and the adapter takes only engine rates that divide
  // the host rate.
  EXPECT_DEATH(vp::EngineAdapter(std::make_shared<ScriptedEngine>(44100, 441)), "divide");
  EXPECT_DEATH(vp::LinearResampler(0), "positive");
  vp::LinearResampler r(16);
  EXPECT_DEATH(r.process({}, 17), "capacity");
  // Set up for 480 samples in and 160 out; the block below is one sample short and is refused
  // rather than padded.
  vp::StatefulResampleStuffer stuffer(48000, 16000, 480, 160, true);
  std::vector<float> wrong(479);
  EXPECT_DEATH(stuffer.process(wrong), "exactly one input hop");
  // 24000 Hz is exactly half the sample rate, and the design refuses a cut-off there.
  EXPECT_DEATH(vp::AntiAliasFilter::designKaiserLowpass(63, 48000, 24000, 6), "cutoff");
}

TEST(EngineAdapter, HopsAllocateNothingAfterWarmUpAroundAnAllocationFreeEngine) {
  // The scripted engine would not do here, as it copies every block into its log and allocates on
  // each call.
  vp::EngineAdapter adapter(std::make_shared<vp::PassthroughEnhancer>());
  std::vector<float> in(480, 0.25f), out(480);
  // The warm-up hops let the internal buffers reach their working size before counting starts.
  // Writing through a pointer into `out` also avoids a returned vector per hop.
  for (int i = 0; i < 4; ++i) adapter.process(in, out.data());
  std::uint64_t allocations = 0;
  {
    testsupport::AllocationScope scope;
    for (int i = 0; i < 100; ++i) adapter.process(in, out.data());
    (void)adapter.telemetry();  // the empty error map copies without allocating
    // Read while the scope is still open and compared only after it closes, so nothing the test
    // macro allocates can enter the count.
    allocations = scope.allocations();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(out[0], 0.25f);
}
