// A device backend of the audio server: a source of devices (the simulated
// devices made in code, the driver plug-in host, PipeWire). The server takes
// its backends as a list from its options and owns them for its life.
//
// What a backend does, through the server it is made with:
//   - devices: each device is one object that derives from AudioObjectBase
//     (usually ValueObject) for its properties and from AudioDevice for IO
//     (detail/AudioObject.h). Publish it with allocateObjectIDs,
//     registerObject and registerDevice; withdraw it with unregisterDevice and
//     unregisterObject after stopping its IO and firing 'livn'.
//   - defaults: the server keeps the system's default input and output. A
//     backend that knows the system's choice calls setDefaultInputDevice /
//     setDefaultOutputDevice; otherwise the server keeps each default on the
//     first present device that can be the default (AudioDevice::canBeDefault).
//   - listeners: report every change of a device's properties (name, rate,
//     alive, stream layout) with AudioServer::propertiesChanged; the server
//     delivers it to the listeners on their executors.
//   - IO: a device runs IO cycles on its own real-time thread (or in the
//     backend's process callback) once AudioDevice::ioStarted has been called,
//     and stops before ioStopped returns. Each cycle fills DeviceIO::input,
//     calls DeviceIO::cycle (which runs the IO procedures and the HAL output
//     units bound to the device) and plays DeviceIO::outputMix. Cycles never
//     block, lock or allocate.
//   - the manual clock: under ClockMode::manual a backend runs no IO threads;
//     the server's advance() asks every backend for its next due cycle and
//     runs the cycles of all backends in host-time order on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

class AudioServer;

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // A short name for logs and lookups ("simulated", "plug-ins", "pipewire").
  virtual std::string_view name() const = 0;
  // Called once, when every backend of the server has been made, in list
  // order: publish the devices present now.
  virtual void start() {}
  // Called once before the server goes, in reverse list order: stop every
  // device's IO (no cycle runs when this returns) and withdraw the devices.
  virtual void stop() = 0;

  // A client writes the system's default of that direction ('dIn ' or
  // 'dOut'). Nothing: not this backend's device, the server sets the default
  // itself. A backend whose system keeps its own defaults forwards the
  // choice and answers that call's status; the server's default then follows
  // when the backend reports the system's new choice.
  virtual std::optional<OSStatus> requestDefaultDevice(bool /*input*/, AudioObjectID /*device*/) {
    return std::nullopt;
  }

  // Manual clock: the host time at which this backend's next IO cycle is due,
  // nothing while none of its devices runs IO.
  virtual std::optional<std::uint64_t> nextManualCycle() { return std::nullopt; }
  // Runs that one cycle, its time stamps taken at `hostTime`.
  virtual void runManualCycle(std::uint64_t /*hostTime*/) {}
};

// Makes one backend for a server that is being made (the server is not yet
// shared: keep the reference, call nothing on it before start()).
using DeviceBackendFactory = std::function<std::unique_ptr<DeviceBackend>(AudioServer&)>;

// The simulated devices and the in-process driver plug-in host, in this order.
std::vector<DeviceBackendFactory> defaultDeviceBackends();
DeviceBackendFactory simulatedDeviceBackend();
DeviceBackendFactory plugInHostBackend();

}  // namespace platform::coreaudio
