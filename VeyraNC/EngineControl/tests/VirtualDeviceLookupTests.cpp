// Tests of the virtual device lookup on a simulated audio server.
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/SimulatedDevices.h"
#include "testsupport/TempDir.h"

namespace veyra::nc {
namespace {

namespace ca = platform::coreaudio;
namespace fs = std::filesystem;

// Both bundle paths come from macros set by the build. The loopback plug-in serves as a plug-in
// that is not the driver.
const fs::path kDriverBundle = VEYRA_AUDIO_DRIVER_BUNDLE;
const fs::path kLoopbackBundle = fs::path(COREAUDIO_TEST_PLUGINS) / "Loopback.driver";

// A fresh audio server, current for the test's life, with one microphone.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kDriverBundle / "Contents/Info.plist")) << kDriverBundle;
    server_ = ca::AudioServer::create({ca::ClockMode::manual});
    // The lookup functions take no server argument and work on the current one, so the fresh
    // server has to be installed before any lookup. The replaced server is kept for TearDown to
    // put back.
    previous_ = ca::AudioServer::setCurrent(server_);
    ca::SimulatedDeviceConfig mic;
    mic.name = "Built-in Microphone";
    mic.inputChannels = {1};
    server_->simulated().addDevice(mic);
  }
  void TearDown() override { ca::AudioServer::setCurrent(previous_); }

  ca::AudioObjectID load(const fs::path& bundle) {
    // Starts at 0, which is no valid object, so a load that fails without assigning an ID returns
    // 0. Tests compare the result with 0 before relying on it.
    ca::AudioObjectID id = 0;
    EXPECT_EQ(server_->plugIns().loadBundle(bundle.string(), &id), 0)
        << server_->plugIns().lastError();
    return id;
  }

  // A copy of `bundle` whose Info.plist names `identifier` instead of `was`.
  fs::path copyWithIdentifier(const fs::path& bundle, const std::string& was,
                              const std::string& identifier) {
    const fs::path copy = temp_ / bundle.filename();
    fs::copy(bundle, copy, fs::copy_options::recursive);
    const fs::path plist = copy / "Contents/Info.plist";
    std::stringstream text;
    text << std::ifstream(plist).rdbuf();
    std::string contents = text.str();
    // Searching with the surrounding tags matches the whole value only, so a longer identifier
    // that merely contains this text is not altered.
    const auto at = contents.find("<string>" + was + "</string>");
    EXPECT_NE(at, std::string::npos);
    // The 8 skips the length of "<string>", so just the identifier between the tags is replaced.
    // The new one may have a different length.
    contents.replace(at + 8, was.size(), identifier);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the copy is handed to the loader.
    std::ofstream(plist, std::ios::trunc) << contents;
    return copy;
  }

  std::shared_ptr<ca::AudioServer> server_;
  std::shared_ptr<ca::AudioServer> previous_;
  testsupport::TempDir temp_;
};

TEST_F(LookupTest, AbsentWithoutAnyPlugIn) {
  EXPECT_EQ(driverPlugInObject(), std::nullopt);
  EXPECT_EQ(companionDeviceObject(), std::nullopt);
}

TEST_F(LookupTest, FindsTheRealDriverAndItsHiddenCompanion) {
  const auto other = load(kLoopbackBundle);  // another plug-in listed first
  const auto driver = load(kDriverBundle);
  ASSERT_NE(driver, 0u);
  // Pins the order of the list: with the loopback first, a lookup that simply took the first
  // plug-in would return the wrong object.
  ASSERT_EQ(ca::readObjectListProperty(ca::kAudioObjectSystemObject,
                                       ca::globalAddress(ca::kAudioHardwarePropertyPlugInList)),
            (std::vector<ca::AudioObjectID>{other, driver}));
  EXPECT_EQ(driverPlugInObject(), driver);

  const auto companion = companionDeviceObject();
  ASSERT_TRUE(companion);
  EXPECT_EQ(
      ca::readStringProperty(*companion, ca::globalAddress(ca::kAudioDevicePropertyDeviceUID)),
      "VeyraAudio_Companion_UID");
  EXPECT_EQ(ca::readStringProperty(*companion, ca::globalAddress(ca::kAudioObjectPropertyName)),
            "Veyra Audio (Companion)");
  // The companion is marked hidden, and the lookup must find it all the same.
  EXPECT_EQ(ca::readUInt32Property(*companion, ca::globalAddress(ca::kAudioDevicePropertyIsHidden)),
            1u);
  // Asked again, it answers the same (nothing is cached, nothing changes).
  EXPECT_EQ(companionDeviceObject(), companion);
}

TEST_F(LookupTest, ABundleIdentifierDifferingOnlyInCaseIsNotTheDriver) {
  const auto copy = copyWithIdentifier(kDriverBundle, "app.marovel.driver.VeyraAudio",
                                       "app.marovel.driver.veyraaudio");
  // Shows that the altered bundle really loaded, so the absence below comes from the identifier
  // comparison and not from a failed load.
  ASSERT_NE(load(copy), 0u);
  EXPECT_EQ(driverPlugInObject(), std::nullopt);
  EXPECT_EQ(companionDeviceObject(), std::nullopt);
}

TEST_F(LookupTest, ADriverPublishingNoCompanionIsAbsent) {
  // A plug-in with the driver's identifier that publishes other devices.
  const auto copy = copyWithIdentifier(kLoopbackBundle, "test.coreaudio.loopback",
                                       "app.marovel.driver.VeyraAudio");
  const auto plugIn = load(copy);
  ASSERT_NE(plugIn, 0u);
  // The plug-in is recognised by its identifier alone, so the renamed loopback is found. The
  // companion lookup then has to cope with a plug-in that does not know the device.
  EXPECT_EQ(driverPlugInObject(), plugIn);
  EXPECT_EQ(companionDeviceObject(), std::nullopt);
}

TEST_F(LookupTest, EveryFailingServerCallAnswersAbsent) {
  const auto driver = load(kDriverBundle);
  // Confirms that the lookup succeeds without a fault, so each absence in the loop is due to the
  // injected one.
  ASSERT_EQ(companionDeviceObject().has_value(), true);
  struct Case {
    const char* call;
    ca::AudioObjectID object;
    std::uint32_t selector;
    bool plugInFound;
  };
  // The cases follow the lookup's steps: size of the plug-in list, the list itself, the bundle
  // identifier, then the translation of the UID to a device. Failing one of the first three hides
  // the plug-in and so the companion too. Failing the last leaves the plug-in found and hides just
  // the companion.
  const Case cases[] = {
      {"AudioObjectGetPropertyDataSize", ca::kAudioObjectSystemObject,
       ca::kAudioHardwarePropertyPlugInList, false},
      {"AudioObjectGetPropertyData", ca::kAudioObjectSystemObject,
       ca::kAudioHardwarePropertyPlugInList, false},
      {"AudioObjectGetPropertyData", driver, ca::kAudioPlugInPropertyBundleID, false},
      {"AudioObjectGetPropertyData", driver, ca::kAudioPlugInPropertyTranslateUIDToDevice, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ca::AudioFault fault;
    fault.call = c.call;
    fault.object = c.object;
    fault.selector = c.selector;
    server_->injectFault(fault);
    EXPECT_EQ(driverPlugInObject().has_value(), c.plugInFound);
    EXPECT_EQ(companionDeviceObject(), std::nullopt);
    // Cleared within each pass, so faults do not pile up from case to case and the recovery check
    // below runs on a working server.
    server_->clearFaults();
    EXPECT_TRUE(companionDeviceObject().has_value()) << "nothing is remembered from a failure";
  }
}

}  // namespace
}  // namespace veyra::nc
