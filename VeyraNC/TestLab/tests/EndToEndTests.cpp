// The Test Lab end to end on the simulated audio server (manual clock) with
// the real driver plug-in and the real NCController: a take recorded from a
// microphone, a noise mixed under it, Play starting noise cancellation and
// playing the mix into "Veyra Audio", the incoming leg cleaning it with
// DeepFilterNet3 on its way to the speakers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/TestLab/NCControllerTestLabLink.h"
#include "VeyraNC/TestLab/TestLabPlayFlow.h"
#include "platform/foundation/Bundle.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"
#include "testsupport/TempDir.h"

namespace veyra::nc::testing {
namespace {

using Lab = TestLabController;
using Runtimes = std::vector<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>>;

cc::Task<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>> realRuntime(
    std::shared_ptr<Runtimes> made, sonarel::core::ModelLoadingProgress progress, Engine engine) {
  auto load = veyra::pipeline::AsyncNoiseCancellationRuntimeFactory::make(std::move(progress),
                                                                          std::move(engine));
  auto runtime = co_await std::move(load);
  if (runtime) made->push_back(runtime);
  co_return runtime;
}

cc::Task<void> noPrewarm(EngineOption) { co_return; }

class TestLabEndToEnd : public ControllerTest {
 protected:
  // Models are copied into a cache of this test's own, never the user's.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) previousCache_ = old;
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    ControllerTest::SetUp();
  }
  void TearDown() override {
    ControllerTest::TearDown();
    if (previousCache_)
      setenv("XDG_CACHE_HOME", previousCache_->c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }

  // The fixture's controller, with the real DeepFilterNet runtime.
  std::shared_ptr<NCController> makeWithDeepFilterNet() {
    ca::AudioObjectID plugIn = 0;
    EXPECT_EQ((*server_)->plugIns().loadBundle(VEYRA_AUDIO_DRIVER_BUNDLE, &plugIn), 0)
        << (*server_)->plugIns().lastError();
    driverInstalled_ = true;
    NCControllerDependencies deps;
    deps.mainLoop = &loop_;
    deps.clock = std::make_shared<LoopClock>(loop_);
    deps.settings = settings_.get();
    deps.driver = driver_;
    deps.statusPanel = panel_;
    deps.shortcuts = shortcuts_;
    deps.wake = wake_;
    deps.probeEnvironment = [this](std::optional<float> snr) {
      auto e = environment_;
      e.estimatedSNR = snr;
      return e;
    };
    installFakeLoads(deps, loads_);
    deps.makeRuntime = [made = runtimes_](sonarel::core::ModelLoadingProgress progress,
                                          Engine engine) {
      return realRuntime(made, std::move(progress), std::move(engine));
    };
    deps.prewarm = noPrewarm;
    deps.legHooks = veyra::pipeline::testing::manualHooks(**server_);
    controller_ = NCController::create(std::move(deps));
    settle();
    return controller_;
  }

  // One 10 ms step, then (as a caught-up engine would be) the runtimes take
  // in and run what they were given.
  void step() {
    pump(10ms);
    for (const auto& runtime : *runtimes_)
      for (int k = 0; k < 20000 && !runtime->isCaughtUp(); ++k) std::this_thread::sleep_for(100us);
  }

  std::shared_ptr<Runtimes> runtimes_ = std::make_shared<Runtimes>();
  testsupport::TempDir cache_{"testlab-cache"};
  std::optional<std::string> previousCache_;
};

TEST_F(TestLabEndToEnd, TheIncomingLegCleansTheMixPlayedIntoVeyraAudio) {
  // The speakers the leg plays on, recorded; the microphone the take is read from.
  auto speakers = ca::testing::speakers("Desk Speakers");
  speakers.uid = "desk-speakers";
  speakers.ioFrames = 480;
  speakers.captureFrames = 48000 * 20;
  const auto desk = (*server_)->simulated().addDevice(speakers);
  const auto& speech = testsupport::standardSpeech(48000);
  auto reading = ca::testing::microphone("Reading Microphone", 48000, 480);
  reading.source = ca::ScriptedSource{speech, false};
  const auto readingMic = (*server_)->simulated().addDevice(reading);

  settings_->setMode(NCMode::manual);
  settings_->setEngineID("dfn-cpu");
  settings_->setIncomingNCEnabled(true);
  auto controller = makeWithDeepFilterNet();
  controller->setSelectedSpeakerID(desk);
  ASSERT_EQ(controller->effectiveEngine().id, "dfn-cpu");

  auto bundle = platform::foundation::Bundle::named("VeyraNC.bundle");
  ASSERT_TRUE(bundle);
  auto lab = Lab::create(loop_, bundle->bundlePath());
  lab->startRecording(readingMic);
  ASSERT_EQ(lab->phase(), Lab::Phase::recording) << lab->problem().value_or("");
  pump(std::chrono::milliseconds(speech.size() * 1000 / 48000 + 300));
  lab->stopRecording();
  ASSERT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  const auto clean = lab->recorded();
  lab->setNoise(Lab::NoiseKind::metro);
  lab->setNoiseLevel(Lab::NoiseLevel::heavy);
  const auto mix = lab->mixedWithNoise(clean);

  NCControllerTestLabLink link(controller);
  TestLabPlayFlow flow(loop_, link, lab);
  flow.togglePlayback();
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay) << "cancellation starts first";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lab->phase() != Lab::Phase::playing && std::chrono::steady_clock::now() < deadline) {
    step();
    if (controller->runState().isFailed()) break;
    // The model loads in real time on the worker pool: virtual time (and the
    // controller's load deadline on it) must not run ahead of it.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(lab->phase(), Lab::Phase::playing)
      << controller->runState().text() << " " << lab->problem().value_or("");
  ASSERT_TRUE(controller->incomingPipeline());
  EXPECT_EQ(link.runState(), TestLabRunState::running);
  (*server_)->simulated().clearCapture(desk);

  const auto steps = static_cast<int>(mix.size() / 480) + 100;
  for (int i = 0; i < steps && lab->phase() == Lab::Phase::playing; ++i) step();
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay) << "the end of the mix returns to ready";
  for (int i = 0; i < 30; ++i) step();

  const auto captured = (*server_)->simulated().captured(desk);
  std::vector<float> left;
  for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
  const double before = testsupport::siSdr(mix, clean);
  const double after = testsupport::bestSiSdr(left, clean, 48000 / 4, 16);
  std::printf("SI-SDR of the mix %.2f dB, at the speakers %.2f dB\n", before, after);
  EXPECT_GE(after - before, 6.0);
}

}  // namespace
}  // namespace veyra::nc::testing
