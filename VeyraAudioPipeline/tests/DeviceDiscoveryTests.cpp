// Tests of device discovery on the simulated audio server.
#include <gtest/gtest.h>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "platform/coreaudio/tests/ServerFixture.h"

namespace veyra::pipeline {
namespace {

namespace ca = platform::coreaudio;
using ca::testing::ScopedServer;

// The list keeps the order in which the devices were added, and the two flags of each entry are
// input and output. Five devices go in and three come out: the hidden one and the one whose name
// can't be read are left out.
TEST(DeviceDiscovery, ListsNamedDevicesWithTheirDirectionsInOrder) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(ca::testing::microphone("Desk Mic"));
  const auto speakers = server.sim().addDevice(ca::testing::speakers("Desk Speakers"));
  auto duplexConfig = ca::testing::speakers("Headset");
  // One input channel on top of the speaker configuration makes a device that works both ways,
  // hence true for both flags.
  duplexConfig.inputChannels = {1};
  const auto headset = server.sim().addDevice(duplexConfig);
  auto hiddenConfig = ca::testing::speakers("Hidden");
  hiddenConfig.hidden = true;
  server.sim().addDevice(hiddenConfig);
  const auto nameless = server.sim().addDevice(ca::testing::microphone("Nameless"));
  // The fault is bound to this object and to the name selector, so the names of the other devices
  // still read normally.
  server->injectFault({.call = "AudioObjectGetPropertyData",
                       .object = nameless,
                       .selector = ca::kAudioObjectPropertyName});

  const std::vector<AudioDeviceInfo> expected{{mic, "Desk Mic", true, false},
                                              {speakers, "Desk Speakers", false, true},
                                              {headset, "Headset", true, true}};
  EXPECT_EQ(DeviceDiscovery::allDevices(), expected);
  EXPECT_EQ(DeviceDiscovery::deviceName(nameless), std::nullopt);
  // No call here sets a default. The first microphone and the first speakers added are the
  // defaults, not the later headset or nameless device.
  EXPECT_EQ(DeviceDiscovery::defaultInputDevice(), mic);
  EXPECT_EQ(DeviceDiscovery::defaultOutputDevice(), speakers);
}

// The query may be just a part of the name: both names contain "veyra audio", so the direction
// argument alone decides which device is found.
TEST(DeviceDiscovery, FindsByCaseInsensitiveNameAndDirection) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(ca::testing::microphone("Veyra Audio Input Only"));
  const auto main = server.sim().addDevice(ca::testing::speakers("Veyra Audio"));
  EXPECT_EQ(DeviceDiscovery::findDevice("VEYRA AUDIO", false), main);
  EXPECT_EQ(DeviceDiscovery::findDevice("veyra audio", true), mic);
  // The text does occur in the microphone's name, but that device has no output, so the direction
  // rules it out.
  EXPECT_EQ(DeviceDiscovery::findDevice("input only", false), std::nullopt);
  EXPECT_EQ(DeviceDiscovery::findDevice("nothing like it", true), std::nullopt);
}

TEST(DeviceDiscovery, ChannelCountsAndRatesFallBackToTheirDefaults) {
  ScopedServer server;
  auto wide = ca::testing::speakers("Wide", 44100);
  // Two output streams of two channels each: the count is the sum over the streams, 4, not the
  // number of streams.
  wide.outputChannels = {2, 2};
  // An actual rate of 0 is passed on as it is, while the nominal rate stays 44100.
  wide.actualSampleRate = 0.0;
  const auto wideID = server.sim().addDevice(wide);
  const auto mic = server.sim().addDevice(ca::testing::microphone("Mic", 22050));

  EXPECT_EQ(DeviceDiscovery::channelCount(wideID, false), 4u);
  EXPECT_EQ(DeviceDiscovery::channelCount(mic, true), 1u);
  EXPECT_EQ(DeviceDiscovery::channelCount(mic, false), 2u);  // no output streams
  EXPECT_EQ(DeviceDiscovery::nominalSampleRate(wideID), 44100.0);
  EXPECT_EQ(DeviceDiscovery::actualSampleRate(wideID), 0.0);
  EXPECT_EQ(DeviceDiscovery::actualSampleRate(mic), 22050.0);

  // With the size query failing, the count falls back to 2. The device really has 4, so the
  // fallback can't be mistaken for a true reading.
  server->injectFault({.call = "AudioObjectGetPropertyDataSize",
                       .object = wideID,
                       .selector = ca::kAudioDevicePropertyStreamConfiguration});
  EXPECT_EQ(DeviceDiscovery::channelCount(wideID, false), 2u);
  server->clearFaults();

  // The ID is now stale, and each query answers with its own default. The nominal rate was 44100
  // before, so 48000 can only be the fallback.
  ASSERT_TRUE(server.sim().removeDevice(wideID));
  EXPECT_EQ(DeviceDiscovery::nominalSampleRate(wideID), 48000.0);
  EXPECT_EQ(DeviceDiscovery::actualSampleRate(wideID), 0.0);
  EXPECT_EQ(DeviceDiscovery::transportType(wideID), 0u);
  EXPECT_EQ(DeviceDiscovery::deviceName(wideID), std::nullopt);
}

TEST(DeviceDiscovery, TransportTypesAndTheBuiltInOutput) {
  ScopedServer server;
  auto bt = ca::testing::speakers("Buds");
  bt.transportType = ca::kAudioDeviceTransportTypeBluetooth;
  auto le = ca::testing::speakers("Buds LE");
  le.transportType = ca::kAudioDeviceTransportTypeBluetoothLE;
  auto usb = ca::testing::speakers("USB");
  usb.transportType = ca::kAudioDeviceTransportTypeUSB;
  const auto btID = server.sim().addDevice(bt);
  const auto leID = server.sim().addDevice(le);
  const auto usbID = server.sim().addDevice(usb);
  EXPECT_TRUE(DeviceDiscovery::isBluetooth(btID));
  EXPECT_TRUE(DeviceDiscovery::isBluetooth(leID));
  EXPECT_FALSE(DeviceDiscovery::isBluetooth(usbID));
  // Three output devices exist at this point, but none has the built-in transport type, so none is
  // picked as a substitute.
  EXPECT_EQ(DeviceDiscovery::builtInOutputDevice(), std::nullopt);
  server.sim().addDevice(ca::testing::microphone("Built-in Mic"));  // built in, but input only
  const auto builtIn = server.sim().addDevice(ca::testing::speakers("Built-in Speakers"));
  EXPECT_EQ(DeviceDiscovery::builtInOutputDevice(), builtIn);
}

TEST(DeviceDiscovery, AnEmptyServerAnswersNothing) {
  ScopedServer server;
  EXPECT_TRUE(DeviceDiscovery::allDevices().empty());
  EXPECT_EQ(DeviceDiscovery::defaultInputDevice(), std::nullopt);
  // The output device added next matters: without it a missing default would explain the empty
  // answer, and the failing read would not be tested.
  server->injectFault({.call = "AudioObjectGetPropertyData",
                       .selector = ca::kAudioHardwarePropertyDefaultOutputDevice});
  server.sim().addDevice(ca::testing::speakers("S"));
  EXPECT_EQ(DeviceDiscovery::defaultOutputDevice(), std::nullopt);
}

}  // namespace
}  // namespace veyra::pipeline
