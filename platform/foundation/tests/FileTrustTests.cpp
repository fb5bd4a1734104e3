// The one rule for files and folders that only their trusted owners may
// change, walked through links, on a root-owned 0755 temporary root with
// files of a second local user.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/FileTrust.h"
#include "testsupport/OtherUsers.h"

namespace platform::foundation {
namespace {

namespace fs = std::filesystem;
using testsupport::kAnotherUser;
using testsupport::kOtherUser;

// A link on the way must be a trusted owner's as its folder is: in a sticky
// folder another user may have made it, and may swap it for another.
TEST(FileTrust, AFileIsTrustedThroughLinksOnlyWhenEveryFolderAndLinkOnTheWayIs) {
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
  // Links in a root-owned sticky folder (/tmp), where anyone may make one.
  const fs::path shared = root / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const auto& [name, owner] : {std::pair{"roots", 0u}, std::pair{"users", kOtherUser},
                                    std::pair{"anothers", kAnotherUser}}) {
    fs::create_symlink(mine / "file", shared / name);
    ASSERT_EQ(::lchown((shared / name).c_str(), owner, owner), 0);
  }
  struct Case {
    fs::path file;
    TrustedOwners owners;
    std::string problem;  // empty: trusted
    fs::path resolved;
    // The item at fault, whether it is a link, and its owner, where an owner or a mode is.
    std::optional<std::tuple<fs::path, bool, unsigned>> fault = std::nullopt;
  };
  const std::vector<Case> cases = {
      {mine / "file", TrustedOwners::rootOnly(), "", mine / "file"},
      {mine / "relative", TrustedOwners::rootOnly(), "", mine / "file"},
      {mine / "absolute", TrustedOwners::rootOnly(), "", mine / "file"},
      {mine / "to-theirs",
       TrustedOwners::rootOnly(),
       theirs.string() + " is owned by uid 65534, not by root",
       {},
       std::tuple{theirs, false, kOtherUser}},
      {theirs / "to-mine",
       TrustedOwners::rootOnly(),
       theirs.string() + " is owned by uid 65534, not by root",
       {},
       std::tuple{theirs, false, kOtherUser}},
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
      {shared / "roots", TrustedOwners::rootOnly(), "", mine / "file"},
      {shared / "users",
       TrustedOwners::rootOnly(),
       (shared / "users").string() + " is owned by uid 65534, not by root",
       {},
       std::tuple{shared / "users", true, kOtherUser}},
      {shared / "users", TrustedOwners{kOtherUser}, "", mine / "file"},
      {shared / "anothers",
       TrustedOwners{kOtherUser},
       (shared / "anothers").string() + " is owned by uid 65533, not by root or uid 65534",
       {},
       std::tuple{shared / "anothers", true, kAnotherUser}},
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
    EXPECT_EQ(trust.fault ? std::optional(std::tuple{trust.fault->item, trust.fault->link,
                                                     trust.fault->ownership.owner})
                          : std::nullopt,
              c.fault);
  }
}

// A bundle is trusted only whole: at most 4096 entries, none deeper than 32
// levels, every one a folder or regular file (a link is refused, wherever it
// leads) of a trusted owner that neither group nor others may write. The
// folder held is the bundle checked.
TEST(FileTrust, ABundleIsTrustedOnlyWithinItsLimitsWithoutLinksOrOthersFiles) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  testsupport::SharedTempRoot root("veyra-bundle-trust");
  const auto files = [](const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << "x";
  };
  const auto deep = [](const fs::path& bundle, int levels) {  // a file `levels` levels down
    fs::path folder = bundle;
    for (int i = 1; i < levels; ++i) folder /= "d";
    fs::create_directories(folder);
    std::ofstream(folder / "f") << "x";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // the bundle's content
    std::string problem;                        // after the bundle's path; empty: trusted
  };
  const std::vector<Case> cases = {
      {"4096 entries", [&](const fs::path& b) { files(b / "Contents", 4095); }, ""},
      {"4097 entries", [&](const fs::path& b) { files(b / "Contents", 4096); },
       " holds more than 4096 entries"},
      {"a file 32 levels down", [&](const fs::path& b) { deep(b, 32); }, ""},
      {"a file 33 levels down", [&](const fs::path& b) { deep(b, 33); },
       " nests deeper than 32 levels"},
      {"a link to a file of its own",
       [&](const fs::path& b) {
         files(b / "Contents", 1);
         fs::create_symlink("f0", b / "Contents/link");
       },
       "/Contents/link is a symbolic link"},
      {"a link to a folder of its own, deep down",
       [&](const fs::path& b) {
         deep(b, 3);
         fs::create_directory_symlink("..", b / "d/d/link");
       },
       "/d/d/link is a symbolic link"},
      {"a FIFO",
       [&](const fs::path& b) {
         fs::create_directories(b);
         ASSERT_EQ(::mkfifo((b / "fifo").c_str(), 0644), 0);
       },
       "/fifo is neither a folder nor a regular file"},
      {"a file of another user's",
       [&](const fs::path& b) {
         files(b / "Contents", 2);
         ASSERT_EQ(::chown((b / "Contents/f1").c_str(), kOtherUser, kOtherUser), 0);
       },
       "/Contents/f1 is owned by uid 65534, not by root"},
      {"a folder its group may write",
       [&](const fs::path& b) {
         files(b / "Contents", 1);
         ASSERT_EQ(::chmod((b / "Contents").c_str(), 0775), 0);
       },
       "/Contents is writable by its group"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = root / ("case" + std::to_string(++n)) / "Some.driver";
    c.make(bundle);
    const auto trust = openTrustedBundle(bundle, TrustedOwners::rootOnly());
    if (c.problem.empty()) {
      ASSERT_TRUE(trust.folder) << trust.problem;
      struct stat held {};
      struct stat named {};
      ASSERT_EQ(::fstat(trust.folder.get(), &held), 0);
      ASSERT_EQ(::stat(bundle.c_str(), &named), 0);
      EXPECT_TRUE(held.st_dev == named.st_dev && held.st_ino == named.st_ino);
    } else {
      EXPECT_FALSE(trust.folder);
      EXPECT_EQ(trust.problem, bundle.string() + c.problem);
    }
  }
}

// What `check` answers in a private mount namespace whose /usr/local/lib is
// an empty tmpfs mounted with `options`, holding a root-owned 0755
// "veyra/HAL" with a file and a bundle in it ("mount failed" when it cannot be made).
std::string inPrivateUsrLocalLib(const std::string& options,
                                 const std::function<std::string()>& check) {
  int answer[2];
  if (::pipe(answer) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    std::string text = "mount failed";
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/usr/local/lib", "tmpfs", 0, options.c_str()) == 0) {
      ::umask(022);
      fs::create_directories("/usr/local/lib/veyra/HAL/VeyraAudio.driver/Contents");
      std::ofstream("/usr/local/lib/veyra/HAL/file") << "x";
      std::ofstream("/usr/local/lib/veyra/HAL/VeyraAudio.driver/Contents/Info.plist") << "x";
      text = check();
    }
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// No folder on the way is trusted for the group that may write it: not
// Debian's root:staff 2775 /usr/local/lib either, for root alone (the
// installer) or root and the user a host runs as. Only a sticky one (/tmp)
// lets others add names without changing root's.
TEST(FileTrust, AFolderItsGroupMayWriteIsRefusedOnTheWayWhereverItIs) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  if (!fs::is_directory("/usr/local/lib")) GTEST_SKIP() << "no /usr/local/lib to mount over";
  const group* staff = ::getgrnam("staff");
  const std::string staffGid = std::to_string(staff ? staff->gr_gid : 50);
  struct Case {
    std::string options;  // of the tmpfs on /usr/local/lib
    std::string problem;  // empty: trusted
    std::string fault;    // the folder at fault, its group and mode
  };
  const std::vector<Case> cases = {
      {"mode=2775,gid=" + staffGid, "/usr/local/lib is writable by its group",
       " [/usr/local/lib " + staffGid + " " + std::to_string(02775) + "]"},
      {"mode=0775,gid=" + staffGid, "/usr/local/lib is writable by its group",
       " [/usr/local/lib " + staffGid + " " + std::to_string(0775) + "]"},
      {"mode=0757", "/usr/local/lib is writable by others",
       " [/usr/local/lib 0 " + std::to_string(0757) + "]"},
      {"mode=0755", "", ""},
      {"mode=1777", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string answers = inPrivateUsrLocalLib(c.options, [] {
      const auto file = checkFileTrust("/usr/local/lib/veyra/HAL/file", TrustedOwners::rootOnly());
      const auto bundle = bundleOpenToOthers("/usr/local/lib/veyra/HAL/VeyraAudio.driver",
                                             TrustedOwners{kOtherUser});
      // The folder at fault, with the group and mode it was found with.
      const std::string fault = file.fault ? " [" + file.fault->item.string() + " " +
                                                 std::to_string(file.fault->ownership.group) + " " +
                                                 std::to_string(file.fault->ownership.mode) + "]"
                                           : "";
      return (file.file ? "" : file.problem) + fault + "|" + bundle.value_or("");
    });
    EXPECT_EQ(answers, c.problem + c.fault + "|" + c.problem);
  }
}

}  // namespace
}  // namespace platform::foundation
