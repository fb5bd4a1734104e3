// The model cache: a stable copy of each bundled compiled model under the user's Caches folder.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

namespace sonarel::core {

/// Turns the location of a compiled model inside a resource bundle into the
/// location of a stable copy under the user's Caches directory
/// (Caches/<namespace>/models/<name>), so that one model keeps one path across
/// launches and updates. A copy is reused only when its completion marker is
/// present and records the source model's own date (the latest modification of
/// anything inside it): a copy of an older or newer build's model is replaced. Once per process the
/// first request also sweeps old temporaries out of the application's Neural Engine bundle cache in
/// the background.
class ModelCacheManager final {
 public:
  ModelCacheManager() = delete;

  using path = std::filesystem::path;
  using Date = platform::foundation::Date;

  /// The location to load the model from: the stable copy, or `source` itself
  /// when no copy can be made. Never throws; may block while another caller
  /// copies the same model.
  static path cachedModelURL(const path& source, std::string_view namespace_);

  // Steps of `cachedModelURL`, callable on their own.

  /// The locked decision: reuse, (re)copy, or fall back. `modelsDirectory` is
  /// Caches/<namespace>/models.
  static path stableCopy(const path& source, const path& modelsDirectory);
  /// True when the stable copy at `destination` must be (re)made.
  static bool needsRefresh(const path& source, const path& destination);
  /// Stages a copy beside `destination`, installs it, writes the marker.
  static void copyIntoPlace(const path& source, const path& destination);
  /// Removes staging items of `destination` in `directory` older than a day.
  static void removeStaleTemporaries(const path& directory, const path& destination);
  static path completionMarkerPath(const path& destination);
  static std::optional<Date> readCompletionMarker(const path& destination);
  /// Writes `date` (or the current time when absent) as the marker; failures
  /// are ignored.
  static void writeCompletionMarker(const path& destination, std::optional<Date> date);
  /// The latest modification date of `item` and, for a directory, of
  /// everything inside it; nothing when `item` itself is unreadable.
  static std::optional<Date> modificationDate(const path& item);
  /// The process-wide lock of one stable-copy path (never freed).
  static std::mutex& pathLock(const std::string& destinationPath);
  /// Schedules `sweepBundleCache` on a background thread, once per process.
  static void scheduleSweepOnce();
  static void sweepBundleCache();
  /// Removes children of the subdirectories of `directory` whose name holds
  /// ".tmp." followed by something and whose age exceeds `maxAge` seconds.
  /// Returns the number removed.
  static int sweepBundleCacheTemporaries(const path& directory, Date now, double maxAge);

  /// Test hook: called inside `copyIntoPlace` after the staged copy is made
  /// and before it is installed.
  static void setBeforeInstallHookForTesting(std::function<void()> hook);
};

}  // namespace sonarel::core
