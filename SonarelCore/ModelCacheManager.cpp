// The model cache: stable copies of bundled compiled models under the user's Caches folder.
#include "SonarelCore/ModelCacheManager.h"

#include <cmath>
#include <unordered_map>

#include "platform/concurrency/Thread.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/System.h"

namespace sonarel::core {
namespace {

namespace pf = platform::foundation;
namespace files = platform::foundation::files;
using path = std::filesystem::path;

constexpr double kStaleAgeSeconds = 86400.0;

struct ProcessState {
  std::mutex globalLock;
  std::unordered_map<std::string, std::mutex> pathLocks;  // never shrinks
  bool sweepScheduled = false;
  std::function<void()> beforeInstallHook;
};

ProcessState& state() {
  static auto* s = new ProcessState();  // lives until the process ends
  return *s;
}

const pf::Logger& logger() {
  static const pf::Logger* log = new pf::Logger("com.sonarel", "ModelCache");
  return *log;
}

// Caches/<bundle id>/com.apple.e5rt.e5bundlecache, or nothing when either is missing.
std::optional<path> bundleCacheDirectory() {
  const auto caches = pf::cachesDirectory();
  const auto bundleIdentifier = pf::mainBundleIdentifier();
  if (!caches || !bundleIdentifier) return std::nullopt;
  return *caches / *bundleIdentifier / "com.apple.e5rt.e5bundlecache";
}

// "." + name + suffix, built by appending (GCC 12 warns falsely on "." + string).
std::string hiddenName(const path& item, std::string_view suffix) {
  std::string name(".");
  name.append(item.filename().string()).append(suffix);
  return name;
}

std::string stagingPrefix(const path& destination) { return hiddenName(destination, ".tmp."); }

}  // namespace

path ModelCacheManager::cachedModelURL(const path& source, std::string_view namespace_) {
  const auto caches = pf::cachesDirectory();
  if (!caches) {
    logger().fault("Cannot locate Caches directory, falling back to bundle path: " +
                   source.string());
    return source;
  }
  scheduleSweepOnce();
  return stableCopy(source, *caches / std::string(namespace_) / "models");
}

path ModelCacheManager::stableCopy(const path& source, const path& modelsDirectory) {
  const path destination = modelsDirectory / source.filename();
  std::lock_guard<std::mutex> guard(pathLock(destination.string()));

  if (files::exists(destination) && !needsRefresh(source, destination)) {
    logger().info("Using cached model: " + destination.string());
    return destination;
  }
  try {
    files::createDirectories(modelsDirectory);
    copyIntoPlace(source, destination);
    logger().info("Cached model to stable path: " + destination.string());
    return destination;
  } catch (const std::exception& error) {
    const std::string base = source.stem().string();
    if (files::exists(destination)) {
      logger().error("Failed to refresh cached model (" + base +
                     "), reusing existing copy: " + error.what());
      return destination;
    }
    logger().fault("Failed to cache model (" + base +
                   "), falling back to bundle path \u2014 ANE specialization cache will not be "
                   "shared: " +
                   error.what());
    return source;
  }
}

bool ModelCacheManager::needsRefresh(const path& source, const path& destination) {
  const auto marker = readCompletionMarker(destination);
  if (!marker) return true;
  const auto sourceDate = modificationDate(source);
  if (!sourceDate) return false;
  // Any other date means a copy of some other build's model: an older one after
  // an update, a newer one after a downgrade or from another installation that
  // shares the cache. Either may use ops or weight forms this runtime cannot read.
  return *sourceDate != *marker;
}

void ModelCacheManager::copyIntoPlace(const path& source, const path& destination) {
  const path directory = destination.parent_path();
  removeStaleTemporaries(directory, destination);

  const std::string tag = pf::randomUUIDString().substr(0, 8);
  const path staging = directory / (stagingPrefix(destination) +
                                    std::to_string(pf::processIdentifier()) + "." + tag);
  files::removeItemIfExists(staging);
  // From here on an interruption leaves no marker, so the next request copies again.
  files::removeItemIfExists(completionMarkerPath(destination));

  try {
    files::copyItem(source, staging);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(state().globalLock);
      hook = state().beforeInstallHook;
    }
    if (hook) hook();
    if (files::exists(destination)) {
      files::replaceItem(destination, staging);
    } else {
      try {
        files::moveItem(staging, destination);
      } catch (const pf::FileError& error) {
        if (error.kind() != pf::FileErrorKind::alreadyExists) throw;
        // Another writer installed the same model first: theirs is as good.
        files::removeItemIfExists(staging);
      }
    }
  } catch (...) {
    files::removeItemIfExists(staging);
    throw;
  }
  writeCompletionMarker(destination, modificationDate(source));
}

void ModelCacheManager::removeStaleTemporaries(const path& directory, const path& destination) {
  const Date now = Date::now();
  std::vector<files::DirectoryEntry> entries;
  try {
    entries = files::contentsOfDirectory(directory);
  } catch (const std::exception&) {
    return;
  }
  const std::string prefix = stagingPrefix(destination);
  for (const auto& entry : entries) {
    if (entry.name.rfind(prefix, 0) != 0 || !entry.modificationDate) continue;
    if (now.timeIntervalSince(*entry.modificationDate) > kStaleAgeSeconds) {
      files::removeItemIfExists(entry.location);
    }
  }
}

path ModelCacheManager::completionMarkerPath(const path& destination) {
  return destination.parent_path() / hiddenName(destination, ".complete");
}

std::optional<ModelCacheManager::Date> ModelCacheManager::readCompletionMarker(
    const path& destination) {
  try {
    const auto seconds = pf::parseDouble(files::readText(completionMarkerPath(destination)));
    // A NaN compares false with every date and infinity later than any, so
    // either would keep a stale copy for ever: such a marker counts as absent.
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    return Date::fromTimeIntervalSinceReferenceDate(*seconds);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ModelCacheManager::writeCompletionMarker(const path& destination, std::optional<Date> date) {
  const Date stamp = date.value_or(Date::now());
  try {
    files::writeAtomically(completionMarkerPath(destination),
                           pf::shortestRoundTripText(stamp.timeIntervalSinceReferenceDate()));
  } catch (const std::exception&) {
    // A missing marker only costs a fresh copy next time.
  }
}

std::optional<ModelCacheManager::Date> ModelCacheManager::modificationDate(const path& item) {
  auto latest = files::modificationDate(item);
  if (!latest) return std::nullopt;
  // A directory's own date moves only when entries come or go, not when an
  // exporter rewrites a file inside it, so the whole tree counts.
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(item, error), end;
  for (; !error && it != end; it.increment(error)) {
    const auto date = files::modificationDate(it->path());
    if (date && *date > *latest) latest = date;
  }
  return latest;
}

std::mutex& ModelCacheManager::pathLock(const std::string& destinationPath) {
  std::lock_guard<std::mutex> guard(state().globalLock);
  return state().pathLocks[destinationPath];
}

void ModelCacheManager::scheduleSweepOnce() {
  {
    std::lock_guard<std::mutex> guard(state().globalLock);
    if (state().sweepScheduled) return;
    state().sweepScheduled = true;
  }
  // The directories are looked up here, on the caller's thread; the sweep
  // itself runs in the background and takes no lock.
  auto target = bundleCacheDirectory();
  if (!target) return;
  platform::concurrency::startThread(
      "Sonarel.ModelCacheSweep", platform::concurrency::QualityOfService::utility,
      [directory = std::move(*target)] {
        sweepBundleCacheTemporaries(directory, Date::now(), kStaleAgeSeconds);
      })
      .detach();
}

void ModelCacheManager::sweepBundleCache() {
  const auto directory = bundleCacheDirectory();
  if (!directory) return;
  sweepBundleCacheTemporaries(*directory, Date::now(), kStaleAgeSeconds);
}

int ModelCacheManager::sweepBundleCacheTemporaries(const path& directory, Date now, double maxAge) {
  std::vector<files::DirectoryEntry> entries;
  try {
    entries = files::contentsOfDirectory(directory);
  } catch (const std::exception&) {
    return 0;
  }
  int removed = 0;
  for (const auto& entry : entries) {
    if (!entry.isDirectory) continue;
    std::vector<files::DirectoryEntry> children;
    try {
      children = files::contentsOfDirectory(entry.location);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& child : children) {
      const auto marker = child.name.find(".tmp.");
      if (marker == std::string::npos || marker + 5 >= child.name.size()) continue;
      if (!child.modificationDate) continue;
      if (now.timeIntervalSince(*child.modificationDate) > maxAge &&
          files::removeItemIfExists(child.location)) {
        ++removed;
      }
    }
  }
  if (removed >= 1) {
    logger().infof("Swept %d orphaned ANE bundle-cache temporaries", removed);
  }
  return removed;
}

void ModelCacheManager::setBeforeInstallHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(state().globalLock);
  state().beforeInstallHook = std::move(hook);
}

}  // namespace sonarel::core
