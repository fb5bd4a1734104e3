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
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coreaudio/DeviceBackend.h"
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

 private:
  friend struct LoadedPlugIn;
  AudioServer& server_;
  std::mutex loadMutex_;  // one load at a time
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<LoadedPlugIn>> plugIns_;
  std::string storageDirectory_;
  std::string clientBundleID_;
  std::string lastError_;
  std::shared_ptr<PlugInDevice> due_;  // the device whose cycle nextManualCycle found
  struct ServerClock;
  std::unique_ptr<ServerClock> clock_;
};

}  // namespace platform::coreaudio
