// Playback into an output device through an IO procedure. start/stop on the
// main thread; render on the device's IO thread.

#include "VeyraNC/TestLab/DevicePlayer.h"

#include <algorithm>
#include <cstring>

namespace veyra::nc {

namespace ca = platform::coreaudio;

std::string osStatusDescription(ca::OSStatus status) {
  return "The operation couldn’t be completed. (OSStatus error " + std::to_string(status) + ".)";
}

OSStatusError::OSStatusError(ca::OSStatus status)
    : std::runtime_error(osStatusDescription(status)), status_(status) {}

// What the IO procedure reads and writes. The procedure holds it, so a cycle
// that arrives while the player is going away still finds valid memory; once
// `live` is cleared it writes nothing.
struct DevicePlayer::Core {
  explicit Core(std::vector<float> s) : samples(std::move(s)) {}
  // Constant from construction on, so the IO thread can read it without a lock.
  const std::vector<float> samples;
  std::size_t cursor = 0;  // IO thread only
  std::atomic<bool> finished{false};
  std::atomic<bool> live{true};

  // Each buffer is filled from the same cursor, so several buffers carry the same stretch of
  // signal in parallel. With 10 samples, the cursor at 8 and 512 frames asked for, two samples and
  // 510 zeros are written, the cursor moves to 520 and the playback is finished.
  void render(ca::AudioBufferList* output) noexcept {
    if (!output || !live.load(std::memory_order_acquire)) return;
    std::size_t advance = 0;
    const std::size_t count = samples.size();
    for (std::uint32_t b = 0; b < output->mNumberBuffers; ++b) {
      ca::AudioBuffer& buffer = output->mBuffers[b];
      if (!buffer.mData) continue;
      // A buffer that reports 0 channels is treated as mono, which keeps the division below
      // defined.
      const std::uint32_t channels = std::max<std::uint32_t>(buffer.mNumberChannels, 1);
      const std::size_t frames = buffer.mDataByteSize / (channels * sizeof(float));
      auto* out = static_cast<float*>(buffer.mData);
      for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = cursor + i;
        const float v = at < count ? samples[at] : 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
      }
      advance = std::max(advance, frames);
    }
    cursor += advance;
    // The release store pairs with the acquire load in finished(). This thread is the flag's only
    // writer, so the relaxed look is enough to avoid storing it again on every later cycle. An
    // empty signal finishes on its first cycle.
    if (cursor >= count && !finished.load(std::memory_order_relaxed))
      finished.store(true, std::memory_order_release);
  }
};

DevicePlayer::DevicePlayer(ca::AudioObjectID device, std::vector<float> samples)
    : device_(device), core_(std::make_shared<Core>(std::move(samples))) {}

DevicePlayer::~DevicePlayer() { stop(); }

void DevicePlayer::start() {
  ca::AudioDeviceIOProcID proc = nullptr;
  // The block captures this shared pointer and not the player, so the core lives as long as the
  // block does.
  auto core = core_;
  ca::OSStatus status = ca::AudioDeviceCreateIOProcIDWithBlock(
      &proc, device_, nullptr,
      [core](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
             ca::AudioBufferList* output, const ca::AudioTimeStamp*) { core->render(output); });
  if (status != 0) throw OSStatusError(status);
  if (!proc) throw OSStatusError(0);
  // Kept before the start, so that stop() finds the procedure and destroys it if the device does
  // not start.
  procID_ = proc;
  status = ca::AudioDeviceStart(device_, procID_);
  if (status != 0) {
    stop();
    throw OSStatusError(status);
  }
}

void DevicePlayer::stop() noexcept {
  // Cleared first, and even without a procedure, so a cycle that begins during the teardown writes
  // nothing. Nothing sets it again: a stopped player stays silent for good.
  core_->live.store(false, std::memory_order_release);
  if (!procID_) return;
  ca::AudioDeviceStop(device_, procID_);
  ca::AudioDeviceDestroyIOProcID(device_, procID_);
  // Makes a second call, such as the destructor's after an explicit stop(), return early.
  procID_ = nullptr;
}

void DevicePlayer::render(ca::AudioBufferList* output) noexcept { core_->render(output); }

bool DevicePlayer::finished() const noexcept {
  return core_->finished.load(std::memory_order_acquire);
}

std::size_t DevicePlayer::sampleCount() const noexcept { return core_->samples.size(); }

}  // namespace veyra::nc
