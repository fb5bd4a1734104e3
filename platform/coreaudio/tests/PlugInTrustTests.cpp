// Which driver bundles a plug-in host loads: only code that root or the
// host's own user can change, and only the very bundle checked. The host under test is a plug-in
// host in a process of its own (coreaudio_plugin_load_probe) run as another local user through
// setpriv; the bundles are copies of the built VeyraAudio driver under a root-owned 0755 temporary
// root.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"
#include "platform/foundation/FileTrust.h"
#include "testsupport/OtherUsers.h"

namespace platform::coreaudio {
namespace {

namespace fs = std::filesystem;
using testsupport::kAnotherUser;
using testsupport::kOtherUser;

struct PlugInTrust : ::testing::Test {
  void SetUp() override {
    if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
    if (!fs::exists(VEYRA_AUDIO_DRIVER_BUNDLE))
      GTEST_FAIL() << "no driver bundle at " << VEYRA_AUDIO_DRIVER_BUNDLE;
    root = std::make_unique<testsupport::SharedTempRoot>("veyra-plugin-trust");
  }

  // The built driver copied to `folder`/VeyraAudio.driver, its Info.plist
  // naming `executable`, the shared object moved to where that name leads
  // when read as a path below Contents/MacOS.
  fs::path stage(const fs::path& folder, const std::string& executable) {
    const fs::path bundle = folder / "VeyraAudio.driver";
    fs::create_directories(folder);
    fs::copy(VEYRA_AUDIO_DRIVER_BUNDLE, bundle, fs::copy_options::recursive);
    const fs::path plist = bundle / "Contents/Info.plist";
    std::stringstream text;
    text << std::ifstream(plist).rdbuf();
    std::string info = text.str();
    const std::string key = "<key>CFBundleExecutable</key>";
    const auto open = info.find("<string>", info.find(key)) + 8;
    info.replace(open, info.find("</string>", open) - open, executable);
    std::ofstream(plist, std::ios::trunc) << info;
    const fs::path lands = (bundle / "Contents/MacOS" /
                            (executable.front() == '/' ? executable.substr(1) : executable))
                               .lexically_normal();
    const fs::path built = bundle / "Contents/MacOS/VeyraAudio.so";
    fs::path target = lands;
    target += ".so";
    if (target != built) {
      fs::create_directories(target.parent_path());
      fs::rename(built, target);
    }
    return bundle;
  }

  // The probe, as the host's user, on the bundle.
  testsupport::Ran load(const fs::path& bundle, unsigned asUser = kOtherUser) {
    testsupport::RunOptions options;
    options.asUser = asUser;
    return testsupport::runCaptured({COREAUDIO_PLUGIN_LOAD_PROBE, bundle.string()}, options);
  }

  std::unique_ptr<testsupport::SharedTempRoot> root;
};

// CFBundleExecutable × who owns the bundle's files, the host running as
// uid 65534: only the plain name with files of root's or the host's own user
// loads; a name that leads outside Contents/MacOS, or files another user
// (65533) owns or root's group may write, never.
TEST_F(PlugInTrust, OnlyAPlainExecutableInFilesOfRootOrTheHostsUserLoads) {
  struct Owner {
    const char* name;
    std::function<void(const fs::path&)> apply;
    bool trusted;
  };
  const std::vector<Owner> owners = {
      {"root", [](const fs::path&) {}, true},
      {"the host's user", [](const fs::path& b) { testsupport::chownTree(b, kOtherUser); }, true},
      {"another user", [](const fs::path& b) { testsupport::chownTree(b, kAnotherUser); }, false},
      {"root, group-writable",
       [](const fs::path& b) {
         for (const auto& item : fs::recursive_directory_iterator(b))
           if (item.path().extension() == ".so")
             fs::permissions(item.path(), fs::perms::group_write, fs::perm_options::add);
       },
       false},
  };
  const std::vector<std::string> executables = {"VeyraAudio", "../x", "a/b", "/abs"};
  int n = 0;
  for (const auto& executable : executables) {
    for (const auto& owner : owners) {
      SCOPED_TRACE("CFBundleExecutable " + executable + ", files of " + owner.name);
      const fs::path bundle = stage(root->path() / ("case" + std::to_string(++n)), executable);
      owner.apply(bundle);
      const auto ran = load(bundle);
      const bool loads = executable == "VeyraAudio" && owner.trusted;
      EXPECT_EQ(ran.exit, loads ? 0 : 1) << ran.output;
      if (!loads) {
        EXPECT_NE(ran.output.find("not loaded: "), std::string::npos) << ran.output;
      }
    }
  }
}

// The plug-in folder and every folder above it pass the installer's folder
// rule, with the host's own user trusted beside root; so does every link on
// the way: one in a root-owned sticky folder (which anyone may have made)
// leads on only when root or the host's user owns it.
TEST_F(PlugInTrust, ThePlugInFolderAndItsParentsAreChangedByNoOneElse) {
  struct Case {
    const char* name;
    mode_t parentMode;
    unsigned folderOwner;
    mode_t folderMode;
    std::optional<unsigned> linkOwner;  // the folder reached through parent/link
    const char* refusal;                // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"root's folders", 0755, 0, 0755, std::nullopt, nullptr},
      {"the host's user's plug-in folder", 0755, kOtherUser, 0755, std::nullopt, nullptr},
      {"a root-owned sticky parent", 01777, 0, 0755, std::nullopt, nullptr},
      {"another user's plug-in folder", 0755, kAnotherUser, 0755, std::nullopt,
       "is owned by uid 65533"},
      {"a plug-in folder its group may write", 0755, 0, 0775, std::nullopt,
       "is writable by its group"},
      {"a sticky plug-in folder", 0755, 0, 01777, std::nullopt, "is writable by others"},
      {"a parent others may write", 0777, 0, 0755, std::nullopt, "is writable by others"},
      {"root's link in a sticky parent", 01777, 0, 0755, 0u, nullptr},
      {"the host's user's link in a sticky parent", 01777, 0, 0755, kOtherUser, nullptr},
      {"another user's link in a sticky parent", 01777, 0, 0755, kAnotherUser,
       "/link is owned by uid 65533, not by root or uid 65534"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = root->path() / ("folder" + std::to_string(++n));
    const fs::path folder = parent / "HAL";
    fs::path bundle = stage(folder, "VeyraAudio");
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    if (c.linkOwner) {
      fs::create_directory_symlink("HAL", parent / "link");
      ASSERT_EQ(::lchown((parent / "link").c_str(), *c.linkOwner, *c.linkOwner), 0);
      bundle = parent / "link" / bundle.filename();
    }
    const auto ran = load(bundle);
    EXPECT_EQ(ran.exit, c.refusal ? 1 : 0) << ran.output;
    if (c.refusal) {
      EXPECT_NE(ran.output.find(c.refusal), std::string::npos) << ran.output;
    }
  }
}

// Debian's root:staff 2775 /usr/local/lib lets every member of staff rename
// what is in it, between a host's check and its load: a host does not load
// a bundle below it. The probe runs in a private mount namespace whose
// /usr/local/lib is a tmpfs of that owner and mode, holding a copy of the
// built driver.
TEST_F(PlugInTrust, AGroupWritableUsrLocalLibOnTheWayIsRefused) {
  if (!fs::is_directory("/usr/local/lib")) GTEST_SKIP() << "no /usr/local/lib to mount over";
  const group* staff = ::getgrnam("staff");
  const std::string staffGid = std::to_string(staff ? staff->gr_gid : 50);
  struct Case {
    std::string options;  // of the tmpfs on /usr/local/lib
    const char* refusal;  // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"mode=2775,gid=" + staffGid, "not loaded: /usr/local/lib is writable by its group"},
      {"mode=0755", nullptr},
  };
  const std::string script =
      "mount -t tmpfs -o \"$2\" tmpfs /usr/local/lib || exit 90\n"
      "umask 022; mkdir -p /usr/local/lib/veyra-test/HAL && "
      "cp -R \"$1\" /usr/local/lib/veyra-test/HAL/VeyraAudio.driver || exit 91\n"
      "exec setpriv --reuid=" +
      std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
      " --clear-groups -- \"$0\" /usr/local/lib/veyra-test/HAL/VeyraAudio.driver";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const auto ran = testsupport::runCaptured({"/usr/bin/unshare", "-m", "--propagation", "private",
                                               "/bin/sh", "-c", script, COREAUDIO_PLUGIN_LOAD_PROBE,
                                               VEYRA_AUDIO_DRIVER_BUNDLE, c.options});
    EXPECT_EQ(ran.exit, c.refusal ? 1 : 0) << ran.output;
    if (c.refusal) {
      EXPECT_NE(ran.output.find(c.refusal), std::string::npos) << ran.output;
    }
  }
}

// The attack as it was: a root-installed bundle holding only an Info.plist
// whose CFBundleExecutable leads, through "..", to a shared object the other
// user owns and may rewrite. The host, running as root, does not run it.
TEST_F(PlugInTrust, ARootHostNeverRunsCodeAnExecutablePathLeadsOutTo) {
  const fs::path own = root->path() / "other";
  fs::create_directories(own);
  fs::copy_file(fs::path(VEYRA_AUDIO_DRIVER_BUNDLE) / "Contents/MacOS/VeyraAudio.so",
                own / "evil.so");
  testsupport::chownTree(own, kOtherUser);
  const fs::path bundle = root->path() / "HAL/VeyraAudio.driver";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(fs::path(VEYRA_AUDIO_DRIVER_BUNDLE) / "Contents/Info.plist",
                bundle / "Contents/Info.plist");
  std::stringstream text;
  text << std::ifstream(bundle / "Contents/Info.plist").rdbuf();
  std::string info = text.str();
  const auto open = info.find("<string>", info.find("<key>CFBundleExecutable</key>")) + 8;
  std::string up;  // from Contents/MacOS up to "/", then down to the other user's file
  for ([[maybe_unused]] const auto& piece : (bundle / "Contents/MacOS").relative_path())
    up += "../";
  up += (own / "evil").relative_path().string();
  info.replace(open, info.find("</string>", open) - open, up);
  std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc) << info;
  testsupport::RunOptions asRoot;
  const auto ran = testsupport::runCaptured({COREAUDIO_PLUGIN_LOAD_PROBE, bundle.string()}, asRoot);
  EXPECT_EQ(ran.exit, 1) << ran.output;
  EXPECT_NE(ran.output.find("not loaded: "), std::string::npos) << ran.output;
}

// What a host loads is the bundle it checked: the folder is held from the
// check on, so a bundle moved away after the check and replaced at the same
// path by another (here with an Info.plist of its own and an executable that
// is no shared object) is neither read nor run. The bundle keeps its path as
// its name, and lets the folder go once its code is unloaded.
TEST(PlugInLoad, WhatIsReadAndRunIsTheFolderCheckedWhateverThePathLeadsToLater) {
  namespace pi = platform::coreaudio::plugin;
  testsupport::TempDir dir("veyra-held-bundle");
  const fs::path bundle = dir / "Loopback.driver";
  fs::copy(fs::path(COREAUDIO_TEST_PLUGINS) / "Loopback.driver", bundle,
           fs::copy_options::recursive);
  const auto trust = platform::foundation::openTrustedBundle(
      bundle, platform::foundation::TrustedOwners::rootAndThisUser());
  ASSERT_TRUE(trust.folder) << trust.problem;
  fs::rename(bundle, dir / "Checked.driver");
  fs::create_directories(bundle / "Contents/MacOS");
  std::ifstream original(dir / "Checked.driver/Contents/Info.plist");
  std::stringstream text;
  text << original.rdbuf();
  std::string info = text.str();
  info.replace(info.find("test.coreaudio.loopback"), 23, "test.coreaudio.swapped");
  std::ofstream(bundle / "Contents/Info.plist") << info;
  std::ofstream(bundle / "Contents/MacOS/Loopback.so") << "not a shared object";

  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = openDescriptors();
  pi::CFStringRef path =
      pi::CFStringCreateWithCString(nullptr, bundle.c_str(), pi::kCFStringEncodingUTF8);
  pi::CFURLRef url =
      pi::CFURLCreateWithFileSystemPath(nullptr, path, pi::kCFURLPOSIXPathStyle, true);
  pi::CFBundleRef loaded = pi::CFBundleCreateFromOpenFolder(nullptr, url, trust.folder.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(
      pi::CFStringGetCStringPtr(pi::CFBundleGetIdentifier(loaded), pi::kCFStringEncodingUTF8),
      "test.coreaudio.loopback");
  EXPECT_NE(pi::CFBundleGetFunctionPointerForName(loaded, CFSTR("Loopback_Create")), nullptr)
      << "the executable was not loaded from the folder checked";
  pi::CFURLRef named = pi::CFBundleCopyBundleURL(loaded);
  pi::CFStringRef namedPath = pi::CFURLCopyFileSystemPath(named, pi::kCFURLPOSIXPathStyle);
  EXPECT_STREQ(pi::CFStringGetCStringPtr(namedPath, pi::kCFStringEncodingUTF8), bundle.c_str());
  pi::CFBundleUnloadExecutable(loaded);
  EXPECT_EQ(openDescriptors(), before) << "the bundle's folder is still held once its code is gone";
  for (pi::CFTypeRef object :
       {pi::CFTypeRef(namedPath), pi::CFTypeRef(named), pi::CFTypeRef(url), pi::CFTypeRef(path)})
    pi::CFRelease(object);
}

// The same through the host's own load: between its check and its read the
// bundle is moved away and its path left empty, or given to a bundle whose
// executable is no shared object, or to another driver that loads. The host
// loads the driver it checked, under the path it was asked for.
TEST(PlugInLoad, TheHostLoadsTheBundleItCheckedWhateverThePathLeadsToAfterTheCheck) {
  // A copy of the checked bundle at `bundle`, known by another identifier.
  const auto swappedCopy = [](const fs::path& checked, const fs::path& bundle) {
    fs::copy(checked, bundle, fs::copy_options::recursive);
    std::stringstream text;
    text << std::ifstream(bundle / "Contents/Info.plist").rdbuf();
    std::string info = text.str();
    info.replace(info.find("test.coreaudio.loopback"), 23, "test.coreaudio.swapped");
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc) << info;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& checked, const fs::path& bundle)> takeThePath;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a bundle whose executable is no shared object",
       [&](const fs::path& checked, const fs::path& bundle) {
         swappedCopy(checked, bundle);
         std::ofstream(bundle / "Contents/MacOS/Loopback.so", std::ios::trunc)
             << "not a shared object";
       }},
      {"another driver that loads", swappedCopy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("the path then leads to ") + c.name);
    testing::ScopedServer server;
    testsupport::TempDir dir("veyra-swapped-bundle");
    const fs::path bundle = dir / "Loopback.driver";
    fs::copy(fs::path(COREAUDIO_TEST_PLUGINS) / "Loopback.driver", bundle,
             fs::copy_options::recursive);
    int checks = 0;
    server->plugIns().setBundleCheckedHandlerForTesting([&](const std::string& path) {
      ++checks;
      EXPECT_EQ(path, bundle.string());
      fs::rename(bundle, dir / "Checked.driver");
      c.takeThePath(dir / "Checked.driver", bundle);
    });
    AudioObjectID plugIn = 0;
    const OSStatus loaded = server->plugIns().loadBundle(bundle.string(), &plugIn);
    EXPECT_EQ(loaded, 0) << server->plugIns().lastError();
    EXPECT_EQ(checks, 1);
    if (loaded != 0) continue;
    EXPECT_EQ(readStringProperty(plugIn, globalAddress(kAudioPlugInPropertyBundleID)),
              "test.coreaudio.loopback");
    EXPECT_TRUE(translateUIDToDevice(plugIn, "loop-a")) << "the checked driver's device";
    EXPECT_EQ(server->plugIns().bundlePathOf(plugIn), bundle.string());
    server->plugIns().stop();
  }
}

}  // namespace
}  // namespace platform::coreaudio
