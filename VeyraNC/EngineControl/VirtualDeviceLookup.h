#pragma once

// Finding the virtual driver's hidden companion device through the audio
// server: the driver plug-in by its bundle identifier among the server's
// plug-ins, then the companion by asking that plug-in to translate its UID.
// Nothing is cached, so a driver installed or removed while the application
// runs is found or lost at the next call. Every failure answers nothing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "VeyraAudio/DriverIdentity.h"

namespace veyra::nc {

inline constexpr std::string_view kDriverBundleIdentifier = identity::kDriverBundleID;
inline constexpr std::string_view kCompanionDeviceUID = identity::kCompanionDeviceUID;

// The driver plug-in's audio object, or nothing.
std::optional<std::uint32_t> driverPlugInObject();
// The companion device's audio object, or nothing.
std::optional<std::uint32_t> companionDeviceObject();

}  // namespace veyra::nc
