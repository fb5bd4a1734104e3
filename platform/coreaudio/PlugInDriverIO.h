// Graph-paced IO on a plug-in device: the audio host's two real-time paths
// into a driver.
//
// Real-time rules of read and write (they run on the graph's process thread):
// - They may: call the driver's BeginIOOperation, DoIOOperation and
//   EndIOOperation for the device and this client; copy into the scratch
//   buffer sized at open (one slice of the widest stream); fill the caller's
//   buffer with silence; count on their own atomics (inFlight_, gone_) and the
//   cycle counter.
// - They may not: allocate or free, take a lock (the plug-in's driverIOMutex
//   and syncMutex belong to open, destruction and unload), wait or sleep, log,
//   call any other driver operation (clients, StartIO/StopIO, properties), or
//   read the plug-in's object maps.
// - Unload is safe against them without a lock: each call counts itself in
//   inFlight_ before it reads gone_; unload sets gone_ and waits until no call
//   is in flight (markGone), so a call either finished with the driver or
//   never touches it.
// - One thread at a time per object: the cycle counter and the scratch buffer
//   are not shared. Each runs inside a realtime::Section, so the server's
//   real-time checks count what they do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

struct LoadedPlugIn;

// IO on one device of a loaded driver run by a caller that paces the driver
// itself (a graph's process callback) instead of the host's IO threads. It is
// one client of the driver, started when opened (PlugInHost::openDriverIO)
// and stopped when destroyed. read and write cut a request into slices of the
// device's IO buffer size and call the driver's IO operation on the device's
// first stream of that direction with that sample time. Once the driver is
// unloaded they read silence and drop what is written (alive() is false).
class PlugInDriverIO {
 public:
  ~PlugInDriverIO();
  PlugInDriverIO(const PlugInDriverIO&) = delete;
  PlugInDriverIO& operator=(const PlugInDriverIO&) = delete;

  AudioObjectID device() const { return device_; }
  std::uint32_t sliceFrames() const { return slice_; }
  // Interleaved channels of the first input / output stream (0: none).
  std::uint32_t channels(bool input) const { return input ? inChannels_ : outChannels_; }
  bool alive() const noexcept { return !gone_.load(std::memory_order_acquire); }

  // Fills frames × channels(true) samples read at sample time `sampleTime`.
  void read(double sampleTime, float* interleaved, std::uint32_t frames) noexcept;
  // Writes frames × channels(false) samples at sample time `sampleTime`.
  void write(double sampleTime, const float* interleaved, std::uint32_t frames) noexcept;

 private:
  friend class PlugInHost;
  friend struct LoadedPlugIn;
  PlugInDriverIO() = default;
  void markGone();
  std::shared_ptr<LoadedPlugIn> plugIn_;
  AudioObjectID device_ = 0, local_ = 0;
  AudioObjectID inStream_ = 0, outStream_ = 0;
  std::uint32_t inChannels_ = 0, outChannels_ = 0, slice_ = 0, client_ = 0;
  std::vector<float> scratch_;
  std::uint64_t counter_ = 0;
  std::atomic<bool> gone_{false};
  std::atomic<int> inFlight_{0};
};

}  // namespace platform::coreaudio
