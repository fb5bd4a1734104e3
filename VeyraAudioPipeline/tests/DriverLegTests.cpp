// The leg end to end through the real driver plug-in: a file microphone plays
// phrases of speech under noise, the leg cleans them into the driver's hidden
// companion device, and a call application records "Veyra Audio".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "LegTestSupport.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/PlugInHost.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"
#include "testsupport/TempDir.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kHop = 480;

std::filesystem::path driverBundle() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "VeyraAudio.driver";
}

// The driver loaded by the server's plug-in host as the application's own
// process sees it, a file microphone, and a call application recording the
// driver's main device.
class DriverLeg : public ::testing::Test {
 protected:
  DriverLeg() : phrases(testsupport::sixtySecondsOfPhrases(static_cast<int>(kRate))) {
    noisy = testsupport::mixAtSnr(phrases.clean, testsupport::whiteNoise(phrases.clean.size(), 11),
                                  0.0);
    const auto wav = dir.path() / "noisy.wav";
    testsupport::writeWav(wav, noisy, static_cast<int>(kRate));
    auto micConfig = ca::testing::microphone("Desk Mic", kRate, 512);
    micConfig.source = ca::FileSource{wav.string(), false};
    mic = server.sim().addDevice(micConfig);

    server->plugIns().setClientBundleID("app.marovel.veyra");
    ca::AudioObjectID plugIn = 0;
    loaded = server->plugIns().loadBundle(driverBundle().string(), &plugIn) == 0;
    main = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_UID").value_or(0);
    companion = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_Companion_UID")
                    .value_or(0);
    recorded.reserve(static_cast<std::size_t>(70 * kRate));
  }

  ~DriverLeg() override {
    if (reader) {
      ca::AudioDeviceStop(main, reader);
      ca::AudioDeviceDestroyIOProcID(main, reader);
    }
  }

  void SetUp() override {
    ASSERT_TRUE(loaded) << server->plugIns().lastError();
    ASSERT_NE(main, 0u);
    ASSERT_NE(companion, 0u);
    ASSERT_EQ(ca::readStringProperty(main, ca::globalAddress(ca::kAudioObjectPropertyName)),
              "Veyra Audio");
  }

  UnifiedPipelineConfig gatedConfig(const Engine& engine) {
    auto config = configFor(engine, mic, companion);
    config.vad = UnifiedPipelineConfig::VADMode::enabled(PipelineVADModelVariant::silero32ms, 300);
    return config;
  }

  // The call application: an IO procedure reading the left channel of "Veyra Audio".
  void startReader() {
    ASSERT_EQ(
        ca::AudioDeviceCreateIOProcIDWithBlock(
            &reader, main, nullptr,
            [this](const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                   const ca::AudioTimeStamp*, ca::AudioBufferList*, const ca::AudioTimeStamp*) {
              if (in == nullptr || in->mNumberBuffers == 0) return;
              const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
              const std::size_t frames = in->mBuffers[0].mDataByteSize / 8;
              const auto n = std::min(frames, recorded.capacity() - recorded.size());
              for (std::size_t i = 0; i < n; ++i) recorded.push_back(data[2 * i]);
            }),
        0);
    ASSERT_EQ(ca::AudioDeviceStart(main, reader), 0);
  }

  // Runs the leg over the whole minute in 10 ms steps of the manual clock;
  // `afterStep` lets a test wait for an engine that works beside the clock.
  void run(UnifiedAudioPipeline& leg, const std::function<void()>& afterStep = {}) {
    startReader();
    leg.start();
    const auto total =
        std::chrono::nanoseconds(static_cast<std::int64_t>(noisy.size()) * 1'000'000'000 / kRate) +
        500ms;
    std::optional<std::uint64_t> underrunsAtFirstHop;
    for (std::chrono::nanoseconds t{0}; t < total; t += 10ms) {
      server->advance(10ms);
      leg.runWorkerUntilIdle();
      if (afterStep) afterStep();
      if (!underrunsAtFirstHop && !recorder.hops.empty())
        underrunsAtFirstHop = leg.statusSnapshot().outputUnderrunCount;
    }
    // Once the first hop is out, the companion never finds the ring dry.
    ASSERT_TRUE(underrunsAtFirstHop);
    EXPECT_EQ(leg.statusSnapshot().outputUnderrunCount, *underrunsAtFirstHop);
    leg.stop();
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_EQ(recorder.count(PipelineNotice::Kind::ncEngineFailed), 0);
  }

  void expectCleanSpeechWithClosedPauses(const UnifiedAudioPipeline& leg) {
    ASSERT_GT(recorded.size(), noisy.size());
    // The recording starts when the reader starts, as does the microphone;
    // the leg's render delay and the buffers on the way make up the lag.
    const auto maxLag = static_cast<std::size_t>((leg.renderDelayHops() + 10) * kHop);
    const auto lag = testsupport::bestLag(recorded, phrases.clean, maxLag, static_cast<int>(kRate));
    const double before = testsupport::siSdr(noisy, phrases.clean);
    const double after = testsupport::siSdrAt(recorded, phrases.clean, lag);
    std::printf(
        "SI-SDR noisy %.2f dB, through the driver %.2f dB (lag %zu samples, render delay "
        "%lld hops)\n",
        before, after, lag, static_cast<long long>(leg.renderDelayHops()));
    // A leg that drops, repeats or misaligns hops, or plays the raw
    // microphone, stays near 0 dB.
    EXPECT_GE(after - before, 6.0);

    // No dropout inside a phrase: a run of more than one hop of exact zeros
    // is a lost or never-written buffer (noise and speech are never exactly 0).
    // The first 250 ms of a phrase are the gate's attack: Silero must hear
    // speech before the gate opens, and a soft onset under 0 dB noise may
    // take longer than the render delay's pre-roll covers.
    const std::int64_t longestRun =
        testsupport::longestZeroRunInPhrases(recorded, phrases.spans, lag, static_cast<int>(kRate));
    std::printf("longest zero run inside speech: %lld samples\n",
                static_cast<long long>(longestRun));
    EXPECT_LE(longestRun, kHop);

    // The gate in the pauses: hop i of the worker is microphone samples
    // [480 i, 480 i + 480). From 300 ms (the hangover) plus 200 ms after a
    // phrase to 100 ms before the next, at least 80 % of the hops must find
    // the gate closed; a gate stuck open or in hangover scores 0.
    std::int64_t pauseHops = 0, closedHops = 0;
    for (std::size_t p = 0; p + 1 < phrases.spans.size(); ++p) {
      const auto from = phrases.spans[p].second + kRate / 2;
      const auto to = phrases.spans[p + 1].first - kRate / 10;
      for (auto h = (from + kHop - 1) / kHop; (h + 1) * kHop <= to; ++h) {
        if (h >= std::ssize(recorder.hops)) break;
        ++pauseHops;
        closedHops +=
            recorder.hops[static_cast<std::size_t>(h)].vadState == PipelineVADGateState::closed;
      }
    }
    std::printf("gate closed in %lld of %lld pause hops\n", static_cast<long long>(closedHops),
                static_cast<long long>(pauseHops));
    ASSERT_GT(pauseHops, 1000);
    EXPECT_GE(closedHops * 10, pauseHops * 8);
  }

  testsupport::Phrases phrases;
  std::vector<float> noisy;
  testsupport::TempDir dir;
  ScopedServer server;
  ca::AudioObjectID mic = 0, main = 0, companion = 0;
  bool loaded = false;
  ca::AudioDeviceIOProcID reader = nullptr;
  std::vector<float> recorded;
  Recorder recorder;
};

TEST_F(DriverLeg, FastEnhancerWithTheSileroGateReachesVeyraAudioClean) {
  const auto choice = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  auto engine = platform::concurrency::syncWait(makeEngine(choice));
  ASSERT_TRUE(engine);
  auto leg = UnifiedAudioPipeline::create(gatedConfig(choice), LegEngine::sync(engine),
                                          recorder.observer(), OutputRateResolver::coreAudio(),
                                          manualHooks(*server));
  ASSERT_TRUE(leg->hasVADGate());
  run(*leg);
  expectCleanSpeechWithClosedPauses(*leg);
}

// The runtime works in real time beside the manual clock, so each step waits
// for it to drain before the worker runs (as a caught-up engine would be).
TEST_F(DriverLeg, DeepFilterNetRuntimeWithTheSileroGateReachesVeyraAudioClean) {
  const auto choice =
      Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu);
  auto runtime =
      platform::concurrency::syncWait(AsyncNoiseCancellationRuntimeFactory::make({}, choice));
  ASSERT_TRUE(runtime);
  auto leg = UnifiedAudioPipeline::create(gatedConfig(choice), LegEngine::runtime(runtime),
                                          recorder.observer(), OutputRateResolver::coreAudio(),
                                          manualHooks(*server));
  ASSERT_TRUE(leg->hasVADGate());
  run(*leg, [&] {
    for (int k = 0; k < 20000 && !runtime->isCaughtUp(); ++k) std::this_thread::sleep_for(100us);
  });
  expectCleanSpeechWithClosedPauses(*leg);
}

}  // namespace
}  // namespace veyra::pipeline
