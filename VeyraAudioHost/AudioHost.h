// The driver host service: loads the installed driver bundle through the
// plug-in host and publishes its devices to the PipeWire graph as four nodes
// that the graph paces (process callbacks run on the session's data thread).
//
//   veyra-audio-source   Audio/Source        "Veyra Audio": reads the main device's input
//   veyra-audio-sink     Audio/Sink          "Veyra Audio": writes the main device's output
//   veyra-companion-in   Stream/Input/Audio  the companion's output (the application plays here)
//   veyra-companion-out  Stream/Output/Audio the companion's input (the application records here)
//
// All four share node.group, so they run in every cycle as soon as any one is
// linked. Each cycle has one sample time T, kept continuous by the host (it
// advances by the cycle's duration): writers write the driver at T, and each
// writer then starts its reader's cycle (the readers are triggered nodes the
// graph does not start by itself), which reads at T: what the application
// plays into the companion reaches "Veyra Audio" in the same cycle, and a
// call application's playback reaches the companion in the same cycle.
// The driver's IO operation runs in slices of its buffer size. The nodes live
// as long as the host: while the driver is reloaded they read silence and
// drop what is written, so no client is moved to another device. The client
// streams recording "Veyra Audio" are remembered in the state folder; when
// the host goes, the session manager moves them to the default microphone,
// and the next start moves them back.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudio/DriverIdentity.h"

namespace platform::coreaudio {
class AudioServer;
class PlugInDriverIO;
namespace pipewire {
class Session;
class Stream;
}  // namespace pipewire
}  // namespace platform::coreaudio

namespace veyra::audiohost {

// The names come from the driver's identity (VeyraAudio/DriverIdentity.h).
using identity::kCompanionDeviceUID;
using identity::kCompanionInNodeName;
using identity::kCompanionOutNodeName;
using identity::kDriverBundleID;
using identity::kHostClientBundleID;
using identity::kMainDeviceUID;
using identity::kNodeGroup;
using identity::kSinkNodeName;
using identity::kSourceNodeName;
// Never a default by accident: virtual devices without the property rank −1.
inline constexpr const char* kDevicePriority = "-1000";

struct AudioHostOptions {
  // Where the application's installer puts the driver bundle.
  std::filesystem::path plugInFolder;
  // Where the Debian package puts it (empty: nowhere). With both, the host
  // loads the bundle with the higher version (plugInFolder's on a tie) and
  // follows both folders: a newer bundle installed in either is taken.
  std::filesystem::path packagedPlugInFolder;
  std::filesystem::path stateFolder;  // the driver's host storage, the remembered recorders
  bool watchFolder = true;            // reload the driver when its bundle changes
};

// The folder options of the service from its command line and environment:
// --plug-in-folder DIR (else VEYRA_DRIVER_FOLDER, else the system's local
// folder), --package-plug-in-folder DIR (else the package's folder, unless a
// plug-in folder was named, which then is the only one), --state-folder DIR
// (else $XDG_STATE_HOME/veyra-audio-host, else ~/.local/state/veyra-audio-host).
// The folder names are the driver identity's. Throws std::invalid_argument on a
// bad line.
AudioHostOptions parseAudioHostOptions(const std::vector<std::string>& arguments);

class AudioHost {
 public:
  // Connects to the session (throws pipewire::SessionUnavailable), loads the
  // driver folder and, once the driver is there, publishes the nodes.
  explicit AudioHost(AudioHostOptions options,
                     std::shared_ptr<platform::coreaudio::pipewire::Session> session = nullptr);
  // Withdraws the nodes and unloads the driver.
  ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  // Whether the driver is loaded and its devices are attached to the nodes.
  bool driverAttached() const;
  // Whether the four nodes are published.
  bool nodesPublished() const;
  // The plug-in folder whose driver bundle is loaded (the chosen one of two).
  std::filesystem::path driverFolder() const;
  // Times the driver was attached (1 after the first load; +1 per reload).
  int attachments() const;
  // Graph cycles the host has run.
  std::uint64_t cycles() const;
  // How many client streams the previous run remembered as recording "Veyra
  // Audio" were moved back to it after this start (nothing until the source
  // node is in the registry).
  std::optional<int> recordersMovedBack() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::audiohost
