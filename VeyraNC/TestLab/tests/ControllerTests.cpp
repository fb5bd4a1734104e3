// The Test Lab controller on the simulated audio server (manual clock) and a
// virtual-time main loop: demo voices, recording, playback into the virtual
// device, and the failures of each.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "VeyraNC/TestLab/DevicePlayer.h"
#include "VeyraNC/TestLab/TestLabController.h"
#include "VeyraNC/TestLab/tests/Resources.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/SampleRateConverter.h"
#include "platform/coreaudio/tests/ServerFixture.h"
#include "platform/concurrency/RunLoop.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/LockCounting.h"
#include "testsupport/TempDir.h"

namespace veyra::nc {
namespace {

namespace ca = platform::coreaudio;
using Lab = TestLabController;
using namespace std::chrono_literals;

using veyra::nc::testlab::testing::resources;

// Checks what the Test Lab controller reports and what reaches the simulated devices in each
// phase: idle, recording, ready to play and playing. Controller tests add the devices they need,
// create a lab, give it a take by demo voice or recording, then call run to move time. No real
// clock is involved, so time stands still between calls to run and a state can be inspected
// exactly. One test calls DevicePlayer's render directly, without the server or the loop.
std::vector<float> tone(double frequency, double rate, double amplitude = 0.5) {
  std::vector<float> v(static_cast<std::size_t>(rate));  // one second
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / rate));
  return v;
}

bool deviceRunning(ca::AudioObjectID device) {
  return ca::readUInt32Property(device, ca::globalAddress(ca::kAudioDevicePropertyDeviceIsRunning))
             .value_or(0) != 0;
}

// Picks one channel out of interleaved frames: channel 1 of {L0, R0, L1, R1} is {R0, R1}.
std::vector<float> channel(const std::vector<float>& interleaved, int c, int channels = 2) {
  std::vector<float> out(interleaved.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
  return out;
}

// Gives every test its own server and virtual loop. A test's lab is a local variable, so it is
// destroyed before the loop and server it uses.
class TestLabControllerTest : public ::testing::Test {
 protected:
  ca::testing::ScopedServer server;
  platform::concurrency::VirtualRunLoop loop;

  // Audio and main loop move together, 10 ms at a time.
  void run(double seconds) {
    // Rounds before the cast because a product can fall just short: 0.29 × 100 is slightly under
    // 29, which truncation would turn into 28 steps.
    for (int i = 0; i < static_cast<int>(std::lround(seconds * 100)); ++i) {
      // Audio goes first, so main-loop timers due in this step see the samples it moved.
      server->advance(10ms);
      loop.advance(10ms);
    }
  }
  ca::AudioObjectID addVirtualDevice(double rate = 48000, std::size_t captureSeconds = 40) {
    auto config = ca::testing::speakers("Veyra Audio (simulated)", rate);
    // Room for 40 s, 1920000 frames at 48 kHz, so a whole demo voice and the silence after it fit
    // in the capture.
    config.captureFrames = static_cast<std::size_t>(captureSeconds * rate);
    return server.sim().addDevice(config);
  }
  ca::AudioObjectID addMicrophone(double rate, std::vector<float> loop_, std::string name = "Mic") {
    auto config = ca::testing::microphone(std::move(name), rate);
    config.source = ca::ScriptedSource{std::move(loop_), true};
    return server.sim().addDevice(config);
  }
};

TEST_F(TestLabControllerTest, ADemoVoiceBecomesTheTakeOrSaysItIsMissing) {
  auto lab = Lab::create(loop, resources());
  int changes = 0;
  auto connection = lab->changed().connect([&] { ++changes; });
  lab->useDemoVoice(Lab::DemoVoice::female);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_EQ(lab->source(), Lab::VoiceSource::demo(Lab::DemoVoice::female));
  EXPECT_EQ(lab->source().title(), "Demo — Female");
  EXPECT_EQ(lab->recordedSampleRate(), 48000);
  EXPECT_DOUBLE_EQ(lab->recordedSeconds(), lab->recorded().size() / 48000.0);
  EXPECT_GT(*std::max_element(lab->sourcePeaks().begin(), lab->sourcePeaks().end()), 0.1f);
  EXPECT_NE(lab->mixPeaks(), lab->sourcePeaks());  // café noise under it
  EXPECT_GT(changes, 0);

  // No noise: the mix's waveform is the voice's.
  lab->setNoise(Lab::NoiseKind::none);
  EXPECT_EQ(lab->mixPeaks(), lab->sourcePeaks());

  // A resource folder without clips makes the lookup fail; the lab then stays idle with no take.
  testsupport::TempDir empty("testlab-empty");
  auto bare = Lab::create(loop, empty.path());
  bare->useDemoVoice(Lab::DemoVoice::male);
  EXPECT_EQ(bare->problem(), "Demo voice “Male” missing from the app bundle");
  EXPECT_EQ(bare->phase(), Lab::Phase::idle);
  EXPECT_TRUE(bare->recorded().empty());
}

TEST_F(TestLabControllerTest, PlayingWithoutTheVirtualDeviceSaysSo) {
  // An output with another name is present, so the test also shows that the lab does not fall back
  // to it.
  server.sim().addDevice(ca::testing::speakers("Built-in Speakers"));
  auto lab = Lab::create(loop, resources());
  lab->play();  // no take: nothing happens
  EXPECT_FALSE(lab->problem());
  lab->useDemoVoice(Lab::DemoVoice::male);
  lab->play();
  EXPECT_EQ(lab->problem(), "Veyra Audio device not found — is the driver installed?");
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_EQ(lab->devicePlayer(), nullptr);
}

TEST_F(TestLabControllerTest, TheMixPlaysIntoBothChannelsAndTheEndReturnsToReady) {
  const auto device = addVirtualDevice();
  auto lab = Lab::create(loop, resources());
  lab->useDemoVoice(Lab::DemoVoice::male);
  lab->setNoise(Lab::NoiseKind::none);  // the mix is the voice itself
  const auto voice = lab->recorded();
  lab->play();
  ASSERT_EQ(lab->phase(), Lab::Phase::playing);
  EXPECT_DOUBLE_EQ(lab->totalSeconds(), voice.size() / 48000.0);
  EXPECT_TRUE(lab->hasPlayTimer());
  run(1.0);
  EXPECT_NEAR(lab->playedSeconds(), 1.0, 0.11);
  EXPECT_TRUE(deviceRunning(device));

  // One second has already played, so running for the full length again passes the end by a
  // second.
  run(lab->totalSeconds());  // past the end
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_EQ(lab->playedSeconds(), 0.0);
  EXPECT_EQ(lab->devicePlayer(), nullptr);
  EXPECT_FALSE(lab->hasPlayTimer());
  EXPECT_FALSE(deviceRunning(device));  // the procedure is stopped and gone

  const auto captured = server.sim().captured(device);
  const auto left = channel(captured, 0), right = channel(captured, 1);
  ASSERT_GE(left.size(), voice.size());
  EXPECT_EQ(left, right);
  // Exact equality holds because voice and device are both at 48 kHz and there is no noise, so
  // nothing is resampled or mixed.
  EXPECT_TRUE(std::equal(voice.begin(), voice.end(), left.begin()));
  // Nothing plays once it has ended.
  const auto cycles = server.sim().cyclesRun(device);
  run(0.5);
  // An unchanged cycle count shows that the IO procedure is gone, not just playing silence.
  EXPECT_EQ(server.sim().cyclesRun(device), cycles);
}

TEST_F(TestLabControllerTest, TheMixFollowsTheDevicesNominalRate) {
  const auto device = addVirtualDevice(44100);
  auto lab = Lab::create(loop, resources());
  lab->useDemoVoice(Lab::DemoVoice::male);
  lab->setNoise(Lab::NoiseKind::none);
  const auto voice = lab->recorded();
  lab->play();
  ASSERT_EQ(lab->phase(), Lab::Phase::playing);
  // Same duration at the device's rate: the mix plays at the right speed.
  EXPECT_NEAR(lab->totalSeconds(), voice.size() / 48000.0, 0.001);
  run(lab->totalSeconds() + 0.3);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  const auto left = channel(server.sim().captured(device), 0);
  const auto expected = platform::coreaudio::resampleMono(voice, 48000, 44100);
  ASSERT_GE(left.size(), expected.size());
  // 30 dB means the error stays under a thousandth of the signal's power; converted audio is
  // compared this way rather than sample by sample, as at 48 kHz.
  EXPECT_GT(testsupport::siSdr(std::span(left).first(expected.size()), expected), 30.0);
  // Silence after the last converted frame.
  for (std::size_t i = expected.size() + 16; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

TEST_F(TestLabControllerTest, FailuresToPlayLeaveTheLabReadyAndNothingRegistered) {
  // At 44.1 kHz the 48 kHz voice has to be converted, which is what brings AudioConverterNew into
  // play for the third case.
  const auto device = addVirtualDevice(44100);
  auto lab = Lab::create(loop, resources());
  lab->useDemoVoice(Lab::DemoVoice::male);
  struct Case {
    const char* call;
    std::string problem;
  };
  const Case cases[] = {
      {"AudioDeviceCreateIOProcID",
       "Cannot play into Veyra Audio: The operation couldn’t be completed. (OSStatus error -50.)"},
      {"AudioDeviceStart",
       "Cannot play into Veyra Audio: The operation couldn’t be completed. (OSStatus error -50.)"},
      {"AudioConverterNew", "Could not resample the recording to 44.1 kHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The fault fires once, and clearing it afterwards keeps an unused one from reaching the next
    // case.
    server->injectFault({.call = c.call, .status = -50, .times = 1});
    lab->play();
    server->clearFaults();
    EXPECT_EQ(lab->problem(), c.problem);
    EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
    EXPECT_EQ(lab->devicePlayer(), nullptr);
    // Time has to pass here: a procedure left registered and running would show up as cycles.
    run(0.1);
    EXPECT_FALSE(deviceRunning(device));
    EXPECT_EQ(server.sim().cyclesRun(device), 0u);
  }
  // And the next attempt plays.
  lab->play();
  // The earlier failures kept the take, and a successful start clears the problem text.
  EXPECT_EQ(lab->phase(), Lab::Phase::playing);
  EXPECT_FALSE(lab->problem());
}

TEST_F(TestLabControllerTest, ReleasingTheLabWhilePlayingStopsTheDevice) {
  const auto device = addVirtualDevice();
  auto lab = Lab::create(loop, resources());
  lab->useDemoVoice(Lab::DemoVoice::male);
  lab->play();
  run(0.3);
  ASSERT_TRUE(deviceRunning(device));
  // Releases the lab in the middle of playback, with its play timer still pending on the loop.
  lab.reset();
  EXPECT_FALSE(deviceRunning(device));
  const auto cycles = server.sim().cyclesRun(device);
  run(1.0);  // timers find nothing, no cycle runs
  EXPECT_EQ(server.sim().cyclesRun(device), cycles);
}

TEST(TestLabDevicePlayer, RendersBothChannelsWithoutAllocatingOrLocking) {
  std::vector<float> signal(1000);
  // Starts at 0.001 rather than 0, so no sample of the signal can be mistaken for silence.
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.001f * (i + 1);
  DevicePlayer player(0, signal);

  // One stereo buffer of 256 frames, one mono buffer of 100, one without data.
  std::vector<float> stereo(2 * 256), mono(100);
  std::vector<std::uint64_t> storage((ca::audioBufferListSize(3) + 7) / 8);
  auto* list = reinterpret_cast<ca::AudioBufferList*>(storage.data());
  list->mNumberBuffers = 3;
  list->mBuffers[0] = {2, static_cast<std::uint32_t>(stereo.size() * 4), stereo.data()};
  list->mBuffers[1] = {1, static_cast<std::uint32_t>(mono.size() * 4), mono.data()};
  // Claims 512 bytes but has no data, so render has to skip it rather than write through the null
  // pointer.
  list->mBuffers[2] = {2, 512, nullptr};

  std::vector<float> left, right, first;
  testsupport::AllocationScope allocations;
  testsupport::LockScope locks;
  for (int cycle = 0; cycle < 5; ++cycle) {
    player.render(list);
    // Bookkeeping outside the counted region would need another thread;
    // check in place instead.
    for (std::size_t i = 0; i < 256; ++i) {
      // The position advances by 256 frames a call for every buffer: in cycle 1 the mono buffer
      // starts at signal[256], not signal[100]. The signal's last sample, 999, falls in cycle 3 at
      // frame 231, and cycle 4 is silent throughout.
      const std::size_t at = cycle * 256 + i;
      const float want = at < signal.size() ? signal[at] : 0.0f;
      if (stereo[2 * i] != want || stereo[2 * i + 1] != want) FAIL() << "frame " << at;
      if (i < 100 && mono[i] != want) FAIL() << "mono frame " << at;
    }
    // Three cycles cover 768 of the 1000 samples, so the end is not yet reached.
    if (cycle == 2) {
      EXPECT_FALSE(player.finished());
    }
  }
  EXPECT_EQ(allocations.allocations(), 0u);
  EXPECT_EQ(locks.acquisitions(), 0u);
  EXPECT_TRUE(player.finished());  // 5 × 256 ≥ 1000
}

TEST_F(TestLabControllerTest, RecordingKeepsTheMicrophonesRateAndPlaysAtTheRightSpeed) {
  // 441 Hz at 44100 Hz is exactly 100 samples per period, so the one-second tone can repeat
  // without a step at its seam.
  const auto mic = addMicrophone(44100, tone(441, 44100));
  addVirtualDevice();
  auto lab = Lab::create(loop, resources());
  lab->startRecording(mic);
  ASSERT_EQ(lab->phase(), Lab::Phase::recording) << lab->problem().value_or("");
  EXPECT_TRUE(lab->hasRecordTimer());
  EXPECT_EQ(lab->source(), Lab::VoiceSource::none());
  run(1.0);
  EXPECT_NEAR(lab->recordedSeconds(), 1.0, 0.05);
  lab->stopRecording();
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_EQ(lab->source(), Lab::VoiceSource::microphone());
  EXPECT_EQ(lab->source().title(), "My recording");
  EXPECT_EQ(lab->recordedSampleRate(), 44100);
  EXPECT_NEAR(static_cast<double>(lab->recorded().size()), 44100.0, 1024.0);
  // A sine's RMS is its amplitude over √2, here about 0.354.
  EXPECT_NEAR(testsupport::rms(lab->recorded()), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_FALSE(lab->hasRecordTimer());

  // Cafeteria noise converted to 44.1 kHz goes under it, then the mix is
  // played at 48 kHz for as long as the take lasts.
  const auto mix = lab->mixedWithNoise(lab->recorded());
  EXPECT_EQ(mix.size(), lab->recorded().size());
  // Subtracting the take from the mix leaves the noise alone. 5 dB under a take of RMS 0.354 puts
  // that noise near 0.199.
  EXPECT_NEAR(
      20 * std::log10(testsupport::rms(lab->recorded()) / testsupport::rms(std::vector<float>([&] {
                        std::vector<float> d(mix.size());
                        for (std::size_t i = 0; i < d.size(); ++i)
                          d[i] = mix[i] - lab->recorded()[i];
                        return d;
                      }()))),
      5.0, 0.1);
  lab->play();
  ASSERT_EQ(lab->phase(), Lab::Phase::playing);
  // Divided by the take's own 44100 Hz: dividing by the device's 48000 would give about 0.92 s
  // instead of 1 s.
  EXPECT_NEAR(lab->totalSeconds(), lab->recorded().size() / 44100.0, 0.001);
}

TEST_F(TestLabControllerTest, ARecordingStopsByItselfAfterThirtySeconds) {
  const auto mic = addMicrophone(48000, tone(300, 48000, 0.2));
  auto lab = Lab::create(loop, resources());
  lab->startRecording(mic);
  run(29.5);
  EXPECT_EQ(lab->phase(), Lab::Phase::recording);
  // This reaches 31 s. The limits below let the take run at most 0.2 s past thirty seconds before
  // the stop takes effect.
  run(1.5);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_GE(lab->recordedSeconds(), 30.0);
  EXPECT_LE(lab->recordedSeconds(), 30.2);
  EXPECT_FALSE(lab->hasRecordTimer());
  EXPECT_FALSE(lab->isRecording());
}

TEST_F(TestLabControllerTest, AFailedRecordingStartKeepsThePreviousTake) {
  addMicrophone(48000, tone(300, 48000));
  auto lab = Lab::create(loop, resources());
  lab->useDemoVoice(Lab::DemoVoice::female);
  // Copies, so the comparisons after each failure are against values the lab cannot change.
  const auto take = lab->recorded();
  const auto peaks = lab->sourcePeaks();

  struct Case {
    const char* name;
    std::optional<ca::AudioFault> fault;
    std::optional<std::uint32_t> device;
    std::string problemPrefix;
  };
  // The named devices end in a message with the status, the default input in one with a
  // description, matching the recorder's two failure kinds. The last case injects no fault and
  // relies on the ID not existing.
  const Case cases[] = {
      {"unit does not start", ca::AudioFault{.call = "AudioOutputUnitStart", .status = -10875},
       std::nullopt,
       "Recording failed to start: The operation couldn’t be completed. (OSStatus error -10875.)"},
      {"no unit", ca::AudioFault{.call = "AudioComponentFindNext"}, std::nullopt,
       "Recording failed to start: "},
      {"device cannot be selected",
       ca::AudioFault{.call = "AudioUnitSetProperty",
                      .status = -10851,
                      .selector = ca::kAudioOutputUnitProperty_CurrentDevice},
       std::uint32_t{2}, "Cannot open the selected microphone (status -10851)"},
      {"no such device", std::nullopt, std::uint32_t{9999},
       "Cannot open the selected microphone (status "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) server->injectFault(*c.fault);
    lab->startRecording(c.device);
    server->clearFaults();
    ASSERT_TRUE(lab->problem());
    // rfind at position 0 matches only at the very start. Some prefixes stop short where the
    // status or description is left open.
    EXPECT_EQ(lab->problem()->rfind(c.problemPrefix, 0), 0u) << *lab->problem();
    EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
    EXPECT_EQ(lab->recorded(), take);
    EXPECT_EQ(lab->source(), Lab::VoiceSource::demo(Lab::DemoVoice::female));
    EXPECT_EQ(lab->sourcePeaks(), peaks);
    EXPECT_FALSE(lab->isRecording());
    EXPECT_FALSE(lab->hasRecordTimer());
  }
}

TEST_F(TestLabControllerTest, ARecordingOfNothingSaysSoAndDemoVoicesWaitForTheRecording) {
  const auto mic = addMicrophone(48000, tone(300, 48000));
  addVirtualDevice();
  auto lab = Lab::create(loop, resources());
  lab->startRecording(std::nullopt);  // the default input
  ASSERT_EQ(lab->phase(), Lab::Phase::recording);
  lab->useDemoVoice(Lab::DemoVoice::male);  // ignored while recording
  EXPECT_EQ(lab->phase(), Lab::Phase::recording);
  lab->stopPlayback();  // harmless
  EXPECT_EQ(lab->phase(), Lab::Phase::recording);
  // No time has passed since the start, so not one sample arrived and the take is empty.
  lab->stopRecording();
  EXPECT_EQ(lab->phase(), Lab::Phase::idle);
  EXPECT_EQ(lab->source(), Lab::VoiceSource::none());
  EXPECT_EQ(lab->problem(), "Nothing was recorded — check the microphone");

  // A demo voice while playing stops playback and replaces the take.
  lab->useDemoVoice(Lab::DemoVoice::male);
  lab->play();
  ASSERT_EQ(lab->phase(), Lab::Phase::playing);
  lab->useDemoVoice(Lab::DemoVoice::female);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_EQ(lab->devicePlayer(), nullptr);
  EXPECT_EQ(lab->source(), Lab::VoiceSource::demo(Lab::DemoVoice::female));

  // Recording while playing stops playback first.
  lab->play();
  lab->startRecording(mic);
  EXPECT_EQ(lab->phase(), Lab::Phase::recording);
  EXPECT_EQ(lab->devicePlayer(), nullptr);
  // The demo voice is dropped as soon as recording starts, unlike a failed start, which keeps the
  // take.
  EXPECT_TRUE(lab->recorded().empty());
}

}  // namespace
}  // namespace veyra::nc
