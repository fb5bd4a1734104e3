// The plug-in host unloading, reloading and following a plug-in folder, with
// the project's driver bundle copied into a temporary folder, and the
// graph-paced driver IO that the driver host service runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/Bootstrap.h"
#include "platform/coreaudio/ServerExecutors.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/plugin/GlobalQueue.h"
#include "ServerFixture.h"
#include "testsupport/TempDir.h"

namespace platform::coreaudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedServer;

// The tests recognise the driver by this identifier, since its path and object ID differ from one
// load to the next.
constexpr const char* kDriverID = "app.marovel.driver.VeyraAudio";

// Looks for the Info.plist rather than just the folder, so a bundle directory without one counts
// as absent and the tests are skipped.
bool haveDriver() {
  return fs::exists(fs::path(VEYRA_AUDIO_DRIVER_BUNDLE) / "Contents/Info.plist");
}

// Copies the driver bundle to `target`, its Info.plist version replaced.
void stageDriver(const fs::path& target, const std::string& version) {
  // The parent folder of the target has to exist, and the target must not hold an earlier copy:
  // without an overwrite option, fs::copy throws when it meets an existing file.
  fs::copy(VEYRA_AUDIO_DRIVER_BUNDLE, target, fs::copy_options::recursive);
  const auto plist = target / "Contents/Info.plist";
  std::ifstream in(plist);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "<key>CFBundleVersion</key>";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  // Steps over the 8 characters of the tag to the first character of the value. For a value of
  // 1.0.0 the replacement below then covers exactly 5 characters.
  const auto open = text.find("<string>", at) + 8;
  text.replace(open, text.find("</string>", open) - open, version);
  // The temporary stream is closed at the end of this statement, so the whole plist is written
  // before the function returns.
  std::ofstream(plist, std::ios::trunc) << text;
}

// Puts a staged bundle in place with one rename, as the installer does.
void swapIn(const fs::path& staged, const fs::path& target) {
  if (fs::exists(target)) {
    // The exchange is atomic: the target path leads to either the old or the new bundle, never to
    // nothing or to half a copy. Both paths have to be on one filesystem. Afterwards the staged
    // path holds the old bundle, which is then removed.
    ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE), 0);
    fs::remove_all(staged);
  } else {
    fs::rename(staged, target);
  }
}

// Asks the system object for its plug-ins and returns the first one with the driver's identifier.
// An unreadable list and a list without the driver both give nullopt.
std::optional<AudioObjectID> driverPlugIn() {
  const auto list = readObjectListProperty(kAudioObjectSystemObject,
                                           globalAddress(kAudioHardwarePropertyPlugInList));
  if (!list) return std::nullopt;
  for (AudioObjectID p : *list)
    if (readStringProperty(p, globalAddress(kAudioPlugInPropertyBundleID)) == kDriverID) return p;
  return std::nullopt;
}

// Reads the name of the plug-in's first box, or gives nullopt if it has none. Together with
// renameBox it shows whether a driver still has its earlier state.
std::optional<std::string> boxName(AudioObjectID plugIn) {
  const auto boxes = readObjectListProperty(plugIn, globalAddress(kAudioPlugInPropertyBoxList));
  if (!boxes || boxes->empty()) return std::nullopt;
  return readStringProperty(boxes->front(), globalAddress(kAudioObjectPropertyName));
}

void renameBox(AudioObjectID plugIn, const std::string& name) {
  const auto boxes = readObjectListProperty(plugIn, globalAddress(kAudioPlugInPropertyBoxList));
  ASSERT_TRUE(boxes && !boxes->empty());
  const auto address = globalAddress(kAudioObjectPropertyName);
  // This function owns the string reference. The property's value is the reference itself, so its
  // address and size are passed, and it is released once the call has returned.
  AudioStringRef text = audioStringCreate(name);
  ASSERT_EQ(AudioObjectSetPropertyData(boxes->front(), &address, 0, nullptr, sizeof text, &text),
            0);
  audioStringRelease(text);
}

// Counts the system object's list changes delivered on a manual executor.
struct ListWatch {
  // Both listeners are queued here and run only from deliver, so the counters change at known
  // points on the test's own thread.
  std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
  int devices = 0, plugIns = 0;
  AudioObjectPropertyListenerBlock onDevices =
      makePropertyListener([this](std::uint32_t, const AudioObjectPropertyAddress*) { ++devices; });
  AudioObjectPropertyListenerBlock onPlugIns =
      makePropertyListener([this](std::uint32_t, const AudioObjectPropertyAddress*) { ++plugIns; });
  // Registers with the current server, so one has to exist before a ListWatch is created.
  ListWatch() {
    const auto d = globalAddress(kAudioHardwarePropertyDevices);
    const auto p = globalAddress(kAudioHardwarePropertyPlugInList);
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &d, loop, onDevices),
              0);
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &p, loop, onPlugIns),
              0);
  }
  // The order matters: draining moves the server's pending notifications to the executor, and
  // runAll then calls the listeners. The other way round, the counters would miss them.
  void deliver(AudioServer& server) {
    server.drainNotifications();
    loop->runAll();
  }
};

TEST(PlugInReload, AReplacedBundleIsReloadedWithFreshStateAndNewObjects) {
  if (!haveDriver()) GTEST_SKIP() << "no driver bundle at " << VEYRA_AUDIO_DRIVER_BUNDLE;
  testsupport::TempDir dir("plugin-reload");
  const fs::path target = dir / "VeyraAudio.driver";
  stageDriver(target, "1.0.0");
  ScopedServer server;
  auto& host = server->plugIns();
  int changes = 0;
  host.setPlugInsChangedHandler([&] { ++changes; });
  ASSERT_EQ(host.loadFolder(dir.path().string()).size(), 1u) << host.lastError();
  const auto before = driverPlugIn();
  ASSERT_TRUE(before);
  const auto oldMain = translateUIDToDevice(*before, "VeyraAudio_UID");
  ASSERT_TRUE(oldMain);
  // Marks the running driver: the new name is gone later only if the driver's state was really
  // replaced.
  renameBox(*before, "Renamed");
  ASSERT_EQ(boxName(*before), "Renamed");

  // Created after the first load, so its counters cover only what the rescans cause.
  ListWatch watch;
  bool oldMainDied = false;
  auto onAlive = makePropertyListener(
      [&](std::uint32_t, const AudioObjectPropertyAddress*) { oldMainDied = true; });
  const auto livn = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*oldMain, &livn, watch.loop, onAlive), 0);

  // Nothing changed: nothing happens.
  EXPECT_FALSE(host.rescanFolder(dir.path().string()));
  // The same object ID shows that the rescan didn't quietly reload an unchanged bundle.
  EXPECT_EQ(driverPlugIn(), before);

  // Staged in the same folder so that the swap stays on one filesystem. The leading dot keeps a
  // scan from taking it for a second driver.
  const fs::path staged = dir / ".VeyraAudio.driver.new";
  stageDriver(staged, "2.0.0");
  swapIn(staged, target);
  // Reset because the first load may have called the handler too. The whole replacement has to
  // count as one change, not as a removal plus an installation.
  changes = 0;
  EXPECT_TRUE(host.rescanFolder(dir.path().string())) << host.lastError();
  EXPECT_EQ(changes, 1);
  // The listeners haven't run until this call, so the checks of watch and oldMainDied have to
  // follow it.
  watch.deliver(*server);

  const auto after = driverPlugIn();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before) << "the new driver is a new plug-in object";
  EXPECT_EQ(boxName(*after), "VeyraAudio Box") << "the old code's state went with it";
  const auto newMain = translateUIDToDevice(*after, "VeyraAudio_UID");
  const auto companion = translateUIDToDevice(*after, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(newMain && companion);
  EXPECT_NE(newMain, oldMain);
  EXPECT_EQ(readStringProperty(*newMain, globalAddress(kAudioObjectPropertyName)), "Veyra Audio");
  // The old ID has to stop answering rather than lead to the new device, so a client that kept it
  // notices the loss.
  EXPECT_EQ(readStringProperty(*oldMain, globalAddress(kAudioObjectPropertyName)), std::nullopt);
  EXPECT_TRUE(oldMainDied);
  // One change for the old devices leaving and one for the new ones arriving; more are allowed.
  EXPECT_GE(watch.devices, 2) << "withdrawn and published again";
  EXPECT_GE(watch.plugIns, 2);
  EXPECT_EQ(host.bundlePathOf(*after), target.string());
}

TEST(PlugInReload, TheFolderDecidesWhatIsLoaded) {
  if (!haveDriver()) GTEST_SKIP() << "no driver bundle at " << VEYRA_AUDIO_DRIVER_BUNDLE;
  testsupport::TempDir dir("plugin-rescan");
  const fs::path target = dir / "VeyraAudio.driver";
  ScopedServer server;
  auto& host = server->plugIns();
  const std::string folder = dir.path().string();

  // In each step, changed is what rescanFolder has to return and loaded is whether the driver is
  // present afterwards.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool changed;
    bool loaded;
  };
  // The steps build on one another, so their order matters. The hidden copy, for instance, is
  // still in the folder when the visible bundle is removed, and it must not be loaded in its
  // place.
  const std::vector<Step> steps = {
      {"empty folder", [] {}, false, false},
      {"installed", [&] { stageDriver(target, "1.0.0"); }, true, true},
      {"a hidden staging copy is ignored", [&] { stageDriver(dir / ".VeyraAudio.driver.x", "1"); },
       false, true},
      {"removed", [&] { fs::remove_all(target); }, true, false},
      {"broken Info.plist is not loaded",
       [&] {
         // The bundle is staged and then damaged before the next rescan, so the host never sees it
         // intact. Nothing was loaded before and nothing is afterwards, hence no change.
         stageDriver(target, "1.0.0");
         std::ofstream(target / "Contents/Info.plist", std::ios::trunc) << "<plist><dict>";
       },
       false, false},
      {"a broken bundle is not tried again until it changes", [] {}, false, false},
      {"repaired",
       [&] {
         // The damaged bundle has to go first, because stageDriver can't copy over existing files.
         fs::remove_all(target);
         stageDriver(target, "1.0.1");
       },
       true, true},
  };
  for (const auto& step : steps) {
    // Names the step in failure messages, since all steps share the same two checks.
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(host.rescanFolder(folder), step.changed) << host.lastError();
    EXPECT_EQ(driverPlugIn().has_value(), step.loaded);
  }
}

TEST(PlugInReload, GraphPacedIOLoopsTheCompanionIntoTheMainDeviceAndGoesSilentOnUnload) {
  if (!haveDriver()) GTEST_SKIP() << "no driver bundle at " << VEYRA_AUDIO_DRIVER_BUNDLE;
  testsupport::TempDir dir("plugin-driver-io");
  const fs::path target = dir / "VeyraAudio.driver";
  stageDriver(target, "1.0.0");
  ScopedServer server;
  auto& host = server->plugIns();
  ASSERT_EQ(host.loadFolder(dir.path().string()).size(), 1u) << host.lastError();
  const auto plugIn = driverPlugIn();
  ASSERT_TRUE(plugIn);
  const auto main = translateUIDToDevice(*plugIn, "VeyraAudio_UID");
  const auto companion = translateUIDToDevice(*plugIn, "VeyraAudio_Companion_UID");
  ASSERT_TRUE(main && companion);

  // A plug-in object has no IO to open. The call also shows that the status argument may be left
  // out.
  EXPECT_EQ(host.openDriverIO(*plugIn), nullptr) << "not a device";
  OSStatus status = 0;
  // The loop runs from the companion to the main device here, the opposite of the direction that
  // the host tests record.
  auto writer = host.openDriverIO(*companion, &status);
  auto reader = host.openDriverIO(*main, &status);
  ASSERT_TRUE(writer && reader) << status;
  EXPECT_EQ(writer->sliceFrames(), 480u);
  EXPECT_EQ(writer->channels(false), 2u);
  EXPECT_EQ(reader->channels(true), 2u);

  // Quanta larger than the driver's buffer, across the ring's wrap.
  constexpr std::uint32_t kQuantum = 1024;
  // Two interleaved samples per frame. A quantum of 1024 frames is two driver slices of 480 plus
  // 64 more, so a transfer can't fit in one slice or end evenly on one.
  std::vector<float> block(kQuantum * 2), got(kQuantum * 2);
  // Starts at 65536 - 3072 = 62464, so cycle 3 writes at exactly 65536, where the ring starts
  // over. Quanta are thus checked on both sides of the wrap.
  double t = 65536.0 - 3 * kQuantum;
  std::vector<float> expected;
  std::vector<float> recorded;
  for (int cycle = 0; cycle < 8; ++cycle) {
    // Each cycle starts 10000 steps above the last and uses only 2048 of them, so no two cycles
    // share a value and a misplaced or repeated block shows up.
    for (std::uint32_t i = 0; i < kQuantum * 2; ++i)
      block[i] = static_cast<float>(cycle * 10000 + static_cast<int>(i)) * 1e-6f;
    reader->read(t - kQuantum, got.data(), kQuantum);  // one quantum behind the writer
    writer->write(t, block.data(), kQuantum);
    // The read in cycle 0 comes before anything was written, so it is left out. The block of cycle
    // 7 is never read back and is left out of expected. Seven quanta remain on each side.
    if (cycle > 0) recorded.insert(recorded.end(), got.begin(), got.end());
    if (cycle < 7) expected.insert(expected.end(), block.begin(), block.end());
    t += kQuantum;
  }
  EXPECT_EQ(recorded, expected) << "intact, one quantum late";

  // Nothing written for this time: silence, and the stale ring is never replayed.
  reader->read(t + 100000, got.data(), kQuantum);
  // The time is now 62464 + 8 * 1024 = 70656, so the read above asked for frames far beyond the
  // last one written.
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }));
  // The ring slots of the last quantum, asked for one ring length later.
  reader->read(t - kQuantum + 65536, got.data(), kQuantum);
  // The last quantum was written at 69632. The read asked for 135168, which falls on the same ring
  // slots 65536 frames later, so the driver has to tell the two apart by time and not by slot.
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }))
      << "old audio replayed a ring length later";

  // Unloaded on purpose while both IO objects are still open: they have to outlive the driver.
  ASSERT_EQ(host.unloadBundle(target.string()), 0);
  EXPECT_EQ(host.unloadBundle(target.string()), kAudioHardwareBadObjectError);
  EXPECT_FALSE(reader->alive());
  // Filled with ones so that the zeros checked below must come from the read itself and not from
  // an earlier one.
  std::fill(got.begin(), got.end(), 1.0f);
  reader->read(t, got.data(), kQuantum);
  // A write after the unload has no driver to go to and simply has to return.
  writer->write(t, block.data(), kQuantum);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }));
  writer.reset();
  reader.reset();
  EXPECT_FALSE(driverPlugIn());
}

// The driver reports its device list from its own queue (here: each change
// of the box's acquisition). Reports racing an unload, or the server going
// away, publish nothing again and never reach a plug-in being destroyed.
TEST(PlugInReload, DeviceListReportsRacingAnUnloadLeaveNothingBehind) {
  if (!haveDriver()) GTEST_SKIP() << "no driver bundle at " << VEYRA_AUDIO_DRIVER_BUNDLE;
  testsupport::TempDir dir("plugin-report-race");
  const fs::path target = dir / "VeyraAudio.driver";
  stageDriver(target, "1.0.0");
  // Lists the devices of whichever server is current, with an empty list standing in for a failed
  // read.
  const auto devices = [] {
    return readObjectListProperty(kAudioObjectSystemObject,
                                  globalAddress(kAudioHardwarePropertyDevices))
        .value_or(std::vector<AudioObjectID>{});
  };
  const auto toggleBox = [](AudioObjectID plugIn, int times) {
    const auto boxes = readObjectListProperty(plugIn, globalAddress(kAudioPlugInPropertyBoxList));
    ASSERT_TRUE(boxes && !boxes->empty());
    const auto acquired = globalAddress(fourCC("bxon"));
    for (int i = 0; i < times; ++i) {
      // Alternates 0 and 1, so six rounds release and acquire the box three times and leave it
      // acquired.
      const std::uint32_t value = i % 2;
      AudioObjectSetPropertyData(boxes->front(), &acquired, 0, nullptr, sizeof value, &value);
    }
  };
  // The outcome of a race depends on timing, so both endings are repeated 20 times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      ScopedServer server;
      auto& host = server->plugIns();
      // Taken before the load, so the list after the unload has to match it exactly, with no
      // device of the driver left over.
      const auto before = devices();
      ASSERT_EQ(host.loadFolder(dir.path().string()).size(), 1u) << host.lastError();
      const auto plugIn = driverPlugIn();
      ASSERT_TRUE(plugIn);
      toggleBox(*plugIn, 6);
      // Follows the toggles directly, so that the driver's reports may still be under way when the
      // unload begins.
      ASSERT_EQ(host.unloadBundle(target.string()), 0);
      // Unloading waited for the driver's queue: every report has been answered.
      EXPECT_EQ(devices(), before) << "a report after the unload published devices again";
      EXPECT_FALSE(driverPlugIn());
    }
    {
      ScopedServer server;  // torn down with the reports still queued
      ASSERT_EQ(server->plugIns().loadFolder(dir.path().string()).size(), 1u);
      const auto plugIn = driverPlugIn();
      ASSERT_TRUE(plugIn);
      toggleBox(*plugIn, 6);
    }
  }
  // Reports from the last round may still be queued. Waiting for the queue keeps them from running
  // into a later test.
  ASSERT_TRUE(platform::coreaudio::plugin::waitForGlobalQueueIdle(std::chrono::seconds(5)));
}

// The in-process server follows its driver folder on its own: a bundle
// installed into a folder that did not exist yet, then replaced.
TEST(PlugInReload, TheBootstrappedServerFollowsItsDriverFolder) {
  if (!haveDriver()) GTEST_SKIP() << "no driver bundle at " << VEYRA_AUDIO_DRIVER_BUNDLE;
  testsupport::TempDir dir("plugin-watch");
  // Neither of these two folder levels exists when the server starts.
  const fs::path folder = dir / "Plug-Ins" / "HAL";
  AudioServerBootstrap bootstrap;
  bootstrap.backend = "simulated";
  bootstrap.driverFolder = folder;
  bootstrap.storageFolder = dir / "storage";
  // Kept so that the test can put the earlier current server back at the end.
  auto previous = AudioServer::current();
  auto server = bootstrapAudioServer(bootstrap);
  // The server picks up changes in its own time, so the test polls every 20 ms for up to 10
  // seconds instead of checking once.
  auto waitFor = [&](auto predicate) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (predicate()) return true;
    return false;
  };
  EXPECT_FALSE(driverPlugIn());
  fs::create_directories(folder);
  // Copied outside the watched folder and then moved in with one rename, so the server can't come
  // across a half-copied bundle.
  stageDriver(dir / "staged.driver", "1.0.0");
  fs::rename(dir / "staged.driver", folder / "VeyraAudio.driver");
  ASSERT_TRUE(waitFor([] { return driverPlugIn().has_value(); })) << "installed bundle loaded";
  const auto first = driverPlugIn();
  EXPECT_TRUE(translateUIDToDevice(*first, "VeyraAudio_Companion_UID"));

  // This copy is made inside the watched folder, where the dot in front of its name keeps it from
  // being loaded before the swap.
  stageDriver(folder / ".VeyraAudio.driver.new-1", "2.0.0");
  swapIn(folder / ".VeyraAudio.driver.new-1", folder / "VeyraAudio.driver");
  // A plug-in being present isn't enough, since the old one may still be there. The ID has to be
  // new and the companion device published, which rules out a state halfway through the reload.
  ASSERT_TRUE(waitFor([&] {
    const auto now = driverPlugIn();
    return now && now != first && translateUIDToDevice(*now, "VeyraAudio_Companion_UID");
  })) << "replaced bundle reloaded";
  // Stopped while the temporary folder still exists and before the previous server becomes current
  // again.
  server->plugIns().stop();
  AudioServer::setCurrent(previous);
}

}  // namespace
}  // namespace platform::coreaudio
