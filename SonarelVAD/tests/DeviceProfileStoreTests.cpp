// Tests of the per-device threshold profile store and its file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "SonarelVAD/DeviceProfileStore.h"
#include "platform/foundation/Log.h"
#include "testsupport/TempDir.h"

using namespace sonarel::vad;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

const VADThresholdProfile kA{0.7f, 0.2f, 3, 4, 5};
const VADThresholdProfile kB{0.65f, 0.35f, 2, 3, 4};

}  // namespace

TEST(DeviceProfileStore, RoundTripInATemporaryDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "nested" / "Sonarel";
  {
    DeviceProfileStore store(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(store.fileURL(), dir / "vad_profiles.json");
    EXPECT_TRUE(store.allProfiles().empty());
    EXPECT_FALSE(fs::exists(store.fileURL()));  // nothing written before the first change
    store.setProfile(kA, "mic-b");
    store.setProfile(kB, "mic-a");
    EXPECT_EQ(store.profile("mic-a"), kB);
    EXPECT_FALSE(store.profile("mic-c"));
  }
  const std::string text = readAll(dir / "vad_profiles.json");
  // Pretty-printed, members and keys in ascending order, thresholds as short decimals.
  EXPECT_LT(text.find("\"mic-a\""), text.find("\"mic-b\""));
  const auto a = text.find("\"closeThreshold\""), b = text.find("\"hangoverChunks\""),
             c = text.find("\"minCloseChunks\""), d = text.find("\"minOpenChunks\""),
             e = text.find("\"openThreshold\"");
  EXPECT_TRUE(a < b && b < c && c < d && d < e);
  EXPECT_NE(text.find("0.65"), std::string::npos);
  EXPECT_EQ(text.find("0.6499"), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos);

  DeviceProfileStore again(dir);
  EXPECT_EQ(again.allProfiles().size(), 2u);
  EXPECT_EQ(again.profile("mic-b"), kA);
  EXPECT_EQ(again.profile("mic-a"), kB);

  // Removing an absent entry rewrites the same content.
  again.removeProfile("nobody");
  EXPECT_EQ(readAll(dir / "vad_profiles.json"), text);
  again.removeProfile("mic-a");
  EXPECT_EQ(DeviceProfileStore(dir).allProfiles().size(), 1u);
}

TEST(DeviceProfileStore, UnvalidatedProfilesAreStoredAsGiven) {
  TempDir tmp;
  const VADThresholdProfile odd{1.5f, -0.5f, 0, -1, 0};
  DeviceProfileStore(tmp.path()).setProfile(odd, "x");
  EXPECT_EQ(DeviceProfileStore(tmp.path()).profile("x"), odd);
}

// A file that does not decode is never silently replaced: every entry that decodes is
// kept, and the file itself is moved aside (not deleted) before the next save.
TEST(DeviceProfileStore, UndecodableFileIsSetAsideNotLost) {
  struct Case {
    const char* name;
    std::string content;
    size_t keptEntries;
  };
  const std::string good =
      R"("good":{"openThreshold":0.7,"closeThreshold":0.2,"minOpenChunks":3,"minCloseChunks":4,"hangoverChunks":5})";
  const Case cases[] = {
      {"not JSON", "this is { not json", 0},
      {"JSON array", "[1, 2, 3]", 0},
      {"one profile lacks a key",
       "{" + good +
           R"(,"bad":{"openThreshold":0.7,"closeThreshold":0.2,"minOpenChunks":3,"minCloseChunks":4}})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "vad_profiles.json";
    writeAll(file, c.content);
    platform::foundation::ScopedLogCapture logs;
    DeviceProfileStore store(tmp.path());
    EXPECT_EQ(store.allProfiles().size(), c.keptEntries);
    if (c.keptEntries) {
      EXPECT_EQ(store.profile("good"), kA);
    }
    EXPECT_EQ(readAll(file), c.content);  // untouched until the next save
    EXPECT_FALSE(logs.entries().empty());

    store.setProfile(kB, "new");
    EXPECT_EQ(readAll(tmp.path() / "vad_profiles.json.unreadable"), c.content);
    EXPECT_TRUE(logs.containsSubstring("vad_profiles.json.unreadable"));
    DeviceProfileStore reread(tmp.path());
    EXPECT_EQ(reread.allProfiles().size(), c.keptEntries + 1);
    EXPECT_EQ(reread.profile("new"), kB);

    // A later save does not move the now valid file aside again.
    store.setProfile(kA, "other");
    EXPECT_FALSE(fs::exists(tmp.path() / "vad_profiles.json.unreadable.2"));
  }
}

TEST(DeviceProfileStore, SetAsideNeverOverwritesAnEarlierOne) {
  TempDir tmp;
  writeAll(tmp.path() / "vad_profiles.json.unreadable", "first");
  writeAll(tmp.path() / "vad_profiles.json", "second");
  DeviceProfileStore(tmp.path()).setProfile(kA, "x");
  EXPECT_EQ(readAll(tmp.path() / "vad_profiles.json.unreadable"), "first");
  EXPECT_EQ(readAll(tmp.path() / "vad_profiles.json.unreadable.2"), "second");
}

TEST(DeviceProfileStore, FailedSaveKeepsMemoryAndOldFile) {
  TempDir tmp;
  DeviceProfileStore store(tmp.path());
  store.setProfile(kA, "x");
  const std::string before = readAll(store.fileURL());
  if (::geteuid() != 0) {  // permissions do not bind root
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(store.setProfile(kB, "y"), std::exception);
    fs::permissions(tmp.path(), fs::perms::owner_all);
    EXPECT_EQ(store.profile("y"), kB);
    EXPECT_EQ(readAll(store.fileURL()), before);
  }
  // A non-empty directory where the file belongs cannot be replaced, not
  // even by root: the save fails, memory keeps the profile, the directory
  // and what it holds stay.
  fs::remove(store.fileURL());
  fs::create_directory(store.fileURL());
  writeAll(store.fileURL() / "keep", "kept");
  EXPECT_THROW(store.setProfile(kA, "z"), std::exception);
  EXPECT_EQ(store.profile("z"), kA);
  EXPECT_EQ(readAll(store.fileURL() / "keep"), "kept");
}

// A NaN or infinite threshold would be written as null and the whole file set
// aside on the next load: it is refused before anything changes.
TEST(DeviceProfileStore, NonFiniteThresholdsAreRefusedAtSave) {
  TempDir tmp;
  DeviceProfileStore store(tmp.path());
  store.setProfile(kA, "x");
  const std::string before = readAll(store.fileURL());
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    for (const bool open : {true, false}) {
      VADThresholdProfile p = kB;
      (open ? p.openThreshold : p.closeThreshold) = bad;
      try {
        store.setProfile(p, "x");
        ADD_FAILURE();
      } catch (const VADThresholdProfileError& e) {
        EXPECT_EQ(e.kind(), VADThresholdProfileError::Kind::thresholdOutOfRange);
      }
    }
  }
  EXPECT_EQ(store.profile("x"), kA);
  EXPECT_EQ(readAll(store.fileURL()), before);
  EXPECT_EQ(DeviceProfileStore(tmp.path()).profile("x"), kA);
}

// Integers beyond the 64-bit signed range are refused at decode, not wrapped.
TEST(DeviceProfileStore, OutOfRangeIntegersDoNotDecode) {
  for (const char* key : {"minOpenChunks", "minCloseChunks", "hangoverChunks"}) {
    nlohmann::json j = nlohmann::json::parse(kA.encode().dump());
    j[key] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THROW(VADThresholdProfile::decode(j), std::exception) << key;
    j[key] = std::uint64_t{1} << 63;
    EXPECT_THROW(VADThresholdProfile::decode(j), std::exception) << key;
    j[key] = std::int64_t{9};
    EXPECT_EQ(VADThresholdProfile::decode(j).minOpenChunks,
              std::string(key) == "minOpenChunks" ? 9 : 3);
  }
}

TEST(DeviceProfileStore, DirectoryThatCannotBeCreatedThrows) {
  TempDir tmp;
  writeAll(tmp.path() / "file", "x");
  EXPECT_THROW(DeviceProfileStore(tmp.path() / "file" / "sub"), std::exception);
}
