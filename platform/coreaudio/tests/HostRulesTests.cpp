// Rules the server and its plug-in host keep whatever their clients do: one
// start or stop of a device at a time, translations that name only published
// devices, one driver per bundle identifier, defaults only where allowed.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/PlugInHost.h"

namespace platform::coreaudio {
namespace {

using testing::ScopedServer;

// The VeyraAudio driver loaded into the server; its plug-in object.
AudioObjectID loadVeyraAudio(AudioServer& server) {
  AudioObjectID plugIn = 0;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
  // return void. After a failed load the caller goes on with whatever plugIn holds, which is 0
  // unless loadBundle wrote to it.
  EXPECT_EQ(server.plugIns().loadBundle(VEYRA_AUDIO_DRIVER_BUNDLE, &plugIn), 0)
      << server.plugIns().lastError();
  return plugIn;
}

// Two starts of the same procedure race, and a single stop must then bring the device back to
// idle. That works only if the second start adds nothing to the driver's count: with two counted,
// one stop would leave the running flag at 1.
TEST(HostRules, StartsAndStopsOfOneProcedureFromTwoThreadsLeaveTheDeviceStopped) {
  ScopedServer server(ClockMode::realtime);
  const AudioObjectID plugIn = loadVeyraAudio(*server);
  const auto companion = translateUIDToDevice(plugIn, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(companion);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, *companion, nullptr,
                [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*) {}),
            0);
  const auto goin = globalAddress(kAudioDevicePropertyDeviceIsRunning);
  for (int round = 0; round < 300; ++round) {
    // The barrier holds each thread until both have arrived, so the starts overlap instead of
    // following the order of thread creation. Each round has its own barrier and its own pair of
    // threads.
    std::barrier together(2);
    auto start = [&] {
      together.arrive_and_wait();
      EXPECT_EQ(AudioDeviceStart(*companion, proc), 0);
    };
    std::thread a(start), b(start);
    // Both threads are joined before the flag is read, so both starts have returned by then and
    // the stop cannot overtake one of them.
    a.join();
    b.join();
    ASSERT_EQ(readUInt32Property(*companion, goin), 1u);
    ASSERT_EQ(AudioDeviceStop(*companion, proc), 0);
    // The driver counted one start for the one stop: the device is idle.
    ASSERT_EQ(readUInt32Property(*companion, goin), 0u) << "round " << round;
  }
  EXPECT_EQ(AudioDeviceDestroyIOProcID(*companion, proc), 0);
}

TEST(HostRules, UIDTranslationNamesOnlyPublishedDevices) {
  ScopedServer server(ClockMode::manual);
  const AudioObjectID plugIn = loadVeyraAudio(*server);
  const auto boxes = readObjectListProperty(plugIn, globalAddress(kAudioPlugInPropertyBoxList));
  // The check on the size also guards front() below, which needs a list that is not empty.
  ASSERT_TRUE(boxes && boxes->size() == 1);
  const AudioObjectID box = boxes->front();
  const auto companion = translateUIDToDevice(plugIn, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(companion);

  // "bxon" is Core Audio's code for a box's acquired property, a 32-bit flag, hence the size of 4
  // in both writes.
  const auto acquired = globalAddress(fourCC("bxon"));
  std::uint32_t off = 0, on = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(box, &acquired, 0, nullptr, 4, &off), 0);
  // The box's devices are gone: the companion is absent, not a dead object.
  EXPECT_EQ(server->device(*companion), nullptr);
  // The answer has to be an empty optional through the plug-in as well as through the system
  // object, for the hidden companion and the main device alike.
  EXPECT_EQ(translateUIDToDevice(plugIn, "VeyraAudio_Companion_UID"), std::nullopt);
  EXPECT_EQ(translateUIDToDevice(plugIn, "VeyraAudio_UID"), std::nullopt);
  EXPECT_EQ(translateUIDToDevice(kAudioObjectSystemObject, "VeyraAudio_Companion_UID"),
            std::nullopt);

  ASSERT_EQ(AudioObjectSetPropertyData(box, &acquired, 0, nullptr, 4, &on), 0);
  // The UID is translated afresh instead of reusing the old object ID, because the device
  // published now need not have the ID it had before.
  const auto again = translateUIDToDevice(plugIn, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(again);
  EXPECT_NE(server->device(*again), nullptr);
}

TEST(HostRules, ASecondDriverWithTheSameBundleIdentifierIsRefused) {
  ScopedServer server(ClockMode::manual);
  const AudioObjectID first = loadVeyraAudio(*server);
  ASSERT_NE(first, 0u);
  // Starts at 0 so that the check below can show that a refused load hands out no object ID.
  AudioObjectID second = 0;
  EXPECT_EQ(server->plugIns().loadBundle(VEYRA_AUDIO_DRIVER_BUNDLE, &second),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(second, 0u);
  EXPECT_NE(
      server->plugIns().lastError().find("\"app.marovel.driver.VeyraAudio\" is already loaded"),
      std::string::npos);
  // Exactly one entry: the refused load must not leave a half-registered plug-in in the list.
  EXPECT_EQ(server->plugInList(), std::vector<AudioObjectID>{first});
  // The first one still works.
  EXPECT_TRUE(translateUIDToDevice(first, "VeyraAudio_Companion_UID"));
}

TEST(HostRules, DefaultsGoOnlyToListedDevicesThatMayBeDefaults) {
  ScopedServer server(ClockMode::manual);
  auto refusing = testing::microphone("Refusing Mic");
  refusing.canBeDefault = false;
  auto hidden = testing::microphone("Hidden Mic");
  hidden.hidden = true;
  // The two that may not be defaults are added first, so the default landing on c shows that they
  // were passed over and not merely late.
  const auto a = server.sim().addDevice(refusing);
  const auto b = server.sim().addDevice(hidden);
  const auto c = server.sim().addDevice(testing::microphone("Plain Mic"));
  EXPECT_EQ(server->defaultInputDevice(), c);

  const auto dIn = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  for (AudioObjectID refused : {a, b})
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dIn, 0, nullptr, 4, &refused),
              kAudioHardwareIllegalOperationError)
        << refused;
  EXPECT_EQ(server->defaultInputDevice(), c);
  // Two microphones are still present, yet neither may step in, so the default becomes unknown
  // rather than the next device along.
  server.sim().removeDevice(c);
  EXPECT_EQ(server->defaultInputDevice(), kAudioObjectUnknown);

  // The driver's companion is hidden and never a default; its main device may be one.
  const AudioObjectID plugIn = loadVeyraAudio(*server);
  const auto main = translateUIDToDevice(plugIn, "VeyraAudio_UID");
  const auto companion = translateUIDToDevice(plugIn, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(main && companion);
  // Nobody set this default. There was none when the driver loaded, and its main device took the
  // vacant place.
  EXPECT_EQ(server->defaultInputDevice(), *main);
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dIn, 0, nullptr, 4, &*companion),
            kAudioHardwareIllegalOperationError);
}

}  // namespace
}  // namespace platform::coreaudio
