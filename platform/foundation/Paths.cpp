// The user's standard directories and the application's bundle identifier.
#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

// Resolves per-user base directories and holds the process-wide bundle identifier. A lookup takes
// an active override first, then the XDG variable, then a default below the home directory.
// Overrides and identifier share one state behind a mutex that is not recursive, so functions that
// lock it call one another only while it is free. The scoped classes save the earlier value when
// built and put it back when destroyed, so nested ones must end in reverse order.
struct OverrideSlot {
  bool active = false;
  // Empty while active is true means the directory is to be reported as absent; active alone tells
  // that apart from having no override.
  std::optional<fs::path> directory;
};

struct PathState {
  std::mutex mutex;
  // Indexed by the numeric value of UserDirectory, so a fourth enumerator needs a larger array.
  std::array<OverrideSlot, 3> overrides;
  std::optional<std::string> bundleIdentifier;
};

PathState& state() {
  static PathState s;
  return s;
}

std::optional<fs::path> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return fs::path(home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  // The strings that pw points to live in buffer, so pw_dir must be copied into a path before this
  // function returns.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdgDirectory(const char* variable, const char* fallbackBelowHome) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return fs::path(value);
  auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home / fallbackBelowHome;
}

}  // namespace

std::optional<fs::path> userDirectory(UserDirectory which) {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto& slot = s.overrides[static_cast<std::size_t>(which)];
    // The optional is returned as it stands, even when empty, so an override to nothing does not
    // fall through to the environment.
    if (slot.active) return slot.directory;
  }
  switch (which) {
    case UserDirectory::caches: return xdgDirectory("XDG_CACHE_HOME", ".cache");
    case UserDirectory::applicationSupport: return xdgDirectory("XDG_DATA_HOME", ".local/share");
    case UserDirectory::config: return xdgDirectory("XDG_CONFIG_HOME", ".config");
  }
  return std::nullopt;
}

std::optional<fs::path> cachesDirectory() { return userDirectory(UserDirectory::caches); }
std::optional<fs::path> applicationSupportDirectory() {
  return userDirectory(UserDirectory::applicationSupport);
}
std::optional<fs::path> configDirectory() { return userDirectory(UserDirectory::config); }

std::optional<std::string> mainBundleIdentifier() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.bundleIdentifier;
}

void setMainBundleIdentifier(std::optional<std::string> identifier) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Empty text counts as no identifier; otherwise applicationDirectory would join an empty
  // component and hand out the shared base directory.
  if (identifier && identifier->empty()) identifier.reset();
  s.bundleIdentifier = std::move(identifier);
}

std::optional<fs::path> applicationDirectory(UserDirectory which) {
  auto base = userDirectory(which);
  auto identifier = mainBundleIdentifier();
  if (!base || !identifier) return std::nullopt;
  return *base / *identifier;
}

ScopedUserDirectoryOverride::ScopedUserDirectoryOverride(UserDirectory which,
                                                         std::optional<fs::path> directory)
    : which_(which), hadPrevious_(false) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto& slot = s.overrides[static_cast<std::size_t>(which)];
  hadPrevious_ = slot.active;
  previous_ = slot.directory;
  slot.active = true;
  slot.directory = std::move(directory);
}

ScopedUserDirectoryOverride::~ScopedUserDirectoryOverride() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto& slot = s.overrides[static_cast<std::size_t>(which_)];
  slot.active = hadPrevious_;
  slot.directory = previous_;
}

ScopedMainBundleIdentifier::ScopedMainBundleIdentifier(std::optional<std::string> identifier)
    : previous_(mainBundleIdentifier()) {
  setMainBundleIdentifier(std::move(identifier));
}

ScopedMainBundleIdentifier::~ScopedMainBundleIdentifier() { setMainBundleIdentifier(previous_); }

}  // namespace platform::foundation
