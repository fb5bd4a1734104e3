// Finding the virtual driver and its hidden companion device through the audio server.
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"

#include <vector>

#include "platform/coreaudio/AudioHardware.h"

namespace veyra::nc {

namespace ca = platform::coreaudio;

std::optional<std::uint32_t> driverPlugInObject() {
  const auto listAddress = ca::globalAddress(ca::kAudioHardwarePropertyPlugInList);
  std::uint32_t size = 0;
  if (ca::AudioObjectGetPropertyDataSize(ca::kAudioObjectSystemObject, &listAddress, 0, nullptr,
                                         &size) != 0 ||
      size == 0) {
    return std::nullopt;
  }
  std::vector<ca::AudioObjectID> plugIns(size / sizeof(ca::AudioObjectID));
  if (plugIns.empty()) return std::nullopt;
  std::uint32_t ioSize = static_cast<std::uint32_t>(plugIns.size() * sizeof(ca::AudioObjectID));
  if (ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &listAddress, 0, nullptr,
                                     &ioSize, plugIns.data()) != 0) {
    return std::nullopt;
  }
  plugIns.resize(ioSize / sizeof(ca::AudioObjectID));  // the list may have shrunk in between
  const auto bundleAddress = ca::globalAddress(ca::kAudioPlugInPropertyBundleID);
  for (const ca::AudioObjectID plugIn : plugIns) {
    const auto bundleID = ca::readStringProperty(plugIn, bundleAddress);
    if (bundleID && *bundleID == kDriverBundleIdentifier) return plugIn;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> companionDeviceObject() {
  const auto plugIn = driverPlugInObject();
  if (!plugIn) return std::nullopt;
  // A failed translation and the unknown object (0) both answer nothing.
  return ca::translateUIDToDevice(*plugIn, kCompanionDeviceUID);
}

}  // namespace veyra::nc
