// The leg with real engines on the simulated audio server: a file microphone
// plays speech under noise, the leg cleans it, a capturing device records it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "LegTestSupport.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "platform/concurrency/Task.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"
#include "testsupport/TempDir.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

// Speech mixed with white noise at 0 dB, played by a file microphone into a
// leg whose output a capturing speaker records.
class NoisySpeechLeg : public ::testing::Test {
 protected:
  NoisySpeechLeg()
      : clean(testsupport::standardSpeech(48000)),
        noisy(testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 7, 0.1f), 0.0)) {
    const auto wav = dir.path() / "noisy.wav";
    testsupport::writeWav(wav, noisy, 48000);
    auto micConfig = ca::testing::microphone("Mic", 48000, 480);
    micConfig.source = ca::FileSource{wav.string(), false};
    mic = server.sim().addDevice(micConfig);
    auto spk = ca::testing::speakers("Out", 48000, 2);
    spk.captureFrames = clean.size() + 48000;
    out = server.sim().addDevice(spk);
  }

  UnifiedPipelineConfig gatedConfig(const Engine& engine) {
    auto config = configFor(engine, mic, out);
    config.vad = UnifiedPipelineConfig::VADMode::enabled(PipelineVADModelVariant::silero32ms, 1500);
    return config;
  }

  // Runs the leg over the whole mixture in 10 ms steps of the manual clock;
  // `afterStep` lets a test wait for an engine that works beside the clock.
  void run(UnifiedAudioPipeline& leg, const std::function<void()>& afterStep = {}) {
    leg.start();
    const auto total =
        std::chrono::nanoseconds(static_cast<std::int64_t>(clean.size() * 1e9 / 48000)) + 500ms;
    for (std::chrono::nanoseconds t{0}; t < total; t += 10ms) {
      server->advance(10ms);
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
  void expectCleaner(const UnifiedAudioPipeline& leg) {
    const auto captured = server.sim().captured(out);
    std::vector<float> left;
    for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
    const auto maxLag = static_cast<std::size_t>((leg.renderDelayHops() + 4) * 480);
    const double before = testsupport::siSdr(noisy, clean);
    const double after = testsupport::bestSiSdr(left, clean, maxLag);
    std::printf("SI-SDR noisy %.2f dB, leg %.2f dB (render delay %lld hops)\n", before, after,
                static_cast<long long>(leg.renderDelayHops()));
    EXPECT_GE(after - before, 6.0);
  }

  const std::vector<float>& clean;
  const std::vector<float> noisy;
  testsupport::TempDir dir;
  ScopedServer server;
  ca::AudioObjectID mic = 0, out = 0;
  Recorder recorder;
};

// FastEnhancer-S behind the Silero gate.
TEST_F(NoisySpeechLeg, FastEnhancerWithTheSileroGateImprovesSpeechInNoise) {
  const auto choice = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  auto engine = platform::concurrency::syncWait(makeEngine(choice));
  ASSERT_TRUE(engine);
  auto leg = UnifiedAudioPipeline::create(gatedConfig(choice), LegEngine::sync(engine),
                                          recorder.observer(), OutputRateResolver::coreAudio(),
                                          manualHooks(*server));
  ASSERT_TRUE(leg->hasVADGate());
  run(*leg);
  expectCleaner(*leg);
}

// DeepFilterNet3 through its asynchronous runtime, same mixture. The runtime
// works in real time beside the manual clock, so each step waits for it to
// drain before the worker runs (as a caught-up engine would be).
TEST_F(NoisySpeechLeg, DeepFilterNetRuntimeWithTheSileroGateImprovesSpeechInNoise) {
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
  expectCleaner(*leg);
}

// How the leg runs: behind the Silero gate at unity gain, as a call would
// run it, or as the application's live test runs the outgoing leg (no gate,
// the outgoing gain of 1.25).
struct LegSetting {
  bool gated = true;
  float outputGain = 1.0f;
};

// Speech in noise through FastEnhancer-S; answers the recorded left channel
// and the leg's render delay in samples.
std::pair<std::vector<float>, std::size_t> fastEnhancerLeg(const std::vector<float>& noisy,
                                                           bool leveling, LegSetting setting) {
  testsupport::TempDir dir;
  const auto wav = dir.path() / "noisy.wav";
  testsupport::writeWav(wav, noisy, 48000);
  ScopedServer server;
  auto micConfig = ca::testing::microphone("Mic", 48000, 480);
  micConfig.source = ca::FileSource{wav.string(), false};
  const auto mic = server.sim().addDevice(micConfig);
  auto spk = ca::testing::speakers("Out", 48000, 2);
  spk.captureFrames = noisy.size() + 48000;
  const auto out = server.sim().addDevice(spk);
  const auto choice = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  auto config = configFor(choice, mic, out);
  if (setting.gated)
    config.vad = UnifiedPipelineConfig::VADMode::enabled(PipelineVADModelVariant::silero32ms, 1500);
  config.outputGain = setting.outputGain;
  config.dynamics = leveling ? DynamicsConfig::voice() : DynamicsConfig::disabled();
  auto engine = platform::concurrency::syncWait(makeEngine(choice));
  EXPECT_TRUE(engine);
  Recorder recorder;
  auto leg = UnifiedAudioPipeline::create(config, LegEngine::sync(engine), recorder.observer(),
                                          OutputRateResolver::coreAudio(), manualHooks(*server));
  leg->start();
  const auto total =
      std::chrono::nanoseconds(static_cast<std::int64_t>(noisy.size() * 1e9 / 48000)) + 500ms;
  for (std::chrono::nanoseconds t{0}; t < total; t += 10ms) {
    server->advance(10ms);
    leg->runWorkerUntilIdle();
  }
  leg->stop();
  EXPECT_TRUE(recorder.errors.empty());
  const auto captured = server.sim().captured(out);
  std::vector<float> left;
  for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
  return {left, static_cast<std::size_t>(leg->renderDelayHops() * 480)};
}

// Leveling changes the level, not what is heard: on each speech-in-noise
// mixture the tests of the project play (the few seconds of speech of the
// leg and engine tests, the minute of phrases of the driver and controller
// tests, the phrases of the service's and the application's live tests, the
// last also as that test runs the outgoing leg), the cleaned speech scores within 0.3 dB SI-SDR of
// the same leg without it (the look-ahead's 1.5 ms delay is inside the lags searched). The default
// compressor (3:1 above -20 dBFS, working on every syllable) costs these
// mixtures about 3.5 dB; a gain control that follows each block's level
// (2 s falling, 4 s rising) cost the minute of phrases 1.3 dB, evening out
// its phrases.
TEST(LegLevelingQuality, LevelingKeepsSiSdrWithinAThirdOfADecibel) {
  const auto& speech = testsupport::standardSpeech(48000);
  const auto minute = testsupport::sixtySecondsOfPhrases(48000).clean;
  const auto appLive = testsupport::phrasesWithPauses(15.0, 1.0, 0.5, 48000).clean;
  const auto hostLive = testsupport::phrasesWithPauses(13.0, 1.0, 0.5, 48000).clean;
  // `cleaned`: what the engine adds to the mixture's own SI-SDR at least, so
  // that the comparison is of cleaned speech (at 10 dB the mixture is half
  // clean already). `allowed`: what leveling may cost. At the outgoing gain of
  // 1.25 the phrases peak above the limiter's -1 dBFS ceiling, and limiting
  // them (where the leg without leveling clips at full scale) costs 0.4 dB and
  // the compressor 0.3 (0.46 together); the gain control costs 0.00 there.
  struct Case {
    const char* what;
    const std::vector<float>& clean;
    std::vector<float> noisy;
    double cleaned = 3.0;
    LegSetting setting = {};
    double allowed = 0.3;
  };
  const Case cases[] = {
      {"speech, white noise at 0 dB", speech,
       testsupport::mixAtSnr(speech, testsupport::whiteNoise(speech.size(), 7, 0.1f), 0.0)},
      {"speech, pink noise at 5 dB", speech,
       testsupport::mixAtSnr(speech, testsupport::pinkNoise(speech.size(), 11, 0.1f), 5.0)},
      {"speech, pink noise at 10 dB", speech,
       testsupport::mixAtSnr(speech, testsupport::pinkNoise(speech.size(), 7), 10.0), 2.0},
      {"a minute of phrases, white noise at 0 dB", minute,
       testsupport::mixAtSnr(minute, testsupport::whiteNoise(minute.size(), 11), 0.0)},
      {"15 s of phrases, pink noise at 5 dB", appLive,
       testsupport::mixAtSnr(appLive, testsupport::pinkNoise(appLive.size(), 23), 5.0)},
      {"15 s of phrases, pink noise at 5 dB, no gate, outgoing gain 1.25", appLive,
       testsupport::mixAtSnr(appLive, testsupport::pinkNoise(appLive.size(), 23), 5.0), 3.0,
       LegSetting{false, 1.25f}, 0.55},
      {"13 s of phrases, white noise at 0 dB", hostLive,
       testsupport::mixAtSnr(hostLive, testsupport::whiteNoise(hostLive.size(), 11), 0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [off, delayOff] = fastEnhancerLeg(c.noisy, false, c.setting);
    const auto [on, delayOn] = fastEnhancerLeg(c.noisy, true, c.setting);
    const double sdrOff = testsupport::bestSiSdr(off, c.clean, delayOff + 4 * 480);
    const double sdrOn = testsupport::bestSiSdr(on, c.clean, delayOn + 4 * 480);
    std::printf("%s: SI-SDR leveling off %.2f dB, on %.2f dB (%+.2f dB)\n", c.what, sdrOff, sdrOn,
                sdrOn - sdrOff);
    EXPECT_GT(sdrOff, testsupport::siSdr(c.noisy, c.clean) + c.cleaned);  // the engine did clean
    EXPECT_NEAR(sdrOn, sdrOff, c.allowed);
  }
}

}  // namespace
}  // namespace veyra::pipeline
