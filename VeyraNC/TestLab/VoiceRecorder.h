#pragma once

// Records the first channel of a microphone at the device's own rate through
// the HAL output unit's input side, into storage reserved up front (no lock
// or allocation on the IO thread). Main thread, except the input callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/Types.h"

namespace veyra::nc {

class VoiceRecorder final {
 public:
  // Why opening failed: the device could not be selected (with the status),
  // or the unit could not be set up or started (with a description).
  struct Failure {
    enum class Kind { cannotOpenDevice, cannotStart };
    Kind kind = Kind::cannotStart;
    platform::coreaudio::OSStatus status = 0;
    std::string description;
  };

  // Opens the microphone (none: the system's default input) and starts
  // capturing, keeping up to `maximumSeconds` (plus one slice). On failure
  // nothing is left running and `failure` says why.
  static std::unique_ptr<VoiceRecorder> start(
      std::optional<platform::coreaudio::AudioObjectID> device, double maximumSeconds,
      Failure& failure);
  // Stops capturing (if still running) and releases the unit.
  ~VoiceRecorder();
  VoiceRecorder(const VoiceRecorder&) = delete;
  VoiceRecorder& operator=(const VoiceRecorder&) = delete;

  double sampleRate() const noexcept { return sampleRate_; }
  // Samples captured so far (any thread; a count never covers a half-written slice).
  std::size_t capturedCount() const noexcept { return count_.load(std::memory_order_acquire); }
  // Stops capturing and hands out everything captured.
  std::vector<float> finish();

 private:
  VoiceRecorder() = default;
  static platform::coreaudio::OSStatus inputCallback(
      void* refCon, platform::coreaudio::AudioUnitRenderActionFlags* flags,
      const platform::coreaudio::AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
      platform::coreaudio::AudioBufferList* data);
  void stopUnit() noexcept;

  platform::coreaudio::AudioUnit unit_ = nullptr;
  bool running_ = false;
  double sampleRate_ = 48000;
  std::vector<float> storage_;
  std::atomic<std::size_t> count_{0};
  std::uint32_t maxFrames_ = 4096;
  std::vector<float> slice_;
  std::vector<std::uint64_t> listStorage_;
};

}  // namespace veyra::nc
