// Voice leveling with a real engine on the simulated audio server: a file
// microphone plays speech under noise, the leg cleans it, a capturing device
// records it. (The gated engines' own checks are GatedLegTests.cpp.)
#include <gtest/gtest.h>

#include <filesystem>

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
