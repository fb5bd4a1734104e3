// Which installed driver bundle runs: the host service and the application
// read the same plug-in folders (DriverIdentity.h) and pick the same bundle,
// the one with the higher version, so the application can say which one is
// in use without asking the service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::driver {

// -1, 0 or 1 as a is lower than, equal to or higher than b (dotted versions,
// missing pieces count as 0, pieces that are no number are lowest).
int compareDriverVersions(std::string_view a, std::string_view b);

// The "CFBundleShortVersionString" text of an Info.plist's bytes; nothing
// when they are not a property list with that text at the top level.
std::optional<std::string> bundleShortVersion(std::string_view infoPlist);

// The version of "<folder>/VeyraAudio.driver" (its Contents/Info.plist);
// nothing when there is no such bundle or its version cannot be read.
std::optional<std::string> installedDriverBundleVersion(const std::filesystem::path& folder);

struct DriverFolderChoice {
  std::filesystem::path folder;
  std::string version;
  bool operator==(const DriverFolderChoice&) const = default;
};

// Of `folders`, the one whose driver bundle has the highest version; on equal
// versions the earlier one. Folders without a readable bundle do not count;
// nothing when none has one.
std::optional<DriverFolderChoice> chooseDriverFolder(
    const std::vector<std::filesystem::path>& folders);

}  // namespace veyra::driver
