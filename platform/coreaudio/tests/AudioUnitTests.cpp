// Tests of the HAL output unit with capture and playback clients.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sndfile.h>
#include <thread>

#include "RealtimeCounting.h"
#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"
#include "testsupport/TempDir.h"

namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using testing::microphone;
using testing::ScopedServer;
using testing::setU32;
using testing::speakers;

// Runs HAL output units against simulated devices, with clients that record what they are given or
// supply what is played. A unit is created, given its switches, device, format and callback, then
// initialised and started; after that the device's cycles call the client. Most tests move a
// simulated clock on by hand, so slice counts can be worked out exactly, while two run in real
// time to race callbacks against stopping or device removal. Others walk through set-up failures,
// the mixing of channels to mono and rate conversion in both directions. A unit made here belongs
// to the caller, who must dispose of it.
AudioUnit newHALUnit() {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent c = AudioComponentFindNext(nullptr, &d);
  EXPECT_NE(c, nullptr);
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(c, &unit), 0);
  return unit;
}

// A capture client shaped like the pipeline's input leg: renders element 1
// into its own mono buffer and appends it to a preallocated ring.
struct CaptureClient {
  AudioUnit unit = nullptr;
  std::vector<float> buffer;
  // Raw storage for an AudioBufferList whose one entry points into `buffer`, so `buffer` must not
  // be resized after the set-up.
  std::vector<std::uint8_t> listBytes;
  // Filled once from the start and not wrapped round: when it is full, later samples are dropped
  // and `written` stays at its size.
  std::vector<float> ring;
  std::atomic<std::size_t> written{0};
  std::uint32_t maxFrames = 0;

  static OSStatus inputCallback(void* ref, AudioUnitRenderActionFlags* flags,
                                const AudioTimeStamp* ts, std::uint32_t bus, std::uint32_t frames,
                                AudioBufferList*) {
    auto* self = static_cast<CaptureClient*>(ref);
    // A slice larger than the preallocated buffer is skipped and reported as success. Growing the
    // buffer here would allocate inside the audio callback.
    if (frames == 0 || frames > self->maxFrames) return 0;
    auto* list = reinterpret_cast<AudioBufferList*>(self->listBytes.data());
    // The list is reused from slice to slice, so its byte size has to be set to this slice's
    // frames, at four bytes per float, before rendering.
    list->mBuffers[0].mDataByteSize = frames * 4;
    const OSStatus status = AudioUnitRender(self->unit, flags, ts, bus, frames, list);
    // A failed render is handed back before the ring is touched, so `written` counts rendered
    // samples alone.
    if (status != 0) return status;
    const std::size_t at = self->written.load(std::memory_order_relaxed);
    const std::size_t n = std::min<std::size_t>(frames, self->ring.size() - at);
    std::memcpy(self->ring.data() + at, self->buffer.data(), n * 4);
    // The count goes up after the samples have been copied, with release order, so a thread that
    // reads the new count with acquire order also sees the samples behind it.
    self->written.store(at + n, std::memory_order_release);
    return 0;
  }

  // Prepares the unit up to and including initialisation, but does not start it. The buffers are
  // sized before the callback is installed, so no slice can find them empty. The callback gets
  // this object's address, so the client must stay where it is. An ASSERT that fails here ends
  // this function, not the test that called it.
  void setUp(AudioObjectID device) {
    unit = newHALUnit();
    ASSERT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1), 0);
    // Output on element 0 is on by default in a HAL unit and is switched off because a capture
    // client has no use for it.
    ASSERT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 0), 0);
    ASSERT_EQ(
        setU32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device), 0);
    AudioStreamBasicDescription deviceFormat{};
    std::uint32_t size = sizeof deviceFormat;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1,
                                   &deviceFormat, &size),
              0);
    // On element 1 the input scope is the device's side and the output scope the client's. Taking
    // over the device's rate means mono is the only thing asked of the unit, with no rate
    // conversion.
    const auto client = makeFloatFormat(deviceFormat.mSampleRate, 1, false);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                   &client, sizeof client),
              0);
    size = 4;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice,
                                   kAudioUnitScope_Global, 0, &maxFrames, &size),
              0);
    // Sized to the largest slice the unit may hand over, the same limit the callback tests
    // against.
    buffer.assign(maxFrames, 0.0f);
    listBytes.assign(audioBufferListSize(1), 0);
    auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
    list->mNumberBuffers = 1;
    list->mBuffers[0] = {1, maxFrames * 4, buffer.data()};
    // Room for 65536 samples, about 1.37 s at 48 kHz, so the callback has no need to allocate in
    // the runs below.
    ring.assign(1 << 16, 0.0f);
    AURenderCallbackStruct cb{&inputCallback, this};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                   kAudioUnitScope_Global, 0, &cb, sizeof cb),
              0);
    ASSERT_EQ(AudioUnitInitialize(unit), 0);
  }
  ~CaptureClient() {
    if (unit) AudioComponentInstanceDispose(unit);
  }
};

TEST(HALOutputUnit, InputUnitRendersA441SineMicrophoneIntoARing) {
  ScopedServer server;
  auto mic = microphone("Sine Mic", 44100, 512);
  mic.inputChannels = {2};
  mic.source = SineSource{440.0, 0.8f};
  const auto dev = server.sim().addDevice(mic);
  // Declared after the server, so it is destroyed first and its unit is disposed of while the
  // server still exists.
  CaptureClient client;
  client.setUp(dev);
  AudioStreamBasicDescription f{};
  std::uint32_t size = sizeof f;
  ASSERT_EQ(AudioUnitGetProperty(client.unit, kAudioUnitProperty_StreamFormat,
                                 kAudioUnitScope_Input, 1, &f, &size),
            0);
  EXPECT_EQ(f.mSampleRate, 44100.0);
  // The client's mono format was set on the other scope and must not change what the device's side
  // reports.
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  ASSERT_EQ(AudioOutputUnitStart(client.unit), 0);
  server.sim().advance(250ms);
  ASSERT_EQ(AudioOutputUnitStop(client.unit), 0);
  const std::size_t n = client.written.load();
  EXPECT_EQ(n, 21u * 512);  // 11025 frames due: 21 whole slices
  // Each sample is compared with the sine at its own index, so a lost or repeated slice, or a
  // start at the wrong phase, fails from that point on.
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_NEAR(client.ring[i], 0.8 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0), 1e-5)
        << i;
}

// A playback client shaped like the pipeline's output leg: mono from a source
// of `available` ones, zeros after, the first buffer copied to the others.
struct PlaybackClient {
  // `available` is the total number of ones the source can give and `used` how many have gone out,
  // so a test can raise `available` between cycles. `answer` is the status the callback returns
  // whatever it has written.
  std::size_t available = 0;
  std::size_t used = 0;
  OSStatus answer = 0;
  static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    auto* self = static_cast<PlaybackClient*>(ref);
    auto* first = static_cast<float*>(data->mBuffers[0].mData);
    const std::size_t take = std::min<std::size_t>(frames, self->available - self->used);
    for (std::size_t i = 0; i < frames; ++i) first[i] = i < take ? 1.0f : 0.0f;
    self->used += take;
    // Buffers after the first get a copy, because with one buffer per channel a channel left
    // unwritten would not carry the signal.
    for (std::uint32_t b = 1; b < data->mNumberBuffers; ++b)
      std::memcpy(data->mBuffers[b].mData, first, frames * 4);
    return self->answer;
  }
};

// The first cycle finds 300 ones and fills the other 212 frames with zeros. For the second the
// source has 700 left, so the callback writes 512 ones but returns -1, and the unit must play
// silence in their place. The device should therefore record 300 ones followed by 724 zeros on
// both channels.
TEST(HALOutputUnit, RenderCallbackShortOfSamplesPlaysZerosOnEveryChannel) {
  ScopedServer server;
  auto out = speakers("Stereo", 48000, 2);
  out.ioFrames = 512;
  // More than the 1024 frames played, so the captured size shows how many cycles ran and is not
  // set by this limit.
  out.captureFrames = 2048;
  const auto dev = server.sim().addDevice(out);
  AudioUnit unit = newHALUnit();
  ASSERT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 1), 0);
  ASSERT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 0), 0);
  ASSERT_EQ(setU32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, dev),
            0);
  const auto format = makeFloatFormat(48000, 2, false);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                 &format, sizeof format),
            0);
  PlaybackClient client{300, 0, 0};
  AURenderCallbackStruct cb{&PlaybackClient::render, &client};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
                                 0, &cb, sizeof cb),
            0);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  // 10667 µs at 48 kHz is 512.016 frames, just enough for one cycle to fall due.
  server.sim().advance(std::chrono::microseconds(10667));  // one 512-frame cycle
  client.answer = -1;                                      // a failing render plays silence
  client.available = 1000;
  server.sim().advance(std::chrono::microseconds(10667));
  ASSERT_EQ(AudioOutputUnitStop(unit), 0);
  const auto captured = server.sim().captured(dev);
  ASSERT_EQ(captured.size(), 2u * 512 * 2);
  for (std::size_t i = 0; i < 1024; ++i) {
    const float want = i < 300 ? 1.0f : 0.0f;
    ASSERT_EQ(captured[2 * i], want) << i;
    ASSERT_EQ(captured[2 * i + 1], want) << i;
  }
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

// What the pipeline does with a status: the call name and the status, fixed text.
std::string check(OSStatus status, const char* call) {
  return status == 0 ? "" : osStatusFailureText(call, status);
}

// Goes through the input set-up with one step made to fail and expects the text of that step. Each
// row has its own server, so a fault does not carry over to the next one. In the CurrentDevice row
// the four-character code is printed as a number: the bytes 33, 100, 101 and 118 of "!dev" make
// 560227702.
TEST(HALOutputUnit, InjectedFailuresAnswerTheirStatusAndTheExactText) {
  struct Case {
    AudioFault fault;
    const char* expected;
  };
  // Scope and element are given where the set-up makes two similar calls. EnableIO is set for
  // input and then for output, and without them the row would not say which of the two is meant.
  const std::vector<Case> cases = {
      {{.call = "AudioUnitSetProperty",
        .status = -10879,
        .selector = kAudioOutputUnitProperty_EnableIO,
        .scope = kAudioUnitScope_Input,
        .element = 1},
       "AudioUnitSetProperty(EnableIO input) failed (OSStatus=-10879)"},
      {{.call = "AudioUnitSetProperty",
        .status = static_cast<OSStatus>(fourCC("!dev")),
        .selector = kAudioOutputUnitProperty_CurrentDevice},
       "AudioUnitSetProperty(CurrentDevice input) failed (OSStatus=560227702)"},
      {{.call = "AudioUnitGetProperty",
        .status = -50,
        .selector = kAudioUnitProperty_StreamFormat,
        .scope = kAudioUnitScope_Input,
        .element = 1},
       "AudioUnitGetProperty(StreamFormat input) failed (OSStatus=-50)"},
      {{.call = "AudioUnitSetProperty",
        .status = -10868,
        .selector = kAudioUnitProperty_StreamFormat,
        .scope = kAudioUnitScope_Output,
        .element = 1},
       "AudioUnitSetProperty(StreamFormat input client) failed (OSStatus=-10868)"},
      {{.call = "AudioUnitSetProperty",
        .status = -10865,
        .selector = kAudioOutputUnitProperty_SetInputCallback},
       "AudioUnitSetProperty(SetInputCallback) failed (OSStatus=-10865)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedServer server;
    const auto dev = server.sim().addDevice(microphone("Mic"));
    server->injectFault(c.fault);
    AudioUnit unit = newHALUnit();
    std::string error;
    // Keeps the first failure only. The remaining steps are still carried out, but their statuses
    // cannot replace the text already stored.
    auto step = [&](OSStatus status, const char* call) {
      if (error.empty()) error = check(status, call);
    };
    step(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1),
         "AudioUnitSetProperty(EnableIO input)");
    step(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 0),
         "AudioUnitSetProperty(DisableIO output)");
    step(setU32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, dev),
         "AudioUnitSetProperty(CurrentDevice input)");
    AudioStreamBasicDescription f{};
    std::uint32_t size = sizeof f;
    step(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &f,
                              &size),
         "AudioUnitGetProperty(StreamFormat input)");
    const auto client = makeFloatFormat(48000, 1, false);
    step(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                              &client, sizeof client),
         "AudioUnitSetProperty(StreamFormat input client)");
    // An empty callback is enough, as the unit is not started in this test and only the status of
    // the property call counts.
    AURenderCallbackStruct cb{};
    step(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                              kAudioUnitScope_Global, 0, &cb, sizeof cb),
         "AudioUnitSetProperty(SetInputCallback)");
    EXPECT_EQ(error, c.expected);
    AudioComponentInstanceDispose(unit);
  }
}

// Takes one unit through its states in order and tries at each what must be refused there. The
// injected failures last for one call, so the same call repeated straight after shows that the
// failure left the unit usable.
TEST(HALOutputUnit, InstantiationInitialiseAndStartFailures) {
  ScopedServer server;
  const auto dev = server.sim().addDevice(speakers("Out"));
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent c = AudioComponentFindNext(nullptr, &d);
  AudioComponentDescription other{fourCC("aumu"), 0, 0, 0, 0};
  EXPECT_EQ(AudioComponentFindNext(nullptr, &other), nullptr);
  // The search goes on after the component passed in. There is one HAL output component, so
  // nothing follows it.
  EXPECT_EQ(AudioComponentFindNext(c, &d), nullptr);

  server->injectFault({.call = "AudioComponentInstanceNew", .status = -1, .times = 1});
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(c, &unit), -1);
  EXPECT_EQ(unit, nullptr);
  ASSERT_EQ(AudioComponentInstanceNew(c, &unit), 0);
  std::uint32_t bound = 0, size = 4;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                 kAudioUnitScope_Global, 0, &bound, &size),
            0);
  EXPECT_EQ(bound, dev) << "a new unit is bound to the default output";

  EXPECT_EQ(setU32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, 4242),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Global, 0, 1),
            kAudioUnitErr_InvalidElement);
  // Enabling input is accepted on a device without any; the conflict comes out at initialisation.
  // The switch is then turned off again so that the later steps can succeed.
  EXPECT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1), 0);
  EXPECT_EQ(AudioUnitInitialize(unit), kAudioUnitErr_NoConnection) << "speakers have no input";
  EXPECT_EQ(setU32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 0), 0);
  // The failed initialisation above left the unit uninitialised, so starting it is refused.
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_Uninitialized);

  server->injectFault({.call = "AudioUnitInitialize", .status = -10867, .times = 1});
  EXPECT_EQ(AudioUnitInitialize(unit), -10867);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  // The slice limit cannot be changed once the unit is initialised, so sizes derived from it stay
  // right while the unit runs.
  EXPECT_EQ(setU32(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, 256),
            kAudioUnitErr_PropertyNotWritable);
  server->injectFault({.call = "AudioOutputUnitStart", .status = -66, .times = 1});
  EXPECT_EQ(AudioOutputUnitStart(unit), -66);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  std::uint32_t running = 0;
  size = 4;
  AudioUnitGetProperty(unit, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0,
                       &running, &size);
  EXPECT_EQ(running, 1u);
  // Disposed of while running, without a stop: disposal must also end the device's use, which the
  // next check reads from the device.
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
  EXPECT_EQ(readUInt32Property(dev, globalAddress(kAudioDevicePropertyDeviceIsRunning)), 0u);
}

TEST(HALOutputUnit, RenderOutsideTheInputCallbackOrOnTheWrongBusFails) {
  ScopedServer server;
  const auto dev = server.sim().addDevice(microphone("Mic"));
  CaptureClient client;
  client.setUp(dev);
  auto* list = reinterpret_cast<AudioBufferList*>(client.listBytes.data());
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp ts{};
  // Bus 1 is the right one and the unit is initialised, so what is refused is rendering outside an
  // input callback.
  EXPECT_EQ(AudioUnitRender(client.unit, &flags, &ts, 1, 16, list),
            kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(AudioUnitRender(client.unit, &flags, &ts, 0, 16, list), kAudioUnitErr_InvalidElement);
  // An injected render failure: the callback hands it back, and nothing reaches the ring.
  server->injectFault({.call = "AudioUnitRender", .status = -10863});
  ASSERT_EQ(AudioOutputUnitStart(client.unit), 0);
  server.sim().advance(50ms);
  EXPECT_EQ(client.written.load(), 0u);
  // The unit is not stopped in between, so samples after this show that failing callbacks do not
  // end the cycles.
  server->clearFaults();
  server.sim().advance(50ms);
  EXPECT_GT(client.written.load(), 0u);
}

// Starts and stops a unit 1000 times on a real-time clock with slices of 32 frames, or two thirds
// of a millisecond. Most rounds stop at once, which puts the stop close to the start of a cycle.
// The counter is made after the set-up, so the allocations of `setUp` are left out.
TEST(HALOutputUnit, NoCallbackRunsAfterStopReturnsAndCyclesStayRealtimeSafe) {
  ScopedServer server(ClockMode::realtime);
  auto mic = microphone("Mic", 48000, 32);
  mic.source = NoiseSource{0.5f, 3};
  const auto dev = server.sim().addDevice(mic);
  CaptureClient client;
  client.setUp(dev);
  testing::RealtimeCounting counting;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(AudioOutputUnitStart(client.unit), 0);
    // Rounds 0, 100 and so on up to 900 wait for a callback, so ten rounds are certain to deliver
    // a slice. The lower bound of 10 × 32 samples at the end rests on this.
    if (i % 100 == 0) {
      const auto before = client.written.load();
      while (client.written.load() == before) std::this_thread::yield();
    }
    ASSERT_EQ(AudioOutputUnitStop(client.unit), 0);
    const auto after = client.written.load();
    // Gives a callback still on its way a chance to run before the count is read again.
    std::this_thread::yield();
    ASSERT_EQ(client.written.load(), after)
        << "a callback ran after stop returned (cycle " << i << ")";
  }
  EXPECT_GE(client.written.load(), 10u * 32);
  EXPECT_EQ(counting.allocations(), 0u);
  EXPECT_EQ(counting.lockAcquisitions(), 0u);
}

TEST(HALOutputUnit, ADeviceThatVanishesUnderARunningUnit) {
  ScopedServer server(ClockMode::realtime);
  const auto dev = server.sim().addDevice(microphone("USB", 48000, 64));
  CaptureClient client;
  client.setUp(dev);
  ASSERT_EQ(AudioOutputUnitStart(client.unit), 0);
  while (client.written.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(server.sim().removeDevice(dev));
  const auto after = client.written.load();
  // A slice of 64 frames lasts 1.33 ms, so at least two more would have come in this time had the
  // callbacks gone on.
  std::this_thread::sleep_for(3ms);
  EXPECT_EQ(client.written.load(), after);
  // Stopping and uninitialising must still succeed with the device gone, so a client can clean up
  // in the usual order.
  EXPECT_EQ(AudioOutputUnitStop(client.unit), 0);
  EXPECT_EQ(AudioUnitUninitialize(client.unit), 0);
}

// A mono client of a device with more input channels hears their average
// (the sum in channel order over the channel count): a stereo microphone
// with the voice on its right channel is not silent, and a tone on one side
// comes through at half its level. Each channel plays its own tone so that
// taking one channel, or summing, shows.
TEST(HALOutputUnit, AMonoClientHearsTheAverageOfTheDevicesChannels) {
  const struct {
    const char* name;
    std::vector<float> gains;  // per device channel
    double deviceRate;         // the client runs at 48 kHz
  } cases[] = {
      {"voice on the right of a stereo microphone", {0, 1}, 48000},
      {"voice on the left", {1, 0}, 48000},
      {"a different tone on each side", {1, 1}, 48000},
      {"voice on the third of four channels", {0, 0, 1, 0}, 48000},
      {"voice on the right, converted from 44.1 kHz", {0, 1}, 44100},
  };
  // Channel c plays 500 × (c + 1) Hz: 500, 1000, 1500 and 2000 Hz. Different frequencies keep the
  // channels from cancelling or adding up in step, so their powers can simply be summed.
  const auto channelTone = [](std::size_t c, std::size_t n, double rate) {
    return 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 500.0 *
                                              static_cast<double>(c + 1) * n / rate));
  };
  testsupport::TempDir dir("coreaudio-channels");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto channels = c.gains.size();
    const auto frames = static_cast<std::size_t>(c.deviceRate);
    std::vector<float> interleaved(frames * channels);
    for (std::size_t n = 0; n < frames; ++n)
      for (std::size_t ch = 0; ch < channels; ++ch)
        interleaved[n * channels + ch] = c.gains[ch] * channelTone(ch, n, c.deviceRate);
    const auto wav = dir.path() / "channels.wav";
    SF_INFO info{};
    info.samplerate = static_cast<int>(c.deviceRate);
    info.channels = static_cast<int>(channels);
    // Float samples pass through the file without rounding to integers, which the tolerance of
    // 1e-6 further down depends on.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)),
              static_cast<sf_count_t>(frames));
    // Closing completes the file, so it must come before the device reads it.
    sf_close(file);

    ScopedServer server;
    auto mic = microphone("Array Mic", c.deviceRate, 480);
    mic.inputChannels = {static_cast<std::uint32_t>(channels)};
    mic.source = FileSource{wav.string(), true};
    const auto micID = server.sim().addDevice(mic);
    CaptureClient capture;
    capture.setUp(micID);
    // `setUp` left the unit initialised at the device's rate. It is uninitialised to take a 48 kHz
    // client format, which brings in the converter for the 44.1 kHz row, and then initialised
    // again.
    AudioUnitUninitialize(capture.unit);
    const auto client = makeFloatFormat(48000, 1, false);
    ASSERT_EQ(AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat,
                                   kAudioUnitScope_Output, 1, &client, sizeof client),
              0);
    ASSERT_EQ(AudioUnitInitialize(capture.unit), 0);
    {
      testing::RealtimeCounting counting;
      ASSERT_EQ(AudioOutputUnitStart(capture.unit), 0);
      server.sim().advance(500ms);
      ASSERT_EQ(AudioOutputUnitStop(capture.unit), 0);
      EXPECT_EQ(counting.allocations(), 0u);
    }
    const std::size_t got = capture.written.load();
    // 500 ms at 48 kHz is 24000 samples at most; the lower bound allows for whole slices and for
    // what the converter holds back.
    ASSERT_GT(got, 20000u);
    // The level of the average over the second half: each tone at 0.8 × its
    // gain over the channel count, the tones apart in frequency.
    double expectedPower = 0;
    // A sine of amplitude A has the power A² / 2. With the voice on one of two channels A is 0.8 /
    // 2 = 0.4, giving 0.08 and a level of about 0.283. Summing instead of averaging would double
    // that level, and taking one channel would give either silence or twice the level.
    for (float g : c.gains)
      expectedPower += std::pow(0.8 * g / static_cast<double>(channels), 2) / 2;
    double power = 0;
    // Measures the second half, away from the converter's start-up. Dividing by got - got / 2
    // gives the right number of samples for an odd count too.
    for (std::size_t i = got / 2; i < got; ++i) power += capture.ring[i] * capture.ring[i];
    power /= static_cast<double>(got - got / 2);
    EXPECT_NEAR(std::sqrt(power), std::sqrt(expectedPower), 0.01 * std::sqrt(expectedPower));
    // Conversion may shift the signal in time, so the 44.1 kHz row is judged by its level alone.
    if (c.deviceRate != 48000) continue;
    // Without conversion, sample by sample.
    for (std::size_t i = 0; i < got; ++i) {
      // Adds the channels in order and in single precision, as the mix is described above, to keep
      // rounding differences within the tolerance.
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < channels; ++ch)
        sum += c.gains[ch] * channelTone(ch, i % frames, c.deviceRate);
      ASSERT_NEAR(capture.ring[i], sum / static_cast<float>(channels), 1e-6f) << i;
    }
  }
}

}  // namespace
}  // namespace platform::coreaudio

namespace platform::coreaudio {
namespace {

// Frequency (zero crossings) and the largest departure from the sine
// recursion x[n] = 2cos(w)x[n-1] - x[n-2] after the first `skip` samples.
struct SineFit {
  // Stays 0 when fewer than two crossings are found, so a silent signal fails the frequency
  // checks.
  double frequency = 0;
  double worst = 0;
};
SineFit fitSine(const float* x, std::size_t n, std::size_t skip, double frequency, double rate) {
  SineFit fit;
  // The recursion holds for a sine of any amplitude and phase, so neither has to be known. A jump,
  // a gap or a repeated sample breaks it at that point and shows up in `worst`.
  const double c = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  std::size_t crossings = 0, first = 0, last = 0;
  // Starts two samples after the skipped part, because the recursion looks back two and must not
  // reach into it.
  for (std::size_t i = skip + 2; i < n; ++i) {
    fit.worst = std::max(fit.worst, std::fabs(c * x[i - 1] - x[i - 2] - x[i]));
    // Zero counts as positive, so a sample that is exactly zero does not make two crossings out of
    // one.
    if ((x[i - 1] < 0) != (x[i] < 0)) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  // Neighbouring crossings lie half a period apart, so k crossings span (k - 1) / 2 periods. For
  // 1000 Hz at 16000, 101 crossings span 800 samples: 50 × 16000 / 800 = 1000. With a single
  // crossing the span would be zero and the division invalid.
  if (crossings > 1)
    fit.frequency = (crossings - 1) / 2.0 * rate / static_cast<double>(last - first);
  return fit;
}

// Runs a capture and a playback unit on one simulated clock, with the client below, near and above
// the 48 kHz of both devices. A rate that is converted down on the way in is converted up on the
// way out, and the other way round. The tones are judged by frequency and by the sine recursion,
// so the converter's delay does not matter.
TEST(HALOutputUnit, ConvertsBetweenAClientRateAndTheDeviceRateInBothDirections) {
  for (const double clientRate : {16000.0, 44100.0, 96000.0}) {
    SCOPED_TRACE(clientRate);
    ScopedServer server;
    auto mic = microphone("Mic", 48000, 480);
    mic.source = SineSource{1000.0, 0.5f};
    const auto micID = server.sim().addDevice(mic);
    auto out = speakers("Speaker", 48000, 2);
    out.ioFrames = 512;
    out.captureFrames = 48000;
    const auto speakerID = server.sim().addDevice(out);

    // Input: the client sees the microphone's tone at its own rate, a fixed count per cycle.
    CaptureClient capture;
    capture.setUp(micID);
    AudioUnitUninitialize(capture.unit);
    const auto client = makeFloatFormat(clientRate, 1, false);
    ASSERT_EQ(AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat,
                                   kAudioUnitScope_Output, 1, &client, sizeof client),
              0);
    ASSERT_EQ(AudioUnitInitialize(capture.unit), 0);

    // Output: the client renders 440 Hz at its rate; the device plays exactly its own frames.
    struct Tone {
      double rate;
      // Runs on across callbacks and counts client frames, so the tone has no break where one
      // slice meets the next.
      std::uint64_t frame = 0;
      static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                             std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
        auto* t = static_cast<Tone*>(ref);
        auto* first = static_cast<float*>(data->mBuffers[0].mData);
        for (std::uint32_t i = 0; i < frames; ++i, ++t->frame)
          first[i] = 0.5f * static_cast<float>(
                                std::sin(2 * std::numbers::pi * 440.0 * t->frame / t->rate));
        return 0;
      }
    } tone{clientRate};
    // No EnableIO is set here: playback relies on output being on by default.
    AudioUnit play = newHALUnit();
    ASSERT_EQ(
        setU32(play, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, speakerID),
        0);
    const auto playFormat = makeFloatFormat(clientRate, 1, false);
    ASSERT_EQ(AudioUnitSetProperty(play, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &playFormat, sizeof playFormat),
              0);
    AURenderCallbackStruct cb{&Tone::render, &tone};
    ASSERT_EQ(AudioUnitSetProperty(play, kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Input, 0, &cb, sizeof cb),
              0);
    ASSERT_EQ(AudioUnitInitialize(play), 0);

    {
      testing::RealtimeCounting counting;
      ASSERT_EQ(AudioOutputUnitStart(capture.unit), 0);
      ASSERT_EQ(AudioOutputUnitStart(play), 0);
      server.sim().advance(500ms);
      ASSERT_EQ(AudioOutputUnitStop(capture.unit), 0);
      ASSERT_EQ(AudioOutputUnitStop(play), 0);
      // 500 ms holds 50 capture cycles of 480 frames and 46 playback cycles of 512, together 96.
      // Asking for more than 90 sections keeps the two zero counts below from passing because
      // nothing was counted.
      EXPECT_GT(counting.sections(), 90u);
      EXPECT_EQ(counting.allocations(), 0u);
      EXPECT_EQ(counting.lockAcquisitions(), 0u);
    }
    const std::size_t got = capture.written.load();
    // 50 cycles of 480 frames are 24000 device frames, which come to 8000, 22050 and 48000 samples
    // at the three client rates. The count is exact, so the conversion may not hold back or lose a
    // sample over the run.
    EXPECT_EQ(got, static_cast<std::size_t>(std::floor(50 * 480 * clientRate / 48000)));
    // The first fifth is left out, so the converter's start from silence is not taken for a
    // departure from the sine.
    const auto in = fitSine(capture.ring.data(), got, got / 5, 1000, clientRate);
    EXPECT_NEAR(in.frequency, 1000, 1);
    EXPECT_LT(in.worst, 0.01);

    const auto played = server.sim().captured(speakerID);
    // 24000 frames fall due, which is 46 whole cycles or 23552 frames. That is below the capture
    // limit of 48000, so nothing was cut off.
    ASSERT_EQ(played.size(), 2u * 46 * 512);  // every cycle got all its frames
    std::vector<float> left(played.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = played[2 * i];
      ASSERT_EQ(played[2 * i + 1], 0.0f);  // mono client: the second channel stays silent
    }
    const auto outFit = fitSine(left.data(), left.size(), left.size() / 5, 440, 48000);
    EXPECT_NEAR(outFit.frequency, 440, 1);
    EXPECT_LT(outFit.worst, 0.01);
    // This unit has no owner to dispose of it, unlike the capture unit, whose client does so in
    // its destructor.
    AudioComponentInstanceDispose(play);
  }
}

}  // namespace
}  // namespace platform::coreaudio
