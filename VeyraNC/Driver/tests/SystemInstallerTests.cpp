// Which copy of the driver package the driver row's Install… hands to pkexec:
// only an installed application's, root's own files in the shipped folder.
// pkexec's installer installs the shipped package whatever copy asked, so
// any other copy (a build tree's, one its user could have changed) is
// refused before anything runs; a plug-in folder the user may write gets the
// installer itself on that copy. The row's action runs as another local user
// (setpriv) in a private mount namespace whose /usr/bin/pkexec and shipped
// folder are the test's: a pkexec and an installer that only say how they ran.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VeyraNC/Driver/DriverPackage.h"
#include "testsupport/OtherUsers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kOtherUser;

// A program that says how it was run, on its error output, and succeeds.
void writeTeller(const fs::path& file, const std::string& says) {
  std::ofstream(file) << "#!/bin/sh\necho \"" << says << ": $*\" >&2\n";
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// In a private mount namespace: /usr/bin as it is but for a pkexec of the
// test's ($1/pkexec; the real folder's entries reached through links from a
// tmpfs to a read-only view of it), the folder $3 mounted as the shipped folder
// $2 (on a tmpfs where its nearest existing parent is, never / or /usr);
// then the rest of the command as the other user.
constexpr const char* kNamespaceScript =
    "umask 022; bin=$1/usr-bin; mkdir -p \"$bin\" && mount --bind /usr/bin \"$bin\" && "
    "mount -o remount,bind,ro \"$bin\" && mount -t tmpfs -o mode=0755 tmpfs /usr/bin || exit 90\n"
    "\"$bin/find\" \"$bin\" -mindepth 1 -maxdepth 1 ! -name pkexec "
    "-exec \"$bin/ln\" -s -t /usr/bin {} + || exit 91\n"
    "\"$bin/install\" -m 0755 \"$1/pkexec\" /usr/bin/pkexec || exit 91\n"
    "at=$(dirname \"$2\"); while [ ! -d \"$at\" ]; do at=$(dirname \"$at\"); done\n"
    "case $at in /|/usr) exit 92;; esac\n"
    "mount -t tmpfs -o mode=0755 tmpfs \"$at\" && mkdir -p \"$2\" && mount --bind \"$3\" \"$2\" "
    "|| exit 93\n"
    "shift 3; exec \"$@\"";

TEST(SystemInstaller, PkexecRunsOnlyForTheInstalledApplicationsOwnPackage) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  testsupport::SharedTempRoot root("veyra-installer-open");
  writeTeller(root / "pkexec", "pkexec ran");
  const fs::path fakeInstaller = root / "veyra-driver-install";
  writeTeller(fakeInstaller, "installer ran");
  const fs::path rootsFolder = root / "HAL-of-root";  // root's 0755: not the user's to write
  const fs::path usersFolder = root / "HAL-of-the-user";
  fs::create_directories(rootsFolder);
  fs::create_directories(usersFolder);
  ASSERT_EQ(::chown(usersFolder.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path shipped = veyra::nc::kShippedDriverPackageFolder;

  enum class Runs { pkexec, installer, nothing };
  struct Case {
    const char* name;
    bool isShipped;  // the copy is what the shipped folder holds
    unsigned owner;  // of the package and its manifest
    mode_t mode;
    fs::path plugInFolder;
    Runs runs;
  };
  const std::vector<Case> cases = {
      {"an installed application's package", true, 0, 0644, rootsFolder, Runs::pkexec},
      {"a build tree's copy, the user's files", false, kOtherUser, 0644, rootsFolder,
       Runs::nothing},
      {"root's copy elsewhere", false, 0, 0644, rootsFolder, Runs::nothing},
      {"the shipped folder holding the user's files", true, kOtherUser, 0644, rootsFolder,
       Runs::nothing},
      {"the shipped folder, its package writable by its group", true, 0, 0664, rootsFolder,
       Runs::nothing},
      {"a build tree's copy, the plug-in folder the user's own", false, kOtherUser, 0644,
       usersFolder, Runs::installer},
  };
  // The sound shipped package, for the cases whose copy lies elsewhere.
  const fs::path installed = root / "installed";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = root / ("copy" + std::to_string(++n));
    for (const fs::path& folder : {copy, installed}) {
      const bool sound = folder == installed;
      fs::create_directories(folder);
      for (const char* name :
           {veyra::nc::kDriverPackageFileName, veyra::nc::kDriverManifestFileName}) {
        fs::copy_file(fs::path(VEYRA_NC_RESOURCES) / name, folder / name,
                      fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown((folder / name).c_str(), sound ? 0 : c.owner, sound ? 0 : c.owner), 0);
        ASSERT_EQ(::chmod((folder / name).c_str(), sound ? 0644 : c.mode), 0);
      }
    }
    const fs::path resources = c.isShipped ? shipped : copy;
    const fs::path tar = resources / veyra::nc::kDriverPackageFileName;
    const fs::path manifest = resources / veyra::nc::kDriverManifestFileName;
    const auto ran = testsupport::runCaptured({"/usr/bin/unshare",
                                               "-m",
                                               "--propagation",
                                               "private",
                                               "/bin/sh",
                                               "-c",
                                               kNamespaceScript,
                                               "sh",
                                               root.path().string(),
                                               shipped.string(),
                                               (c.isShipped ? copy : installed).string(),
                                               "/usr/bin/setpriv",
                                               "--reuid=" + std::to_string(kOtherUser),
                                               "--regid=" + std::to_string(kOtherUser),
                                               "--clear-groups",
                                               "--",
                                               VEYRA_INSTALLER_OPEN_PROBE,
                                               fakeInstaller.string(),
                                               tar.string(),
                                               c.plugInFolder.string()});
    const bool pkexecRan = ran.output.find("pkexec ran") != std::string::npos;
    const bool installerRan = ran.output.find("installer ran") != std::string::npos;
    switch (c.runs) {
      case Runs::pkexec:
        EXPECT_EQ(ran.exit, 0) << ran.output;
        EXPECT_NE(ran.output.find("pkexec ran: --disable-internal-agent " + fakeInstaller.string()),
                  std::string::npos)
            << ran.output;
        EXPECT_FALSE(installerRan) << ran.output;
        break;
      case Runs::installer:
        EXPECT_EQ(ran.exit, 0) << ran.output;
        EXPECT_NE(ran.output.find("installer ran: --plug-in-folder " + c.plugInFolder.string() +
                                  " -- " + tar.string() + " " + manifest.string()),
                  std::string::npos)
            << ran.output;
        EXPECT_FALSE(pkexecRan) << ran.output;
        break;
      case Runs::nothing:
        EXPECT_EQ(ran.exit, 1) << ran.output;
        EXPECT_NE(ran.output.find("refused: This copy's driver package installs only from a "
                                  "terminal with sudo"),
                  std::string::npos)
            << ran.output;
        EXPECT_FALSE(pkexecRan) << ran.output;
        EXPECT_FALSE(installerRan) << ran.output;
        break;
    }
  }
}

}  // namespace
