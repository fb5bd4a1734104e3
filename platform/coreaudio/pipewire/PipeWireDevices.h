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

#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

class AudioServer;

namespace pipewire {
class Session;
}

class PipeWireDevices {
public:
    // Publishes the session's devices and defaults before it returns.
    PipeWireDevices(AudioServer& server, std::shared_ptr<pipewire::Session> session);
    ~PipeWireDevices();
    PipeWireDevices(const PipeWireDevices&) = delete;
    PipeWireDevices& operator=(const PipeWireDevices&) = delete;

    pipewire::Session& session();

    // Asks the session to make this device the default of its direction; the
    // server's default follows when the session manager has applied it.
    // kAudioHardwareBadDeviceError for a device that is not ours or has no
    // streams in that direction.
    OSStatus requestDefault(bool input, AudioObjectID device);

    // The device of a node, by its object.serial.
    std::optional<AudioObjectID> deviceForSerial(std::uint64_t serial) const;

    // Brings the server in line with the session now (normally done on the
    // server's notification thread after each change of the session).
    void refresh();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace platform::coreaudio
