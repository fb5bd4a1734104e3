// The IO procedure table of one device and the per-cycle work shared by every
// device backend: call each running procedure with the device's input and a
// zeroed output, mix the outputs. Cycles are lock-free and allocation-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"

namespace platform::coreaudio {

struct IOLayout {
  std::vector<std::uint32_t> inputChannels;   // per input stream
  std::vector<std::uint32_t> outputChannels;  // per output stream
  std::uint32_t maxFrames = 4096;
};

struct IOProcSlot {
  std::atomic<bool> allocated{false};
  std::atomic<bool> running{false};
  std::atomic<int> inflight{0};
  AudioDeviceIOBlock block;
  std::vector<std::vector<float>> outputs;  // per output stream
  std::vector<std::uint8_t> outputListBytes;
};

class DeviceIO {
 public:
  static constexpr std::size_t kMaxProcs = 32;

  explicit DeviceIO(IOLayout layout);
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  OSStatus create(AudioDeviceIOBlock block, AudioDeviceIOProcID* out);
  // Each answers '!obj'-style errors for an unknown procedure. `edge` tells
  // whether the device's IO as a whole started (first running procedure) or
  // stopped (last one).
  OSStatus start(AudioDeviceIOProcID id, bool* edge);
  OSStatus stop(AudioDeviceIOProcID id, bool* edge, bool* wasRunning = nullptr);
  OSStatus destroy(AudioDeviceIOProcID id, bool* edge, bool* wasRunning = nullptr);
  bool isRunning(AudioDeviceIOProcID id);
  bool exists(AudioDeviceIOProcID id);
  // Stops every procedure (device removal); answers whether any was running.
  bool stopAll();

  bool running() const noexcept { return runningCount_.load(std::memory_order_acquire) > 0; }
  int runningProcedures() const noexcept { return runningCount_.load(std::memory_order_acquire); }
  // Whether the calling thread is inside one of this device's cycles.
  bool inCycleOnThisThread() const noexcept;
  const IOLayout& layout() const noexcept { return layout_; }
  // The rate the device's cycles run at, published by the backend before
  // the first cycle at that rate (0: not told). Read on the IO thread.
  void setSampleRate(double rate) noexcept { sampleRate_.store(rate, std::memory_order_release); }
  double sampleRate() const noexcept { return sampleRate_.load(std::memory_order_acquire); }
  // Only while no procedure runs.
  void setLayout(IOLayout layout);

  // IO thread: the backend fills the input buffers (frames × channels,
  // interleaved), runs the cycle, then reads the output mix.
  float* input(std::size_t stream) noexcept { return inputs_[stream].data(); }
  const float* outputMix(std::size_t stream) const noexcept { return mixes_[stream].data(); }
  void cycle(std::uint32_t frames, const AudioTimeStamp& now, const AudioTimeStamp& inputTime,
             const AudioTimeStamp& outputTime) noexcept;

 private:
  IOProcSlot* find(AudioDeviceIOProcID id) noexcept;
  void allocateSlotBuffers(IOProcSlot& slot);
  void rebuildInputList();
  static void fillList(std::vector<std::uint8_t>& bytes, std::vector<std::vector<float>>& buffers,
                       const std::vector<std::uint32_t>& channels, std::uint32_t frames);

  std::mutex controlMutex_;
  IOLayout layout_;
  std::array<IOProcSlot, kMaxProcs> slots_;
  std::atomic<int> runningCount_{0};
  std::atomic<double> sampleRate_{0};
  std::vector<std::vector<float>> inputs_;
  std::vector<std::vector<float>> mixes_;
  std::vector<std::uint8_t> inputListBytes_;
};

}  // namespace platform::coreaudio
