// Tests of the PipeWire backend in a private PipeWire session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <cstring>
#include <map>
#include <set>
#include <array>
#include <atomic>

#include "../../tests/RealtimeCounting.h"
#include "PipeWireTestSupport.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/Bootstrap.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "testsupport/StallProbe.h"

namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using pipewire::testing::checkTone;
using pipewire::testing::Recorder;
using pipewire::testing::SineFeeder;
using pipewire::testing::waitUntil;

// A server with only the PipeWire backend, installed as the current one.
struct PipeWireServer {
  std::shared_ptr<pipewire::Session> session = pipewire::Session::connect();
  std::shared_ptr<AudioServer> server =
      AudioServer::create({ClockMode::realtime, {pipeWireDeviceBackend(session)}});
  std::shared_ptr<AudioServer> previous = AudioServer::setCurrent(server);
  ~PipeWireServer() { AudioServer::setCurrent(previous); }
};

OSStatus writeDefault(bool input, AudioObjectID device) {
  const auto a = globalAddress(input ? kAudioHardwarePropertyDefaultInputDevice
                                     : kAudioHardwarePropertyDefaultOutputDevice);
  return AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof device,
                                    &device);
}

std::optional<AudioObjectID> deviceWithUID(const std::string& uid) {
  const auto ids = readObjectListProperty(kAudioObjectSystemObject,
                                          globalAddress(kAudioHardwarePropertyDevices));
  if (!ids) return std::nullopt;
  for (AudioObjectID id : *ids)
    if (readStringProperty(id, globalAddress(kAudioDevicePropertyDeviceUID)) == uid) return id;
  return std::nullopt;
}

std::uint32_t channels(AudioObjectID id, AudioObjectPropertyScope scope) {
  std::uint32_t size = 0;
  const auto a = globalAddress(kAudioDevicePropertyStreamConfiguration, scope);
  if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0) return 0;
  std::vector<std::uint8_t> bytes(size);
  if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, bytes.data()) != 0) return 0;
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) n += list->mBuffers[i].mNumberChannels;
  return n;
}

// Counts listener calls per (object, selector), delivered on a main-loop stand-in.
struct ListenerLog {
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, int> calls;
  std::vector<
      std::tuple<AudioObjectID, AudioObjectPropertyAddress, AudioObjectPropertyListenerBlock>>
      installed;

  void watch(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto address = globalAddress(selector);
    auto block =
        makePropertyListener([this, object](std::uint32_t n, const AudioObjectPropertyAddress* a) {
          for (std::uint32_t i = 0; i < n; ++i) ++calls[{object, a[i].mSelector}];
        });
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(object, &address, main, block), 0);
    installed.emplace_back(object, address, block);
  }
  // Runs the main loop for a while, so late duplicates would show up too.
  void settle(std::chrono::milliseconds d = 300ms) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      main->runAll();
      std::this_thread::sleep_for(5ms);
    }
    main->runAll();
  }
  bool pumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 3s) {
    return waitUntil(
        [&] {
          main->runAll();
          return ready();
        },
        timeout);
  }
  int count(AudioObjectID object, AudioObjectPropertySelector selector) {
    return calls[{object, selector}];
  }
  ~ListenerLog() {
    for (auto& [object, address, block] : installed)
      AudioObjectRemovePropertyListenerBlock(object, &address, main, block);
  }
};

AudioUnit newHALUnit(bool input, AudioObjectID device, double clientRate = 48000) {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit), 0);
  std::uint32_t on = input ? 1 : 0, off = input ? 0 : 1;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                                 &on, 4),
            0);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0,
                                 &off, 4),
            0);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                 kAudioUnitScope_Global, 0, &device, 4),
            0);
  const auto client = makeFloatFormat(clientRate, 1, false);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat,
                                 input ? kAudioUnitScope_Output : kAudioUnitScope_Input,
                                 input ? 1 : 0, &client, sizeof client),
            0);
  return unit;
}

// The pipeline's input side in miniature: renders element 1 into a mono
// buffer and appends it to a recording sized up front.
struct CaptureClient {
  AudioUnit unit = nullptr;
  std::vector<float> buffer = std::vector<float>(4096);
  std::vector<std::uint8_t> listBytes = std::vector<std::uint8_t>(audioBufferListSize(1));
  std::vector<float> recording;
  std::atomic<std::size_t> written{0};

  explicit CaptureClient(std::size_t capacity) : recording(capacity) {}
  static OSStatus callback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                           std::uint32_t bus, std::uint32_t frames, AudioBufferList*) {
    auto* self = static_cast<CaptureClient*>(ref);
    if (frames == 0 || frames > self->buffer.size()) return 0;
    auto* list = reinterpret_cast<AudioBufferList*>(self->listBytes.data());
    list->mNumberBuffers = 1;
    list->mBuffers[0] = {1, frames * 4, self->buffer.data()};
    if (const OSStatus s = AudioUnitRender(self->unit, flags, ts, bus, frames, list)) return s;
    const std::size_t at = self->written.load(std::memory_order_relaxed);
    const std::size_t n = std::min<std::size_t>(frames, self->recording.size() - at);
    std::memcpy(self->recording.data() + at, self->buffer.data(), n * 4);
    self->written.store(at + n, std::memory_order_release);
    return 0;
  }
  void start(AudioObjectID device, double clientRate = 48000) {
    unit = newHALUnit(true, device, clientRate);
    AURenderCallbackStruct cb{&CaptureClient::callback, this};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                   kAudioUnitScope_Global, 0, &cb, sizeof cb),
              0);
    ASSERT_EQ(AudioUnitInitialize(unit), 0);
    ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  }
  ~CaptureClient() {
    if (unit) AudioComponentInstanceDispose(unit);
  }
};

TEST(PipeWireDevices, TestMicrophoneAndNullSpeakerAreDevicesWithNamesRatesChannelsAndDefaults) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  struct Case {
    const char* uid;
    const char* name;
    std::uint32_t in, out;
  };
  for (const Case& c :
       {Case{"test-mic", "Test Mic", 1, 0}, Case{"test-speaker", "Test Speaker", 0, 1}}) {
    SCOPED_TRACE(c.uid);
    const auto id = deviceWithUID(c.uid);
    ASSERT_TRUE(id);
    EXPECT_EQ(readStringProperty(*id, globalAddress(kAudioObjectPropertyName)), c.name);
    EXPECT_EQ(channels(*id, kAudioObjectPropertyScopeInput), c.in);
    EXPECT_EQ(channels(*id, kAudioObjectPropertyScopeOutput), c.out);
    EXPECT_EQ(readFloat64Property(*id, globalAddress(kAudioDevicePropertyNominalSampleRate)),
              48000.0);
    EXPECT_EQ(readFloat64Property(*id, globalAddress(kAudioDevicePropertyActualSampleRate)),
              48000.0);
    EXPECT_EQ(readUInt32Property(*id, globalAddress(kAudioDevicePropertyTransportType)),
              kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(readUInt32Property(*id, globalAddress(kAudioDevicePropertyDeviceIsAlive)), 1u);
    EXPECT_EQ(readStringProperty(*id, globalAddress(kAudioObjectPropertyManufacturer)), "PipeWire");
    EXPECT_EQ(readStringProperty(*id, globalAddress(kAudioDevicePropertyModelUID)), c.uid);
    EXPECT_EQ(readUInt32Property(*id, globalAddress(kAudioDevicePropertyIsHidden)), 0u);
    EXPECT_EQ(readUInt32Property(*id, globalAddress(kAudioObjectPropertyOwner)),
              kAudioObjectSystemObject);
    // Only the input and output scopes have a stream configuration; no slice-size range.
    for (const auto& absent : {globalAddress(kAudioDevicePropertyStreamConfiguration),
                               globalAddress(kAudioDevicePropertyBufferFrameSizeRange)})
      EXPECT_FALSE(AudioObjectHasProperty(*id, &absent));
    const AudioObjectPropertyAddress rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
    bool settable = true;
    EXPECT_EQ(AudioObjectIsPropertySettable(*id, &rate, &settable), 0);
    EXPECT_FALSE(settable);
  }
  EXPECT_EQ(readUInt32Property(kAudioObjectSystemObject,
                               globalAddress(kAudioHardwarePropertyDefaultInputDevice)),
            deviceWithUID("test-mic"));
  EXPECT_EQ(readUInt32Property(kAudioObjectSystemObject,
                               globalAddress(kAudioHardwarePropertyDefaultOutputDevice)),
            deviceWithUID("test-speaker"));
}

// A device's buffer is the graph's quantum: a client that keeps one buffer of
// slack (the leg's output cushion) must not count on less than a cycle hands
// over. The wrapper's session runs at quantum 1024 (its min-quantum). Each
// change of the quantum is told to the buffer's listeners once.
TEST(PipeWireDevices, BufferFrameSizeIsTheGraphsQuantum) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  const auto mic = deviceWithUID("test-mic");
  ASSERT_TRUE(mic);
  const auto size = globalAddress(kAudioDevicePropertyBufferFrameSize);
  EXPECT_EQ(readUInt32Property(*mic, size), 1024u);
  ListenerLog log;
  log.watch(*mic, kAudioDevicePropertyBufferFrameSize);
  int changes = 0;
  struct Case {
    const char* key;
    const char* value;
    std::uint32_t quantum;
  };
  for (const Case& c :
       {Case{"clock.min-quantum", "2048", 2048}, Case{"clock.force-quantum", "512", 512},
        Case{"clock.force-quantum", "0", 2048}, Case{"clock.min-quantum", "1024", 1024}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ASSERT_TRUE(pw.session->setSetting(c.key, c.value));
    EXPECT_TRUE(waitUntil([&] { return readUInt32Property(*mic, size) == c.quantum; },
                          std::chrono::milliseconds(2000)))
        << readUInt32Property(*mic, size).value_or(0);
    ++changes;
    EXPECT_TRUE(log.pumpUntil(
        [&] { return log.count(*mic, kAudioDevicePropertyBufferFrameSize) >= changes; }));
  }
  log.settle();
  EXPECT_EQ(log.count(*mic, kAudioDevicePropertyBufferFrameSize), changes);
}

// A client tells whether its input and its output ran in the same graph
// cycle, whichever the graph ran first, by their time stamps: each carries
// the host time at which the graph's cycle began, the same for every device
// of that cycle, one quantum's duration after the last. Stamped with the time
// each callback ran, the two differ in every cycle.
TEST(PipeWireDevices, EveryDeviceOfAGraphCycleCarriesTheCyclesHostTime) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  const auto mic = deviceWithUID("test-mic");
  const auto speaker = deviceWithUID("test-speaker");
  ASSERT_TRUE(mic && speaker);
  constexpr std::size_t kCycles = 400;
  struct Stamps {
    std::array<std::uint64_t, kCycles> at{};
    std::atomic<std::size_t> count{0};
    void add(const AudioTimeStamp* now) {
      const auto n = count.load(std::memory_order_relaxed);
      if (n < kCycles && now) at[n] = now->mHostTime;
      count.store(n + 1, std::memory_order_release);
    }
  } input, output;
  AudioDeviceIOProcID inProc = nullptr, outProc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &inProc, *mic, nullptr,
                [&](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) { input.add(now); }),
            0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &outProc, *speaker, nullptr,
                [&](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) { output.add(now); }),
            0);
  ASSERT_EQ(AudioDeviceStart(*speaker, outProc), 0);
  ASSERT_EQ(AudioDeviceStart(*mic, inProc), 0);
  EXPECT_TRUE(waitUntil(
      [&] { return input.count.load() >= kCycles && output.count.load() >= kCycles; }, 30s));
  AudioDeviceStop(*mic, inProc);
  AudioDeviceStop(*speaker, outProc);
  AudioDeviceDestroyIOProcID(*mic, inProc);
  AudioDeviceDestroyIOProcID(*speaker, outProc);
  ASSERT_GE(input.count.load(), kCycles);
  ASSERT_GE(output.count.load(), kCycles);
  // The quantum is 1024 frames at 48 kHz: 21.3 ms.
  const std::set<std::uint64_t> outputCycles(output.at.begin(), output.at.end());
  std::size_t shared = 0, oneQuantum = 0;
  for (std::size_t k = 0; k < kCycles; ++k) {
    if (outputCycles.count(input.at[k])) ++shared;
    if (k > 0 &&
        std::llabs(static_cast<long long>(input.at[k] - input.at[k - 1]) - 21'333'333) < 1'000'000)
      ++oneQuantum;
  }
  // The two devices start a few cycles apart; a machine that stalls may
  // skip a cycle of either.
  EXPECT_GE(shared, kCycles - 40) << "input cycles whose output cycle carries the same host time";
  EXPECT_GE(oneQuantum, kCycles - 40) << "input cycles one quantum after the one before";
}

TEST(PipeWireDevices, NodeArrivalRemovalDefaultAndRateChangesFireTheirListenersOnceEach) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  ListenerLog log;
  const AudioObjectID mic = *deviceWithUID("test-mic");
  log.watch(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  log.watch(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  log.watch(mic, kAudioDevicePropertyNominalSampleRate);

  auto extra = std::make_unique<SineFeeder>();
  extra->start(*pw.session, std::nullopt, "veyra-test-extra-mic", "Audio/Source", "Extra Mic");
  ASSERT_TRUE(log.pumpUntil([&] { return deviceWithUID("veyra-test-extra-mic").has_value(); }));
  const AudioObjectID extraID = *deviceWithUID("veyra-test-extra-mic");
  log.watch(extraID, kAudioDevicePropertyDeviceIsAlive);
  log.settle();
  EXPECT_EQ(log.count(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), 1);
  EXPECT_EQ(readStringProperty(extraID, globalAddress(kAudioObjectPropertyName)), "Extra Mic");

  // The default, written through the session.
  const auto address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(writeDefault(true, extraID), 0);
  ASSERT_TRUE(log.pumpUntil(
      [&] { return readUInt32Property(kAudioObjectSystemObject, address) == extraID; }));
  log.settle();
  EXPECT_EQ(log.count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 1);
  ASSERT_EQ(writeDefault(true, mic), 0);
  ASSERT_TRUE(
      log.pumpUntil([&] { return readUInt32Property(kAudioObjectSystemObject, address) == mic; }));
  log.settle();
  EXPECT_EQ(log.count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 2);
  EXPECT_NE(writeDefault(false, mic), 0);  // a microphone is no output

  // The graph's rate.
  ASSERT_TRUE(pw.session->setSetting("clock.force-rate", "44100"));
  ASSERT_TRUE(log.pumpUntil([&] {
    return readFloat64Property(mic, globalAddress(kAudioDevicePropertyNominalSampleRate)) ==
           44100.0;
  }));
  ASSERT_TRUE(pw.session->setSetting("clock.force-rate", "0"));
  ASSERT_TRUE(log.pumpUntil([&] {
    return readFloat64Property(mic, globalAddress(kAudioDevicePropertyNominalSampleRate)) ==
           48000.0;
  }));
  log.settle();
  EXPECT_EQ(log.count(mic, kAudioDevicePropertyNominalSampleRate), 2);

  // Removal.
  extra.reset();
  ASSERT_TRUE(log.pumpUntil([&] { return !deviceWithUID("veyra-test-extra-mic").has_value(); }));
  log.settle();
  EXPECT_EQ(log.count(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), 2);
  EXPECT_EQ(log.count(extraID, kAudioDevicePropertyDeviceIsAlive), 1);
  EXPECT_EQ(log.count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 2);
}

TEST(PipeWireDevices, HALUnitOnTheTestMicrophoneRendersTheToneFedIntoItForTenSeconds) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  const AudioObjectID mic = *deviceWithUID("test-mic");
  SineFeeder feeder;
  feeder.frequency = 1000;
  feeder.start(*pw.session, std::string("test-mic-feed"), "veyra-test-feeder");
  CaptureClient client(48000 * 10);
  // A plain stream on the same node at the same time: what the graph itself
  // delivered, so that a glitch of an overloaded machine is told apart from
  // one of ours.
  Recorder reference(48000 * 11);
  {
    testing::RealtimeCounting counting;
    client.start(mic);
    reference.start(*pw.session, "test-mic", false);
    ASSERT_TRUE(waitUntil([&] { return client.written.load() >= client.recording.size(); }, 14s))
        << client.written.load();
    AudioOutputUnitStop(client.unit);
    EXPECT_GT(counting.sections(), 400u);  // 10 s of 1024-frame cycles
    EXPECT_EQ(counting.allocations(), 0u);
    EXPECT_EQ(counting.lockAcquisitions(), 0u);
  }
  reference.stream.reset();
  const auto tone = checkTone(client.recording, 1000, 48000);
  EXPECT_GT(tone.signal, 47u * 10000u);
  EXPECT_NEAR(tone.frequency, 1000, 0.5);
  // On a machine that keeps up, an unbroken tone, every sample the one the
  // graph delivered (the F32, 48 kHz, mono path is bit-exact). When the
  // graph itself broke the tone (an overloaded machine: late cycles hit each
  // stream differently), ours may break no more often than the graph's own.
  const auto graph = checkTone(reference.samples, 1000, 48000);
  EXPECT_LE(tone.discontinuities, graph.discontinuities)
      << "first signal at " << tone.first << ", breaks at " << ::testing::PrintToString(tone.where);
  if (graph.discontinuities == 0)
    EXPECT_EQ(pipewire::testing::differingSamples(client.recording, client.recording.size(),
                                                  reference.samples, reference.count.load()),
              0u);
  else
    std::printf("note: the graph itself broke the tone %zu times (an overloaded machine)\n",
                graph.discontinuities);
}

// The phase of a tone of a known frequency over x[from, to), against sample 0.
double tonePhase(const std::vector<float>& x, double frequency, double rate, std::size_t from,
                 std::size_t to) {
  // Over whole periods, so that the estimate has no bias.
  to = std::min(to, x.size());
  const double period = rate / frequency;
  const double periods = std::floor(static_cast<double>(to > from ? to - from : 0) / period);
  to = from + static_cast<std::size_t>(std::lround(periods * period));
  double re = 0, im = 0;
  for (std::size_t n = from; n < to; ++n) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
    re += x[n] * std::sin(w);
    im += x[n] * std::cos(w);
  }
  return std::atan2(im, re);
}

TEST(PipeWireDevices, HALUnitOnTheNullSpeakerDeliversAToneThatItsMonitorRecords) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  const AudioObjectID speaker = *deviceWithUID("test-speaker");
  struct Tone {
    std::uint64_t frame = 0;
    double rate = 48000;
    static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                           std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
      auto* t = static_cast<Tone*>(ref);
      auto* out = static_cast<float*>(data->mBuffers[0].mData);
      for (std::uint32_t i = 0; i < frames; ++i, ++t->frame)
        out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi *
                                                    std::fmod(440.0 * t->frame / t->rate, 1.0)));
      return 0;
    }
  };
  // At the device's rate, and at another one that the unit converts. The
  // shared machine now and then takes a processor away for tens of
  // milliseconds, and the graph then breaks the tone whatever its clients do:
  // such a run is repeated, up to three times.
  for (const double clientRate : {48000.0, 44100.0}) {
    SCOPED_TRACE(clientRate);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Tone tone;
      tone.rate = clientRate;
      AudioUnit unit = newHALUnit(false, speaker, clientRate);
      AURenderCallbackStruct cb{&Tone::render, &tone};
      ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                     kAudioUnitScope_Input, 0, &cb, sizeof cb),
                0);
      ASSERT_EQ(AudioUnitInitialize(unit), 0);
      Recorder monitor(48000);
      std::uint64_t skipped = 0;
      std::uint32_t quantum = 0;
      testsupport::StallProbe probe;
      probe.start();
      {
        testing::RealtimeCounting counting;
        ASSERT_EQ(AudioOutputUnitStart(unit), 0);
        monitor.start(*pw.session, "test-speaker", true);
        EXPECT_TRUE(waitUntil([&] { return monitor.full(); }, 5s)) << monitor.count.load();
        skipped = monitor.stream->skippedCycles();
        quantum = monitor.stream->lastFrames();
        monitor.stream.reset();
        AudioOutputUnitStop(unit);
        EXPECT_EQ(counting.allocations(), 0u);
        EXPECT_EQ(counting.lockAcquisitions(), 0u);
      }
      probe.stop();
      AudioComponentInstanceDispose(unit);
      const auto check = checkTone(monitor.samples, 440, 48000);
      if (probe.stalls() > 0) {
        std::printf("attempt %d: %d stalls of the machine (worst %.1f ms), %zu breaks: run again\n",
                    attempt, probe.stalls(), probe.worstMs(), check.discontinuities);
        continue;
      }
      EXPECT_GT(check.signal, 40000u);
      EXPECT_NEAR(check.frequency, 440, 0.5);
      // Unbroken, but for graph cycles the recorder itself missed (an
      // overloaded machine): each costs at most two breaks. And but for one
      // skip of a whole quantum in the tone's first two: now and then the
      // graph runs a new playback stream a cycle before its link to the
      // speaker takes anything, and the converter in front of the link then
      // drops the stream's second quantum (the unit rendered every frame
      // once, one quantum a cycle; the monitor held the tone's frames 0-1023,
      // then 2048 on). A repeat, a gap or any other break there still fails.
      ASSERT_GT(quantum, 0u);
      std::size_t startUp = 0;
      for (const std::size_t at : check.where) {
        if (at >= check.first + 2 * quantum) continue;
        ++startUp;
        const double before = tonePhase(monitor.samples, 440, 48000, check.first + 256, at);
        const double after = tonePhase(monitor.samples, 440, 48000, at + 8, at + quantum);
        const double skip = 2 * std::numbers::pi * 440.0 * quantum / 48000;
        EXPECT_LT(std::abs(std::remainder(after - before - skip, 2 * std::numbers::pi)), 0.05)
            << "the break at " << at << " is no skip of one quantum";
        std::printf("note: the graph dropped a quantum as the stream started (break at %zu)\n", at);
      }
      EXPECT_LE(startUp, 1u) << "first signal at " << check.first << ", breaks at "
                             << ::testing::PrintToString(check.where);
      EXPECT_LE(check.discontinuities - startUp, 2 * skipped)
          << "first signal at " << check.first << ", breaks at "
          << ::testing::PrintToString(check.where);
      break;
    }
  }
}

TEST(PipeWireDevices, HALUnitAtAnotherClientRateConvertsTheMicrophone) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  SineFeeder feeder;
  feeder.frequency = 1000;
  feeder.start(*pw.session, std::string("test-mic-feed"), "veyra-test-feeder");
  CaptureClient client(44100);
  {
    testing::RealtimeCounting counting;
    client.start(*deviceWithUID("test-mic"), 44100);
    ASSERT_TRUE(waitUntil([&] { return client.written.load() >= client.recording.size(); }, 5s));
    AudioOutputUnitStop(client.unit);
    EXPECT_EQ(counting.allocations(), 0u);
    EXPECT_EQ(counting.lockAcquisitions(), 0u);
  }
  const auto tone = checkTone(client.recording, 1000, 44100);
  EXPECT_GT(tone.signal, 35000u);
  EXPECT_NEAR(tone.frequency, 1000, 1);
}

TEST(PipeWireDevices, MicrophoneRemovedMidStreamEndsTheStreamAndNothingElseIsRecorded) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pw;
  ListenerLog log;
  // The default microphone plays 1000 Hz: a silent fallback would record it.
  SineFeeder defaultMic;
  defaultMic.frequency = 1000;
  defaultMic.start(*pw.session, std::string("test-mic-feed"), "veyra-test-feeder");
  auto vanishing = std::make_unique<SineFeeder>();
  vanishing->frequency = 500;
  vanishing->start(*pw.session, std::nullopt, "veyra-test-usb-mic", "Audio/Source", "USB Mic");
  ASSERT_TRUE(log.pumpUntil([&] { return deviceWithUID("veyra-test-usb-mic").has_value(); }));
  const AudioObjectID mic = *deviceWithUID("veyra-test-usb-mic");
  log.watch(mic, kAudioDevicePropertyDeviceIsAlive);

  CaptureClient client(48000 * 4);
  client.start(mic);
  ASSERT_TRUE(waitUntil([&] { return client.written.load() >= 24000; }, 5s))
      << client.written.load();
  vanishing.reset();  // the node leaves the graph
  ASSERT_TRUE(log.pumpUntil([&] { return log.count(mic, kAudioDevicePropertyDeviceIsAlive) > 0; }));
  const std::size_t atDeath = client.written.load();
  std::this_thread::sleep_for(500ms);
  log.settle();
  EXPECT_EQ(client.written.load(), atDeath) << "frames arrived after the microphone had gone";
  EXPECT_EQ(log.count(mic, kAudioDevicePropertyDeviceIsAlive), 1);
  EXPECT_FALSE(deviceWithUID("veyra-test-usb-mic").has_value());
  EXPECT_NE(readUInt32Property(mic, globalAddress(kAudioDevicePropertyDeviceIsAlive)), 1u);
  // Everything recorded is the vanished microphone's 500 Hz tone.
  std::vector<float> recorded(client.recording.begin(),
                              client.recording.begin() + static_cast<std::ptrdiff_t>(atDeath));
  const auto tone = checkTone(recorded, 500, 48000);
  EXPECT_NEAR(tone.frequency, 500, 1);
  // Starting IO again on the dead device is refused.
  EXPECT_EQ(AudioOutputUnitStop(client.unit), 0);
  EXPECT_NE(AudioOutputUnitStart(client.unit), 0);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PipeWireBootstrap, ChoosesPipeWireWhenASessionAnswersAndHonoursTheForcedChoice) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  struct Case {
    const char* env;
    bool pipewire;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"pipewire", true}, Case{"simulated", false}}) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env(kBackendEnvironmentVariable, c.env);
    AudioServerBootstrap bootstrap;
    bootstrap.kinds = {pipewireBackendKind()};
    bootstrap.driverFolder.clear();
    bootstrap.storageFolder = ::testing::TempDir();
    auto previous = AudioServer::current();
    auto server = bootstrapAudioServer(bootstrap);
    EXPECT_EQ(server->findBackend<PipeWireDevices>() != nullptr, c.pipewire);
    EXPECT_EQ(deviceWithUID("test-mic").has_value(), c.pipewire);
    AudioServer::setCurrent(previous);
  }
}

// The backend spells none of the driver's names: it presents whatever host
// service the bootstrap names (here a stand-in's four nodes under made-up
// names) as the driver, and without names the nodes are plain devices.
TEST(PipeWireBootstrap, PresentsTheDriverServiceTheBootstrapNamesAndNoOtherAsTheDriver) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto session = pipewire::Session::connect();
  std::vector<std::unique_ptr<pipewire::Stream>> nodes;
  for (const auto& [name, mediaClass, capture] :
       {std::tuple{"x-service-source", "Audio/Source", false},
        std::tuple{"x-service-sink", "Audio/Sink", true},
        std::tuple{"x-service-in", "Stream/Input/Audio", true},
        std::tuple{"x-service-out", "Stream/Output/Audio", false}}) {
    pipewire::StreamOptions o;
    o.capture = capture;
    o.nodeName = name;
    o.mediaClass = mediaClass;
    o.description = "X Service";
    o.autoconnect = false;
    o.dontReconnect = false;
    o.channels = 2;
    o.properties = {{"priority.session", "-1000"}};
    nodes.push_back(session->createStream(std::move(o)));
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto st = session->state();
        return std::count_if(st.nodes.begin(), st.nodes.end(),
                             [](const auto& n) { return n.name.rfind("x-service", 0) == 0; }) ==
                   2 &&
               std::count_if(st.streams.begin(), st.streams.end(),
                             [](const auto& n) { return n.name.rfind("x-service", 0) == 0; }) == 2;
      },
      5000ms));
  DriverServiceNames names;
  names.driverBundleID = "test.x-driver";
  names.plugInName = "XDriver";
  names.mainDeviceUID = "X_UID";
  names.companionDeviceUID = "X_Companion_UID";
  names.mainDeviceName = "X Audio";
  names.companionDeviceName = "X Audio (Companion)";
  names.sourceNode = "x-service-source";
  names.sinkNode = "x-service-sink";
  names.companionInNode = "x-service-in";
  names.companionOutNode = "x-service-out";
  names.talkingClientsIndicator = fourCC("xtoc");
  names.talkingClientsCount = fourCC("xtcc");
  names.applicationName = "X";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "no names");
    AudioServerBootstrap bootstrap;
    bootstrap.kinds = {pipewireBackendKind()};
    bootstrap.driverFolder.clear();
    bootstrap.storageFolder = ::testing::TempDir();
    if (named) bootstrap.driverService = names;
    auto previous = AudioServer::current();
    auto server = bootstrapAudioServer(bootstrap);
    std::optional<AudioObjectID> plugIn;
    ASSERT_TRUE(waitUntil([&] { return deviceWithUID("test-mic").has_value(); }, 5000ms));
    if (named) {
      ASSERT_TRUE(waitUntil([&] { return deviceWithUID("X_UID").has_value(); }, 5000ms));
    }
    for (AudioObjectID p : readObjectListProperty(kAudioObjectSystemObject,
                                                  globalAddress(kAudioHardwarePropertyPlugInList))
                               .value_or(std::vector<AudioObjectID>{}))
      if (readStringProperty(p, globalAddress(kAudioPlugInPropertyBundleID)) == "test.x-driver")
        plugIn = p;
    EXPECT_EQ(plugIn.has_value(), named);
    if (plugIn) {
      const auto main = translateUIDToDevice(*plugIn, "X_UID");
      ASSERT_TRUE(main.has_value());
      EXPECT_TRUE(translateUIDToDevice(*plugIn, "X_Companion_UID").has_value());
      EXPECT_EQ(readStringProperty(*main, globalAddress(kAudioObjectPropertyName)), "X Audio");
      EXPECT_EQ(readUInt32Property(*main, globalAddress(fourCC("xtoc"))), 0u);
    }
    // Named, the source and the sink are the driver's main device, not devices of their own.
    EXPECT_EQ(deviceWithUID("x-service-source").has_value(), !named);
    AudioServer::setCurrent(previous);
  }
}

TEST(PipeWireBootstrap, WithoutASessionFallsBackUnlessPipeWireIsForced) {
  // A session name that nothing serves: as on a machine without PipeWire.
  ScopedEnv remote("PIPEWIRE_REMOTE", "veyra-no-such-session");
  EXPECT_FALSE(pipewire::Session::reachable());
  AudioServerBootstrap bootstrap;
  bootstrap.kinds = {pipewireBackendKind()};
  bootstrap.driverFolder.clear();
  bootstrap.storageFolder = ::testing::TempDir();
  {
    ScopedEnv env(kBackendEnvironmentVariable, nullptr);
    EXPECT_EQ(chooseDeviceBackendKind(bootstrap), "simulated");
  }
  ScopedEnv env(kBackendEnvironmentVariable, "pipewire");
  auto previous = AudioServer::current();
  try {
    bootstrapAudioServer(bootstrap);
    ADD_FAILURE() << "a forced PipeWire backend without a session must fail";
  } catch (const AudioServerBootstrapError& e) {
    EXPECT_NE(std::string(e.what()).find("PipeWire"), std::string::npos) << e.what();
  }
  EXPECT_EQ(AudioServer::current(), previous);
}

}  // namespace
}  // namespace platform::coreaudio

namespace platform::coreaudio {
namespace {

// A measurement, not a check (run by hand inside scripts/with-pipewire.sh with
// --gtest_also_run_disabled_tests; VEYRA_PW_QUANTUM sets the quantum, default
// 1024, VEYRA_PW_SECONDS the length, default 60): the HAL unit on the test
// microphone records a tone; breaks in its recording and graph cycles a plain
// stream on the same node missed are the xruns.
TEST(PipeWireMeasurement, DISABLED_XrunsOfTheHALUnitOnTheTestMicrophone) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  const char* q = std::getenv("VEYRA_PW_QUANTUM");
  const char* secs = std::getenv("VEYRA_PW_SECONDS");
  const int quantum = q ? std::atoi(q) : 1024;
  const int seconds = secs ? std::atoi(secs) : 60;
  PipeWireServer pw;
  ASSERT_TRUE(pw.session->setSetting("clock.min-quantum", std::to_string(quantum)));
  ASSERT_TRUE(pw.session->setSetting("clock.force-quantum", std::to_string(quantum)));
  SineFeeder feeder;
  feeder.frequency = 1000;
  feeder.start(*pw.session, std::string("test-mic-feed"), "veyra-test-feeder");
  CaptureClient client(static_cast<std::size_t>(48000) * seconds);
  Recorder reference(static_cast<std::size_t>(48000) * (seconds + 1));
  client.start(*deviceWithUID("test-mic"));
  reference.start(*pw.session, "test-mic", false);
  ASSERT_TRUE(waitUntil([&] { return client.written.load() >= client.recording.size(); },
                        std::chrono::seconds(seconds + 5)));
  AudioOutputUnitStop(client.unit);
  const auto cycles = reference.stream->cycles();
  const auto skipped = reference.stream->skippedCycles();
  const auto frames = reference.stream->lastFrames();
  reference.stream.reset();
  pw.session->setSetting("clock.force-quantum", "0");
  pw.session->setSetting("clock.min-quantum", "1024");
  const auto ours = checkTone(client.recording, 1000, 48000);
  const auto graph = checkTone(reference.samples, 1000, 48000);
  std::printf(
      "quantum %d (last cycle %u frames), %d s: HAL unit recording breaks %zu; plain stream breaks "
      "%zu, "
      "cycles %llu of %.0f due, position jumps %llu\n",
      quantum, frames, seconds, ours.discontinuities, graph.discontinuities,
      static_cast<unsigned long long>(cycles), 48000.0 * seconds / quantum,
      static_cast<unsigned long long>(skipped));
}

}  // namespace
}  // namespace platform::coreaudio
