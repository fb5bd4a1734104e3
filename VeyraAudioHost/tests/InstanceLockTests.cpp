// veyra-audio-host's one-per-user lock, the host run as another local user
// (setpriv) with XDG_RUNTIME_DIR naming the folder of each case under a
// root-owned 0755 temporary root. The lock is taken only in a folder of that
// user's (or root's) that no one else may write, every folder on the way
// too, and never through a symbolic link: refused, the host says why and
// exits 77, having made no lock file and written through no link. No
// PipeWire session answers there, so a host that took its lock ends with 69
// next. Before, the host locked wherever XDG_RUNTIME_DIR led, writing its
// process id through a link planted as the lock file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/OtherUsers.h"

namespace veyra::audiohost {
namespace {

namespace fs = std::filesystem;
using testsupport::kAnotherUser;
using testsupport::kOtherUser;

std::string contents(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

TEST(AudioHostInstanceLock, IsTakenOnlyInAFolderNoOneElseCanChange) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  testsupport::SharedTempRoot root("veyra-host-lock");
  fs::create_directories(root / "plug-ins");
  struct Case {
    const char* name;
    mode_t parentMode;  // of the folder holding the runtime folder
    unsigned owner;     // of the runtime folder
    mode_t mode;
    bool lockIsALink;     // to a file of the user's, outside the runtime folder
    const char* refusal;  // nullptr: the lock is taken
  };
  const std::vector<Case> cases = {
      {"the user's own private folder", 0755, kOtherUser, 0700, false, nullptr},
      {"another user's folder anyone may write", 0755, kAnotherUser, 0777, false,
       "is owned by uid 65533, not by root or uid 65534"},
      {"the user's folder, writable by its group", 0755, kOtherUser, 0770, false,
       "is writable by its group"},
      {"the user's folder, writable by others", 0755, kOtherUser, 0777, false,
       "is writable by others"},
      {"root's sticky folder anyone may write", 0755, 0, 01777, false, "is writable by others"},
      {"the user's private folder in a folder others may write", 0777, kOtherUser, 0700, false,
       "is writable by others"},
      {"the user's private folder, the lock file a link", 0755, kOtherUser, 0700, true,
       "veyra-audio-host.lock is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = root / ("case" + std::to_string(++n));
    const fs::path runtime = parent / "run";
    const fs::path lock = runtime / "veyra-audio-host.lock";
    const fs::path notes = parent / "notes";  // a file of the user's a link could lead to
    fs::create_directories(runtime);
    std::ofstream(notes) << "the user's notes\n";
    ASSERT_EQ(::chown(notes.c_str(), kOtherUser, kOtherUser), 0);
    if (c.lockIsALink) {
      fs::create_symlink(notes, lock);
      ASSERT_EQ(::lchown(lock.c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chown(runtime.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    fs::create_directories(parent / "state");
    ASSERT_EQ(::chown((parent / "state").c_str(), kOtherUser, kOtherUser), 0);

    testsupport::RunOptions options;
    options.asUser = kOtherUser;
    options.environment = {"XDG_RUNTIME_DIR=" + runtime.string(),
                           "PIPEWIRE_RUNTIME_DIR=" + runtime.string(),
                           "PIPEWIRE_REMOTE=pipewire-0"};
    const auto ran = testsupport::runCaptured(
        {VEYRA_AUDIO_HOST_EXE, "--plug-in-folder", (root / "plug-ins").string(), "--state-folder",
         (parent / "state").string()},
        options);
    EXPECT_EQ(contents(notes), "the user's notes\n") << "written through the link";
    if (c.refusal) {
      EXPECT_EQ(ran.exit, 77) << ran.output;
      EXPECT_NE(ran.output.find(std::string("cannot lock safely: ") +
                                (c.lockIsALink ? lock.string() + " " : "")),
                std::string::npos)
          << ran.output;
      EXPECT_NE(ran.output.find(c.refusal), std::string::npos) << ran.output;
      EXPECT_EQ(fs::is_symlink(lock), c.lockIsALink);
      if (!c.lockIsALink) {
        EXPECT_FALSE(fs::exists(lock)) << "a lock file was made";
      }
      continue;
    }
    EXPECT_EQ(ran.exit, 69) << ran.output;  // locked, then no PipeWire session
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << "no lock file\n" << ran.output;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(std::stol("0" + contents(lock)), 0) << "the holder's process id";
  }
}

}  // namespace
}  // namespace veyra::audiohost
