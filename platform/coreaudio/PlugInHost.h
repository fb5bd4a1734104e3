// The audio-server plug-in host: loads driver plug-in bundles (see
// plugin/AudioServerPlugIn.h) from a plug-in folder, initialises them, maps
// their objects into the server's object space (a plug-in's object n becomes
// server object base + n), lists their devices with the server's devices
// (hidden ones stay out of 'dev#' but answer UID translation), and runs each
// device's IO cycles on an IO thread paced by the driver's zero time stamps,
// so that clients read and write plug-in devices through IO procedures and
// HAL output units like any other device.
//
// Each IO procedure on a plug-in device is one client of the driver
// (AddDeviceClient / StartIO / StopIO / RemoveDeviceClient) with this
// process's ID and the server's client bundle identifier.
//
// A driver can be unloaded and loaded again (a newer bundle installed in its
// place): its objects are withdrawn ('livn', then the device and plug-in lists
// change) and the new driver's objects are published under new IDs, so
// device-list listeners see the change. watchFolder follows a plug-in folder
// and does that on its own when a bundle appears, goes or is replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/DeviceBackend.h"
#include "platform/coreaudio/PlugInDriverIO.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

class AudioServer;
struct LoadedPlugIn;
class PlugInDevice;

class PlugInHost final : public DeviceBackend {
 public:
  explicit PlugInHost(AudioServer& server);
  ~PlugInHost() override;

  std::string_view name() const override { return "plug-ins"; }
  // Under the manual clock, installs the server's clock as the drivers' host clock.
  void start() override;
  // Stops IO on every plug-in device, withdraws the objects and releases the drivers.
  void stop() override;
  // Under the manual clock plug-in devices run no IO thread: their cycles
  // fall due by the drivers' zero time stamps on the server's clock.
  std::optional<std::uint64_t> nextManualCycle() override;
  void runManualCycle(std::uint64_t hostTime) override;
  PlugInHost(const PlugInHost&) = delete;
  PlugInHost& operator=(const PlugInHost&) = delete;

  // Where drivers' host storage persists ("<bundle identifier>.plist" per
  // plug-in); empty (the default) keeps it in memory for this host's life.
  void setStorageDirectory(std::string directory);
  // The bundle identifier the host reports for its clients (none by default).
  void setClientBundleID(std::string bundleID);
  std::string clientBundleID() const;

  // Loads every "*.driver" bundle of the folder, in name order, skipping
  // the ones that fail; answers the plug-in objects loaded.
  std::vector<AudioObjectID> loadFolder(const std::string& folder);
  // Loads one bundle directory. Answers 0 and the plug-in object, or
  // '!obj' (no readable bundle), 'nope' (a driver with the same bundle
  // identifier is loaded already), 'unop' (no factory for the plug-in type,
  // or the factory answers nothing), the driver's QueryInterface or
  // Initialize status.
  OSStatus loadBundle(const std::string& bundlePath, AudioObjectID* outPlugIn);
  // Why the last load failed, for logs and tests.
  std::string lastError() const;

  // Withdraws the plug-in loaded from this bundle directory, releases its
  // driver and unloads its code. '!obj' when no plug-in came from there.
  OSStatus unloadBundle(const std::string& bundlePath);
  // Unloads the bundle when it is loaded, then loads it again (its new code
  // when the bundle was replaced); answers like loadBundle.
  OSStatus reloadBundle(const std::string& bundlePath, AudioObjectID* outPlugIn);
  // Brings the loaded plug-ins in line with the folder: loads new bundles,
  // unloads the ones that are gone and reloads the ones that were replaced
  // (another directory, Info.plist or executable). Answers whether anything
  // changed.
  bool rescanFolder(const std::string& folder);
  // Follows the folder (inotify) and rescans it shortly after any bundle
  // entry changes, on a thread of its own, until stop(). A folder that does
  // not exist yet is looked for again every half second. One folder at a time.
  void watchFolder(const std::string& folder);
  // Called after each load, unload or reload (initial loads included), on the
  // thread that made it; not while the host's locks are held.
  void setPlugInsChangedHandler(std::function<void()> handler);
  // The bundle directory a loaded plug-in object came from (empty if none).
  std::string bundlePathOf(AudioObjectID plugIn) const;
  // Called on the loading thread with the bundle directory once it has passed
  // its checks, before anything of it is read: tests change what lies at the
  // path there, as someone could between the check and the load.
  void setBundleCheckedHandlerForTesting(std::function<void(const std::string&)> handler);

  // IO on a plug-in device paced by the caller (see PlugInDriverIO); null,
  // with the driver's status in `status`, when the device or the driver
  // refuses.
  std::unique_ptr<PlugInDriverIO> openDriverIO(AudioObjectID device, OSStatus* status = nullptr);

 private:
  OSStatus loadLocked(const std::string& bundlePath, AudioObjectID* outPlugIn);
  OSStatus unloadLocked(const std::string& bundlePath);
  void notifyChanged();
  void watchMain(int wakeFd);
  friend struct LoadedPlugIn;
  AudioServer& server_;
  std::mutex loadMutex_;  // one load at a time
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LoadedPlugIn>> plugIns_;
  std::string storageDirectory_;
  std::string clientBundleID_;
  std::string lastError_;
  std::shared_ptr<PlugInDevice> due_;  // the device whose cycle nextManualCycle found
  struct ServerClock;
  std::unique_ptr<ServerClock> clock_;
  std::function<void()> changed_;
  std::function<void(const std::string&)> bundleChecked_;
  std::string watchedFolder_;
  std::atomic<bool> watchQuit_{false};
  std::thread watcher_;
  int wakeFd_ = -1;
  std::map<std::string, std::vector<std::uint64_t>> failedIdentities_;  // under loadMutex_
};

}  // namespace platform::coreaudio
