// Tests of the plug-in host with the real driver bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "RealtimeCounting.h"
#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"
#include "testsupport/TempDir.h"

namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using testing::ScopedServer;

// Loads the folder named by COREAUDIO_TEST_PLUGINS, which has to yield exactly one plug-in. The
// size check doesn't stop the test, so an empty result comes back as 0 for the caller to assert
// on.
AudioObjectID loadLoopback(AudioServer& server) {
  const auto loaded = server.plugIns().loadFolder(COREAUDIO_TEST_PLUGINS);
  EXPECT_EQ(loaded.size(), 1u) << server.plugIns().lastError();
  return loaded.empty() ? 0 : loaded.front();
}

TEST(PlugInHost, MapsThePlugInsObjectsAndHidesHiddenDevices) {
  ScopedServer server(ClockMode::realtime);
  // Added before the plug-in loads because the device list below is compared in order, with this
  // microphone ahead of Loop A.
  const auto visible = server.sim().addDevice(testing::microphone("Built-in Mic"));
  const AudioObjectID plugIn = loadLoopback(*server);
  ASSERT_NE(plugIn, 0u);
  EXPECT_EQ(readObjectListProperty(kAudioObjectSystemObject,
                                   globalAddress(kAudioHardwarePropertyPlugInList)),
            (std::vector<AudioObjectID>{plugIn}));
  EXPECT_EQ(readStringProperty(plugIn, globalAddress(kAudioPlugInPropertyBundleID)),
            "test.coreaudio.loopback");

  const auto a = translateUIDToDevice(plugIn, "loop-a");
  const auto b = translateUIDToDevice(plugIn, "loop-b");
  ASSERT_TRUE(a && b);
  // An unknown UID has to give no device at all, rather than some ID that fails later.
  EXPECT_EQ(translateUIDToDevice(plugIn, "loop-c"), std::nullopt);
  EXPECT_EQ(translateUIDToDevice(kAudioObjectSystemObject, "loop-b"), b)
      << "hidden devices translate";
  // Loop B is missing from this list although the line above has just resolved it by UID: hiding
  // affects enumeration, not lookup.
  EXPECT_EQ(readObjectListProperty(kAudioObjectSystemObject,
                                   globalAddress(kAudioHardwarePropertyDevices)),
            (std::vector<AudioObjectID>{visible, *a}));
  EXPECT_EQ(readStringProperty(*a, globalAddress(kAudioObjectPropertyName)), "Loop A");
  EXPECT_EQ(readStringProperty(*b, globalAddress(kAudioObjectPropertyName)), "Loop B");
  EXPECT_EQ(readUInt32Property(*b, globalAddress(kAudioDevicePropertyIsHidden)), 1u);
  EXPECT_EQ(readFloat64Property(*a, globalAddress(kAudioDevicePropertyActualSampleRate)), 48000.0);

  // Object IDs inside answers are server IDs.
  const auto streams = readObjectListProperty(
      *a, globalAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
  // The assertion also covers the streams->front() below, which needs a non-empty list.
  ASSERT_TRUE(streams && streams->size() == 1);
  EXPECT_EQ(readUInt32Property(streams->front(), globalAddress(kAudioObjectPropertyOwner)), *a);

  // The stream configuration the server derives from the streams' formats.
  for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
    const auto address = globalAddress(kAudioDevicePropertyStreamConfiguration, scope);
    // The size is asked for first because an AudioBufferList has a variable length, with one entry
    // per buffer.
    std::uint32_t size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(*b, &address, 0, nullptr, &size), 0);
    std::vector<std::uint8_t> bytes(size);
    ASSERT_EQ(AudioObjectGetPropertyData(*b, &address, 0, nullptr, &size, bytes.data()), 0);
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    // Each scope has to report a single buffer that carries both channels, not two mono buffers.
    ASSERT_EQ(list->mNumberBuffers, 1u);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
  }
}

TEST(PlugInHost, RefusesWhatIsNotAPlugInBundle) {
  ScopedServer server;
  AudioObjectID id = 0;
  EXPECT_EQ(server->plugIns().loadBundle("/nonexistent/Nothing.driver", &id),
            kAudioHardwareBadObjectError);
  // The error text has to name the bundle, since the status code alone doesn't say which one
  // failed.
  EXPECT_NE(server->plugIns().lastError().find("Nothing.driver"), std::string::npos);
  EXPECT_TRUE(server->plugIns().loadFolder("/nonexistent").empty());
}

// Plays a counting pattern (1, 2, 3, ... on the left channel, 1 on the
// others) into a device through an IO procedure, the way the Test Lab plays
// into the virtual device.
struct PatternPlayer {
  // Kept beside the procedure because the destructor needs both to destroy it.
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = nullptr;
  // Frames produced so far, carried from one IO cycle to the next. Relaxed order is enough because
  // no other data is published through it.
  std::atomic<std::uint32_t> sent{0};
  // The block captures this, so the player has to stay alive and at the same address until its
  // procedure is destroyed.
  void create(AudioObjectID d) {
    device = d;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, device, nullptr,
                  [this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*) {
                    auto* data = static_cast<float*>(out->mBuffers[0].mData);
                    const std::uint32_t channels = out->mBuffers[0].mNumberChannels;
                    // Four bytes per float sample and interleaved channels: 3840 bytes of stereo
                    // are 3840 / (4 * 2) = 480 frames.
                    const std::uint32_t frames = out->mBuffers[0].mDataByteSize / (4 * channels);
                    std::uint32_t n = sent.load(std::memory_order_relaxed);
                    // The left channel runs from 1 to 50000 and starts again: n = 49999 gives
                    // 50000, n = 50000 gives 1. It is never 0, so the recorder can take 0 as
                    // silence, and floats hold all these values exactly.
                    for (std::uint32_t i = 0; i < frames; ++i, ++n)
                      for (std::uint32_t c = 0; c < channels; ++c)
                        data[channels * i + c] = c == 0 ? static_cast<float>(n % 50000 + 1) : 1.0f;
                    sent.store(n, std::memory_order_relaxed);
                  }),
              0);
  }
  // The procedure is still null if create failed, and then there is nothing to destroy.
  ~PatternPlayer() {
    if (proc) AudioDeviceDestroyIOProcID(device, proc);
  }
};

// Records a device's input through a HAL input unit with a mono client
// format, the way the pipeline's incoming leg reads the companion device: it
// hears the average of the device's channels.
struct UnitRecorder {
  AudioUnit unit = nullptr;
  // Holds one mono slice. The callback hands it to the unit without comparing sizes, so a slice
  // may have at most 4096 frames.
  std::vector<float> buffer = std::vector<float>(4096);
  // Raw bytes, because the size of an AudioBufferList depends on its buffer count. Like the other
  // buffers it is allocated here so that the callback doesn't have to allocate.
  std::vector<std::uint8_t> list = std::vector<std::uint8_t>(audioBufferListSize(1));
  // One second at 48 kHz, twice the 24000 frames that runLoopback waits for.
  std::vector<float> got = std::vector<float>(48000);
  // The number of valid frames in got. The callback raises it only after copying the samples, so
  // whoever reads the count can read that many frames.
  std::atomic<std::size_t> count{0};
  // An input callback is only told that audio is ready. It fetches the samples itself with
  // AudioUnitRender and appends them to got.
  static OSStatus callback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                           std::uint32_t bus, std::uint32_t frames, AudioBufferList*) {
    auto* self = static_cast<UnitRecorder*>(ref);
    auto* l = reinterpret_cast<AudioBufferList*>(self->list.data());
    l->mNumberBuffers = 1;
    // Filled in again on each call, since the byte size follows the slice: 512 mono frames are
    // 2048 bytes.
    l->mBuffers[0] = {1, frames * 4, self->buffer.data()};
    // A failed render adds nothing to the recording. If pattern frames are lost this way,
    // expectPatternInOrder sees a jump between the frames on either side.
    if (AudioUnitRender(self->unit, flags, ts, bus, frames, l) != 0) return 0;
    const std::size_t at = self->count.load(std::memory_order_relaxed);
    // Clips the copy to the room left: with 47900 frames stored, a slice of 480 adds 100. Once got
    // is full, n is 0 and the count stays put.
    const std::size_t n = std::min<std::size_t>(frames, self->got.size() - at);
    std::memcpy(self->got.data() + at, self->buffer.data(), n * 4);
    // The release store pairs with the loads in runLoopback and expectPatternInOrder, making the
    // copied samples visible before the new count.
    self->count.store(at + n, std::memory_order_release);
    return 0;
  }
  // Configures the unit in the order a HAL unit expects: switch input on and output off, then
  // choose the device, then set the client format and callback, and initialize last.
  void create(AudioObjectID device, double rate) {
    AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                kAudioUnitManufacturer_Apple, 0, 0};
    ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit), 0);
    const std::uint32_t on = 1, off = 0;
    // On a HAL unit element 1 is the input side and element 0 the output side. Input is off by
    // default and has to be enabled explicitly.
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input,
                                   1, &on, 4),
              0);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output,
                                   0, &off, 4),
              0);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, &device, 4),
              0);
    // Set on the output scope of element 1, which is where the unit hands recorded audio to its
    // client. Asking for one channel there makes the unit convert from the device's stereo.
    const auto mono = makeFloatFormat(rate, 1, false);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                   &mono, sizeof mono),
              0);
    AURenderCallbackStruct cb{&UnitRecorder::callback, this};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                   kAudioUnitScope_Global, 0, &cb, sizeof cb),
              0);
    ASSERT_EQ(AudioUnitInitialize(unit), 0);
  }
  // The unit goes in the destructor's body, before the members are destroyed, so the buffers its
  // callback uses still exist at that point.
  ~UnitRecorder() {
    if (unit) AudioComponentInstanceDispose(unit);
  }
  // The recording is silence, then the pattern, one frame after another. A
  // cycle the loaded test machine runs too late may come through as silence
  // (the driver refuses stale audio), after which the pattern resumes; a
  // frame that follows another frame is always its successor. The mono
  // client hears the average of the stereo device's channels, (count + 1) / 2:
  // it steps by 0.5 and wraps from 25000.5 to 1 (a client that took the left
  // channel alone would step by 1).
  void expectPatternInOrder() const {
    const std::size_t n = count.load();
    std::size_t first = 0;
    while (first < n && got[first] == 0.0f) ++first;
    // With 24000 frames, the pattern has to begin before frame 12000. The check also fails for an
    // empty recording, so the code below has a valid first frame.
    ASSERT_LT(first, n / 2) << "nothing came through";
    // Starts at 1 to count the frame at first, which the loop skips.
    std::size_t delivered = 1, wrong = 0;
    for (std::size_t i = first + 1; i < n; ++i) {
      if (got[i] == 0.0f) continue;
      ++delivered;
      // The first frame after a silent gap has no predecessor to compare with, so the pattern may
      // resume at any value.
      if (got[i - 1] == 0.0f) continue;
      // Counts 7 and 8 arrive as 4 and 4.5, a step of 0.5. The wrap from 50000 to 1 arrives as
      // 25000.5 and 1, a step of -24999.5. Both are exact in a float, so no tolerance is needed.
      const float step = got[i] - got[i - 1];
      // The increment runs only for a bad step, so all bad steps are counted but just the first
      // five are printed.
      if (step != 0.5f && step != -24999.5f && wrong++ < 5)
        ADD_FAILURE() << "frame " << i << " jumps from " << got[i - 1] << " to " << got[i];
    }
    EXPECT_EQ(wrong, 0u);
    // Keeps a mostly silent recording from passing: with n = 24000 and first = 480, more than
    // 17640 frames have to carry the pattern.
    EXPECT_GT(delivered, (n - first) * 3 / 4);
  }
};

// Plays the pattern into one device, records the other until half a second of audio at 48 kHz has
// arrived, stops both and only then inspects the recording.
void runLoopback(AudioObjectID playInto, AudioObjectID recordFrom, double rate) {
  PatternPlayer player;
  player.create(playInto);
  UnitRecorder recorder;
  recorder.create(recordFrom, rate);
  // Created once both clients are set up, so their setup falls outside its lifetime.
  testing::RealtimeCounting counting;
  ASSERT_EQ(AudioDeviceStart(playInto, player.proc), 0);
  ASSERT_EQ(AudioOutputUnitStart(recorder.unit), 0);
  EXPECT_EQ(readUInt32Property(recordFrom, globalAddress(kAudioDevicePropertyDeviceIsRunning)), 1u);
  // 24000 frames take about half a second at 48 kHz. The deadline only keeps a stalled loop from
  // hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (recorder.count.load() < 24000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(AudioOutputUnitStop(recorder.unit), 0);
  ASSERT_EQ(AudioDeviceStop(playInto, player.proc), 0);
  EXPECT_EQ(counting.allocations(), 0u);
  // Without this, zero allocations would also be reported if hardly any realtime work had been
  // counted.
  EXPECT_GE(counting.sections(), 40u);
  // The wait above may have ended at its deadline, so the frame count is checked again here.
  ASSERT_GE(recorder.count.load(), 24000u);
  recorder.expectPatternInOrder();
}

// Client one plays into Loop A through an IO procedure; client two records
// Loop B's input through a HAL input unit.
TEST(PlugInHost, AudioWrittenIntoOneDeviceIsReadBackFromTheOtherWithoutAllocating) {
  ScopedServer server(ClockMode::realtime);
  const AudioObjectID plugIn = loadLoopback(*server);
  const auto a = translateUIDToDevice(plugIn, "loop-a");
  const auto b = translateUIDToDevice(plugIn, "loop-b");
  ASSERT_TRUE(a && b);
  runLoopback(*a, *b, 48000);
}

// The project's own driver, found the way the application finds it.
TEST(PlugInHost, TheVeyraAudioDriverLoopsTheMainDeviceIntoItsCompanion) {
  const std::string bundle = VEYRA_AUDIO_DRIVER_BUNDLE;
  if (!std::filesystem::exists(bundle + "/Contents/Info.plist"))
    GTEST_SKIP() << "no driver bundle at " << bundle;
  ScopedServer server(ClockMode::realtime);
  AudioObjectID loaded = 0;
  ASSERT_EQ(server->plugIns().loadBundle(bundle, &loaded), 0) << server->plugIns().lastError();
  std::optional<AudioObjectID> driver;
  const auto plugIns = readObjectListProperty(kAudioObjectSystemObject,
                                              globalAddress(kAudioHardwarePropertyPlugInList));
  ASSERT_TRUE(plugIns);
  for (AudioObjectID p : *plugIns)
    if (readStringProperty(p, globalAddress(kAudioPlugInPropertyBundleID)) ==
        "app.marovel.driver.VeyraAudio")
      driver = p;
  // Also fails when no listed plug-in has the identifier, which makes the uses of *driver below
  // valid.
  ASSERT_EQ(driver, loaded);
  const auto companion = translateUIDToDevice(*driver, "VeyraAudio_Companion_UID");
  const auto main = translateUIDToDevice(*driver, "VeyraAudio_UID");
  ASSERT_TRUE(companion && main);
  const auto list = *readObjectListProperty(kAudioObjectSystemObject,
                                            globalAddress(kAudioHardwarePropertyDevices));
  // The main device is listed and the companion is not, although both were found by UID.
  EXPECT_NE(std::find(list.begin(), list.end(), *main), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), *companion), list.end());
  EXPECT_EQ(readStringProperty(*main, globalAddress(kAudioObjectPropertyName)), "Veyra Audio");
  // The loop runs at 48 kHz on both sides, whatever rate a test before left the driver at.
  ASSERT_TRUE(testing::setDriverRate(*server, *companion, *main, 48000));
  runLoopback(*main, *companion, 48000);
}

TEST(PlugInHost, ConfigurationChangesRunWithIOPausedAndNotify) {
  ScopedServer server(ClockMode::realtime);
  const AudioObjectID plugIn = loadLoopback(*server);
  const auto a = translateUIDToDevice(plugIn, "loop-a");
  const auto b = translateUIDToDevice(plugIn, "loop-b");
  ASSERT_TRUE(a && b);
  // Listeners run only inside runAll on this thread, so told needs no lock.
  auto loop = std::make_shared<ManualExecutor>();
  std::vector<AudioObjectID> told;
  const auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
  auto onA = makePropertyListener(
      [&](std::uint32_t, const AudioObjectPropertyAddress*) { told.push_back(*a); });
  auto onB = makePropertyListener(
      [&](std::uint32_t, const AudioObjectPropertyAddress*) { told.push_back(*b); });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*a, &nsrt, loop, onA), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*b, &nsrt, loop, onB), 0);
  const double rate = 44100;
  // Only Loop A is set. Loop B has to follow, with its own notification, because both ends of the
  // loop share one rate.
  ASSERT_EQ(AudioObjectSetPropertyData(*a, &nsrt, 0, nullptr, 8, &rate), 0);
  // Draining comes first: it passes the server's pending notifications to the executor, which
  // runAll then runs.
  server->drainNotifications();
  loop->runAll();
  EXPECT_EQ(readFloat64Property(*a, nsrt), 44100.0);
  EXPECT_EQ(readFloat64Property(*b, nsrt), 44100.0);
  // Arrival order doesn't matter, but the exact comparison still fails on a missing or repeated
  // notification.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<AudioObjectID>{*a, *b}));
}

TEST(PlugInHost, HostStoragePersistsAcrossLoads) {
  testsupport::TempDir dir("coreaudio-storage");
  // Each pass has a server of its own that is gone before the next begins, so only the storage
  // folder connects the two loads.
  for (int load = 1; load <= 2; ++load) {
    ScopedServer server;
    // Has to come before the load, so that the driver finds its stored values when it starts.
    server->plugIns().setStorageDirectory(dir.path().string());
    ASSERT_NE(loadLoopback(*server), 0u);
  }
  namespace pi = platform::coreaudio::plugin;
  const auto file = (dir / "test.coreaudio.loopback.plist").string();
  // The created dictionary belongs to this test and is released at the end. The number taken from
  // it with a Get call is only borrowed and must not be released.
  auto saved = static_cast<pi::CFDictionaryRef>(pi::CFPropertyListCreateFromFile(file.c_str()));
  ASSERT_NE(saved, nullptr);
  auto loads = static_cast<pi::CFNumberRef>(pi::CFDictionaryGetValue(saved, CFSTR("loads")));
  ASSERT_NE(loads, nullptr);
  std::int32_t value = 0;
  pi::CFNumberGetValue(loads, pi::kCFNumberSInt32Type, &value);
  // A value of 2 shows that the second load read what the first had saved; starting afresh would
  // leave 1.
  EXPECT_EQ(value, 2);
  pi::CFRelease(saved);
}

}  // namespace
}  // namespace platform::coreaudio
