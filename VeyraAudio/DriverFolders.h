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

// The bytes of "<bundle>/Contents/Info.plist": nothing when it is not a
// regular file or is larger than a property list may be (256 KiB).
std::optional<std::string> readBundleInfoPlist(const std::filesystem::path& bundle);

// The version of "<folder>/VeyraAudio.driver" (its Contents/Info.plist);
// nothing when there is no such bundle or its version cannot be read.
std::optional<std::string> installedDriverBundleVersion(const std::filesystem::path& folder);

// Why the bundle "<folder>/VeyraAudio.driver" must not be loaded by a host
// running as this user: its folders or files may be changed by someone other
// than root and this user (platform::foundation::bundleOpenToOthers), or its
// Info.plist names no plain executable (CFBundleExecutable). Nothing when it
// may be loaded (whether its code then loads is another matter).
std::optional<std::string> driverBundleProblem(const std::filesystem::path& folder);

struct DriverFolderChoice {
  std::filesystem::path folder;
  std::string version;
  bool operator==(const DriverFolderChoice&) const = default;
};

// `folders` with a readable bundle that may be loaded (driverBundleProblem),
// the highest version first; on equal versions the earlier folder first.
std::vector<DriverFolderChoice> rankDriverFolders(
    const std::vector<std::filesystem::path>& folders);

// The first of rankDriverFolders; nothing when no folder has a bundle that counts.
std::optional<DriverFolderChoice> chooseDriverFolder(
    const std::vector<std::filesystem::path>& folders);

}  // namespace veyra::driver
