// What the driver status asks the audio server and the plug-in folder by default.
#include "VeyraNC/Driver/DriverProbes.h"

#include "VeyraAudio/DriverIdentity.h"
#include "VeyraNC/Driver/DriverInstallation.h"
#include "platform/coreaudio/AudioHardware.h"

namespace veyra::nc {
namespace ca = platform::coreaudio;

bool driverCompanionPresent() {
  const auto plugIns = ca::readObjectListProperty(
      ca::kAudioObjectSystemObject, ca::globalAddress(ca::kAudioHardwarePropertyPlugInList));
  if (!plugIns) return false;
  for (const ca::AudioObjectID plugIn : *plugIns) {
    if (ca::readStringProperty(plugIn, ca::globalAddress(ca::kAudioPlugInPropertyBundleID)) !=
        identity::kDriverBundleID) {
      continue;
    }
    // The first plug-in with the driver's bundle identifier decides: later entries are not looked
    // at, even when this one translates the UID to no device. An empty list, or one without a
    // match, falls through to false.
    return ca::translateUIDToDevice(plugIn, identity::kCompanionDeviceUID).has_value();
  }
  return false;
}

std::optional<std::string> installedDriverVersion(const std::filesystem::path& plugInFolder) {
  // No snapshot of the folder means no version, which callers read as no usable installed bundle.
  if (auto snapshot = readInstalledDriverSnapshot(plugInFolder)) return snapshot->version;
  return std::nullopt;
}

}  // namespace veyra::nc
