// Tests of the leg on the simulated server: worker, lifecycle, rates, engine swaps.
#include <gtest/gtest.h>

#include <deque>

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <stdexcept>

#include "LegTestSupport.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/foundation/Log.h"
#include "SonarelCore/SonarelError.h"
#include "platform/concurrency/FloatingPoint.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "platform/coreaudio/tests/RealtimeCounting.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

// A leg with no input unit that the test feeds through the input ring's producer side.
struct FedLeg {
  std::shared_ptr<UnifiedAudioPipeline> leg;
  Ring* input = nullptr;
};

// ---- lifecycle ---------------------------------------------------------------------

TEST(PipelineLifecycle, GateOnlyForALegWithAnEngine) {
  ScopedServer server;
  auto config = configFor(Engine::passthrough());
  config.vad = UnifiedPipelineConfig::VADMode::enabled(PipelineVADModelVariant::silero32ms, 1500);
  auto hooks = manualHooks(*server);
  hooks.skipAudioUnits = true;
  auto passthrough = UnifiedAudioPipeline::create(config, LegEngine::none(), {}, {}, hooks);
  EXPECT_FALSE(passthrough->hasVADGate());
  EXPECT_FALSE(passthrough->isProcessedOnly());
  EXPECT_EQ(passthrough->engineContractDescription(), "none");
  config.engine = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  auto engineLess = UnifiedAudioPipeline::create(config, LegEngine::none(), {}, {}, hooks);
  EXPECT_FALSE(engineLess->hasVADGate());
  // A null engine or runtime names no engine: the leg is built as for none.
  for (const auto& nothing : {LegEngine::sync(nullptr), LegEngine::runtime(nullptr)}) {
    EXPECT_TRUE(nothing.isNone());
    auto leg = UnifiedAudioPipeline::create(config, nothing, {}, {}, hooks);
    EXPECT_FALSE(leg->hasVADGate());
    EXPECT_TRUE(leg->isProcessedOnly());
    EXPECT_EQ(leg->engineContractDescription(), "none");
  }
  auto withEngine = UnifiedAudioPipeline::create(
      config, LegEngine::sync(std::make_shared<ScriptedEngine>()), {}, {}, hooks);
  EXPECT_TRUE(withEngine->hasVADGate());
  EXPECT_EQ(withEngine->engineDescription(), "FE(s)");
  EXPECT_EQ(withEngine->engineContractDescription(), "48000/480/lat0");
}

// The render delay: the look-ahead, for a leg with a gate (it decides on a
// phrase's first hops before they are played), or what the runtime's
// availability or the engine's latency asks, whichever is longer. A leg
// without a gate holds its hops back only as long as its engine needs.
TEST(PipelineLifecycle, RenderDelayFromLookAheadRuntimeOrEngineLatency) {
  ScopedServer server;
  struct DelayCase {
    std::int64_t lookahead;
    std::optional<std::int64_t> runtimeAvailability;
    std::optional<std::int64_t> engineLatency;
    bool gated;
    std::int64_t hops;
  };
  for (const auto& c : std::vector<DelayCase>{{8, std::nullopt, std::nullopt, true, 8},
                                              {8, std::nullopt, std::nullopt, false, 0},
                                              {8, 7200, std::nullopt, true, 15},
                                              {8, 7200, std::nullopt, false, 15},
                                              {14, 7200, std::nullopt, true, 15},
                                              {8, 2400, std::nullopt, true, 8},
                                              {8, 2400, std::nullopt, false, 5},
                                              {0, -50, std::nullopt, true, 0},
                                              {2, std::nullopt, 1000, true, 3},
                                              {14, std::nullopt, 1000, true, 14},
                                              {14, std::nullopt, 1000, false, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.lookahead << (c.gated ? " gated" : " no gate"));
    auto hooks = manualHooks(*server);
    hooks.skipAudioUnits = true;
    if (c.gated) {
      auto gate = std::make_shared<ScriptedGate>();
      gate->script = [](std::int64_t) { return openDecision(); };
      hooks.vadGate = gate;
    }
    auto config = configFor(
        Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu));
    config.latencyProfile = {c.lookahead, 5, 30};
    std::shared_ptr<ScriptedRuntime> runtime;
    std::shared_ptr<ScriptedEngine> engine;
    if (c.runtimeAvailability) {
      runtime = std::make_shared<ScriptedRuntime>();
      runtime->availability = *c.runtimeAvailability;
    }
    if (c.engineLatency) {
      engine = std::make_shared<ScriptedEngine>();
      engine->latency = *c.engineLatency;
    }
    auto leg = UnifiedAudioPipeline::create(
        config, runtime ? LegEngine::runtime(runtime) : LegEngine::sync(engine), {}, {}, hooks);
    EXPECT_EQ(leg->renderDelayHops(), c.hops);
    EXPECT_EQ(leg->outputDelayHops(), c.hops);  // no output unit: no cushion
  }
}

TEST(PipelineLifecycle, StopIsIdempotentAndFollowsAFailedThreadCreation) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
  auto hooks = manualHooks(*server);
  hooks.manualWorker = false;
  hooks.failThreadCreation = true;
  auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic), LegEngine::none(),
                                          {}, {}, hooks);
  try {
    leg->start();
    ADD_FAILURE();
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Kind::threadCreationFailed);
  }
  EXPECT_FALSE(leg->hasInputUnit());  // the leg stopped itself
  leg->stop();
  leg->stop();
  server->advance(50ms);
  EXPECT_EQ(leg->statusSnapshot().inputBacklogFrames, 0);
}

// ---- worker ------------------------------------------------------------------------------

struct WorkerRig {
  ScopedServer server;
  ca::AudioObjectID mic = 0;
  Recorder recorder;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<UnifiedAudioPipeline> leg;

  explicit WorkerRig(ca::SimulatedSource source, double rate = 48000) {
    auto config = ca::testing::microphone("Mic", rate, 480);
    config.source = std::move(source);
    mic = server.sim().addDevice(config);
  }
  void build(UnifiedPipelineConfig config, UnifiedAudioPipeline::TestHooks hooks,
             std::shared_ptr<AsyncNoiseCancellationRuntime> runtime = nullptr,
             bool withEngine = true) {
    config.inputDeviceID = mic;
    // A passthrough leg has no engine at all.
    if (config.engine.kind() == Engine::Kind::passthrough) withEngine = false;
    const auto legEngine = runtime      ? LegEngine::runtime(runtime)
                           : withEngine ? LegEngine::sync(engine)
                                        : LegEngine::none();
    leg = UnifiedAudioPipeline::create(config, legEngine, recorder.observer(),
                                       OutputRateResolver::coreAudio(), std::move(hooks));
    leg->start();
  }
  void runFor(std::chrono::nanoseconds total) { run(server, *leg, total); }
  std::vector<float> hopOut(std::size_t hop) const {
    return {recorder.finalOutput.begin() + static_cast<std::ptrdiff_t>(hop * 480),
            recorder.finalOutput.begin() + static_cast<std::ptrdiff_t>((hop + 1) * 480)};
  }
};

ca::ScriptedSource constant(float value, std::size_t frames) {
  return ca::ScriptedSource{std::vector<float>(frames, value), false};
}

// The worker on its own thread sleeps until the input callback has written
// the next hop's input (480 samples, or the capture-rate chunk a converting
// leg takes) and is woken by it. 100 hops take about 50 ms so (0.4 s under
// ThreadSanitizer); left to the worker's 50 ms fallback (a lost wake-up) they
// take over 2 s.
TEST(PipelineWorker, AThreadedWorkerIsWokenByTheInputCallbackForEveryHop) {
  for (const double rate : {48000.0, 44100.0, 22050.0}) {
    SCOPED_TRACE(rate);
    ScopedServer server;
    auto micConfig = ca::testing::microphone("Mic", rate, 512);
    micConfig.source = ca::SineSource{300.0, 0.5f};
    const auto mic = server.sim().addDevice(micConfig);
    std::atomic<std::int64_t> hops{0};
    std::atomic<bool> flushing{true};  // the worker flushes denormals on every hop
    PipelineObserver observer;
    observer.onHop = [&hops, &flushing](const PipelineHopMetrics&) {
      if (!platform::concurrency::denormalsFlushedOnThisThread()) flushing = false;
      hops.fetch_add(1);
    };
    auto hooks = manualHooks(*server);
    hooks.manualWorker = false;
    auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic),
                                            LegEngine::none(), observer, {}, hooks);
    leg->start();
    const auto start = std::chrono::steady_clock::now();
    for (int step = 1; step <= 100; ++step) {
      server->advance(10ms);
      // Every 10 ms of delivered input (whole 512-frame buffers) makes a hop,
      // less one for what the converter holds back.
      const double delivered = std::floor(step * 0.01 * rate / 512) * 512 / rate;
      const auto expected = static_cast<std::int64_t>(std::floor(delivered * 100)) - 1;
      const auto due = std::chrono::steady_clock::now() + 2s;
      while (hops.load() < expected && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(100us);
      ASSERT_GE(hops.load(), expected) << "step " << step;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(flushing.load()) << "the worker thread keeps denormals";
    leg->stop();  // wakes the sleeping worker and joins it
    const auto done = hops.load();
    server->advance(100ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hops.load(), done);
  }
}

TEST(PipelineWorker, RenderDelayOfEightHopsIsSilentThenFadesIn) {
  WorkerRig rig(constant(0.5f, 48000));
  // A gate that is open from the first hop: the look-ahead is its render delay.
  auto hooks = manualHooks(*rig.server);
  auto gate = std::make_shared<ScriptedGate>();
  gate->script = [](std::int64_t) { return openDecision(); };
  hooks.vadGate = gate;
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            std::move(hooks));
  rig.runFor(200ms);
  ASSERT_GE(rig.recorder.hops.size(), 12u);
  for (std::size_t hop = 0; hop < 8; ++hop)
    for (float x : rig.hopOut(hop)) ASSERT_EQ(x, 0.0f) << hop;
  const auto ninth = rig.hopOut(8);
  const float up = 1.0f / 240.0f;  // 5 ms fade-in
  for (std::size_t k = 0; k < 480; ++k)
    ASSERT_NEAR(ninth[k], 0.5f * std::min(1.0f, up * (k + 1)), 1e-5f) << k;
  for (float x : rig.hopOut(10)) ASSERT_NEAR(x, 0.5f, 1e-6f);
  EXPECT_TRUE(rig.recorder.hops[10].ncActive);
  EXPECT_FALSE(rig.recorder.hops[3].ncActive);
}

TEST(PipelineWorker, OnsetFeedsThePreRollWindowAndStaysSilentUntilConfirmed) {
  // Hop h carries the value h / 1000 so the engine's blocks tell which source hops it saw.
  std::vector<float> ramp;
  for (int hop = 0; hop < 200; ++hop)
    ramp.insert(ramp.end(), 480, static_cast<float>(hop) / 1000.0f);
  WorkerRig rig(ca::ScriptedSource{ramp, false});
  auto gate = std::make_shared<ScriptedGate>();
  gate->script = [](std::int64_t hop) {
    if (hop < 100) return closedDecision();
    if (hop < 105) return closedDecision(0.25f);  // a candidate, not yet open
    return openDecision();
  };
  auto hooks = manualHooks(*rig.server);
  hooks.vadGate = gate;
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            hooks);
  rig.runFor(1100ms);
  ASSERT_GE(rig.engine->firstSamples.size(), 9u);
  for (int k = 0; k < 9; ++k)
    EXPECT_NEAR(rig.engine->firstSamples[k], (92 + k) / 1000.0f, 1e-6f) << k;
  for (std::size_t hop = 100; hop < 105; ++hop)
    EXPECT_FALSE(rig.recorder.hops[hop].ncActive) << hop;
  EXPECT_TRUE(rig.recorder.hops[106].ncActive);
}

// A recurrent engine's stream that begins on digital silence stays a poor denoiser for
// tens of seconds (DeepFilterNet3 suppresses some 25 dB less), so the engine is fed from the
// first hop with sound, and a long stretch of digital silence ends its stream: the next sound
// starts a fresh one. The silence goes out as silence and the sound after it is not faded in.
TEST(PipelineWorker, AnEngineStreamBeginsOnSoundNotOnDigitalSilence) {
  // 50 hops of digital silence, 100 of sound, 120 of silence, 60 of sound.
  std::vector<float> input;
  for (const auto& [hops, value] : {std::pair{50, 0.0f}, {100, 0.5f}, {120, 0.0f}, {60, 0.25f}})
    input.insert(input.end(), static_cast<std::size_t>(hops) * 480, value);
  WorkerRig rig(ca::ScriptedSource{input, false});
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            manualHooks(*rig.server));
  rig.runFor(3500ms);
  ASSERT_GE(rig.recorder.finalOutput.size(), 320u * 480);
  const auto& fed = rig.engine->firstSamples;
  ASSERT_FALSE(fed.empty());
  EXPECT_EQ(fed.front(), 0.5f) << "the engine was fed the silence before the first sound";
  // The silence between the two sounds: the engine keeps running through the render delay
  // and a margin; the stream ends at the (delay + 32)-th silent hop, which it is not given,
  // and the next block it sees is the second sound.
  const auto reset = std::find(fed.begin(), fed.end(), ScriptedEngine::kResetMark);
  ASSERT_NE(reset, fed.end()) << "the long silence did not end the engine's stream";
  const auto zeros = std::count(fed.begin(), reset, 0.0f);
  EXPECT_EQ(zeros, rig.leg->renderDelayHops() + 31);
  ASSERT_NE(reset + 1, fed.end());
  EXPECT_EQ(*(reset + 1), 0.25f);
  EXPECT_EQ(std::count(fed.begin(), fed.end(), ScriptedEngine::kResetMark), 1);
  // Output: silence, then each sound at full level from its first sample (no fade-in, no
  // lost hop), with the render delay in front.
  const auto& out = rig.recorder.finalOutput;
  const auto firstSound = std::find_if(out.begin(), out.end(), [](float x) { return x != 0; });
  ASSERT_NE(firstSound, out.end());
  EXPECT_EQ(*firstSound, 0.5f);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 100 * 480);
  const auto second = std::find(out.begin(), out.end(), 0.25f);
  ASSERT_NE(second, out.end());
  EXPECT_EQ(second - firstSound, 220 * 480);
}

TEST(PipelineWorker, EngineFailureGivesSilenceOneNoticeAndKeepsReporting) {
  WorkerRig rig(constant(0.5f, 96000));
  int calls = 0;
  rig.engine->beforeProcess = [&] {
    if (++calls == 20) throw sonarel::core::SonarelError::predictionFailed("model exploded");
  };
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            manualHooks(*rig.server));
  rig.runFor(600ms);
  EXPECT_EQ(rig.recorder.count(PipelineNotice::Kind::ncEngineFailed), 1);
  EXPECT_EQ(rig.recorder.notices.front(), PipelineNotice::ncEngineFailed("model exploded"));
  ASSERT_EQ(rig.recorder.errors.size(), 1u);
  EXPECT_EQ(rig.recorder.errors[0],
            PipelineError::modelInferenceFailed("EngineAdapter failure: model exploded"));
  ASSERT_GE(rig.recorder.hops.size(), 58u);
  for (std::size_t hop = 21; hop < rig.recorder.hops.size(); ++hop) {
    ASSERT_EQ(rig.recorder.hops[hop].outputPeak, 0.0f) << hop;  // silence, not the microphone
    ASSERT_FALSE(rig.recorder.hops[hop].ncActive);
    ASSERT_EQ(rig.recorder.hops[hop].vadState, PipelineVADGateState::open);
    ASSERT_EQ(rig.recorder.hops[hop].ncErrorCount, 1);
  }
  EXPECT_FALSE(rig.leg->statusSnapshot().ncRunning);
}

TEST(PipelineWorker, AProcessedLegWithoutAnyEngineFailsOnce) {
  WorkerRig rig(constant(0.5f, 48000));
  rig.build(configFor(Engine::rnnoise()), manualHooks(*rig.server), nullptr, false);
  rig.runFor(200ms);
  EXPECT_EQ(rig.recorder.notices,
            std::vector{PipelineNotice::ncEngineFailed("No active noise-cancellation runtime")});
  for (float x : rig.recorder.finalOutput) ASSERT_EQ(x, 0.0f);
}

TEST(PipelineWorker, StallRuleCountsOnlyCaughtUpMissesAfterDeliveryBegan) {
  struct StallCase {
    int misses;
    std::chrono::nanoseconds spacing;
    bool fails;
  };
  for (const auto& c :
       std::vector<StallCase>{{2, 10ms, false}, {3, 10ms, false}, {40, 10ms, true}}) {
    WorkerRig rig(ca::NoiseSource{0.1f, 3});
    auto runtime = std::make_shared<ScriptedRuntime>();
    rig.build(configFor(Engine::dfn(sonarel::dfn::ModelVariant::standard,
                                    sonarel::core::ComputeBackend::cpu)),
              manualHooks(*rig.server), runtime);
    rig.runFor(300ms);  // delivery has begun
    ASSERT_TRUE(rig.recorder.hops.back().ncActive);
    runtime->autoRelease = false;
    rig.runFor(c.misses * c.spacing);
    runtime->autoRelease = true;
    runtime->release(1 << 20);
    rig.runFor(200ms);
    EXPECT_EQ(rig.recorder.count(PipelineNotice::Kind::ncEngineFailed), c.fails ? 1 : 0)
        << c.misses;
    if (c.fails)
      EXPECT_EQ(rig.recorder.notices.back(),
                PipelineNotice::ncEngineFailed(exactSourceStallMessage()));
  }
}

TEST(PipelineWorker, ShortConversionIsPaddedWithOneNoticeUntilAGoodHop) {
  struct CountingConverter final : InputRateConverter {
    std::function<std::int64_t(std::int64_t call)> produce;
    std::int64_t calls = 0;
    std::optional<std::size_t> convert(const float*, std::size_t, float* output,
                                       std::size_t capacity) override {
      const auto n = static_cast<std::size_t>(produce(calls++));
      std::fill_n(output, std::min(n, capacity), 0.25f);
      return std::min(n, capacity);
    }
  };
  WorkerRig rig(constant(0.5f, 44100), 44100);
  auto hooks = manualHooks(*rig.server);
  hooks.makeInputConverter = [](double) {
    auto converter = std::make_unique<CountingConverter>();
    converter->produce = [](std::int64_t call) -> std::int64_t {
      if (call < 3) return 470;     // short: padded, one notice
      if (call < 6) return 480;     // good: re-arms
      if (call < 8) return 470;     // short again: one more notice
      return call % 2 ? 479 : 481;  // wobble: no notice, nothing padded
    };
    return converter;
  };
  rig.build(configFor(Engine::passthrough()), hooks);
  rig.runFor(400ms);
  ASSERT_GE(rig.recorder.hops.size(), 30u);
  EXPECT_EQ(rig.recorder.count(PipelineNotice::Kind::resampleFallback), 2);
  EXPECT_EQ(
      rig.recorder.notices.front(),
      PipelineNotice::resampleFallback("AVAudioConverter produced 470 of 480 source-hop frames"));
  const auto first = rig.hopOut(0);
  EXPECT_EQ(first[469], 0.25f);
  EXPECT_EQ(first[470], 0.0f);
  for (std::size_t hop = 10; hop < rig.recorder.hops.size(); ++hop)
    for (float x : rig.hopOut(hop)) ASSERT_EQ(x, 0.25f) << hop;
}

// A converter that throws or answers no data silences its hops with one
// notice per fault episode; a good conversion re-arms the notice.
TEST(PipelineWorker, FailingConverterSilencesItsHopsWithOneNoticePerEpisode) {
  struct FailingConverter final : InputRateConverter {
    std::int64_t calls = 0;
    std::optional<std::size_t> convert(const float*, std::size_t, float* output,
                                       std::size_t capacity) override {
      const auto call = calls++;
      if (call < 3) throw std::runtime_error("converter broke");
      if (call >= 6 && call < 9) return std::nullopt;  // no float data
      std::fill_n(output, std::min<std::size_t>(480, capacity), 0.25f);
      return std::min<std::size_t>(480, capacity);
    }
  };
  WorkerRig rig(constant(0.5f, 44100), 44100);
  auto hooks = manualHooks(*rig.server);
  hooks.makeInputConverter = [](double) { return std::make_unique<FailingConverter>(); };
  rig.build(configFor(Engine::passthrough()), hooks);
  rig.runFor(300ms);
  ASSERT_GE(rig.recorder.hops.size(), 20u);
  EXPECT_EQ(rig.recorder.notices,
            (std::vector{PipelineNotice::resampleFallback("converter broke"),
                         PipelineNotice::resampleFallback("AVAudioConverter failure")}));
  for (std::size_t hop = 0; hop < rig.recorder.hops.size(); ++hop) {
    const float want = hop < 3 || (hop >= 6 && hop < 9) ? 0.0f : 0.25f;
    for (float x : rig.hopOut(hop)) ASSERT_EQ(x, want) << hop;
  }
  EXPECT_TRUE(rig.recorder.errors.empty());
}

TEST(PipelineWorker, NonFiniteMicrophoneSamplesAreZeroedAndCounted) {
  // 441 samples per hop at 44.1 kHz: a NaN burst in the first hop must not poison the converter.
  std::vector<float> samples(44100, 0.5f);
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  samples[11] = std::numeric_limits<float>::infinity();
  samples[12] = -std::numeric_limits<float>::infinity();
  samples[13] = 1e30f;
  WorkerRig rig(ca::ScriptedSource{samples, false}, 44100);
  rig.build(configFor(Engine::passthrough()), manualHooks(*rig.server));
  rig.runFor(500ms);
  std::int64_t counted = 0;
  for (const auto& hop : rig.recorder.hops) counted += hop.inputNonFiniteSamples;
  EXPECT_EQ(counted, 4);
  for (float x : rig.recorder.finalOutput) ASSERT_TRUE(std::isfinite(x));
  EXPECT_NEAR(rig.recorder.hops[30].inputPeak, 0.5f, 0.01f);  // still playing the microphone
}

// Unusable microphone samples are heard of: one line in the pipeline's log
// per leg, with how many were zeroed since the last, at most once a minute,
// from the run loop that built the leg (never from the worker).
TEST(PipelineWorker, UnusableMicrophoneSamplesReachOneLogLineAMinute) {
  // A NaN and a sample beyond 4 every second.
  std::vector<float> second(48000, 0.25f);
  second[100] = std::numeric_limits<float>::quiet_NaN();
  second[24000] = 9.0f;
  platform::concurrency::VirtualRunLoop loop;
  platform::foundation::ScopedLogCapture log;
  WorkerRig rig(ca::ScriptedSource{second, true});
  loop.post([&] { rig.build(configFor(Engine::passthrough()), manualHooks(*rig.server)); });
  loop.runUntilIdle();
  std::vector<std::string> lines;
  const auto read = [&] {
    lines.clear();
    for (const auto& entry : log.entries())
      if (entry.subsystem == "app.zelk.veyra.nc" && entry.category == "pipeline" &&
          entry.message.find("unusable samples") != std::string::npos)
        lines.push_back(entry.message);
  };
  const auto advance = [&](int seconds) {
    for (int s = 0; s < seconds; ++s) {
      rig.runFor(1s);
      loop.advance(1s);
    }
    read();
  };
  advance(2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" gave 2 unusable samples"), std::string::npos) << lines[0];
  advance(57);
  EXPECT_EQ(lines.size(), 1u) << "not again within the minute";
  advance(3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" gave 120 unusable samples"), std::string::npos) << lines[1];
  rig.leg->stop();
  advance(90);
  EXPECT_EQ(lines.size(), 2u) << "a stopped leg logs nothing";
}

// What reaches the engine: a sample beyond ±4 (full scale is ±1) is a fault, zeroed and
// counted like a non-finite one; up to ±4 it passes unchanged.
TEST(PipelineWorker, MicrophoneSamplesBeyondFourAreZeroedLikeNonFiniteOnes) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> cases[] = {
      // microphone sample, what the engine gets
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {inf, 0.0f},
      {-inf, 0.0f},
      {1e30f, 0.0f},
      {-1e30f, 0.0f},
      {4.5f, 0.0f},
      {-5.0f, 0.0f},
      {4.0f, 4.0f},
      {-4.0f, -4.0f},
      {3.99f, 3.99f},
      {1e-30f, 1e-30f},
  };
  // Case i sits at the start of hop 10 + i, which the engine's block i + 10 begins with.
  std::vector<float> samples(48000, 0.5f);
  for (std::size_t i = 0; i < std::size(cases); ++i) samples[(10 + i) * 480] = cases[i].first;
  WorkerRig rig(ca::ScriptedSource{samples, false});
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            manualHooks(*rig.server));
  rig.runFor(500ms);
  const auto& fed = rig.engine->firstSamples;
  ASSERT_GE(fed.size(), 10 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(fed[10 + i], cases[i].second) << "microphone sample " << cases[i].first;
  std::int64_t counted = 0;
  for (const auto& hop : rig.recorder.hops) counted += hop.inputNonFiniteSamples;
  EXPECT_EQ(counted, 7);
  EXPECT_TRUE(rig.recorder.errors.empty());
}

// A single huge but finite microphone sample once failed RNNoise for the leg's life.
TEST(PipelineWorker, AHugeMicrophoneSampleNeverFailsTheEngine) {
  std::vector<float> samples(96000);
  for (std::size_t k = 0; k < samples.size(); ++k)
    samples[k] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(k) / 48000.0f) +
                 0.05f * std::sin(2.0f * 3.14159265f * 3100.0f * static_cast<float>(k) / 48000.0f);
  samples[24000] = 1e30f;
  samples[24001] = -1e30f;
  ScopedServer server;
  auto micConfig = ca::testing::microphone("Mic", 48000, 480);
  micConfig.source = ca::ScriptedSource{samples, false};
  const auto mic = server.sim().addDevice(micConfig);
  Recorder recorder;
  auto leg = UnifiedAudioPipeline::create(
      configFor(Engine::rnnoise(), mic),
      LegEngine::sync(std::make_shared<sonarel::rnnoise::RNNoiseEngine>()), recorder.observer(), {},
      manualHooks(*server));
  leg->start();
  run(server, *leg, 2000ms);
  EXPECT_TRUE(recorder.errors.empty());
  EXPECT_EQ(recorder.count(PipelineNotice::Kind::ncEngineFailed), 0);
  ASSERT_GE(recorder.hops.size(), 190u);
  for (float x : recorder.finalOutput) ASSERT_TRUE(std::isfinite(x));
  float laterPeak = 0;  // the leg still plays its microphone, cleaned, after the spike
  for (std::size_t hop = 100; hop < recorder.hops.size(); ++hop)
    laterPeak = std::max(laterPeak, recorder.hops[hop].outputPeak);
  EXPECT_GT(laterPeak, 0.05f);
}

TEST(PipelineWorker, PassthroughClipsAfterTheOutputGain) {
  WorkerRig rig(constant(0.7f, 48000));
  auto config = configFor(Engine::passthrough());
  config.outputGain = 2.0f;
  rig.build(config, manualHooks(*rig.server));
  rig.runFor(50ms);
  ASSERT_FALSE(rig.recorder.hops.empty());
  EXPECT_EQ(rig.recorder.hops[0].outputPeak, 1.0f);
  EXPECT_EQ(rig.recorder.hops[0].ncOutputFrames, 480);
}

// ---- engine swap -------------------------------------------------------------------------

TEST(PipelineEngineSwap, AContractOfAnotherLatencyIsRefused) {
  WorkerRig rig(constant(0.5f, 48000));
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            manualHooks(*rig.server));
  auto other = std::make_shared<ScriptedEngine>();
  other->latency = 480;
  try {
    rig.leg->swapEngine(other, "other", 100);
    ADD_FAILURE();
  } catch (const PipelineError& e) {
    EXPECT_EQ(e, PipelineError::contractMismatch("old=48000/480/lat0 new=48000/480/lat480"));
  }
  EXPECT_EQ(rig.leg->engineDescription(), "FE(s)");
  EXPECT_TRUE(rig.recorder.notices.empty());
}

// A swap after an engine failure brings the output back through the new engine.
TEST(PipelineEngineSwap, ReplacesAFailedEngineAndTheOutputReturns) {
  WorkerRig rig(constant(0.5f, 96000));
  rig.engine->beforeProcess = [] {
    throw sonarel::core::SonarelError::predictionFailed("model exploded");
  };
  rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
            manualHooks(*rig.server));
  rig.runFor(200ms);
  EXPECT_FALSE(rig.leg->statusSnapshot().ncRunning);
  auto replacement = std::make_shared<ScriptedEngine>();
  replacement->gain = 0.5f;
  rig.leg->swapEngine(replacement, "FE(s) again", 100);
  EXPECT_EQ(rig.leg->engineDescription(), "FE(s) again");
  EXPECT_EQ(rig.leg->engineContractDescription(), "48000/480/lat0");
  const auto before = rig.recorder.hops.size();
  rig.runFor(300ms);
  ASSERT_GE(rig.recorder.hops.size(), before + 25);
  EXPECT_FALSE(replacement->firstSamples.empty());
  for (float x : rig.hopOut(rig.recorder.hops.size() - 1)) ASSERT_NEAR(x, 0.25f, 1e-6f);
  EXPECT_TRUE(rig.recorder.hops.back().ncActive);
  EXPECT_EQ(rig.recorder.count(PipelineNotice::Kind::ncEngineFailed), 1);
  EXPECT_EQ(rig.recorder.count(PipelineNotice::Kind::engineSwapFailed), 0);
}

// A worker that does not pause in time, and a flush that takes too long or
// throws, fail the swap with the old engine kept and the worker resumed.
TEST(PipelineEngineSwap, PauseTimeoutAndFlushFaultsFailTheSwap) {
  // Worker pause: the worker thread is held inside the engine.
  {
    WorkerRig rig(constant(0.5f, 48000));
    std::atomic<bool> inside{false}, release{false};
    rig.engine->beforeProcess = [&] {
      inside = true;
      while (!release) std::this_thread::sleep_for(100us);
    };
    auto hooks = manualHooks(*rig.server);
    hooks.manualWorker = false;
    rig.build(configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)),
              hooks);
    rig.server->advance(10ms);
    while (!inside) std::this_thread::sleep_for(100us);
    try {
      rig.leg->swapEngine(std::make_shared<ScriptedEngine>(), "new", 20);
      ADD_FAILURE();
    } catch (const PipelineError& e) {
      EXPECT_EQ(e, PipelineError::modelInferenceFailed("worker pause timeout"));
    }
    EXPECT_EQ(rig.leg->engineDescription(), "FE(s)");
    release = true;
    rig.leg->stop();
    ASSERT_FALSE(rig.recorder.notices.empty());
    EXPECT_EQ(rig.recorder.notices.back(),
              PipelineNotice::engineSwapFailed("worker pause timeout"));
    ASSERT_FALSE(rig.recorder.errors.empty());
    EXPECT_EQ(rig.recorder.errors.back(),
              PipelineError::modelInferenceFailed("worker pause timeout"));
  }
  // Flush: too slow, then throwing.
  struct FlushCase {
    const char* name;
    std::function<void()> flush;
    std::optional<PipelineError> error;  ///< none: the flush's own exception comes through
  };
  for (const auto& c : std::vector<FlushCase>{
           {"slow", [] { std::this_thread::sleep_for(30ms); },
            PipelineError::modelInferenceFailed("flush timeout")},
           {"throwing", [] { throw std::runtime_error("flush broke"); }, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    struct FlushingEngine final : sonarel::core::StreamingEnhancer {
      std::function<void()> onFlush;
      ScriptedEngine inner;
      sonarel::core::NCModelContract ncModelContract() const override {
        return inner.ncModelContract();
      }
      sonarel::core::NCStreamContract streamContract() const override {
        return inner.streamContract();
      }
      std::int64_t sampleRate() const override { return 48000; }
      std::int64_t hopSize() const override { return 480; }
      std::int64_t latencySamples() const override { return 0; }
      std::vector<float> process(std::span<const float> samples) override {
        return inner.process(samples);
      }
      std::vector<float> flush() override {
        onFlush();
        return {};
      }
      void reset() override {}
    };
    ScopedServer server;
    auto micConfig = ca::testing::microphone("Mic", 48000, 480);
    micConfig.source = constant(0.5f, 48000);
    const auto mic = server.sim().addDevice(micConfig);
    auto engine = std::make_shared<FlushingEngine>();
    engine->onFlush = c.flush;
    Recorder recorder;
    auto leg = UnifiedAudioPipeline::create(
        configFor(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small), mic),
        LegEngine::sync(engine), recorder.observer(), OutputRateResolver::coreAudio(),
        manualHooks(*server));
    leg->start();
    run(server, *leg, 100ms);
    try {
      leg->swapEngine(std::make_shared<ScriptedEngine>(), "new", 5);
      ADD_FAILURE();
    } catch (const PipelineError& e) {
      ASSERT_TRUE(c.error);
      EXPECT_EQ(e, *c.error);
      EXPECT_EQ(recorder.notices.back(), PipelineNotice::engineSwapFailed("flush timeout"));
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.error);
      EXPECT_STREQ(e.what(), "flush broke");
    }
    EXPECT_EQ(leg->engineDescription(), "FE(s)");
    // The worker was not left paused.
    const auto hops = recorder.hops.size();
    run(server, *leg, 100ms);
    EXPECT_GE(recorder.hops.size(), hops + 9);
    leg->stop();
  }
}

// The device buffers on the way (capture buffer, the hop filling up, the
// playback buffer; here 480 frames each, so three hops) and a synchronous
// engine's own latency stand in for as many hops of the render delay, as far
// as the engine can spare them: a source hop reaches the device `W` hops
// later than on the passthrough path, whose output backlog is the same.
TEST(PipelineWorker, TheDeviceBuffersStandInForPartOfTheRenderDelay) {
  struct StandInCase {
    const char* name;
    std::int64_t lookahead;
    std::optional<std::int64_t> engineLatency;   ///< a synchronous engine
    std::optional<std::int64_t> runtimeLatency;  ///< a runtime (available 1440 samples later)
    bool runtimeSaysCompletion;                  ///< its stream latency completes a hop's copy
    std::int64_t renderDelay;
    std::int64_t workerDelay;
    bool gated = true;  ///< a gate open from the first hop: the look-ahead counts
  };
  // Mic: 500 ms of silence (the output's backlog settles meanwhile), then a
  // constant; its first sample out marks the lag.
  std::vector<float> source(72000, 0.5f);
  std::fill_n(source.begin(), 24000, 0.0f);
  const auto lagOf = [&](std::optional<StandInCase> c) -> std::int64_t {
    ScopedServer server;
    auto micConfig = ca::testing::microphone("Mic", 48000, 480);
    micConfig.source = ca::ScriptedSource{source, false};
    const auto mic = server.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", 48000, 2);
    spk.ioFrames = 480;
    spk.captureFrames = 72000;
    const auto out = server.sim().addDevice(spk);
    auto config =
        configFor(c ? Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)
                    : Engine::passthrough(),
                  mic, out);
    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<ScriptedRuntime> runtime;
    if (c) {
      config.latencyProfile = {c->lookahead, 5, 30};
      if (c->engineLatency) {
        engine = std::make_shared<ScriptedEngine>();
        engine->latency = *c->engineLatency;
      } else {
        runtime = std::make_shared<ScriptedRuntime>();
        runtime->streamLatency = *c->runtimeLatency;
        runtime->availability = *c->runtimeLatency + 1440;
        if (c->runtimeSaysCompletion) runtime->completing = *c->runtimeLatency;
      }
    }
    auto hooks = manualHooks(*server);
    if (c && c->gated) {
      auto gate = std::make_shared<ScriptedGate>();
      gate->script = [](std::int64_t) { return openDecision(); };
      hooks.vadGate = gate;
    }
    auto leg = UnifiedAudioPipeline::create(
        config, runtime ? LegEngine::runtime(runtime) : LegEngine::sync(engine), {},
        OutputRateResolver::coreAudio(), std::move(hooks));
    EXPECT_TRUE(leg->fitsOutputStart());
    if (c) {
      EXPECT_EQ(leg->renderDelayHops(), c->renderDelay);
      EXPECT_EQ(leg->outputDelayHops(), c->workerDelay);
    }
    leg->start();
    run(server, *leg, 1200ms);
    EXPECT_EQ(leg->statusSnapshot().outputUnderrunCount, 0u);
    leg->stop();
    const auto captured = server.sim().captured(out);
    for (std::size_t k = 0; k < captured.size(); k += 2)
      if (captured[k] != 0.0f) return static_cast<std::int64_t>(k / 2) - 24000;
    ADD_FAILURE() << "nothing came out";
    return 0;
  };
  const auto passthrough = lagOf(std::nullopt);
  for (const auto& c : std::vector<StandInCase>{
           {"look-ahead", 8, 0, std::nullopt, false, 8, 5},
           {"engine latency stands in too", 8, 500, std::nullopt, false, 8, 4},
           // Behind a gate a synchronous engine's latency is kept back as
           // the gate's look-ahead.
           {"engine needs all", 2, 1000, std::nullopt, false, 3, 3},
           {"engine needs part", 8, 2900, std::nullopt, false, 8, 7},
           {"runtime needs all", 8, std::nullopt, 5760, false, 15, 15},
           {"runtime needs its latency and a hop", 8, std::nullopt, 5760, true, 15, 13},
           {"runtime needs part", 8, std::nullopt, 960, false, 8, 5},
           // Without a gate no look-ahead: only what the engine needs. A
           // synchronous engine hands each hop back at once (its latency is
           // inside its stream), so the hop goes straight out.
           {"no gate, an engine", 8, 500, std::nullopt, false, 2, 0, false},
           {"no gate, an engine with a long latency", 8, 2900, std::nullopt, false, 7, 0, false},
           {"no gate, a runtime", 8, std::nullopt, 960, false, 5, 5, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lagOf(c) - passthrough, c.workerDelay * 480);
  }
}

// A runtime shaped like a batching engine: its own thread hands back the
// processed copy (half the input) of hop s once hop s + lagHops has gone in
// and a compute time has passed.
class ThreadedLagRuntime final : public AsyncNoiseCancellationRuntime {
 public:
  ThreadedLagRuntime(std::int64_t lagHops, std::chrono::milliseconds compute)
      : lagHops_(lagHops), compute_(compute), thread_([this] { work(); }) {}
  ~ThreadedLagRuntime() override { stop(); }

  sonarel::core::NCModelContract ncModelContract() const override {
    return PassthroughEnhancer().ncModelContract();
  }
  sonarel::core::NCStreamContract streamContract() const override {
    return {48000, 480, lagHops_ * 480, true, true};
  }
  NCOutputAvailabilityContract outputAvailabilityContract() const override {
    return NCOutputAvailabilityContract(lagHops_ * 480 + 1440);
  }
  NCRuntimeHealth health() const override { return NCRuntimeHealth::running(); }
  std::int64_t pendingInputSamples() const override {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(input_.size()) - taken_;
  }
  std::int64_t availableOutputSamples() const override {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(ready_.size());
  }
  bool isCaughtUp() const override { return pendingInputSamples() == 0; }
  std::optional<std::int64_t> completingInputSamples() const override { return lagHops_ * 480; }
  bool enqueue(const float* samples, std::int64_t count) override {
    {
      std::lock_guard lock(mutex_);
      input_.insert(input_.end(), samples, samples + count);
      enqueuedAt_.push_back(std::chrono::steady_clock::now());
    }
    wake_.notify_one();
    return true;
  }
  std::int64_t readOutput(float* destination, std::int64_t maximumCount) override {
    std::lock_guard lock(mutex_);
    const auto n = std::min<std::int64_t>(maximumCount, static_cast<std::int64_t>(ready_.size()));
    std::copy_n(ready_.begin(), n, destination);
    ready_.erase(ready_.begin(), ready_.begin() + n);
    return n;
  }
  void requestFlush() override {}
  void requestReset() override {}
  /// The longest time a hop took from when it could be started to done.
  std::chrono::nanoseconds longestTurnaround() const {
    std::lock_guard lock(mutex_);
    return longestTurnaround_;
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] {
        return stopping_ || static_cast<std::int64_t>(input_.size()) - taken_ >= 480;
      });
      if (stopping_) return;
      lock.unlock();
      std::this_thread::sleep_for(compute_);
      lock.lock();
      taken_ += 480;
      const auto hop = taken_ / 480 - 1;
      // From when the hop could be started: it went in, and the one before was done.
      const auto now = std::chrono::steady_clock::now();
      if (static_cast<std::size_t>(hop) < enqueuedAt_.size())
        longestTurnaround_ =
            std::max(longestTurnaround_,
                     now - std::max(enqueuedAt_[static_cast<std::size_t>(hop)], lastDone_));
      lastDone_ = now;
      if (hop >= lagHops_)
        for (std::int64_t k = 0; k < 480; ++k)
          ready_.push_back(0.5f * input_[static_cast<std::size_t>((hop - lagHops_) * 480 + k)]);
    }
  }

  const std::int64_t lagHops_;
  const std::chrono::milliseconds compute_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<float> input_;
  std::int64_t taken_ = 0;
  std::vector<float> ready_;
  std::vector<std::chrono::steady_clock::time_point> enqueuedAt_;
  std::chrono::nanoseconds longestTurnaround_{0};
  std::chrono::steady_clock::time_point lastDone_{};
  bool stopping_ = false;
  std::thread thread_;
};

// A microphone that delivers two or more hops per cycle makes the worker run
// them in one pass: the processed copy the second one plays is the one the
// runtime's thread is still computing from the first. The worker waits for it
// as long as the output can play on without it — until the output's next
// cycle, and a cycle more for each whole device buffer the ring holds —
// instead of playing a hop of silence; without the wait every other hop would
// be missing. With 1024-frame devices the ring holds less than a buffer, so
// only the time until the next output cycle lets the worker wait (counting
// whole buffers alone, it dropped a hop whenever a batch was under way).
TEST(PipelineWorker, WaitsForARuntimeBatchUnderWayRatherThanDropTheHop) {
  std::vector<float> tone(48000);
  for (std::size_t k = 0; k < tone.size(); ++k)
    tone[k] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(k) / 48000));
  struct DeviceCase {
    std::uint32_t micFrames;
    std::uint32_t outFrames;
    std::int64_t outputDelayHops;  // the render delay (5 hops) less what the devices stand in for
  };
  // Device cases that every attempt saw the machine stall in: reported, not passed.
  std::string unjudged;
  for (const auto& d : std::vector<DeviceCase>{{960, 480, 3}, {1024, 1024, 3}}) {
    const auto name = std::to_string(d.micFrames) + "-frame microphone, " +
                      std::to_string(d.outFrames) + "-frame output";
    SCOPED_TRACE(name);
    // The worker waits for a batch at most as long as the output can play on
    // (several milliseconds here). A run in which the runtime took more than
    // 8 ms for some hop (four times its compute) saw the machine stall rather
    // than the worker give up early: it is run again, up to three times, and
    // the case is reported as not judged when every run stalled.
    constexpr auto kDisturbed = 8ms;
    bool judged = false;
    for (int attempt = 1; attempt <= 3 && !judged; ++attempt) {
      ScopedServer server;
      auto micConfig = ca::testing::microphone("Mic", 48000, d.micFrames);
      micConfig.source = ca::ScriptedSource{tone, true};
      const auto mic = server.sim().addDevice(micConfig);
      auto spk = ca::testing::speakers("Out", 48000, 2);
      spk.ioFrames = d.outFrames;
      spk.captureFrames = 96000;
      const auto out = server.sim().addDevice(spk);
      auto config = configFor(
          Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu),
          mic, out);
      config.latencyProfile = {2, 5, 30};
      auto runtime = std::make_shared<ThreadedLagRuntime>(2, 2ms);
      Recorder recorder;
      auto leg =
          UnifiedAudioPipeline::create(config, LegEngine::runtime(runtime), recorder.observer(),
                                       OutputRateResolver::coreAudio(), manualHooks(*server));
      // Render delay 5 hops (the contract's 3360 samples); the device buffers
      // stand in for the rest, the runtime needs its 2 and one more.
      EXPECT_EQ(leg->renderDelayHops(), 5);
      EXPECT_EQ(leg->outputDelayHops(), d.outputDelayHops);
      leg->start();
      // Each pass comes at least 10 ms after the last in real time: the
      // runtime has long finished what the previous pass gave it.
      for (auto t = 0ms; t < 1500ms; t += 10ms) {
        server->advance(10ms);
        leg->runWorkerUntilIdle();
        for (int k = 0; k < 2000 && !runtime->isCaughtUp(); ++k) std::this_thread::sleep_for(100us);
      }
      leg->stop();
      runtime->stop();
      if (runtime->longestTurnaround() > kDisturbed) {
        std::printf(
            "attempt %d: the runtime took %.1f ms for a hop (the machine stalled): run again\n",
            attempt, static_cast<double>(runtime->longestTurnaround().count()) / 1e6);
        continue;
      }
      judged = true;
      EXPECT_EQ(leg->statusSnapshot().outputUnderrunCount, 0u);
      EXPECT_EQ(recorder.count(PipelineNotice::Kind::ncEngineFailed), 0);
      // After the start (cushion, render delay and fade-in), the tone never
      // stops: no stretch of 48 silent samples (a dropped hop is 480).
      const auto captured = server.sim().captured(out);
      std::size_t firstSound = 0;
      while (firstSound < captured.size() && captured[firstSound] == 0.0f) firstSound += 2;
      ASSERT_LT(firstSound + 2 * 48000, captured.size());
      std::size_t quiet = 0, longestQuiet = 0;
      for (std::size_t k = firstSound + 2 * 4800; k < captured.size(); k += 2) {
        quiet = std::abs(captured[k]) < 1e-3f ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
      }
      EXPECT_LT(longestQuiet, 48u);
    }
    if (!judged) unjudged += " " + name + ";";
  }
  if (!unjudged.empty())
    GTEST_SKIP() << "the machine stalled in every run (a runtime hop took over 8 ms), not judged:"
                 << unjudged;
}

// A passthrough leg, driven by the test, from a microphone playing a 300 Hz
// sine to speakers, both at 48 kHz with the given buffers.
std::shared_ptr<UnifiedAudioPipeline> sinePassthrough(ScopedServer& server, std::uint32_t micFrames,
                                                      std::uint32_t outFrames) {
  auto micConfig = ca::testing::microphone("Mic", 48000, micFrames);
  micConfig.source = ca::SineSource{300.0, 0.5f};
  const auto mic = server.sim().addDevice(micConfig);
  auto spk = ca::testing::speakers("Out", 48000, 2);
  spk.ioFrames = outFrames;
  const auto out = server.sim().addDevice(spk);
  return UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                      {}, OutputRateResolver::coreAudio(), manualHooks(*server));
}

// At the host rate the output ring starts with just the silence the devices'
// cadences need: measured before the first output hop, it leaves the ring
// exactly the margin at its tightest moment and never lets it run dry. A
// cushion of a device buffer and a hop would keep 9 to 20 ms more in the ring
// here than needed; one too small underruns within a beat (0.16 s).
TEST(PipelineWorker, TheStartCushionFitsTheDevicesCadences) {
  struct CadenceCase {
    std::uint32_t micFrames;
    std::uint32_t outFrames;
    std::chrono::nanoseconds step;  ///< how late the worker may come after a cycle
  };
  for (const auto& c : std::vector<CadenceCase>{{512, 480, 10ms},
                                                {480, 512, 2ms},
                                                {512, 512, 250us},
                                                {1024, 1024, 1ms},
                                                {256, 480, 10ms}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.micFrames << "/" << c.outFrames << " every " << c.step.count() << " ns");
    ScopedServer server;
    auto leg = sinePassthrough(server, c.micFrames, c.outFrames);
    ASSERT_TRUE(leg->fitsOutputStart());
    leg->start();
    std::int64_t tightest = std::numeric_limits<std::int64_t>::max();
    for (std::chrono::nanoseconds t{0}; t < 2s; t += c.step) {
      server->advance(c.step);
      // What the ring still holds when the worker comes round (after every
      // output cycle since its last pass).
      if (leg->outputRing().tail() > 0)
        tightest = std::min(tightest, leg->statusSnapshot().outputBacklogFrames);
      leg->runWorkerUntilIdle();
    }
    const auto snapshot = leg->statusSnapshot();
    leg->stop();
    EXPECT_EQ(snapshot.outputUnderrunCount, 0u);
    EXPECT_EQ(tightest, leg->outputBaseMarginFrames());
    EXPECT_LT(leg->outputCushionFrames(), c.outFrames + 480);
  }
}

// A stall of the worker (the machine took the processor away for 200 ms)
// makes the output run dry; the silence it played stays in the path as
// latency once the worker has caught up. The backlog keeper takes it out
// again, in the pauses between phrases, at every rate (a leg whose devices
// run at 44.1 or 96 kHz converts, and its keeper cuts before the
// converter): within 2 s of the first quiet hop after the stall the ring is
// back at its tightest to the margin, and no stretch of the phrases
// themselves goes silent on the way (a cut inside a phrase is a few
// crossfaded samples). The margin stays as it was: the worker was behind
// its input, not late for a tight moment of the cadences.
TEST(PipelineWorker, AfterAStallTheBacklogReturnsToItsTargetInThePauses) {
  struct DeviceCase {
    double rate;
    std::uint32_t micFrames;
    std::uint32_t outFrames;
  };
  for (const auto d :
       {DeviceCase{48000, 1024, 1024}, DeviceCase{48000, 512, 480}, DeviceCase{48000, 256, 256},
        DeviceCase{44100, 1024, 1024}, DeviceCase{96000, 1024, 1024}}) {
    SCOPED_TRACE(std::to_string(d.rate) + " " + std::to_string(d.micFrames) + "/" +
                 std::to_string(d.outFrames));
    // Phrases of a tone, 600 ms on and 400 ms off, at the devices' rate.
    const auto rate = static_cast<std::size_t>(d.rate);
    std::vector<float> phrases(rate);
    for (std::size_t k = 0; k < rate * 6 / 10; ++k)
      phrases[k] =
          0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(k) / d.rate));
    ScopedServer server;
    auto micConfig = ca::testing::microphone("Mic", d.rate, d.micFrames);
    micConfig.availableSampleRates = {d.rate};
    micConfig.source = ca::ScriptedSource{phrases, true};
    const auto mic = server.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", d.rate, 2);
    spk.ioFrames = d.outFrames;
    spk.availableSampleRates = {d.rate};
    spk.captureFrames = rate * 8;
    const auto out = server.sim().addDevice(spk);
    auto leg =
        UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                     {}, OutputRateResolver::coreAudio(), manualHooks(*server));
    ASSERT_TRUE(leg->fitsOutputStart());
    leg->start();
    // The fill the worker finds when it comes round, at its tightest over
    // the last second and a half, in 48 kHz samples.
    std::deque<std::int64_t> beat;
    const auto step = [&] {
      server->advance(2ms);
      beat.push_back(std::llround(static_cast<double>(leg->statusSnapshot().outputBacklogFrames) *
                                  48000.0 / d.rate));
      if (beat.size() > 750) beat.pop_front();
      leg->runWorkerUntilIdle();
    };
    const auto tightest = [&] { return *std::min_element(beat.begin(), beat.end()); };
    for (auto t = 0ms; t < 2000ms; t += 2ms) step();
    const auto margin = leg->outputBaseMarginFrames();
    EXPECT_NEAR(tightest(), margin, 1);
    EXPECT_EQ(leg->outputMarginExcessFrames(), 0);
    const auto underruns = leg->statusSnapshot().outputUnderrunCount;
    // The stall, from the middle of a phrase: 200 ms without the worker.
    server->advance(200ms);
    // Caught up: everything that came meanwhile goes out at once.
    leg->runWorkerUntilIdle();
    EXPECT_GT(leg->statusSnapshot().outputUnderrunCount, underruns);
    const auto afterStall = server->hostTime();
    // The phrase goes on for at most 400 ms more; within 2 s of the pause the
    // backlog is at its target again and stays there.
    for (auto t = 0ms; t < 2800ms; t += 2ms) step();
    // Surpluses under half a millisecond are left alone.
    const auto untouched = 24;
    EXPECT_EQ(leg->outputMarginExcessFrames(), 0);
    EXPECT_LE(tightest(), margin + untouched);
    EXPECT_GE(tightest(), margin - 1);
    const auto afterRecovery = leg->statusSnapshot().outputUnderrunCount;
    for (auto t = 0ms; t < 1000ms; t += 2ms) step();
    EXPECT_EQ(leg->statusSnapshot().outputUnderrunCount, afterRecovery);
    leg->stop();

    // What was played after the stall, left channel: inside the phrases no
    // stretch of 1 ms of silence (the pauses are 400 ms of zeros).
    const auto captured = server.sim().captured(out);
    std::vector<float> left;
    for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
    const auto stallEnd =
        static_cast<std::size_t>(static_cast<double>(afterStall) / 1e9 * d.rate + 0.5 * d.rate);
    ASSERT_LT(stallEnd, left.size());
    std::size_t run = 0, gapsInPhrases = 0;
    for (std::size_t k = stallEnd; k < left.size(); ++k) {
      if (std::abs(left[k]) < 1e-6f) {
        ++run;
        continue;
      }
      // A silent run that ends inside a phrase (not a pause's 400 ms).
      if (run >= rate / 1000 && run < rate / 4) ++gapsInPhrases;
      run = 0;
    }
    EXPECT_EQ(gapsInPhrases, 0u);
  }
}

// A leg between simulated devices of `micFrames` and `outFrames` whose microphone
// plays phrases of a tone (600 ms on, 400 ms off) from the start; the worker runs
// after every 2 ms of the manual clock, and the fill it finds at its tightest over
// the last 1.5 s is kept (48 kHz samples). The tone rides on an offset, so that
// no sample of a phrase is an exact zero, also through the rate converters: a run
// of zeros inside a phrase is silence the leg played, to the sample.
struct PhrasesLeg {
  ScopedServer server;
  ca::AudioObjectID mic = 0, out = 0;
  std::shared_ptr<UnifiedAudioPipeline> leg;
  std::deque<std::int64_t> beat;

  const double rate;

  // Both devices at `deviceRate` (the leg converts to and from 48 kHz where it differs).
  PhrasesLeg(std::uint32_t micFrames, std::uint32_t outFrames, double deviceRate = 48000)
      : rate(deviceRate) {
    const auto second = static_cast<std::size_t>(rate);
    std::vector<float> phrases(second);
    for (std::size_t k = 0; k < second * 6 / 10; ++k)
      phrases[k] = 0.35f + 0.3f * static_cast<float>(
                                      std::sin(2 * M_PI * 220.0 * static_cast<double>(k) / rate));
    auto micConfig = ca::testing::microphone("Mic", rate, micFrames);
    micConfig.source = ca::ScriptedSource{phrases, true};
    mic = server.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", rate, 2);
    spk.ioFrames = outFrames;
    spk.captureFrames = second * 12;
    out = server.sim().addDevice(spk);
    leg =
        UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                     {}, OutputRateResolver::coreAudio(), manualHooks(*server));
    leg->start();
  }
  // Runs the clock in `step`s, the worker after each.
  void run(std::chrono::milliseconds total, std::chrono::milliseconds step = 2ms) {
    for (auto t = 0ms; t < total; t += step) {
      server->advance(step);
      beat.push_back(leg->statusSnapshot().outputBacklogFrames);
      if (static_cast<std::int64_t>(beat.size()) > 1500ms / step) beat.pop_front();
      leg->runWorkerUntilIdle();
    }
  }
  std::int64_t tightest() const { return *std::min_element(beat.begin(), beat.end()); }
  // Loses the microphone's next `cycles` cycles: their render fails, nothing of them
  // reaches the leg.
  void loseInput(int cycles = 1) {
    server->injectFault({.call = "AudioUnitRender", .times = cycles});
  }
  // The runs of exact zeros, 1 ms or longer, that the output played from `from` (s) on
  // and that end inside a phrase (the pauses are 400 ms of zeros).
  std::vector<std::size_t> gapsInPhrases(double from) {
    const auto captured = server.sim().captured(out);
    std::vector<std::size_t> gaps;
    std::size_t run = 0;
    for (std::size_t k = static_cast<std::size_t>(from * rate) * 2; k < captured.size(); k += 2) {
      if (captured[k] == 0.0f) {
        ++run;
        continue;
      }
      if (run >= 48 && run < static_cast<std::size_t>(rate / 4)) gaps.push_back(run);
      run = 0;
    }
    return gaps;
  }
};

// Input the graph never delivered (a microphone cycle lost in mid-phrase)
// leaves the output ring short. The output plays one gap for it when it runs
// dry, exactly as long as the input missing, not a run of short gaps cycle
// after cycle, and not a gap that ends where the ring holds some cushion: at
// another rate or cycle the devices' phase would make that longer than what
// was lost, and the surplus would later be cut out of speech. The margin does
// not widen (no wider margin brings lost input back), nothing is stretched
// for it, and the ring is at its margin again by the next pause.
TEST(PipelineWorker, LostInputIsOneGapAsLongAsItAndWidensNothing) {
  struct Case {
    double rate;
    std::uint32_t frames;
    int lost;  // cycles, more than the margin (256 frames at quantum 256, 2 ms at 1024)
  };
  for (const auto c : {Case{48000, 256, 2}, Case{48000, 256, 4}, Case{48000, 1024, 1},
                       Case{44100, 1024, 1}, Case{44100, 1024, 2}, Case{96000, 1024, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz: " + std::to_string(c.frames) + " x " +
                 std::to_string(c.lost));
    PhrasesLeg p(c.frames, c.frames, c.rate);
    p.run(2100ms);
    // The ring's fill is in frames at the output's rate.
    const auto margin =
        std::llround(static_cast<double>(p.leg->outputBaseMarginFrames()) * c.rate / 48000.0);
    EXPECT_NEAR(p.tightest(), margin, 24);
    p.loseInput(c.lost);
    p.run(1900ms);
    p.leg->stop();
    const auto missing = static_cast<std::size_t>(c.frames) * static_cast<std::size_t>(c.lost);
    const auto gaps = p.gapsInPhrases(2.1);
    ASSERT_EQ(gaps.size(), 1u) << "one gap, not a train";
    EXPECT_EQ(gaps[0], missing) << "as long as the input that never came";
    EXPECT_EQ(p.leg->outputMarginExcessFrames(), 0);
    EXPECT_NEAR(p.tightest(), margin, 24) << "back at the margin";
  }
}

// A worker that stalled in mid-phrase left the output dry while its input
// waited: the silence played delays what follows, and the keeper cuts that
// surplus out of the next pause. Input lost soon after the cut is still one
// gap as long as itself: the gap is measured against what the leg had
// before the loss, the cut included, not against what it had before the cut.
TEST(PipelineWorker, LostInputSoonAfterTheKeeperCutIsOneGapAsLongAsIt) {
  PhrasesLeg p(1024, 1024);
  p.run(2100ms);
  const auto before = p.leg->outputCushionFrames();
  // The worker stalls 60 ms; the clock runs on.
  for (auto t = 0ms; t < 60ms; t += 2ms) p.server->advance(2ms);
  // The pause from 2.6 to 3.0 s takes the cut; the loss comes early in the next phrase.
  p.run(1000ms);
  ASSERT_LT(p.leg->outputCushionFrames(), before + 60 * 48) << "the keeper cut the surplus";
  p.loseInput(1);
  p.run(900ms);
  p.leg->stop();
  const auto gaps = p.gapsInPhrases(3.05);
  ASSERT_EQ(gaps.size(), 1u) << "one gap, not a train";
  EXPECT_EQ(gaps[0], 1024u) << "as long as the input that never came";
}

// A passthrough leg whose output device (960-frame cycles, 20 ms) already runs
// for another client when the leg starts 7 ms later on a microphone of
// 480-frame cycles (a hop, 10 ms): the output's cycles come 3 ms after every
// other microphone cycle and 13 ms after the one before it. The microphone
// plays a tone on an offset (no sample is an exact zero). Times are in ms from
// the output's start; the worker runs after every millisecond unless told not
// to, and `duringPass` runs once inside the worker's next pass, after it has
// taken its hop (the hop is in flight there). Built on `loop` when given (the
// leg's control thread: its log lines).
struct OffsetCyclesLeg {
  ScopedServer server;
  ca::AudioObjectID mic = 0, out = 0;
  ca::AudioDeviceIOProcID otherClient = nullptr;
  std::shared_ptr<UnifiedAudioPipeline> leg;
  std::function<void()> duringPass;
  std::uint64_t start = 0;

  explicit OffsetCyclesLeg(platform::concurrency::VirtualRunLoop* loop = nullptr) {
    auto micConfig = ca::testing::microphone("Mic", 48000, 480);
    std::vector<float> tone(48000);
    for (std::size_t k = 0; k < tone.size(); ++k)
      tone[k] = 0.35f + 0.3f * static_cast<float>(
                                   std::sin(2 * M_PI * 220.0 * static_cast<double>(k) / 48000.0));
    micConfig.source = ca::ScriptedSource{tone, true};
    mic = server.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", 48000, 2);
    spk.ioFrames = 960;
    spk.captureFrames = 48000 * 4;
    out = server.sim().addDevice(spk);
    EXPECT_EQ(
        ca::AudioDeviceCreateIOProcIDWithBlock(
            &otherClient, out, nullptr,
            [](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
               ca::AudioBufferList*, const ca::AudioTimeStamp*) {}),
        0);
    EXPECT_EQ(ca::AudioDeviceStart(out, otherClient), 0);
    start = server->hostTime();
    server->advance(7ms);
    PipelineObserver observer;
    observer.onSourceBuffer = [this](const float*, std::int64_t) {
      if (auto run = std::exchange(duringPass, nullptr)) run();
    };
    const auto build = [this, observer] {
      leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out),
                                         LegEngine::none(), observer,
                                         OutputRateResolver::coreAudio(), manualHooks(*server));
      leg->start();
    };
    if (!loop) {
      build();
      return;
    }
    loop->post(build);
    loop->runUntilIdle();
  }
  ~OffsetCyclesLeg() {
    leg->stop();
    ca::AudioDeviceStop(out, otherClient);
    ca::AudioDeviceDestroyIOProcID(out, otherClient);
  }
  std::chrono::nanoseconds now() const {
    return std::chrono::nanoseconds(server->hostTime() - start);
  }
  // Runs the clock to `ms`, in steps of a millisecond.
  void runTo(std::chrono::milliseconds ms, bool worker = true) {
    while (now() < ms) {
      server->advance(1ms);
      if (worker) leg->runWorkerUntilIdle();
    }
  }
  void loseNextMicrophoneCycle() { server->injectFault({.call = "AudioUnitRender", .times = 1}); }
  // The runs of exact zeros in what the output played from `from` on.
  std::vector<std::size_t> silences(std::chrono::milliseconds from) {
    const auto captured = server.sim().captured(out);
    std::vector<std::size_t> runs;
    std::size_t run = 0;
    for (auto k = static_cast<std::size_t>(from.count()) * 48 * 2; k < captured.size(); k += 2) {
      if (captured[k] == 0.0f) {
        ++run;
      } else if (run > 0) {
        runs.push_back(run);
        run = 0;
      }
    }
    return runs;
  }
};

// The output ran dry. The render callback tells a worker that came too late
// from input that is missing by how long the hop it lacked had been in: half
// an output cycle or more (here 13 ms of a 20 ms cycle), waiting in the input
// ring or taken by a worker still at work on it, and a worker on time would
// have written it: the margin widens by a step. Less (the hop came 3 ms
// before the cycle, after input that never came), and no worker could have
// had it out yet: the input is what is missing, and nothing widens, since no
// wider margin brings lost input back. Either way the output plays silence
// for what the ring lacked: 864 frames of the cycle's 960.
TEST(PipelineWorker, ADryCycleIsALateWorkerOnlyWhenItsHopHadBeenInForHalfACycle) {
  struct Case {
    const char* what;
    bool loseInput;                         // the microphone's cycle at 2027 ms never comes
    std::chrono::milliseconds workerStops;  // the worker's last run before the output's cycle
    // When the worker comes round again while the cycle at 2040 ms runs (0:
    // after it); it has taken its hop then.
    std::chrono::milliseconds inFlightFrom;
    std::int64_t excess;  // what the margin widens by
  };
  const Case cases[] = {
      {"the worker late, its hop in the input ring for 13 ms", false, 2026ms, 0ms, 48},
      {"the worker late, at work on a hop that came 13 ms before", false, 2026ms, 2039ms, 48},
      {"input lost, the hop after it in the input ring for 3 ms", true, 2036ms, 0ms, 0},
      {"input lost, the worker at work on the hop that came 3 ms before", true, 2036ms, 2037ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OffsetCyclesLeg p;
    p.runTo(2026ms);
    ASSERT_EQ(p.leg->statusSnapshot().outputUnderrunCount, 0u);
    ASSERT_EQ(p.leg->outputMarginExcessFrames(), 0);
    if (c.loseInput) p.loseNextMicrophoneCycle();
    p.runTo(c.workerStops);
    if (c.inFlightFrom > 0ms) {
      p.runTo(c.inFlightFrom, false);
      p.duringPass = [&] { p.runTo(2040ms, false); };
      p.leg->runWorkerUntilIdle();
      ASSERT_FALSE(p.duringPass) << "the worker took no hop";
    }
    p.runTo(2040ms, false);
    EXPECT_EQ(p.leg->statusSnapshot().outputUnderrunCount, 1u);
    p.runTo(3000ms);
    EXPECT_EQ(p.leg->outputMarginExcessFrames(), c.excess);
    EXPECT_EQ(p.leg->statusSnapshot().outputUnderrunCount, 1u);
    EXPECT_EQ(p.silences(2000ms), std::vector<std::size_t>{864}) << "what the ring lacked";
  }
}

// Each step of the output margin reaches the pipeline's log, from the run
// loop that built the leg (never from the worker): a widening for a late
// worker, with how long the hop it lacked had waited, and each half of the
// excess given back after 30 s without one, with the margin it leaves.
TEST(PipelineWorker, EachStepOfTheOutputMarginIsLoggedBothWays) {
  platform::concurrency::VirtualRunLoop loop;
  platform::foundation::ScopedLogCapture log;
  OffsetCyclesLeg p(&loop);
  const auto steps = [&] {
    std::vector<std::string> lines;
    for (const auto& entry : log.entries())
      if (entry.subsystem == "app.zelk.veyra.nc" && entry.category == "pipeline" &&
          entry.message.find("output margin now") != std::string::npos)
        lines.push_back(entry.message);
    return lines;
  };
  // The leg and its control thread's run loop, a second at a time.
  auto at = 0s;
  const auto runTo = [&](std::chrono::seconds until) {
    for (; at < until; at += 1s) {
      p.runTo(at + 1s);
      loop.advance(1s);
    }
  };
  runTo(2s);
  // The worker is late: the hop the output lacks at 2040 ms came at 2027 ms.
  p.runTo(2026ms);
  p.runTo(2040ms, false);
  runTo(3s);
  EXPECT_EQ(p.leg->outputMarginExcessFrames(), 48);
  auto lines = steps();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("output ran dry 13.0 ms after the hop it lacked had come in (waiting in "
                          "the input ring): the worker was late; output margin now 144 frames"),
            std::string::npos)
      << lines[0];
  runTo(31s);
  EXPECT_EQ(p.leg->outputMarginExcessFrames(), 48);
  EXPECT_EQ(steps().size(), 1u) << "nothing given back within 30 s";
  runTo(34s);
  EXPECT_EQ(p.leg->outputMarginExcessFrames(), 24);
  runTo(64s);
  EXPECT_EQ(p.leg->outputMarginExcessFrames(), 12);
  lines = steps();
  ASSERT_EQ(lines.size(), 3u);
  const std::string givenBack =
      "output did not run dry with a late worker for 30 s: half the margin's excess given back; "
      "output margin now ";
  EXPECT_NE(lines[1].find(givenBack + "120 frames"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(givenBack + "108 frames"), std::string::npos) << lines[2];
}

// A ring left short by less than its margin (a lost microphone cycle of 48
// frames, the worker running after every 1 ms cycle) never runs dry, and two
// whole beats find it below its margin: it is filled up again by stretching a
// hop in the next pause, and nowhere else. Without the stretch it would stay
// short for good, one late moment from running dry.
TEST(PipelineWorker, ARingLeftShortWithoutRunningDryIsFilledUpInThePause) {
  PhrasesLeg p(48, 48);
  p.run(2100ms, 1ms);
  const auto margin = p.leg->outputBaseMarginFrames();
  ASSERT_NEAR(p.tightest(), margin, 8);
  p.loseInput();
  p.run(300ms, 1ms);
  EXPECT_NEAR(p.tightest(), margin - 48, 8) << "short by what was lost";
  // The next pause begins 500 ms after the loss; 1.5 s after it the ring is full again.
  p.run(2300ms, 1ms);
  EXPECT_NEAR(p.tightest(), margin, 8) << "filled up again";
  p.leg->stop();
  EXPECT_TRUE(p.gapsInPhrases(2.1).empty()) << "never ran dry";
}

// A graph whose cycles are shorter than a hop (quantum 256: 5.3 ms) runs two
// of them back to back when its driver wakes late, and the second takes its
// buffer before the worker has written the hop the first one's input
// completed. The ring keeps one output buffer beyond its tightest moment
// there, so that this never runs it dry; with the 2 ms margin of longer
// buffers it ran dry at nearly every such pair. Longer buffers keep 2 ms:
// their cycles do not come back to back unless the machine stalls.
TEST(PipelineWorker, CyclesShorterThanAHopThatComeBackToBackNeverFindTheRingDry) {
  struct Case {
    std::uint32_t frames;
    std::int64_t margin;
  };
  for (const auto c : {Case{256, 256}, Case{128, 128}, Case{1024, 96}}) {
    SCOPED_TRACE(c.frames);
    ScopedServer server;
    auto leg = sinePassthrough(server, c.frames, c.frames);
    EXPECT_EQ(leg->outputBaseMarginFrames(), c.margin);
    leg->start();
    const auto period = std::chrono::nanoseconds(std::int64_t{1'000'000'000} * c.frames / 48000);
    // The worker comes round after every cycle, as it does on a graph that keeps time.
    for (int k = 0; k < 1000; ++k) {
      server->advance(period);
      leg->runWorkerUntilIdle();
    }
    const auto underruns = leg->statusSnapshot().outputUnderrunCount;
    // Every 37th cycle the driver is late and the next one follows at once:
    // two cycles before the worker comes round.
    for (int k = 0; k < 3000; ++k) {
      server->advance(k % 37 == 0 ? 2 * period : period);
      leg->runWorkerUntilIdle();
    }
    if (c.frames < 480) {
      EXPECT_EQ(leg->statusSnapshot().outputUnderrunCount, underruns);
      EXPECT_EQ(leg->outputMarginExcessFrames(), 0);
    }
    leg->stop();
  }
}

// In speech without a pause the backlog a stall left is cut a few samples a
// hop (at most 9 of 480, crossfaded), never whole stretches of the speech
// itself: 1 s after the stall at most 100 × 9 samples of it are gone, and the
// rest goes on coming out at that pace.
TEST(PipelineWorker, InSpeechAStallsBacklogIsCutAFewSamplesAHop) {
  ScopedServer server;
  auto micConfig = ca::testing::microphone("Mic", 48000, 1024);
  micConfig.source = ca::SineSource{220.0, 0.3f};
  const auto mic = server.sim().addDevice(micConfig);
  auto spk = ca::testing::speakers("Out", 48000, 2);
  spk.ioFrames = 1024;
  const auto out = server.sim().addDevice(spk);
  auto leg =
      UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                   {}, OutputRateResolver::coreAudio(), manualHooks(*server));
  leg->start();
  run(server, *leg, 2s, 2ms);
  const auto before = leg->outputCushionFrames();
  server->advance(200ms);
  leg->runWorkerUntilIdle();
  // The output played about 200 ms of silence less the ring's backlog.
  const auto afterStall = leg->outputCushionFrames();
  ASSERT_GT(afterStall - before, 7000);
  run(server, *leg, 1s, 2ms);
  const auto afterOneSecond = leg->outputCushionFrames();
  EXPECT_GE(afterOneSecond, afterStall - 100 * 9) << "speech cut like a pause";
  EXPECT_LT(afterOneSecond, afterStall - 40 * 9) << "nothing cut in speech";
  leg->stop();
}

// A leg neither starts nor stops with a click: its first output fades in
// over the profile's fade-in time and, asked to before a stop, it fades to
// silence over the fade-out time and stays silent. Both through the plain
// passthrough and through an engine.
TEST(PipelineWorker, OutputFadesInAtItsStartAndOutBeforeAStop) {
  struct Case {
    const char* what;
    bool engine;
  };
  for (const Case& k : {Case{"passthrough", false}, Case{"engine", true}}) {
    SCOPED_TRACE(k.what);
    ScopedServer server;
    auto micConfig = ca::testing::microphone("Mic", 48000, 480);
    micConfig.source = ca::SineSource{300.0, 0.5f};
    const auto mic = server.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", 48000, 2);
    spk.ioFrames = 480;
    spk.captureFrames = 48000 * 2;
    const auto out = server.sim().addDevice(spk);
    auto config = configFor(k.engine ? Engine::rnnoise() : Engine::passthrough(), mic, out);
    config.latencyProfile = {8, 5, 30};
    auto leg = UnifiedAudioPipeline::create(
        config, LegEngine::sync(k.engine ? std::make_shared<ScriptedEngine>() : nullptr), {},
        OutputRateResolver::coreAudio(), manualHooks(*server));
    leg->start();
    run(server, *leg, 700ms);
    leg->fadeOut(0ms);  // no worker thread here: only asks for the fade
    const auto fadeAsked = server.sim().captured(out).size() / 2;
    run(server, *leg, 300ms);
    leg->stop();
    const auto captured = server.sim().captured(out);
    std::vector<float> left;
    for (std::size_t k2 = 0; k2 < captured.size(); k2 += 2) left.push_back(captured[k2]);
    const auto first = static_cast<std::size_t>(
        std::find_if(left.begin(), left.end(), [](float x) { return x != 0.0f; }) - left.begin());
    ASSERT_LT(first + 480, left.size());
    // Fade-in: 5 ms is 240 samples (the first may fall on the sine's zero); the
    // sine's own peak is 0.5.
    for (std::size_t n = 0; n < 240; ++n)
      EXPECT_LE(std::abs(left[first + n]), 0.5f * static_cast<float>(n + 2) / 240.0f + 1e-4f) << n;
    // Fade-out: no step larger than twice the sine's own (a click jumps by
    // tenths; a crossfaded backlog cut may add to a step), silent within the
    // ring's backlog and 30 ms of fade, and silent to the end.
    const float sineStep = 0.5f * static_cast<float>(2 * M_PI * 300.0 / 48000.0);
    for (std::size_t n = fadeAsked + 1; n < left.size(); ++n)
      ASSERT_LE(std::abs(left[n] - left[n - 1]), 2 * sineStep) << n;
    const auto lastSound = static_cast<std::size_t>(
        left.rend() - std::find_if(left.rbegin(), left.rend(), [](float x) { return x != 0.0f; }));
    EXPECT_GT(lastSound, fadeAsked);
    EXPECT_LT(lastSound, fadeAsked + static_cast<std::size_t>(48 * (30 + 40)));
  }
}

// ---- rates ------------------------------------------------------------------------------

struct RateCase {
  double inputRate;
  double outputRate;
};

class PipelineRates : public ::testing::TestWithParam<RateCase> {};

// 60 s of a sine through a passthrough leg, 512-frame devices against 480-sample
// hops: nothing dropped, nothing invented, the output ring never creeps full
// or runs dry once the first hop is out (the cadences beat every 0.16 s at
// 48 kHz and every 5.12 s at 44.1 kHz).
TEST_P(PipelineRates, SineSurvivesSixtySecondsWithoutOverrunOrUnderrun) {
  const auto [inRate, outRate] = GetParam();
  ScopedServer server;
  auto micConfig = ca::testing::microphone("Mic", inRate, 512);
  micConfig.source = ca::SineSource{300.0, 0.5f};
  const auto mic = server.sim().addDevice(micConfig);
  auto spk = ca::testing::speakers("Out", outRate, 2);
  spk.captureFrames = static_cast<std::size_t>(outRate * 61);
  const auto out = server.sim().addDevice(spk);
  auto leg =
      UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                   {}, OutputRateResolver::coreAudio(), manualHooks(*server));
  leg->start();
  // Until the output begins it plays silence (at 48 kHz the worker first
  // measures the devices' cadences); from then on it may never run dry.
  run(server, *leg, 500ms, 2ms);
  const auto started = leg->statusSnapshot();
  ASSERT_GT(started.outputBacklogFrames, 0);
  run(server, *leg, 60s, 2ms);
  const auto done = leg->statusSnapshot();
  EXPECT_EQ(done.outputUnderrunCount, started.outputUnderrunCount);
  EXPECT_EQ(done.outputOverflowCount, 0u);
  EXPECT_EQ(done.inputOverflowCount, 0u);
  // At most the start cushion plus a device buffer and a hop of cadence
  // swing (under 60 ms here); a ring creeping by half a sample a hop would
  // hold 3000 more frames by now.
  EXPECT_LT(done.outputBacklogFrames, static_cast<std::int64_t>(outRate * 0.08));

  const auto captured = server.sim().captured(out);
  std::vector<float> left;
  for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
  ASSERT_GT(left.size(), static_cast<std::size_t>(outRate * 59));
  // Nothing invented: once the sine has begun, no run of exact zeros (an
  // underrun's filling) interrupts it.
  const auto begun = std::find_if(left.begin(), left.end(), [](float x) { return x != 0.0f; });
  std::size_t zeros = 0, longest = 0;
  for (auto it = begun; it != left.end(); ++it) {
    zeros = *it == 0.0f ? zeros + 1 : 0;
    longest = std::max(longest, zeros);
  }
  EXPECT_LT(longest, 4u);
  // The last 10 s against an ideal sine at the output rate.
  std::vector<float> tail(left.end() - static_cast<std::ptrdiff_t>(outRate * 10), left.end());
  std::vector<float> ideal(tail.size() + static_cast<std::size_t>(outRate / 300.0) + 1);
  for (std::size_t k = 0; k < ideal.size(); ++k)
    ideal[k] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(k) / outRate));
  EXPECT_GT(bestCorrelation(tail, ideal, static_cast<std::size_t>(outRate / 300.0)), 0.99);
}

INSTANTIATE_TEST_SUITE_P(Rates, PipelineRates,
                         ::testing::Values(RateCase{44100, 48000}, RateCase{22050, 22050},
                                           RateCase{48000, 44100}, RateCase{48000, 48000}));

TEST(PipelineRealtime, AudioCallbacksNeitherAllocateNorLockOverTenSeconds) {
  ScopedServer server;
  auto micConfig = ca::testing::microphone("Mic", 44100, 512);
  micConfig.source = ca::SineSource{300.0, 0.5f};
  const auto mic = server.sim().addDevice(micConfig);
  const auto out = server.sim().addDevice(ca::testing::speakers("Out", 48000, 2));
  auto leg =
      UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                   {}, OutputRateResolver::coreAudio(), manualHooks(*server));
  leg->start();
  run(server, *leg, 100ms);
  ca::testing::RealtimeCounting counting;
  run(server, *leg, 10s);
  EXPECT_GT(counting.sections(), 1000u);
  EXPECT_EQ(counting.allocations(), 0u);
  EXPECT_EQ(counting.lockAcquisitions(), 0u);
}

}  // namespace
}  // namespace veyra::pipeline
