// The PipeWire device backend of the audio server: every Audio/Source and
// Audio/Sink node of the session is a hardware device (name from
// node.description, UID from node.name, one device per object.serial), the
// session's defaults are the server's default input and output, and a device
// runs its IO procedures from one real-time stream bound to its node
// (target.object, never reconnected elsewhere). Changes reach the server's
// listeners once each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreaudio/Bootstrap.h"
#include "platform/coreaudio/DeviceBackend.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

class AudioServer;

namespace pipewire {
class Session;
}

class PipeWireDevices final : public DeviceBackend {
 public:
  // Publishes nothing until start().
  // `names`: how the driver host service's nodes are recognised (absent:
  // they are plain devices and no driver is presented).
  PipeWireDevices(AudioServer& server, std::shared_ptr<pipewire::Session> session,
                  std::optional<DriverServiceNames> names = std::nullopt);
  ~PipeWireDevices() override;
  PipeWireDevices(const PipeWireDevices&) = delete;
  PipeWireDevices& operator=(const PipeWireDevices&) = delete;

  std::string_view name() const override { return "pipewire"; }
  // Publishes the session's devices and defaults, then follows the session.
  void start() override;
  void stop() override;
  // Asks the session manager to make this device the default of its
  // direction (the `default` metadata); the server's default follows when
  // the session reports it. kAudioHardwareBadDeviceError for a device of
  // ours without streams in that direction; nothing for another backend's.
  std::optional<OSStatus> requestDefaultDevice(bool input, AudioObjectID device) override;

  pipewire::Session& session();

  // The device of a node, by its object.serial.
  std::optional<AudioObjectID> deviceForSerial(std::uint64_t serial) const;

  // Brings the server in line with the session now (normally done on the
  // server's notification thread after each change of the session).
  void refresh();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The PipeWire backend on this session, or on a new connection to the user's
// session; a session that cannot be reached throws AudioServerBootstrapError.
DeviceBackendFactory pipeWireDeviceBackend(std::shared_ptr<pipewire::Session> session = nullptr,
                                           std::optional<DriverServiceNames> names = std::nullopt);

// "pipewire": available when a PipeWire session answers; its devices are the
// session's. The driver is not loaded in this process: the nodes of the
// driver host service, named by the bootstrap's driverService, stand for it
// (a plug-in object with the driver's bundle identifier, the main device on
// the service's source and sink, and the hidden companion on its two stream
// nodes, found by UID translation; the two talking-client properties count
// other clients' streams linked to the source or the sink).
DeviceBackendKind pipewireBackendKind();

}  // namespace platform::coreaudio
