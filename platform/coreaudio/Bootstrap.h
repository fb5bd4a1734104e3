// The process's audio server: which device backend it runs on, where the
// driver plug-ins are installed, which bundle identifier it reports for this
// process's clients and where drivers keep their host storage. The
// application calls bootstrapAudioServer once at start-up; from then on
// AudioServer::current() is that server.
//
// The backend kind is chosen, first rule that applies:
//   1. AudioServerBootstrap::backend, when set;
//   2. the environment variable VEYRA_AUDIO_BACKEND, when set and not empty;
//   3. the first of AudioServerBootstrap::kinds whose available() answers true;
//   4. "simulated".
// A name that no kind carries (rules 1 and 2) is an error, never a silent
// fall-back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioServer.h"

namespace platform::coreaudio {

inline constexpr const char* kDefaultDriverFolder = "/usr/local/lib/veyra/Plug-Ins/HAL";
inline constexpr const char* kDefaultClientBundleID = "app.marovel.veyra";
inline constexpr const char* kBackendEnvironmentVariable = "VEYRA_AUDIO_BACKEND";

struct AudioServerBootstrap;

// One way to run the server: a name, whether it can run here now, and the
// backends it is made of.
struct DeviceBackendKind {
  std::string name;
  // Absent: always available.
  std::function<bool()> available;
  std::function<std::vector<DeviceBackendFactory>(const AudioServerBootstrap&)> backends;
};

// The simulated devices plus the in-process driver plug-in host (the
// embedded default where no audio server runs).
DeviceBackendKind simulatedBackendKind();

// The names by which the PipeWire backend recognises the nodes of the driver
// host service and presents them as the driver's plug-in, main device and
// companion. The platform spells none of them: the application hands them
// over (without them, the service's nodes are plain devices).
struct DriverServiceNames {
  std::string driverBundleID;                     // the plug-in object's bundle identifier
  std::string plugInName;                         // the plug-in object's name
  std::string mainDeviceUID, companionDeviceUID;  // the devices' UIDs
  std::string mainDeviceName, companionDeviceName;
  std::string sourceNode, sinkNode;               // node.name of the main device's two nodes
  std::string companionInNode, companionOutNode;  // node.name of the companion's two nodes
  std::uint32_t talkingClientsIndicator = 0;      // private properties of the main device
  std::uint32_t talkingClientsCount = 0;
  std::string applicationName;  // application.name of the streams the backend makes
};

struct AudioServerBootstrap {
  // Forces a kind by name (see above).
  std::optional<std::string> backend;
  // Kinds preferred to "simulated", in order (the PipeWire backend adds itself here).
  std::vector<DeviceBackendKind> kinds;
  // Every "*.driver" bundle here is loaded when the server has a plug-in host.
  std::filesystem::path driverFolder = kDefaultDriverFolder;
  // Follow the driver folder: a bundle installed, replaced or removed there
  // is loaded, reloaded or unloaded while the server runs.
  bool watchDriverFolder = true;
  // Reported to drivers as the bundle identifier of this process's clients.
  std::string clientBundleID = kDefaultClientBundleID;
  // Host storage of the drivers; absent: <Application Support>/<clientBundleID>/AudioServer,
  // or in memory when there is no such directory.
  std::optional<std::filesystem::path> storageFolder;
  ClockMode clock = ClockMode::realtime;
  // How a backend that stands in for the driver (PipeWire) recognises it.
  std::optional<DriverServiceNames> driverService;
};

class AudioServerBootstrapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of the kind the rules choose; throws AudioServerBootstrapError for
// a forced name that no kind carries.
std::string chooseDeviceBackendKind(const AudioServerBootstrap& bootstrap);

// Makes the server of the chosen kind, configures its plug-in host (client
// bundle identifier, storage folder, the drivers of the driver folder), makes
// it the process's current server and answers it.
std::shared_ptr<AudioServer> bootstrapAudioServer(const AudioServerBootstrap& bootstrap = {});

}  // namespace platform::coreaudio
