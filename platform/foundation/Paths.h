#pragma once

// The user's standard directories and the application's bundle identifier.
//
//   Caches               $XDG_CACHE_HOME   (default ~/.cache)
//   Application Support  $XDG_DATA_HOME    (default ~/.local/share)
//   Preferences/config   $XDG_CONFIG_HOME  (default ~/.config)
//
// A relative or empty XDG variable is ignored, as the XDG rules say. Without a
// home directory the lookup finds nothing. Tests redirect a directory (or make
// it absent) with ScopedUserDirectoryOverride.

#include <filesystem>
#include <optional>
#include <string>

namespace platform::foundation {

enum class UserDirectory { caches, applicationSupport, config };

// The base directory; nothing when it cannot be located. Not created.
std::optional<std::filesystem::path> userDirectory(UserDirectory which);
std::optional<std::filesystem::path> cachesDirectory();
std::optional<std::filesystem::path> applicationSupportDirectory();
std::optional<std::filesystem::path> configDirectory();

// The application's bundle identifier ("main bundle's identifier"), set once
// at start-up by the application; nothing in processes that set none (tests,
// tools).
std::optional<std::string> mainBundleIdentifier();
void setMainBundleIdentifier(std::optional<std::string> identifier);

// <base>/<bundle identifier>; nothing when either is missing.
std::optional<std::filesystem::path> applicationDirectory(UserDirectory which);

// Test hook: while alive, `which` resolves to `directory` (nothing = "there is
// no such directory"). Overrides nest; restore on destruction. Not meant for
// concurrent use with other overrides of the same directory.
class ScopedUserDirectoryOverride {
 public:
  ScopedUserDirectoryOverride(UserDirectory which, std::optional<std::filesystem::path> directory);
  ~ScopedUserDirectoryOverride();
  ScopedUserDirectoryOverride(const ScopedUserDirectoryOverride&) = delete;
  ScopedUserDirectoryOverride& operator=(const ScopedUserDirectoryOverride&) = delete;

 private:
  UserDirectory which_;
  bool hadPrevious_;
  std::optional<std::filesystem::path> previous_;
};

// Test hook: sets the main bundle identifier for its lifetime.
class ScopedMainBundleIdentifier {
 public:
  explicit ScopedMainBundleIdentifier(std::optional<std::string> identifier);
  ~ScopedMainBundleIdentifier();
  ScopedMainBundleIdentifier(const ScopedMainBundleIdentifier&) = delete;
  ScopedMainBundleIdentifier& operator=(const ScopedMainBundleIdentifier&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace platform::foundation
