// The one rule for files and folders that only their trusted owners may
// change, walked through links, on a root-owned 0755 temporary root with
// files of a second local user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/FileTrust.h"
#include "testsupport/OtherUsers.h"

namespace platform::foundation {
namespace {

namespace fs = std::filesystem;
using testsupport::kOtherUser;

TEST(FileTrust, AFileIsTrustedThroughLinksOnlyWhenEveryFolderOnTheWayIs) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  testsupport::SharedTempRoot root("veyra-file-trust");
  const fs::path mine = root / "mine";
  const fs::path theirs = root / "theirs";
  fs::create_directories(mine / "sub");
  fs::create_directories(theirs);
  std::ofstream(mine / "file") << "x";
  std::ofstream(theirs / "file") << "x";
  testsupport::chownTree(theirs, kOtherUser);
  fs::create_symlink("sub/../file", mine / "relative");
  fs::create_symlink(mine / "file", mine / "absolute");
  fs::create_symlink(theirs / "file", mine / "to-theirs");
  fs::create_symlink(mine / "file", theirs / "to-mine");
  ASSERT_EQ(::lchown((theirs / "to-mine").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_symlink("loop-b", mine / "loop-a");
  fs::create_symlink("loop-a", mine / "loop-b");
  struct Case {
    fs::path file;
    TrustedOwners owners;
    std::string problem;  // empty: trusted
    fs::path resolved;
  };
  const std::vector<Case> cases = {
      {mine / "file", TrustedOwners::rootOnly(), "", mine / "file"},
      {mine / "relative", TrustedOwners::rootOnly(), "", mine / "file"},
      {mine / "absolute", TrustedOwners::rootOnly(), "", mine / "file"},
      {mine / "to-theirs",
       TrustedOwners::rootOnly(),
       theirs.string() + " is owned by uid 65534, not by root",
       {}},
      {theirs / "to-mine",
       TrustedOwners::rootOnly(),
       theirs.string() + " is owned by uid 65534, not by root",
       {}},
      {theirs / "file", TrustedOwners{kOtherUser}, "", theirs / "file"},
      {mine / "loop-a", TrustedOwners::rootOnly(), "cannot examine", {}},
      {mine / "missing",
       TrustedOwners::rootOnly(),
       (mine / "missing").string() + " does not exist",
       {}},
      {mine / "sub",
       TrustedOwners::rootOnly(),
       (mine / "sub").string() + " is not a regular file",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto trust = checkFileTrust(c.file, c.owners);
    if (c.problem.empty()) {
      ASSERT_TRUE(trust.file) << trust.problem;
      EXPECT_EQ(trust.file->resolved, c.resolved);
    } else {
      EXPECT_FALSE(trust.file);
      EXPECT_NE(trust.problem.find(c.problem), std::string::npos) << trust.problem;
    }
  }
}

}  // namespace
}  // namespace platform::foundation
