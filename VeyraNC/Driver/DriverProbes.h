#pragma once

// What the driver status asks the audio server and the plug-in folder by
// default.

#include <filesystem>
#include <optional>
#include <string>

namespace veyra::nc {

// Whether the driver's hidden companion device exists in the process's audio
// server: the plug-in object with the driver's bundle identifier translates
// the companion's UID to a device. Any failing query reads as absent.
bool driverCompanionPresent();

// The installed bundle's version, nothing when it cannot be read.
std::optional<std::string> installedDriverVersion(const std::filesystem::path& plugInFolder);

}  // namespace veyra::nc
