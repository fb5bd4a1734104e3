// Tests of the model cache: copies, reuse, refresh and the sweep of old copies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "SonarelCore/ModelCacheManager.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "testsupport/TempDir.h"

namespace sonarel::core {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
using pf::Date;
using pf::LogLevel;

// Drives the model cache against real files and checks the returned path, the copy and marker on
// disk, and the captured log. The fixture builds a small source model and redirects the Caches
// directory into a temporary one; a test then changes the source or the marker between two
// requests and looks at what the second did. A sentinel file put into the copy tells reuse from
// replacement, since the source has no such file. Destination and marker paths derive from
// source_, so assigning it a new name moves a test to a fresh model. The final test calls the
// sweep directly.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A bundle with one compiled model directory and a Caches directory, both
// under one temporary directory.
class ModelCacheTest : public ::testing::Test {
 protected:
  // temp_ is declared before caches_ and source_ because both initializers build paths from it;
  // members are destroyed in reverse, so the directory outlives the override. The install hook is
  // static, so it is cleared here and again in the destructor to keep one test's hook out of the
  // next.
  ModelCacheTest()
      : caches_(pf::UserDirectory::caches, temp_ / "Caches"),
        source_(temp_ / "Sonarel_Test.bundle" / uniqueName()) {
    writeModel("v1");
    ModelCacheManager::setBeforeInstallHookForTesting(nullptr);
  }
  ~ModelCacheTest() override { ModelCacheManager::setBeforeInstallHookForTesting(nullptr); }

  // Path locks are process-wide, so every test uses a model name of its own.
  static std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "Model" + std::to_string(counter++) + ".mlmodelc";
  }

  void writeModel(const std::string& version) {
    writeFile(source_ / "model.mil", "program " + version);
    writeFile(source_ / "weights" / "w0.bin", "weights " + version);
  }
  // Every item of the model gets `date`, as a fresh export of one build would.
  void setSourceDate(Date date) {
    // The iterator yields what lies below source_ but not source_ itself, hence the separate call
    // after the loop.
    for (const auto& entry : fs::recursive_directory_iterator(source_)) {
      pf::files::setModificationDate(entry.path(), date);
    }
    pf::files::setModificationDate(source_, date);
  }

  fs::path modelsDir() const { return temp_ / "Caches" / "Sonarel" / "models"; }
  fs::path destination() const { return modelsDir() / source_.filename(); }
  fs::path marker() const { return ModelCacheManager::completionMarkerPath(destination()); }

  testsupport::TempDir temp_{"sonarel-model-cache"};
  pf::ScopedUserDirectoryOverride caches_;
  fs::path source_;
  pf::ScopedLogCapture log_;
};

TEST_F(ModelCacheTest, FirstRequestCopiesAndWritesTheMarkerThenReuses) {
  const Date sourceDate = Date::fromTimeIntervalSinceReferenceDate(787654321.123456789);
  setSourceDate(sourceDate);

  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  EXPECT_EQ(readFile(destination() / "weights" / "w0.bin"), "weights v1");
  // The expected text comes from the date read back from disk, not from sourceDate, because a file
  // system may store fewer fractional digits than the double holds.
  EXPECT_EQ(readFile(marker()),
            pf::shortestRoundTripText(
                ModelCacheManager::modificationDate(source_)->timeIntervalSinceReferenceDate()));
  EXPECT_TRUE(
      log_.contains(LogLevel::info, "Cached model to stable path: " + destination().string()));

  // Second request: nothing copied.
  writeFile(destination() / "sentinel", "kept");
  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  EXPECT_TRUE(log_.contains(LogLevel::info, "Using cached model: " + destination().string()));
  EXPECT_TRUE(fs::exists(destination() / "sentinel"));
  EXPECT_EQ(log_.count("Cached model to stable path: " + destination().string()), 1u);

  // Nothing left behind but the copy and its marker.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(modelsDir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{marker().filename(), destination().filename()}));
}

// The cache is shared by every installed build: a copy is reused only for the
// very model it was made from. Serving an older build a newer build's copy (or
// the other way round) hands its runtime ops it cannot read.
TEST_F(ModelCacheTest, ReusesOnlyACopyOfTheSameModel) {
  // The half second has an exact binary value, so the marker text can be compared literally with
  // 700000000.5.
  const Date made = Date::fromTimeIntervalSinceReferenceDate(700000000.5);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool refreshed;
  };
  const std::vector<Case> cases{
      {"untouched", [] {}, false},
      {"newer build",
       [&] {
         writeModel("v2");
         setSourceDate(made.addingTimeInterval(1.0));
       },
       true},
      {"older build (downgrade, or another build sharing the cache)",
       [&] {
         writeModel("v2");
         // A source dated one day before the copy must also replace it: the dates are compared for
         // equality, not for which is newer.
         setSourceDate(made.addingTimeInterval(-86400.0));
       },
       true},
      {"file rewritten in place, directory date unchanged",
       [&] {
         // Rewriting existing files leaves the directories' own dates alone but gives the files
         // the current time, so this case passes only if modificationDate looks at the files
         // inside as well as at source_.
         writeModel("v2");
         pf::files::setModificationDate(source_, made);
       },
       true},
  };
  for (const auto& c : cases) {
    source_ = temp_ / "Sonarel_Test.bundle" / uniqueName();
    writeModel("v1");
    setSourceDate(made);
    ASSERT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination()) << c.name;
    ASSERT_EQ(readFile(marker()), "700000000.5") << c.name;

    c.change();
    EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination()) << c.name;
    EXPECT_EQ(readFile(destination() / "model.mil"), c.refreshed ? "program v2" : "program v1")
        << c.name;
    EXPECT_EQ(readFile(destination() / "weights" / "w0.bin"),
              c.refreshed ? "weights v2" : "weights v1")
        << c.name;
    EXPECT_EQ(ModelCacheManager::readCompletionMarker(destination()),
              ModelCacheManager::modificationDate(source_))
        << c.name;
  }
}

// The contents cover no file, no digits, trailing text as in 12x, values that parse but are not
// finite, and 1e400, which is beyond the range of a double.
TEST_F(ModelCacheTest, MissingEmptyOrGarbledMarkerMeansACopy) {
  // A NaN or infinite date would pin the stale copy for ever.
  for (const char* content : {"<missing>", "", "  \n", "abc", "12x", "nan", "-nan", "NaN", "inf",
                              "-inf", "infinity", "1e400"}) {
    ASSERT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
    writeFile(destination() / "sentinel", "stale");
    if (std::string(content) == "<missing>") {
      fs::remove(marker());
    } else {
      writeFile(marker(), content);
    }
    EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
    EXPECT_FALSE(fs::exists(destination() / "sentinel")) << content;
    EXPECT_TRUE(ModelCacheManager::readCompletionMarker(destination()).has_value());
  }
}

TEST_F(ModelCacheTest, MarkerToleratesSurroundingWhitespace) {
  ASSERT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  const auto date = *ModelCacheManager::modificationDate(source_);
  writeFile(marker(),
            "\n " + pf::shortestRoundTripText(date.timeIntervalSinceReferenceDate()) + " \n");
  writeFile(destination() / "sentinel", "kept");
  ModelCacheManager::cachedModelURL(source_, "Sonarel");
  EXPECT_TRUE(fs::exists(destination() / "sentinel"));
}

TEST_F(ModelCacheTest, UnreadableSourceDateKeepsTheExistingCopy) {
  ASSERT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  // With the source gone there is no date to compare, yet the marker is still valid, so the copy
  // is served without a failed refresh.
  fs::remove_all(source_);
  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  EXPECT_TRUE(log_.contains(LogLevel::info, "Using cached model: " + destination().string()));
}

TEST_F(ModelCacheTest, FailedRefreshReusesTheOlderCopyWithoutMarker) {
  ASSERT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  // Removing the marker forces a copy attempt and removing the source makes it fail. The old copy
  // is still returned, but no marker is written for it, so a later request tries to copy again.
  fs::remove(marker());
  fs::remove_all(source_);  // the copy will fail
  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  const std::string base = source_.stem().string();
  EXPECT_TRUE(log_.containsSubstring("Failed to refresh cached model (" + base +
                                     "), reusing existing copy: "));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(readFile(destination() / "model.mil"), "program v1");
}

TEST_F(ModelCacheTest, FailedFirstCopyFallsBackToTheBundlePath) {
  fs::remove_all(source_);
  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), source_);
  bool found = false;
  for (const auto& entry : log_.entries()) {
    // The text after the last colon is the error's own and varies, so only the start of the
    // message is compared; rfind with position 0 matches at the start alone.
    if (entry.level == LogLevel::fault &&
        entry.message.rfind("Failed to cache model (" + source_.stem().string() +
                                "), falling back to bundle path \u2014 ANE specialization cache "
                                "will not be shared: ",
                            0) == 0) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(destination()));
  // No staging leftovers.
  for (const auto& e : fs::directory_iterator(modelsDir())) ADD_FAILURE() << e.path();
}

TEST_F(ModelCacheTest, NoCachesDirectoryReturnsTheBundlePath) {
  // Overlays the fixture's override with no directory at all until the test ends; nothing can be
  // copied, so the single fault line must be the whole log.
  pf::ScopedUserDirectoryOverride none(pf::UserDirectory::caches, std::nullopt);
  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), source_);
  EXPECT_TRUE(log_.contains(
      LogLevel::fault,
      "Cannot locate Caches directory, falling back to bundle path: " + source_.string()));
  EXPECT_EQ(log_.entries().size(), 1u);
}

TEST_F(ModelCacheTest, DestinationAppearingBeforeTheMoveCountsAsInstalled) {
  // The hook creates the destination while the request is under way, as another process could. The
  // request must accept that directory as the result, write the marker and leave no staging item
  // behind.
  ModelCacheManager::setBeforeInstallHookForTesting(
      [this] { writeFile(destination() / "model.mil", "installed by someone else"); });
  EXPECT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  EXPECT_TRUE(ModelCacheManager::readCompletionMarker(destination()).has_value());
  for (const auto& e : fs::directory_iterator(modelsDir())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(ModelCacheTest, StagingItemsOlderThanADayAreRemovedBeforeACopy) {
  fs::create_directories(modelsDir());
  // Staging items are named after the model, as in .Model7.mlmodelc.tmp.1.AAAAAAAA, so the
  // clean-up can tell this model's leftovers from another's.
  const std::string prefix = "." + source_.filename().string() + ".tmp.";
  const auto old = modelsDir() / (prefix + "1.AAAAAAAA");
  const auto young = modelsDir() / (prefix + "2.BBBBBBBB");
  const auto other = modelsDir() / ".Other.mlmodelc.tmp.3.CCCCCCCC";
  for (const auto& p : {old, young, other}) writeFile(p / "model.mil", "x");
  const Date now = Date::now();
  // The dates are set after the files are written, since adding model.mil updates its directory's
  // date. A day is 86400 seconds: 86401 is past it and goes, 86399 is not and stays, and the other
  // model's item stays although it is 90000 seconds old.
  pf::files::setModificationDate(old, now.addingTimeInterval(-86401.0));
  pf::files::setModificationDate(young, now.addingTimeInterval(-86399.0));
  pf::files::setModificationDate(other, now.addingTimeInterval(-90000.0));

  ASSERT_EQ(ModelCacheManager::cachedModelURL(source_, "Sonarel"), destination());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ModelCacheTest, ConcurrentFirstRequestsMakeExactlyOneCopy) {
  for (int round = 0; round < 4; ++round) {
    source_ = temp_ / "Sonarel_Test.bundle" / uniqueName();
    writeModel("v1");
    log_.clear();
    std::atomic<int> ready{0};
    fs::path results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        ready.fetch_add(1);
        // Both threads spin until the two have arrived, so the requests start as close together as
        // possible; each then writes its own element of results, read only after join.
        while (ready.load() < 2) {
        }
        results[i] = ModelCacheManager::cachedModelURL(source_, "Sonarel");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results[0], destination());
    EXPECT_EQ(results[1], destination());
    EXPECT_EQ(log_.count("Cached model to stable path: " + destination().string()), 1u);
    EXPECT_EQ(log_.count("Using cached model: " + destination().string()), 1u);
  }
}

// The sweep takes items in a subdirectory of the cache whose name has text after .tmp. and whose
// age exceeds the limit. With a limit of 1000 seconds, 1001 goes and 999 stays; ends.tmp. has
// nothing after the mark and top.tmp.1 lies directly in the cache, so both stay at 99999.
TEST(ModelCacheSweep, RemovesOnlyOldTemporariesInsideSubdirectories) {
  testsupport::TempDir temp("sonarel-sweep");
  const auto cache = temp / "com.apple.e5rt.e5bundlecache";
  const Date now = Date::fromTimeIntervalSinceReferenceDate(800000000.0);
  struct Entry {
    fs::path path;
    double age;
    bool removed;
  };
  const std::vector<Entry> entries{
      {cache / "a" / "x.tmp.1", 1001.0, true},     {cache / "a" / "x.tmp.1b", 86401.0, true},
      {cache / "a" / "young.tmp.2", 999.0, false}, {cache / "a" / "ends.tmp.", 99999.0, false},
      {cache / "a" / "plain", 99999.0, false},     {cache / "b" / "dir.tmp.z", 99999.0, true},
      {cache / "top.tmp.1", 99999.0, false},
  };
  for (const auto& e : entries) {
    if (e.path.filename() == "dir.tmp.z") {
      fs::create_directories(e.path / "inner");
    } else {
      writeFile(e.path, "x");
    }
  }
  // Dates are set in a second pass because creating an entry, or inner inside dir.tmp.z, updates
  // the date of the directory that holds it.
  for (const auto& e : entries) {
    pf::files::setModificationDate(e.path, now.addingTimeInterval(-e.age));
  }
  pf::ScopedLogCapture log;
  const int removed = ModelCacheManager::sweepBundleCacheTemporaries(cache, now, 1000.0);
  EXPECT_EQ(removed, 3);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.removed) << e.path;
  EXPECT_TRUE(log.contains(LogLevel::info, "Swept 3 orphaned ANE bundle-cache temporaries"));

  EXPECT_EQ(ModelCacheManager::sweepBundleCacheTemporaries(cache, now, 1000.0), 0);
  EXPECT_EQ(ModelCacheManager::sweepBundleCacheTemporaries(temp / "absent", now, 1.0), 0);
  EXPECT_EQ(log.entries().size(), 1u);
}

}  // namespace
}  // namespace sonarel::core
