// The leg with real engines behind the Silero gate, end to end: a file
// microphone plays speech under noise and the leg cleans it, either into a
// capturing speaker of the simulated server or through the real driver
// plug-in into its hidden companion device, where a call application records
// "Veyra Audio". One table: each engine (a synchronous one and a runtime) into
// each destination, with that destination's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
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

// Where the cleaned speech goes: the devices it needs, how the leg runs over
// the whole mixture in 10 ms steps of the manual clock (`afterStep` lets a
// case wait for an engine that works beside the clock), and what the
// recording must show.
class Destination {
 public:
  virtual ~Destination() = default;
  // The devices are there (a fatal failure when not).
  virtual void expectReady() {}
  virtual UnifiedPipelineConfig gatedConfig(const Engine& engine) = 0;
  virtual void run(UnifiedAudioPipeline& leg, const std::function<void()>& afterStep) = 0;
  virtual void expectClean(const UnifiedAudioPipeline& leg) = 0;

  ScopedServer& server() { return server_; }
  Recorder recorder;

 protected:
  testsupport::TempDir dir_;
  ScopedServer server_;
};

// Speech mixed with white noise at 0 dB, played by a file microphone into a
// leg whose output a capturing speaker records.
class CapturingSpeaker final : public Destination {
 public:
  CapturingSpeaker()
      : clean(testsupport::standardSpeech(48000)),
        noisy(testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 7, 0.1f), 0.0)) {
    const auto wav = dir_.path() / "noisy.wav";
    testsupport::writeWav(wav, noisy, 48000);
    auto micConfig = ca::testing::microphone("Mic", 48000, 480);
    micConfig.source = ca::FileSource{wav.string(), false};
    mic = server_.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", 48000, 2);
    spk.captureFrames = clean.size() + 48000;
    out = server_.sim().addDevice(spk);
  }

  UnifiedPipelineConfig gatedConfig(const Engine& engine) override {
    auto config = configFor(engine, mic, out);
    config.vad = UnifiedPipelineConfig::VADMode::enabled(PipelineVADModelVariant::silero32ms, 1500);
    return config;
  }

  void run(UnifiedAudioPipeline& leg, const std::function<void()>& afterStep) override {
    leg.start();
    const auto total =
        std::chrono::nanoseconds(static_cast<std::int64_t>(clean.size() * 1e9 / 48000)) + 500ms;
    for (std::chrono::nanoseconds t{0}; t < total; t += 10ms) {
      server_->advance(10ms);
      leg.runWorkerUntilIdle();
      if (afterStep) afterStep();
    }
    leg.stop();
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_EQ(recorder.count(PipelineNotice::Kind::ncEngineFailed), 0);
  }

  // The recorded left channel must beat the mixture by at least 6 dB SI-SDR
  // (a leg that drops, repeats or misaligns hops, or plays the raw
  // microphone, stays near 0 dB).
  void expectClean(const UnifiedAudioPipeline& leg) override { expectCleaner(leg); }

  void expectCleaner(const UnifiedAudioPipeline& leg) {
    const auto captured = server_.sim().captured(out);
    std::vector<float> left;
    for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
    const auto maxLag = static_cast<std::size_t>((leg.renderDelayHops() + 4) * 480);
    const double before = testsupport::siSdr(noisy, clean);
    const double after = testsupport::bestSiSdr(left, clean, maxLag);
    std::printf("SI-SDR noisy %.2f dB, leg %.2f dB (render delay %lld hops)\n", before, after,
                static_cast<long long>(leg.renderDelayHops()));
    EXPECT_GE(after - before, 6.0);
  }

 private:
  const std::vector<float>& clean;
  const std::vector<float> noisy;
  ca::AudioObjectID mic = 0, out = 0;
};

std::filesystem::path driverBundle() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "VeyraAudio.driver";
}

// A minute of phrases under white noise at 0 dB; the driver loaded by the
// server's plug-in host as the application's own process sees it, and a call
// application recording the driver's main device.
class VeyraAudioThroughTheDriver final : public Destination {
 public:
  VeyraAudioThroughTheDriver()
      : phrases(testsupport::sixtySecondsOfPhrases(static_cast<int>(kRate))) {
    noisy = testsupport::mixAtSnr(phrases.clean, testsupport::whiteNoise(phrases.clean.size(), 11),
                                  0.0);
    const auto wav = dir_.path() / "noisy.wav";
    testsupport::writeWav(wav, noisy, static_cast<int>(kRate));
    auto micConfig = ca::testing::microphone("Desk Mic", kRate, 512);
    micConfig.source = ca::FileSource{wav.string(), false};
    mic = server_.sim().addDevice(micConfig);

    server_->plugIns().setClientBundleID("app.marovel.veyra");
    ca::AudioObjectID plugIn = 0;
    loaded = server_->plugIns().loadBundle(driverBundle().string(), &plugIn) == 0;
    main = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_UID").value_or(0);
    companion = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_Companion_UID")
                    .value_or(0);
    recorded.reserve(static_cast<std::size_t>(70 * kRate));
  }

  ~VeyraAudioThroughTheDriver() override {
    if (reader) {
      ca::AudioDeviceStop(main, reader);
      ca::AudioDeviceDestroyIOProcID(main, reader);
    }
  }

  void expectReady() override {
    ASSERT_TRUE(loaded) << server_->plugIns().lastError();
    ASSERT_NE(main, 0u);
    ASSERT_NE(companion, 0u);
    ASSERT_EQ(ca::readStringProperty(main, ca::globalAddress(ca::kAudioObjectPropertyName)),
              "Veyra Audio");
  }

  UnifiedPipelineConfig gatedConfig(const Engine& engine) override {
    auto config = configFor(engine, mic, companion);
    config.vad = UnifiedPipelineConfig::VADMode::enabled(PipelineVADModelVariant::silero32ms, 300);
    return config;
  }

  void run(UnifiedAudioPipeline& leg, const std::function<void()>& afterStep) override {
    startReader();
    leg.start();
    const auto total =
        std::chrono::nanoseconds(static_cast<std::int64_t>(noisy.size()) * 1'000'000'000 / kRate) +
        500ms;
    std::optional<std::uint64_t> underrunsAtFirstHop;
    for (std::chrono::nanoseconds t{0}; t < total; t += 10ms) {
      server_->advance(10ms);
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

  void expectClean(const UnifiedAudioPipeline& leg) override {
    expectCleanSpeechWithClosedPauses(leg);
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

 private:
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

  testsupport::Phrases phrases;
  std::vector<float> noisy;
  ca::AudioObjectID mic = 0, main = 0, companion = 0;
  bool loaded = false;
  ca::AudioDeviceIOProcID reader = nullptr;
  std::vector<float> recorded;
};

enum class Into { capturingSpeaker, veyraAudio };

struct GatedLegCase {
  const char* name;
  Into into;
  // FastEnhancer-S runs synchronously in the leg; DeepFilterNet3 through its
  // asynchronous runtime.
  bool runtime;
};

const GatedLegCase kGatedLegCases[] = {
    {"FastEnhancerIntoACapturingSpeaker", Into::capturingSpeaker, false},
    {"DeepFilterNetRuntimeIntoACapturingSpeaker", Into::capturingSpeaker, true},
    {"FastEnhancerIntoVeyraAudio", Into::veyraAudio, false},
    {"DeepFilterNetRuntimeIntoVeyraAudio", Into::veyraAudio, true},
};

class GatedLeg : public ::testing::TestWithParam<GatedLegCase> {};

TEST_P(GatedLeg, ImprovesSpeechInNoiseWithTheSileroGate) {
  const auto& c = GetParam();
  std::unique_ptr<Destination> destination;
  if (c.into == Into::capturingSpeaker)
    destination = std::make_unique<CapturingSpeaker>();
  else
    destination = std::make_unique<VeyraAudioThroughTheDriver>();
  ASSERT_NO_FATAL_FAILURE(destination->expectReady());

  const auto choice =
      c.runtime
          ? Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu)
          : Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  const auto engine = c.runtime
                          ? LegEngine::runtime(platform::concurrency::syncWait(
                                AsyncNoiseCancellationRuntimeFactory::make({}, choice)))
                          : LegEngine::sync(platform::concurrency::syncWait(makeEngine(choice)));
  ASSERT_FALSE(engine.isNone());
  auto leg = UnifiedAudioPipeline::create(
      destination->gatedConfig(choice), engine, destination->recorder.observer(),
      OutputRateResolver::coreAudio(), manualHooks(*destination->server()));
  ASSERT_TRUE(leg->hasVADGate());
  // The runtime works in real time beside the manual clock, so each step waits
  // for it to drain before the worker runs (as a caught-up engine would be).
  std::function<void()> afterStep;
  if (const auto& runtime = engine.asyncRuntime())
    afterStep = [runtime] {
      for (int k = 0; k < 20000 && !runtime->isCaughtUp(); ++k) std::this_thread::sleep_for(100us);
    };
  destination->run(*leg, afterStep);
  destination->expectClean(*leg);
}

INSTANTIATE_TEST_SUITE_P(EachEngineIntoEachDestination, GatedLeg,
                         ::testing::ValuesIn(kGatedLegCases),
                         [](const ::testing::TestParamInfo<GatedLegCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace veyra::pipeline
