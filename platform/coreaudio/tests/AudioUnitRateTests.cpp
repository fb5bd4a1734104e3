// The HAL output unit's output element converts from the client's rate to the
// device's, also after the device changes its rate while the unit runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "RealtimeCounting.h"
#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/SampleRateConverter.h"

#ifndef CLIENTRATE
// Plays a 1 kHz sine through a HAL output unit whose client rate differs from the device's, and
// checks both how many frames were pulled and which tone the device played. Simulated time is
// moved on with `advance`, during which the unit pulls from the client's render callback and the
// device records its output. One test starts with unequal rates, the other changes the device's
// rate while the unit runs. The last part goes through an input unit's set-up step by step and
// injects a failure at one step at a time.
#define CLIENTRATE 48000
#endif
namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using testing::ScopedServer;

// Correlation of x with the best-fitting sine of `frequency` at `rate`: near 1
// for that tone, near 0 for a tone played at the wrong speed.
double sineCorrelation(const float* x, std::size_t n, double frequency, double rate) {
  double s = 0, c = 0;
  // Projects the signal on a sine and a cosine of the wanted frequency. The two sums together
  // carry amplitude and phase, so a delay added by the conversion does not lower the result.
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  double dot = 0, xx = 0, ff = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    // A sine squared sums to about n / 2, hence the factor 2 / n. For x = 0.5 sin(w), s is about
    // 0.25 n and the fitted amplitude comes back as 0.5.
    const double f = (s * std::sin(w) + c * std::cos(w)) * 2.0 / static_cast<double>(n);
    dot += x[i] * f;
    xx += static_cast<double>(x[i]) * x[i];
    ff += f * f;
  }
  // Dividing by both energies makes the result independent of level. Silence would mean dividing
  // by zero and gives 0 instead.
  return xx > 0 && ff > 0 ? dot / std::sqrt(xx * ff) : 0.0;
}

// Plays a continuous 1 kHz sine at its own (client) rate, counting the frames pulled.
struct SineClient {
  double rate;
  // Serves as both the count the tests check and the phase of the sine, which therefore runs on
  // without a jump from one callback to the next.
  std::atomic<std::uint64_t> pulled{0};
  static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    auto* self = static_cast<SineClient*>(ref);
    const std::uint64_t at = self->pulled.load(std::memory_order_relaxed);
    auto* out = static_cast<float*>(data->mBuffers[0].mData);
    for (std::uint32_t i = 0; i < frames; ++i)
      out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 *
                                                  static_cast<double>(at + i) / self->rate));
    self->pulled.store(at + frames, std::memory_order_relaxed);
    return 0;
  }
};

// Makes a unit bound to the device, with a mono client format and the render callback set, but not
// yet initialised. The caller initialises and disposes of it. The callback keeps the client's
// address, so the client has to outlive the unit. The checks are EXPECT because gtest's ASSERT
// cannot be used in a function that returns a value.
AudioUnit playbackUnit(AudioObjectID device, double clientRate, SineClient& client) {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit), 0);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                 kAudioUnitScope_Global, 0, &device, 4),
            0);
  const auto format = makeFloatFormat(clientRate, 1, false);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                 &format, sizeof format),
            0);
  AURenderCallbackStruct cb{&SineClient::render, &client};
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
                                 0, &cb, sizeof cb),
            0);
  return unit;
}

TEST(HALOutputUnitRate, TheOutputElementConvertsTheClientRateToTheDevices) {
  ScopedServer server;
  auto out = testing::speakers("Speakers 44.1", 44100, 2);
  // The device records one second at most. Running for 1.1 s fills that completely, so the
  // captured size can be checked exactly.
  out.captureFrames = 44100;
  const auto dev = server.sim().addDevice(out);
  SineClient client{CLIENTRATE};
  AudioUnit unit = playbackUnit(dev, CLIENTRATE, client);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  {
    // Counting starts after the unit has been set up and started, so the zero applies to the
    // cycles and not to the set-up.
    testing::RealtimeCounting counting;
    server.sim().advance(1100ms);
    EXPECT_EQ(counting.allocations(), 0u);
  }
  ASSERT_EQ(AudioOutputUnitStop(unit), 0);
  // A second of the device's frames took a second of the client's (to within a slice).
  const auto captured = server.sim().captured(dev);
  ASSERT_EQ(captured.size(), 2u * 44100);
  // The device's frames took the client's at the client's rate (to within a slice).
  const double cycles = static_cast<double>(server.sim().cyclesRun(dev));
  // A cycle of 512 device frames needs 512 × 48000 / 44100, about 557.3 client frames. The margin
  // of 600 is a little over one such slice, for what the converter holds back.
  EXPECT_NEAR(static_cast<double>(client.pulled.load()), cycles * 512 * 48000 / 44100, 600.0);
  std::vector<float> left(44100 - 4410);
  // Takes the left of two interleaved channels and leaves out the first 4410 frames, a tenth of a
  // second in which the conversion settles.
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = captured[2 * (i + 4410)];
  // The tone keeps its pitch at the device's rate (played unconverted it would be 1088 Hz).
  EXPECT_GT(sineCorrelation(left.data(), left.size(), 1000.0, 44100.0), 0.99);
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

TEST(HALOutputUnitRate, ADeviceRateChangeWhileRunningRebuildsTheConversion) {
  ScopedServer server;
  // Device and client start at the same rate, so the need for conversion arises with the change
  // below.
  auto out = testing::speakers("Speakers", 48000, 1);
  out.captureFrames = 3 * 44100;
  const auto dev = server.sim().addDevice(out);
  SineClient client{48000};
  AudioUnit unit = playbackUnit(dev, 48000, client);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  server.sim().advance(500ms);
  // Drops what was recorded at 48000, so the tone check sees frames of the new rate alone.
  server.sim().clearCapture(dev);
  const double rate = 44100;
  const auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectSetPropertyData(dev, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
  // The rate change reaches the unit as a notification. Draining comes before the two starting
  // counts are taken, so they belong to the rebuilt conversion.
  server->drainNotifications();
  const auto before = client.pulled.load();
  const auto cyclesBefore = server.sim().cyclesRun(dev);
  server.sim().advance(1100ms);
  ASSERT_EQ(AudioOutputUnitStop(unit), 0);
  const double cycles = static_cast<double>(server.sim().cyclesRun(dev) - cyclesBefore);
  EXPECT_NEAR(static_cast<double>(client.pulled.load() - before), cycles * 512 * 48000 / 44100,
              600.0);
  const auto captured = server.sim().captured(dev);
  ASSERT_GE(captured.size(), 44100u);
  EXPECT_GT(sineCorrelation(captured.data() + 4410, 44100 - 4410, 1000.0, 44100.0), 0.99);
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

}  // namespace
}  // namespace platform::coreaudio

namespace platform::coreaudio {
namespace {

// The input unit's set-up as the pipeline makes it, down to its converter,
// answering the pipeline's error text for the first step that fails.
std::string setUpInputLikeThePipeline(AudioObjectID device) {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &d);
  if (!component) return "HAL Output AudioComponent not found";
  AudioUnit unit = nullptr;
  // The null check matters as well as the status: the injected fault answers 0 and still has to
  // count as a failure.
  if (AudioComponentInstanceNew(component, &unit) != 0 || !unit)
    return "Failed to create input AudioUnit";
  std::string error;
  std::uint32_t on = 1;
  if (AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on,
                           4) != 0 ||
      AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                           &device, 4) != 0)
    error = "setup failed";
  AudioObjectID bound = 0;
  std::uint32_t size = sizeof bound;
  // A wrong device shows up as a successful read with another ID, which the fault produces with
  // status 0 and the answer 4242.
  if (error.empty() &&
      AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                           &bound, &size) == 0 &&
      bound != device)
    error = "input unit bound unexpected device (expected=" + std::to_string(device) +
            " actual=" + std::to_string(bound) + ")";
  if (error.empty() && !SampleRateConverter::create(44100, 48000, ConverterPrimeMethod::none))
    error = "formatMismatch";
  // Later failures are kept as text instead of returning early, so a unit that was created is
  // disposed of on each of those paths.
  AudioComponentInstanceDispose(unit);
  return error;
}

TEST(AudioFaultHooks, EachHookGivesItsFailureOnceAndThenTheCallWorksAgain) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(testing::microphone("Mic 44.1", 44100));
  struct Case {
    AudioFault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{.call = "AudioComponentFindNext", .times = 1}, "HAL Output AudioComponent not found"},
      {{.call = "AudioComponentInstanceNew", .status = 0, .times = 1},
       "Failed to create input AudioUnit"},
      {{.call = "AudioUnitGetProperty",
        .status = 0,
        .selector = kAudioOutputUnitProperty_CurrentDevice,
        .times = 1,
        .answer = 4242},
       "input unit bound unexpected device (expected=" + std::to_string(mic) + " actual=4242)"},
      {{.call = "AudioConverterNew", .times = 1}, "formatMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.call);
    server->injectFault(c.fault);
    EXPECT_EQ(setUpInputLikeThePipeline(mic), c.expected);
    // A second run with no new fault must succeed, which shows that `times = 1` was used up and
    // the failed run left nothing behind.
    EXPECT_EQ(setUpInputLikeThePipeline(mic), "");  // the fault was for one call
  }
  // Without a server, a converter is made as ever.
  auto previous = AudioServer::setCurrent(nullptr);
  EXPECT_NE(SampleRateConverter::create(44100, 48000), nullptr);
  // Puts the server back before the test ends, as ScopedServer expects to find things as it set
  // them up.
  AudioServer::setCurrent(previous);
}

}  // namespace
}  // namespace platform::coreaudio
