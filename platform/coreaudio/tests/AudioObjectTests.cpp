// Tests of audio objects, their properties and listeners, and fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ServerFixture.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/coreaudio/AudioHardware.h"

namespace platform::coreaudio {
namespace {

using testing::microphone;
using testing::ScopedServer;
using testing::speakers;

// Exercises the audio object calls against a simulated server that each test creates for itself.
// Devices are added and changed through the simulator, and the effects are read back through the
// property calls, or through helpers that turn a failed read into an empty optional. The listener
// tests register a block with a run loop, an executor or null, cause a change, and then let the
// queued notifications run before they look at the result. The fault tests make a named call fail
// and check which calls are hit and which still go through.
std::vector<std::uint8_t> readBytes(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                    OSStatus* status) {
  std::uint32_t size = 0;
  *status = AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size);
  // A failed size query gives an empty vector, and the caller tells it from an empty property by
  // the status.
  if (*status) return {};
  std::vector<std::uint8_t> bytes(size);
  *status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, bytes.data());
  // The size goes in as the room available and comes back as the bytes written, so the vector is
  // trimmed to what the second call delivered.
  bytes.resize(size);
  return bytes;
}

TEST(AudioObjects, DeviceListKeepsOrderAndLeavesOutHiddenDevices) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(microphone("USB Mic"));
  auto hiddenConfig = speakers("Hidden");
  hiddenConfig.hidden = true;
  hiddenConfig.uid = "hidden-uid";
  const auto hidden = server.sim().addDevice(hiddenConfig);
  const auto spk = server.sim().addDevice(speakers("Speakers"));

  // The list has to follow the order of adding, with the hidden device between the two skipped.
  EXPECT_EQ(readObjectListProperty(kAudioObjectSystemObject,
                                   globalAddress(kAudioHardwarePropertyDevices)),
            (std::vector<AudioObjectID>{mic, spk}));
  // Hiding takes a device out of the list but not out of reach: its UID still leads to it.
  EXPECT_EQ(translateUIDToDevice(kAudioObjectSystemObject, "hidden-uid"), hidden);
  EXPECT_EQ(translateUIDToDevice(kAudioObjectSystemObject, "nobody"), std::nullopt);
  EXPECT_EQ(readUInt32Property(kAudioObjectSystemObject,
                               globalAddress(kAudioHardwarePropertyDefaultInputDevice)),
            mic);
  // The hidden speakers were added before these, so this also shows that a hidden device is passed
  // over as the default output.
  EXPECT_EQ(readUInt32Property(kAudioObjectSystemObject,
                               globalAddress(kAudioHardwarePropertyDefaultOutputDevice)),
            spk);
}

TEST(AudioObjects, EveryPropertyOfASimulatedDevice) {
  ScopedServer server;
  SimulatedDeviceConfig c;
  c.name = "Studio";
  c.uid = "studio-1";
  c.modelUID = "model-9";
  c.manufacturer = "Acme";
  c.transportType = kAudioDeviceTransportTypeUSB;
  c.nominalSampleRate = 44100;
  c.availableSampleRates = {44100, 48000, 96000};
  c.inputChannels = {1};
  c.outputChannels = {2, 2};
  c.ioFrames = 256;
  c.ioFramesJitter = 16;
  c.clockSkewPPM = 100;
  const auto dev = server.sim().addDevice(c);

  struct U32Case {
    AudioObjectPropertySelector selector;
    std::uint32_t expected;
  };
  for (const auto& [selector, expected] :
       std::vector<U32Case>{{kAudioObjectPropertyClass, kAudioDeviceClassID},
                            {kAudioObjectPropertyBaseClass, kAudioObjectClassID},
                            {kAudioObjectPropertyOwner, kAudioObjectSystemObject},
                            {kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeUSB},
                            {kAudioDevicePropertyDeviceIsAlive, 1},
                            {kAudioDevicePropertyDeviceIsRunning, 0},
                            {kAudioDevicePropertyIsHidden, 0},
                            {kAudioDevicePropertyDeviceCanBeDefaultDevice, 1},
                            {kAudioDevicePropertyBufferFrameSize, 256},
                            {kAudioDevicePropertyLatency, 0},
                            {kAudioDevicePropertySafetyOffset, 0}})
    EXPECT_EQ(readUInt32Property(dev, globalAddress(selector)), expected) << fourCCString(selector);

  struct TextCase {
    AudioObjectPropertySelector selector;
    const char* expected;
  };
  for (const auto& [selector, expected] :
       std::vector<TextCase>{{kAudioObjectPropertyName, "Studio"},
                             {kAudioDevicePropertyDeviceUID, "studio-1"},
                             {kAudioDevicePropertyModelUID, "model-9"},
                             {kAudioObjectPropertyManufacturer, "Acme"}})
    EXPECT_EQ(readStringProperty(dev, globalAddress(selector)), expected) << fourCCString(selector);

  EXPECT_EQ(readFloat64Property(dev, globalAddress(kAudioDevicePropertyNominalSampleRate)),
            44100.0);
  // The actual rate is the nominal one with the clock skew applied: 44100 × (1 + 100 / 1000000) =
  // 44104.41.
  EXPECT_NEAR(*readFloat64Property(dev, globalAddress(kAudioDevicePropertyActualSampleRate)),
              44104.41, 1e-6);

  OSStatus status;
  auto rates =
      readBytes(dev, globalAddress(kAudioDevicePropertyAvailableNominalSampleRates), &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(rates.size(), 3 * sizeof(AudioValueRange));
  AudioValueRange third;
  // Rates come as ranges whose two ends are equal. The third starts two ranges in; it is copied
  // out because the bytes are not an AudioValueRange object.
  std::memcpy(&third, rates.data() + 2 * sizeof(AudioValueRange), sizeof third);
  EXPECT_EQ(third.mMinimum, 96000.0);
  EXPECT_EQ(third.mMaximum, 96000.0);

  auto range = readBytes(dev, globalAddress(kAudioDevicePropertyBufferFrameSizeRange), &status);
  AudioValueRange frames;
  std::memcpy(&frames, range.data(), sizeof frames);
  // The range is the buffer size less and plus the jitter: 256 - 16 = 240 and 256 + 16 = 272.
  EXPECT_EQ(frames.mMinimum, 240.0);
  EXPECT_EQ(frames.mMaximum, 272.0);

  struct LayoutCase {
    AudioObjectPropertyScope scope;
    std::vector<std::uint32_t> channels;
  };
  for (const auto& [scope, channels] : std::vector<LayoutCase>{
           {kAudioObjectPropertyScopeInput, {1}}, {kAudioObjectPropertyScopeOutput, {2, 2}}}) {
    auto bytes =
        readBytes(dev, globalAddress(kAudioDevicePropertyStreamConfiguration, scope), &status);
    ASSERT_EQ(status, 0);
    // The list is variable in length, with one buffer per stream, so an output of {2, 2} needs the
    // size for two buffers of two channels, not one of four. The size is checked before the bytes
    // are read as a list.
    ASSERT_EQ(bytes.size(), audioBufferListSize(static_cast<std::uint32_t>(channels.size())));
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    ASSERT_EQ(list->mNumberBuffers, channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i)
      EXPECT_EQ(list->mBuffers[i].mNumberChannels, channels[i]);
  }

  // Settability, sizes and unknown selectors.
  bool settable = false;
  auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectIsPropertySettable(dev, &nsrt, &settable), 0);
  EXPECT_TRUE(settable);
  auto name = globalAddress(kAudioObjectPropertyName);
  EXPECT_EQ(AudioObjectIsPropertySettable(dev, &name, &settable), 0);
  EXPECT_FALSE(settable);
  auto bogus = globalAddress(fourCC("zzzz"));
  EXPECT_FALSE(AudioObjectHasProperty(dev, &bogus));
  std::uint32_t size = 4, value = 0;
  EXPECT_EQ(AudioObjectGetPropertyData(dev, &bogus, 0, nullptr, &size, &value),
            kAudioHardwareUnknownPropertyError);
  // The selector is a valid one here, so the error can come only from the object, which does not
  // exist.
  EXPECT_EQ(AudioObjectGetPropertyData(999, &name, 0, nullptr, &size, &value),
            kAudioHardwareBadObjectError);
  // The size is set again because the calls above were given a pointer to it and may have changed
  // it. Four bytes are too few for a name, and that is an error, not a cut as with lists.
  size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(dev, &name, 0, nullptr, &size, &value),
            kAudioHardwareBadPropertySizeError);
  auto global = globalAddress(kAudioDevicePropertyStreamConfiguration);
  // The stream configuration belongs to a direction. It was read above in the input and output
  // scopes, and in the global scope it does not exist.
  EXPECT_FALSE(AudioObjectHasProperty(dev, &global));

  // A rate write must be one of the available rates and exactly 8 bytes.
  const double good = 48000, bad = 22050;
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &nsrt, 0, nullptr, 8, &good), 0);
  EXPECT_EQ(readFloat64Property(dev, nsrt), 48000.0);
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &nsrt, 0, nullptr, 8, &bad),
            kAudioHardwareIllegalOperationError);
  // The value is an available rate, so the refusal is due to the four-byte size alone.
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &nsrt, 0, nullptr, 4, &good),
            kAudioHardwareBadPropertySizeError);
  // Writing a property that can be read but not set is answered as an unknown property, not as an
  // illegal operation.
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &name, 0, nullptr, 8, &good),
            kAudioHardwareUnknownPropertyError);
}

TEST(AudioObjects, ListsAreCutToWholeItems) {
  ScopedServer server;
  const auto a = server.sim().addDevice(microphone("A"));
  server.sim().addDevice(microphone("B"));
  auto address = globalAddress(kAudioHardwarePropertyDevices);
  AudioObjectID ids[2] = {};
  std::uint32_t size = 7;  // room for one whole item
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids),
            0);
  // Seven bytes hold one whole four-byte ID, so the three left over go unused and the size comes
  // back as 4, not 7.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], a);
}

// One change made to the simulator and one notification it must cause. The listener goes on the
// system object or on the microphone, as `onSystem` says. A change that must notify several
// properties has a row for each, as removal has for the device list, the alive flag and the
// default input.
struct ChangeCase {
  const char* what;
  AudioObjectPropertySelector selector;
  bool onSystem;
  std::function<void(SimulatedDevices&, AudioObjectID)> change;
};

// Each row gets a fresh server, microphone and loop, so a removal or a new default in one row does
// not reach the next. The listener is registered first, then the change is made, and delivery is
// checked to wait until the loop is run.
TEST(AudioObjectListeners, BackendChangesFireTheListenersARealServerFires) {
  const std::vector<ChangeCase> cases = {
      {"remove", kAudioHardwarePropertyDevices, true, [](auto& s, auto id) { s.removeDevice(id); }},
      {"remove", kAudioDevicePropertyDeviceIsAlive, false,
       [](auto& s, auto id) { s.removeDevice(id); }},
      {"remove", kAudioHardwarePropertyDefaultInputDevice, true,
       [](auto& s, auto id) { s.removeDevice(id); }},
      {"add", kAudioHardwarePropertyDevices, true,
       [](auto& s, auto) { s.addDevice(microphone("New")); }},
      {"alive", kAudioDevicePropertyDeviceIsAlive, false,
       [](auto& s, auto id) { s.setAlive(id, false); }},
      {"rate", kAudioDevicePropertyNominalSampleRate, false,
       [](auto& s, auto id) { s.setNominalSampleRate(id, 44100); }},
      {"rate", kAudioDevicePropertyActualSampleRate, false,
       [](auto& s, auto id) { s.setNominalSampleRate(id, 44100); }},
      {"layout", kAudioDevicePropertyStreamConfiguration, false,
       [](auto& s, auto id) { s.setStreamChannels(id, kAudioObjectPropertyScopeInput, {2}); }},
      {"default", kAudioHardwarePropertyDefaultInputDevice, true,
       [](auto& s, auto) {
         AudioServer::current()->setDefaultInputDevice(s.addDevice(microphone("Other")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + fourCCString(c.selector));
    ScopedServer server;
    const auto mic = server.sim().addDevice(microphone("Mic"));
    auto mainLoop = std::make_shared<platform::concurrency::VirtualRunLoop>();
    std::vector<AudioObjectPropertyAddress> seen;
    auto listener = makePropertyListener([&](std::uint32_t n, const AudioObjectPropertyAddress* a) {
      EXPECT_TRUE(mainLoop->isCurrent()) << "delivered off the main run loop";
      seen.insert(seen.end(), a, a + n);
    });
    // The wildcard scope lets one form of address serve every row, including the layout row, whose
    // change is made in the input scope.
    const auto address = globalAddress(c.selector, kAudioObjectPropertyScopeWildcard);
    const AudioObjectID target = c.onSystem ? kAudioObjectSystemObject : mic;
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(target, &address, mainLoop, listener), 0);
    c.change(server.sim(), mic);
    // The loop runs when the test tells it to, so a call at this point could only have been made
    // directly from the change.
    EXPECT_TRUE(seen.empty()) << "delivered before the main loop ran";
    mainLoop->runUntilIdle();
    ASSERT_FALSE(seen.empty());
    // The front element is enough: the change may report further addresses after the one asked
    // for.
    EXPECT_EQ(seen.front().mSelector, c.selector);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(target, &address, mainLoop, listener), 0);
  }
}

// A registration is known by its object, address, executor and listener identity together. The
// removals with the twin listener or another executor must fail and leave the first registration
// in place, or the matching removal further down would have nothing to remove.
TEST(AudioObjectListeners, RemovalIsByIdentityAndStopsQueuedCalls) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(microphone("Mic"));
  auto loop = std::make_shared<ManualExecutor>();
  int calls = 0;
  auto fn = [&](std::uint32_t, const AudioObjectPropertyAddress*) { ++calls; };
  auto first = makePropertyListener(fn);
  auto twin = makePropertyListener(fn);  // same behaviour, other identity
  const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(mic, &address, loop, first), 0);
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(mic, &address, loop, twin), 0);
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(mic, &address, nullptr, first), 0);
  server.sim().setAlive(mic, false);  // queued, not yet run
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &address, loop, first), 0);
  // The call was queued while the listener was still registered. Running the queue after the
  // removal shows that registration is checked again at delivery, not just when the change is
  // made.
  loop->runAll();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(server->listenerCount(), 0u);
}

// Races a removal against a thread that keeps changing the rate. With a null executor the calls
// come on the server's notification thread. The flag goes up after the removal has returned, so a
// call that then finds it set began too late. Fifty rounds give the two threads different chances
// to overlap.
TEST(AudioObjectListeners, NoCallAfterRemovalReturnsOnTheNotificationThread) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(microphone("Mic"));
  const auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> removed{false};
    std::atomic<int> late{0};
    auto listener = makePropertyListener([&](std::uint32_t, const AudioObjectPropertyAddress*) {
      if (removed.load()) late.fetch_add(1);
      std::this_thread::yield();
    });
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(mic, &address, nullptr, listener), 0);
    std::thread changer([&] {
      // The rate alternates between 48000 and 44100, so successive writes differ and there is
      // something to notify.
      for (int i = 0; i < 20; ++i) server.sim().setNominalSampleRate(mic, i % 2 ? 44100 : 48000);
    });
    std::this_thread::yield();
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &address, nullptr, listener), 0);
    removed.store(true);
    changer.join();
    // The listener refers to this round's flag and counter. Draining lets leftover notifications
    // finish before the counter is read and both go out of scope.
    server->drainNotifications();
    EXPECT_EQ(late.load(), 0);
  }
}

// The removal is made from inside the call that it removes, so it must not wait for that call to
// end. Two changes are made but one call is expected: the first ends the registration and the
// second finds no listener.
TEST(AudioObjectListeners, AListenerMayRemoveItselfWhileRunning) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(microphone("Mic"));
  const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  AudioObjectPropertyListenerBlock self;
  int calls = 0;
  // The block captures `self` by reference because the variable gets its value after the lambda is
  // built; a copy taken here would be empty.
  self = makePropertyListener([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    ++calls;
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &address, nullptr, self), 0);
  });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(mic, &address, nullptr, self), 0);
  server.sim().setAlive(mic, false);
  server.sim().setAlive(mic, true);
  server->drainNotifications();
  EXPECT_EQ(calls, 1);
}

TEST(AudioFaults, InjectedFailureOfANamedCallAnswersItsStatus) {
  ScopedServer server;
  const auto a = server.sim().addDevice(microphone("A"));
  const auto b = server.sim().addDevice(microphone("B"));
  // The object and selector narrow the fault. A's name fails, while B's name and A's other
  // properties still answer, as the next three reads show.
  server->injectFault({.call = "AudioObjectGetPropertyData",
                       .status = kAudioHardwareUnspecifiedError,
                       .object = a,
                       .selector = kAudioObjectPropertyName});
  EXPECT_EQ(readStringProperty(a, globalAddress(kAudioObjectPropertyName)), std::nullopt);
  EXPECT_EQ(readStringProperty(b, globalAddress(kAudioObjectPropertyName)), "B");
  EXPECT_EQ(readUInt32Property(a, globalAddress(kAudioDevicePropertyDeviceIsAlive)), 1u);

  // This fault names neither object nor selector, so a set call of whatever kind uses up its one
  // failure.
  server->injectFault({.call = "AudioObjectSetPropertyData", .status = -50, .times = 1});
  const double rate = 44100;
  auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
  const OSStatus status = AudioObjectSetPropertyData(a, &nsrt, 0, nullptr, 8, &rate);
  EXPECT_EQ(status, -50);
  EXPECT_EQ(osStatusFailureText("AudioObjectSetPropertyData(nsrt)", status),
            "AudioObjectSetPropertyData(nsrt) failed (OSStatus=-50)");
  EXPECT_EQ(AudioObjectSetPropertyData(a, &nsrt, 0, nullptr, 8, &rate), 0)
      << "only one failure was asked for";

  server->clearFaults();
  EXPECT_EQ(readStringProperty(a, globalAddress(kAudioObjectPropertyName)), "A");
  // An unknown call name is refused at once, so a misspelt one cannot leave a test waiting for a
  // failure that does not come.
  EXPECT_THROW(server->injectFault({.call = "NoSuchCall"}), std::invalid_argument);
}

// `skip` lets the first matching calls through, so a test can fail the
// second of two identical calls (two units setting the same property).
TEST(AudioFaults, SkipLetsTheFirstMatchingCallsThrough) {
  ScopedServer server;
  const auto a = server.sim().addDevice(microphone("A"));
  const auto b = server.sim().addDevice(microphone("B"));
  const auto name = globalAddress(kAudioObjectPropertyName);
  // No object is named, so name reads of both devices count. B and A pass as the two skipped
  // calls, the next read of B fails, and the read of A after it passes because `times` is used up.
  server->injectFault({.call = "AudioObjectGetPropertyData",
                       .selector = kAudioObjectPropertyName,
                       .times = 1,
                       .skip = 2});
  EXPECT_EQ(readStringProperty(b, name), "B") << "first matching call skipped";
  EXPECT_EQ(readUInt32Property(a, globalAddress(kAudioDevicePropertyDeviceIsAlive)), 1u)
      << "a call that does not match neither fails nor counts";
  EXPECT_EQ(readStringProperty(a, name), "A") << "second matching call skipped";
  EXPECT_EQ(readStringProperty(b, name), std::nullopt) << "the third matching call fails";
  EXPECT_EQ(readStringProperty(a, name), "A") << "once only";

  // A new fault replaces the old one's skip count.
  server->injectFault({.call = "AudioObjectGetPropertyData", .skip = 5});
  server->injectFault({.call = "AudioObjectGetPropertyData", .selector = kAudioObjectPropertyName});
  // Had the skip count of 5 been carried over, this single read would have passed.
  EXPECT_EQ(readStringProperty(a, name), std::nullopt);
  server->clearFaults();
}

}  // namespace
}  // namespace platform::coreaudio
