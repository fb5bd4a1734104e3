// End to end in manual-clock time: a simulated microphone plays noisy speech, the
// controller runs the engine Auto chooses with the real engine libraries, and a call
// application records "Veyra Audio" from the real driver plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"

namespace veyra::nc::testing {
namespace {

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kHop = 480;

// A real engine that throws once it has processed `failAfter` samples.
class FailingEngine final : public sonarel::core::StreamingEnhancer {
 public:
  FailingEngine(std::shared_ptr<sonarel::core::StreamingEnhancer> inner, std::int64_t failAfter)
      : inner_(std::move(inner)), failAfter_(failAfter) {}
  sonarel::core::NCModelContract ncModelContract() const override {
    return inner_->ncModelContract();
  }
  sonarel::core::NCStreamContract streamContract() const override {
    return inner_->streamContract();
  }
  std::int64_t sampleRate() const override { return inner_->sampleRate(); }
  std::int64_t hopSize() const override { return inner_->hopSize(); }
  std::int64_t latencySamples() const override { return inner_->latencySamples(); }
  std::vector<float> process(std::span<const float> samples) override {
    processed_ += static_cast<std::int64_t>(samples.size());
    if (processed_ > failAfter_) throw std::runtime_error("kaput");
    return inner_->process(samples);
  }
  std::vector<float> flush() override { return inner_->flush(); }
  void reset() override { inner_->reset(); }

 private:
  std::shared_ptr<sonarel::core::StreamingEnhancer> inner_;
  std::int64_t failAfter_;
  std::int64_t processed_ = 0;
};

class EndToEndTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    realEngines_ = true;
    auto phrases = testsupport::sixtySecondsOfPhrases(static_cast<int>(kRate));
    clean_ = std::move(phrases.clean);
    spans_ = std::move(phrases.spans);
    noisy_ = testsupport::mixAtSnr(clean_, testsupport::whiteNoise(clean_.size(), 11), 0.0);
    const auto wav = dir_ / "noisy.wav";
    testsupport::writeWav(wav, noisy_, static_cast<int>(kRate));
    auto config = ca::testing::microphone("Desk Mic", kRate, 480);
    config.uid = "desk-mic";
    config.transportType = ca::kAudioDeviceTransportTypeUSB;
    config.source = ca::FileSource{wav.string(), false};
    deskMic_ = (*server_)->simulated().addDevice(config);
    recorded_.reserve(static_cast<std::size_t>(70 * kRate));
  }
  void TearDown() override {
    if (reader_) {
      ca::AudioDeviceStop(main_, reader_);
      ca::AudioDeviceDestroyIOProcID(main_, reader_);
    }
    ControllerTest::TearDown();
  }

  // The call application: an IO procedure reading the left channel of "Veyra Audio".
  void startReader() {
    main_ = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_UID").value_or(0);
    ASSERT_NE(main_, 0u);
    ASSERT_EQ(ca::readStringProperty(main_, ca::globalAddress(ca::kAudioObjectPropertyName)),
              "Veyra Audio");
    ASSERT_EQ(
        ca::AudioDeviceCreateIOProcIDWithBlock(
            &reader_, main_, nullptr,
            [this](const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                   const ca::AudioTimeStamp*, ca::AudioBufferList*, const ca::AudioTimeStamp*) {
              if (in == nullptr || in->mNumberBuffers == 0) return;
              const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
              const std::size_t frames = in->mBuffers[0].mDataByteSize / 8;
              const auto n = std::min(frames, recorded_.capacity() - recorded_.size());
              for (std::size_t i = 0; i < n; ++i) recorded_.push_back(data[2 * i]);
            }),
        0);
    ASSERT_EQ(ca::AudioDeviceStart(main_, reader_), 0);
  }

  // The longest run of exact zeros inside the phrases at this lag: a lost or
  // never-written buffer.
  std::int64_t longestGapInSpeech(std::size_t lag) const {
    return testsupport::longestZeroRunInPhrases(recorded_, spans_, lag, static_cast<int>(kRate));
  }

  std::vector<float> clean_, noisy_, recorded_;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans_;
  ca::AudioObjectID deskMic_ = 0, main_ = 0;
  ca::AudioDeviceIOProcID reader_ = nullptr;
};

TEST_F(EndToEndTest, AutoCleansSpeechIntoVeyraAudioForAMinute) {
  settings_->setInputUID(std::string("desk-mic"));  // the user's microphone
  auto c = make();
  ASSERT_EQ(c->selectedInputID(), deskMic_);
  ASSERT_EQ(c->effectiveEngine().id, "fe-small") << "Auto without a Neural Engine";
  startReader();
  c->start();
  settle();
  loop_.runUntil([&] { return !c->runState().isStarting(); }, 120s);  // the real load
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  pump(std::chrono::milliseconds(1000 * static_cast<std::int64_t>(noisy_.size()) / kRate + 500));
  EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
  const auto renderDelay = c->outgoingPipeline()->renderDelayHops();
  c->stop();

  ASSERT_GT(recorded_.size(), noisy_.size());
  const auto lag =
      testsupport::bestLag(recorded_, clean_, static_cast<std::size_t>((renderDelay + 8) * kHop),
                           static_cast<int>(kRate));
  const double before = testsupport::siSdr(noisy_, clean_);
  const double after = testsupport::siSdrAt(recorded_, clean_, lag);
  std::printf("SI-SDR noisy %.2f dB, recorded from Veyra Audio %.2f dB (lag %zu)\n", before, after,
              lag);
  // A controller that runs the raw microphone, drops or repeats hops stays near 0 dB.
  EXPECT_GE(after - before, 6.0);
  EXPECT_LE(longestGapInSpeech(lag), kHop) << "no gap longer than one hop";
}

// FastEnhancer small fails after 10 s of every run: the first failure restarts the leg,
// the second (within 120 s) demotes it to FastEnhancer base, and the recording goes on.
TEST_F(EndToEndTest, AFailingModelIsRestartedThenDemotedWhileTheRecordingGoesOn) {
  settings_->setInputUID(std::string("desk-mic"));
  engineWrapper_ = [](const Engine& engine, std::shared_ptr<sonarel::core::StreamingEnhancer> made)
      -> std::shared_ptr<sonarel::core::StreamingEnhancer> {
    const auto* fe = std::get_if<Engine::FastEnhancer>(&engine.value());
    if (fe && fe->variant == sonarel::fastenhancer::FastEnhancerVariant::small)
      return std::make_shared<FailingEngine>(std::move(made), 10 * kRate);
    return made;
  };
  auto c = make();
  loop_.advance(901s);  // past the forgiving first minutes after launch
  settle();
  startReader();
  c->start();
  settle();
  loop_.runUntil([&] { return !c->runState().isStarting(); }, 120s);
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  pump(std::chrono::milliseconds(1000 * static_cast<std::int64_t>(noisy_.size()) / kRate + 500));
  EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
  EXPECT_TRUE(c->policy().demoted.contains("fe-small"));
  EXPECT_EQ(c->effectiveEngine().id, "fe-base");
  EXPECT_EQ(c->policy().runs.at(EngineFailurePolicy::Leg::mic).engineID, "fe-base");
  const auto saw = [&](const std::string& text) {
    return std::find(notices_.begin(), notices_.end(), std::optional<std::string>(text)) !=
           notices_.end();
  };
  EXPECT_TRUE(saw("Mic: NC engine failed (kaput) — restarting"));
  EXPECT_TRUE(saw(EngineFailurePolicy::demotionMessage(c->engineOption("fe-small").tier,
                                                       c->engineOption("fe-base").tier, false)));
  c->stop();

  // After the first second, the recording never stops for longer than a restart takes
  // (teardown, an engine load in no virtual time, the new leg's render delay).
  std::int64_t longest = 0, run = 0;
  for (std::size_t k = static_cast<std::size_t>(kRate); k < recorded_.size(); ++k) {
    run = recorded_[k] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::printf("longest silence in the recording: %lld samples\n", static_cast<long long>(longest));
  EXPECT_LE(longest, kRate / 4);
  // The last 20 s carry the cleaned speech of the demoted engine.
  const auto tail = static_cast<std::size_t>(20 * kRate);
  ASSERT_GT(recorded_.size(), tail);
  double energy = 0;
  for (std::size_t k = recorded_.size() - tail; k < recorded_.size(); ++k)
    energy += static_cast<double>(recorded_[k]) * recorded_[k];
  EXPECT_GT(std::sqrt(energy / static_cast<double>(tail)), 0.01);
}

// The user switches engines twice while speech plays (FastEnhancer small to RNNoise, then
// back to Auto). Each switch fades the old leg out and the new one in: the recording of
// "Veyra Audio" falls silent for no more than 300 ms (teardown, an engine already prepared
// loading in no virtual time, the new leg's render delay and start cushion), and neither
// edge of the silence clicks: the 2 ms next to it are faded well below the audio around it.
// The load itself takes real time, measured in the log (starting -> running).
TEST_F(EndToEndTest, AnEngineSwitchFadesOutAndInWithAShortSilence) {
  settings_->setInputUID(std::string("desk-mic"));
  // Without the voice gate, whose closed state between phrases is silence of its own.
  settings_->setVADAggressiveness(VADAggressiveness::off);
  auto c = make();
  startReader();
  c->start();
  settle();
  loop_.runUntil([&] { return !c->runState().isStarting(); }, 120s);
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  ASSERT_EQ(c->effectiveEngine().id, "fe-small");
  pump(5s);
  c->useEngine("rnnoise");
  pump(5s);
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  ASSERT_EQ(c->effectiveEngine().id, "rnnoise");
  c->setMode(NCMode::auto_);
  pump(5s);
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  EXPECT_EQ(c->effectiveEngine().id, "fe-small");
  c->stop();

  // The silences after the leg's first output: one per switch.
  struct Silence {
    std::size_t start, length;
  };
  std::vector<Silence> silences;
  std::size_t run = 0;
  const auto first =
      std::find_if(recorded_.begin(), recorded_.end(), [](float x) { return x != 0; });
  for (auto k = static_cast<std::size_t>(first - recorded_.begin()); k < recorded_.size(); ++k) {
    if (recorded_[k] == 0.0f) {
      ++run;
      continue;
    }
    if (run >= 48) silences.push_back({k - run, run});  // 1 ms or longer
    run = 0;
  }
  ASSERT_EQ(silences.size(), 2u) << "one silence per switch";
  const auto peak = [&](std::size_t from, std::size_t to) {
    float p = 0;
    for (std::size_t k = from; k < to && k < recorded_.size(); ++k)
      p = std::max(p, std::abs(recorded_[k]));
    return p;
  };
  constexpr std::size_t kEdge = 96, kAround = 4800;  // 2 ms; 100 ms
  for (const auto& silence : silences) {
    const double ms = 1000.0 * static_cast<double>(silence.length) / kRate;
    std::printf("switch silence %.1f ms at %.2f s\n", ms,
                static_cast<double>(silence.start) / kRate);
    EXPECT_LE(ms, 300.0);
    const auto end = silence.start + silence.length;
    // Below -60 dBFS an edge is inaudible whatever its shape.
    EXPECT_LE(peak(silence.start - kEdge, silence.start),
              std::max(1e-3f, 0.25f * peak(silence.start - kAround, silence.start - kEdge)))
        << "the old leg stopped without fading out";
    EXPECT_LE(peak(end, end + kEdge), std::max(1e-3f, 0.25f * peak(end + kEdge, end + kAround)))
        << "the new leg started without fading in";
  }
}

}  // namespace
}  // namespace veyra::nc::testing
