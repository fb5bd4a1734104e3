// Runs alone in its process: the bundle-cache sweep is scheduled once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SonarelCore/ModelCacheManager.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "testsupport/TempDir.h"

namespace sonarel::core {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;

// Checks that a model request starts a background sweep of the bundle cache, and that a later
// request in the same process does not. A temporary old enough to be swept is planted before each
// request: the first has to vanish, the second has to remain.
fs::path makeStaleTemporary(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  pf::files::setModificationDate(file, pf::Date::now().addingTimeInterval(-86400.0 * 2));
  return file;
}

bool waitUntilGone(const fs::path& file) {
  // Polls for up to 400 times 5 ms, about two seconds, since the sweep runs in the background.
  for (int i = 0; i < 400 && fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !fs::exists(file);
}

TEST(ModelCacheSweepOnce, FirstRequestSweepsTheBundleCacheInTheBackgroundOnlyOnce) {
  testsupport::TempDir temp("sonarel-sweep-once");
  pf::ScopedUserDirectoryOverride caches(pf::UserDirectory::caches, temp / "Caches");
  pf::ScopedMainBundleIdentifier bundle(std::string("app.example.test"));
  const fs::path bundleCache =
      temp / "Caches" / "app.example.test" / "com.apple.e5rt.e5bundlecache" / "k1";

  const fs::path source = temp / "Bundle" / "One.mlmodelc";
  fs::create_directories(source);
  std::ofstream(source / "model.mil") << "p";

  const auto first = makeStaleTemporary(bundleCache / "a.tmp.1");
  ModelCacheManager::cachedModelURL(source, "Sonarel");
  EXPECT_TRUE(waitUntilGone(first));

  const auto second = makeStaleTemporary(bundleCache / "b.tmp.2");
  ModelCacheManager::cachedModelURL(source, "Sonarel");
  // That no sweep happens can only be watched for a while; 200 ms gives a wrongly started one time
  // to delete the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(second));
}

}  // namespace
}  // namespace sonarel::core
