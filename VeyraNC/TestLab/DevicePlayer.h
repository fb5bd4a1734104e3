#pragma once

// One playback of a mono signal into an output device through an IO
// procedure: the same frame goes to every channel of every output buffer.
// Main thread, except render(), which runs on the device's IO thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"

namespace veyra::nc {

// A failing audio-server call, with its status. what() is the platform's
// wording for an OSStatus error.
class OSStatusError final : public std::runtime_error {
 public:
  explicit OSStatusError(platform::coreaudio::OSStatus status);
  platform::coreaudio::OSStatus status() const noexcept { return status_; }

 private:
  platform::coreaudio::OSStatus status_;
};

// "The operation couldn’t be completed. (OSStatus error <status>.)"
std::string osStatusDescription(platform::coreaudio::OSStatus status);

class DevicePlayer final {
 public:
  DevicePlayer(platform::coreaudio::AudioObjectID device, std::vector<float> samples);
  // Stops the device for the procedure and destroys it: nothing plays once
  // the player is gone.
  ~DevicePlayer();
  DevicePlayer(const DevicePlayer&) = delete;
  DevicePlayer& operator=(const DevicePlayer&) = delete;

  // Creates the IO procedure and starts the device for it. Throws
  // OSStatusError with the failing call's status (0 when the creation gave no
  // procedure); nothing is left registered then. Called once.
  void start();
  // Stops and destroys the procedure; harmless when there is none.
  void stop() noexcept;

  // One IO cycle (IO thread): writes the next frames of the signal, or
  // silence past its end, into every channel of every buffer with data, then
  // advances by the largest buffer. Never allocates or locks.
  void render(platform::coreaudio::AudioBufferList* output) noexcept;

  platform::coreaudio::AudioObjectID device() const noexcept { return device_; }
  bool hasProcedure() const noexcept { return procID_ != nullptr; }
  // The end of the signal has been written (readable from any thread).
  bool finished() const noexcept;
  std::size_t sampleCount() const noexcept;

 private:
  struct Core;
  platform::coreaudio::AudioObjectID device_;
  std::shared_ptr<Core> core_;
  platform::coreaudio::AudioDeviceIOProcID procID_ = nullptr;
};

}  // namespace veyra::nc
