// Tests of the user defaults store.
#include "platform/foundation/UserDefaults.h"

#include "NamedPipe.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace pf = platform::foundation;
namespace files = platform::foundation::files;
namespace fs = std::filesystem;

// Exercises the user defaults store against real files in temporary directories: typed round
// trips, conversions on reading, damaged or unreadable files, failed saves and the shared standard
// store. Most tests set values through one store, then read the file directly or open a second
// store on it, so that memory alone cannot satisfy them. Log captures are opened before the store,
// because loading already logs.
TEST(UserDefaults, TypedValuesRoundTripThroughTheFile) {
  testsupport::TempDir dir;
  const auto file = dir / "app" / "defaults.json";  // parent created on first write
  {
    pf::UserDefaults defaults(file);
    defaults.setBool("nc.startOnLaunch", true);
    defaults.setInteger("count", -42);
    // This is 2^53 + 1, which a double cannot hold: an integer passed through one would come back
    // as 9007199254740992.
    defaults.setInteger("big", 9007199254740993LL);
    defaults.setDouble("gain", 0.1);
    defaults.setString("nc.engine", "dfn-cpu");
    defaults.setString("utf8", "Grüße");
    defaults.setStringArray("AppleLanguages", {"de", "en"});
    defaults.setData("blob", {0x00, 0xff, 0x10, 0x80, 0x7f});
    defaults.setData("empty", {});
    defaults.setString("gone", "x");
    defaults.removeObject("gone");
    EXPECT_FALSE(defaults.lastWriteFailed());
  }
  // The directory must hold defaults.json and nothing else once the writes are done.
  EXPECT_EQ(files::contentsOfDirectory(dir / "app").size(), 1u) << "no temporaries left";
  const auto json = nlohmann::json::parse(files::readText(file));
  EXPECT_EQ(json["nc.engine"], "dfn-cpu");
  EXPECT_FALSE(json.contains("gone"));

  // A second store on the same path has only the file to go by.
  pf::UserDefaults reread(file);
  EXPECT_TRUE(reread.boolForKey("nc.startOnLaunch"));
  EXPECT_EQ(reread.integerForKey("count"), -42);
  EXPECT_EQ(reread.integerForKey("big"), 9007199254740993LL);
  EXPECT_EQ(reread.doubleForKey("gain"), 0.1);
  EXPECT_EQ(reread.stringForKey("nc.engine"), "dfn-cpu");
  EXPECT_EQ(reread.stringForKey("utf8"), "Grüße");
  EXPECT_EQ(reread.stringArrayForKey("AppleLanguages"), (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(reread.dataForKey("blob"), (pf::DefaultsData{0x00, 0xff, 0x10, 0x80, 0x7f}));
  // Empty data stays a present value, distinct from the missing result of an absent key.
  EXPECT_EQ(reread.dataForKey("empty"), pf::DefaultsData{});
  EXPECT_FALSE(reread.contains("gone"));
  // Ten keys were set and one of them was removed.
  EXPECT_EQ(reread.keys().size(), 9u);
  // The stored type survives as well: a number written as a double does not come back as an
  // integer, nor the other way round.
  EXPECT_TRUE(std::holds_alternative<double>(*reread.object("gain")));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(*reread.object("count")));
}

TEST(UserDefaults, ReadingConvertsLikeThePlatform) {
  // An empty path gives a store without a file, enough for testing conversions.
  pf::UserDefaults defaults{std::filesystem::path()};  // in memory
  defaults.setString("yes", "YES");
  defaults.setString("num", "2.5");
  defaults.setString("text", "hello");
  defaults.setDouble("d", 3.75);
  defaults.setInteger("zero", 0);
  defaults.setBool("t", true);
  defaults.setStringArray("arr", {"a"});
  struct Case {
    const char* key;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
  };
  // Each row reads one key through all four getters. Fractions are cut, not rounded: 3.75 reads as
  // 3 and the text "2.5" as 2. Text that is no number reads as 0, and "YES" is true although its
  // integer value is 0. Numbers turn into text, but booleans and arrays do not.
  const Case cases[] = {
      {"yes", true, 0, 0.0, "YES"},         {"num", true, 2, 2.5, "2.5"},
      {"text", false, 0, 0.0, "hello"},     {"d", true, 3, 3.75, "3.75"},
      {"zero", false, 0, 0.0, "0"},         {"t", true, 1, 1.0, std::nullopt},
      {"arr", false, 0, 0.0, std::nullopt}, {"absent", false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults.boolForKey(c.key), c.asBool) << c.key;
    EXPECT_EQ(defaults.integerForKey(c.key), c.asInteger) << c.key;
    EXPECT_EQ(defaults.doubleForKey(c.key), c.asDouble) << c.key;
    EXPECT_EQ(defaults.stringForKey(c.key), c.asString) << c.key;
  }
  EXPECT_FALSE(defaults.stringArrayForKey("text"));
  EXPECT_FALSE(defaults.dataForKey("text"));
  // JSON has no way to write NaN, so the setter throws and must leave no key behind.
  EXPECT_THROW(defaults.setDouble("nan", std::nan("")), std::invalid_argument);
  EXPECT_FALSE(defaults.contains("nan"));
}

TEST(UserDefaults, CorruptFileIsSetAsideAndLogged) {
  testsupport::TempDir dir;
  const auto file = dir / "defaults.json";
  // Three kinds of damage: JSON cut off in the middle, valid JSON whose root is not an object, and
  // bytes that are not UTF-8.
  for (const std::string bad : {"{\"nc.engine\": \"dfn", "[1, 2]", "\xff\xfe garbage"}) {
    files::writeAtomically(file, bad);
    pf::ScopedLogCapture capture;
    pf::UserDefaults defaults(file);
    EXPECT_TRUE(defaults.keys().empty());
    EXPECT_TRUE(capture.containsSubstring("corrupt")) << bad;
    // Loading moves the bad file away, so the write below starts a new one and cannot destroy the
    // old content.
    EXPECT_FALSE(files::exists(file));
    defaults.setString("nc.mode", "auto");
    EXPECT_EQ(pf::UserDefaults(file).stringForKey("nc.mode"), "auto");
    // Removes the new, valid file so that only the copies set aside remain to be counted.
    files::removeItem(file);
  }
  // The original bytes are kept beside the file, one copy per corrupt load.
  int asideCount = 0;
  for (const auto& entry : files::contentsOfDirectory(dir.path())) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(entry.name.rfind("defaults.json.corrupt-", 0), 0u) << entry.name;
    ++asideCount;
  }
  // Three loads in quick succession must give three names; a repeated name would overwrite an
  // earlier copy and lower the count.
  EXPECT_EQ(asideCount, 3);
}

TEST(UserDefaults, UnreadableFileIsNeverOverwritten) {
  testsupport::TempDir dir;
  const auto file = dir / "defaults.json";
  // The path exists but cannot be read as a file, which must not be treated like a missing one.
  files::createDirectories(file);  // a directory where the file should be
  files::writeAtomically(file / "precious", "keep");
  pf::ScopedLogCapture capture;
  pf::UserDefaults defaults(file);
  defaults.setBool("x", true);
  // The value is still usable in memory, though nothing may be written over the path.
  EXPECT_TRUE(defaults.boolForKey("x"));
  EXPECT_EQ(files::readText(file / "precious"), "keep");
  EXPECT_FALSE(capture.entries().empty());
}

TEST(UserDefaults, WriteFailureIsReportedAndValueKept) {
  testsupport::TempDir dir;
  // A regular file in place of the parent directory makes the save fail whatever the user's
  // permissions, even for root.
  files::writeAtomically(dir / "blocker", "a file, not a directory");
  pf::ScopedLogCapture capture;
  pf::UserDefaults defaults(dir / "blocker" / "defaults.json");
  defaults.setInteger("n", 5);
  EXPECT_TRUE(defaults.lastWriteFailed());
  EXPECT_EQ(defaults.integerForKey("n"), 5);
  EXPECT_TRUE(capture.containsSubstring("Cannot write user defaults"));
}

TEST(UserDefaults, ALinkedFileStaysALinkAndItsTargetGetsTheChanges) {
  testsupport::TempDir dir;
  files::createDirectories(dir / "dotfiles");
  files::createDirectories(dir / "config");
  files::writeAtomically(dir / "dotfiles" / "defaults.json", R"({"kept": 7})");
  // A relative link target is resolved from the link's own directory, here config, not from the
  // working directory.
  fs::create_symlink("../dotfiles/defaults.json", dir / "config" / "defaults.json");
  pf::UserDefaults defaults(dir / "config" / "defaults.json");
  EXPECT_EQ(defaults.integerForKey("kept"), 7);
  defaults.setString("added", "yes");
  EXPECT_EQ(defaults.saveFailure(), std::nullopt);
  // Renaming a temporary file onto the link's path would have put a regular file in its place and
  // left the target unchanged.
  EXPECT_TRUE(fs::is_symlink(dir / "config" / "defaults.json"));
  const auto json = nlohmann::json::parse(files::readText(dir / "dotfiles" / "defaults.json"));
  EXPECT_EQ(json["kept"], 7);
  EXPECT_EQ(json["added"], "yes");
  // Nothing left beside the link.
  EXPECT_EQ(files::contentsOfDirectory(dir / "config").size(), 1u);
}

TEST(UserDefaults, WhatCannotBeReadIsLeftAloneAtOnceAndTheReasonKept) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Row rows[] = {
      {"a named pipe", [](const fs::path& f) { foundation_test::makeNamedPipe(f); },
       "not a regular file"},
      {"a link to a named pipe",
       [](const fs::path& f) {
         // The pipe lies beside the link under the name "pipe", which the loop below looks for.
         foundation_test::makeNamedPipe(f.parent_path() / "pipe");
         fs::create_symlink("pipe", f);
       },
       "not a regular file"},
      {"over the size limit",
       [](const fs::path& f) {
         // The JSON is valid but nine bytes over the limit, seven before the filler and two after
         // it, so size is the only ground for refusal.
         files::writeAtomically(
             f, R"({"x": ")" + std::string(pf::UserDefaults::kMaxFileBytes, 'x') + R"("})");
       },
       "larger than allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    const auto file = dir / "defaults.json";
    row.make(file);
    // symlink_status does not follow links, so a link replaced by a regular file shows up as a
    // changed type.
    const auto before = fs::symlink_status(file).type();
    pf::ScopedLogCapture capture;
    // Held by pointer because the store is built inside the callback but used after it.
    std::unique_ptr<pf::UserDefaults> defaults;
    const fs::path pipe = fs::exists(dir / "pipe") ? dir / "pipe" : file;
    // Opening a named pipe for reading normally blocks until someone opens it for writing, so a
    // plain open in the constructor would hang here.
    EXPECT_TRUE(foundation_test::returnsWithoutAWriter(pipe, [&] {
      defaults = std::make_unique<pf::UserDefaults>(file);
    })) << "start-up waited on the file";
    defaults->setBool("x", true);
    EXPECT_TRUE(defaults->boolForKey("x"));
    // The reason must be available to callers, with both the path and the cause in it, and not
    // only in the log.
    ASSERT_TRUE(defaults->saveFailure().has_value());
    EXPECT_NE(defaults->saveFailure()->find(file.string()), std::string::npos);
    EXPECT_NE(defaults->saveFailure()->find(row.reason), std::string::npos)
        << *defaults->saveFailure();
    EXPECT_EQ(fs::symlink_status(file).type(), before) << "the file was replaced";
    EXPECT_TRUE(capture.containsSubstring("Cannot read user defaults"));
  }
}

TEST(UserDefaults, SaveFailuresAreKeptAndAnnouncedOnChange) {
  testsupport::TempDir dir;
  files::writeAtomically(dir / "blocker", "a file, not a directory");
  pf::ScopedLogCapture capture;
  pf::UserDefaults defaults(dir / "blocker" / "defaults.json");
  // The observer is called when the failure state changes, not on each write. The count runs 1 at
  // the first failure, still 1 when it repeats, 2 once saving works, 3 when the large value is
  // refused and 4 when its removal lets the save succeed.
  int announced = 0;
  const auto id = defaults.observeSaveFailure([&] { ++announced; });
  EXPECT_EQ(defaults.saveFailure(), std::nullopt);
  defaults.setInteger("n", 5);
  ASSERT_TRUE(defaults.saveFailure().has_value());
  EXPECT_NE(defaults.saveFailure()->find((dir / "blocker").string() + ": Not a directory"),
            std::string::npos)
      << *defaults.saveFailure();
  EXPECT_EQ(announced, 1);
  defaults.setInteger("n", 6);  // the same failure again
  EXPECT_EQ(announced, 1);
  files::removeItem(dir / "blocker");
  defaults.setInteger("n", 7);  // saved again
  EXPECT_EQ(defaults.saveFailure(), std::nullopt);
  EXPECT_EQ(announced, 2);
  // More than the store reads back is refused, and the file keeps what it had.
  defaults.setData("big", pf::DefaultsData(pf::UserDefaults::kMaxFileBytes, 1));
  // The data alone has as many bytes as the whole file may have, so with its key and the JSON
  // syntax it cannot fit.
  ASSERT_TRUE(defaults.saveFailure().has_value());
  EXPECT_EQ(announced, 3);
  // The refused save left the last good file in place, with n still 7.
  EXPECT_EQ(nlohmann::json::parse(files::readText(dir / "blocker" / "defaults.json"))["n"], 7);
  defaults.removeObject("big");
  EXPECT_EQ(defaults.saveFailure(), std::nullopt);
  defaults.removeSaveFailureObserver(id);
  // By now "blocker" is the directory the store created; it goes with its content so that a file
  // can block the path again.
  files::removeItem(dir / "blocker");
  files::writeAtomically(dir / "blocker", "blocking again");
  defaults.setInteger("n", 8);
  EXPECT_EQ(announced, 4);  // no call after removal
}

TEST(UserDefaults, StandardStoreLivesUnderConfigAndBundleIdentifier) {
  testsupport::TempDir dir;
  pf::ScopedUserDirectoryOverride config(pf::UserDirectory::config, dir.path());
  pf::ScopedMainBundleIdentifier id("app.zelk.veyra.nc");
  // Drops a standard store that may exist already; the overrides come first so that the next one
  // is created under the temporary directory.
  pf::UserDefaults::resetStandard();
  EXPECT_EQ(pf::UserDefaults::standardFilePath(), dir / "app.zelk.veyra.nc" / "defaults.json");
  auto standard = pf::UserDefaults::standard();
  // Repeated calls share one instance until it is reset.
  EXPECT_EQ(standard, pf::UserDefaults::standard());
  standard->setString("nc.engine", "rnnoise");
  EXPECT_TRUE(files::isRegularFile(dir / "app.zelk.veyra.nc" / "defaults.json"));
  // Without this reset the next check would be answered by the instance that still has the value
  // in memory.
  pf::UserDefaults::resetStandard();
  EXPECT_EQ(pf::UserDefaults::standard()->stringForKey("nc.engine"), "rnnoise");
  // The shared instance must not outlive this test, as its path lies in the temporary directory.
  pf::UserDefaults::resetStandard();
}
