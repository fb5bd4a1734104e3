// A leg shaped like the application's outgoing one, in virtual time: a HAL
// unit on a simulated microphone fills a ring, a HAL unit on the driver's
// companion plays it, and a reader of "Veyra Audio" records what call
// applications would. The driver runs at 44.1 kHz, the units' client side at
// 48 kHz.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/PlugInHost.h"

namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using testing::ScopedServer;
using testing::setU32;

// Correlation of x with the best-fitting sine of `frequency` at `rate`.
double sineCorrelation(const std::vector<float>& x, double frequency, double rate) {
  double s = 0, c = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  double dot = 0, xx = 0, ff = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    const double f = (s * std::sin(w) + c * std::cos(w)) * 2.0 / static_cast<double>(x.size());
    dot += x[i] * f;
    xx += static_cast<double>(x[i]) * x[i];
    ff += f * f;
  }
  return xx > 0 && ff > 0 ? dot / std::sqrt(xx * ff) : 0.0;
}

// The leg: capture callback → ring → render callback. Everything runs on the
// thread that advances the manual clock, so a plain FIFO will do.
struct Leg {
  AudioUnit input = nullptr;
  AudioUnit output = nullptr;
  std::vector<float> capture = std::vector<float>(4096);
  std::vector<std::uint8_t> listBytes = std::vector<std::uint8_t>(audioBufferListSize(1));
  std::vector<float> ring = std::vector<float>(1 << 16);
  std::size_t readAt = 0, writeAt = 0;
  std::size_t underruns = 0;

  static OSStatus onInput(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                          std::uint32_t bus, std::uint32_t frames, AudioBufferList*) {
    auto* leg = static_cast<Leg*>(ref);
    auto* list = reinterpret_cast<AudioBufferList*>(leg->listBytes.data());
    list->mNumberBuffers = 1;
    list->mBuffers[0] = {1, frames * 4, leg->capture.data()};
    if (const OSStatus s = AudioUnitRender(leg->input, flags, ts, bus, frames, list); s != 0)
      return s;
    for (std::uint32_t i = 0; i < frames; ++i)
      leg->ring[leg->writeAt++ % leg->ring.size()] = leg->capture[i];
    return 0;
  }
  static OSStatus onRender(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                           std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    auto* leg = static_cast<Leg*>(ref);
    auto* out = static_cast<float*>(data->mBuffers[0].mData);
    for (std::uint32_t i = 0; i < frames; ++i) {
      if (leg->readAt < leg->writeAt) {
        out[i] = leg->ring[leg->readAt++ % leg->ring.size()];
      } else {
        out[i] = 0;
        ++leg->underruns;
      }
    }
    return 0;
  }
};

AudioUnit halUnit() {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit), 0);
  return unit;
}

TEST(Leg, MicrophoneThroughTheCompanionToVeyraAudioInVirtualTime) {
  ScopedServer server(ClockMode::manual);
  auto micConfig = testing::microphone("Sim Mic", 48000, 512);
  micConfig.source = SineSource{1000.0, 0.5f};
  const AudioObjectID mic = server.sim().addDevice(micConfig);
  AudioObjectID plugIn = 0;
  ASSERT_EQ(server->plugIns().loadBundle(VEYRA_AUDIO_DRIVER_BUNDLE, &plugIn), 0)
      << server->plugIns().lastError();
  const auto main = translateUIDToDevice(plugIn, "VeyraAudio_UID");
  const auto companion = translateUIDToDevice(plugIn, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(main && companion);

  // "Veyra Audio" and its companion move to 44.1 kHz (the driver asks the
  // server for a configuration change, which it performs on its own thread).
  const double rate = 44100;
  ASSERT_TRUE(testing::setDriverRate(*server, *companion, *main, rate));

  Leg leg;
  leg.writeAt = 4096;  // a little latency, so that the player never runs dry
  const auto client = makeFloatFormat(48000, 1, false);
  leg.input = halUnit();
  ASSERT_EQ(setU32(leg.input, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1), 0);
  ASSERT_EQ(setU32(leg.input, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 0), 0);
  ASSERT_EQ(
      setU32(leg.input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, mic), 0);
  ASSERT_EQ(AudioUnitSetProperty(leg.input, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                 1, &client, sizeof client),
            0);
  AURenderCallbackStruct in{&Leg::onInput, &leg};
  ASSERT_EQ(AudioUnitSetProperty(leg.input, kAudioOutputUnitProperty_SetInputCallback,
                                 kAudioUnitScope_Global, 0, &in, sizeof in),
            0);
  leg.output = halUnit();
  ASSERT_EQ(setU32(leg.output, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                   *companion),
            0);
  ASSERT_EQ(AudioUnitSetProperty(leg.output, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                 0, &client, sizeof client),
            0);
  AURenderCallbackStruct out{&Leg::onRender, &leg};
  ASSERT_EQ(AudioUnitSetProperty(leg.output, kAudioUnitProperty_SetRenderCallback,
                                 kAudioUnitScope_Input, 0, &out, sizeof out),
            0);
  ASSERT_EQ(AudioUnitInitialize(leg.input), 0);
  ASSERT_EQ(AudioUnitInitialize(leg.output), 0);

  // A call application recording "Veyra Audio": its left channel.
  std::vector<float> recorded;
  recorded.reserve(200000);
  AudioDeviceIOProcID reader = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &reader, *main, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList* data, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) {
                  const auto& b = data->mBuffers[0];
                  const auto* samples = static_cast<const float*>(b.mData);
                  for (std::uint32_t i = 0; i < b.mDataByteSize / 4 / b.mNumberChannels; ++i)
                    recorded.push_back(samples[i * b.mNumberChannels]);
                }),
            0);

  ASSERT_EQ(AudioOutputUnitStart(leg.input), 0);
  ASSERT_EQ(AudioOutputUnitStart(leg.output), 0);
  ASSERT_EQ(AudioDeviceStart(*main, reader), 0);
  const auto wall = std::chrono::steady_clock::now();
  server->advance(3s);  // virtual time: no waiting
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 3s);
  ASSERT_EQ(AudioDeviceStop(*main, reader), 0);
  ASSERT_EQ(AudioOutputUnitStop(leg.output), 0);
  ASSERT_EQ(AudioOutputUnitStop(leg.input), 0);

  // Three seconds at 44.1 kHz arrived (to within a few cycles), the player never ran dry ...
  EXPECT_NEAR(static_cast<double>(recorded.size()), 3 * rate, 3 * 480.0);
  EXPECT_EQ(leg.underruns, 0u);
  // ... and the second second is the microphone's 1 kHz tone at the device's rate.
  ASSERT_GE(recorded.size(), static_cast<std::size_t>(2 * rate));
  const std::vector<float> second(recorded.begin() + static_cast<std::ptrdiff_t>(rate),
                                  recorded.begin() + static_cast<std::ptrdiff_t>(2 * rate));
  EXPECT_GT(sineCorrelation(second, 1000.0, rate), 0.99);
  float peak = 0;
  for (float v : second) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.5f, 0.02f);

  EXPECT_EQ(AudioDeviceDestroyIOProcID(*main, reader), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(leg.output), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(leg.input), 0);
}

}  // namespace
}  // namespace platform::coreaudio
