// A device's IO procedure table and per-cycle work; cycles run on the device's IO thread.
#include "platform/coreaudio/detail/DeviceIO.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/coreaudio/RealtimeSection.h"

namespace platform::coreaudio {
namespace {
// Keeps a fixed table of IO procedures for one device and runs them once per cycle. Creating,
// starting, stopping and destroying take a mutex, while a cycle takes none and meets them only
// through each slot's atomic flags and in-flight count. Audio goes from the device's input buffers
// to each running block, from there into that slot's private outputs, and then by addition into
// the mixes. This thread-local marks the device whose cycle the current thread is in, which lets a
// block stop or destroy its own procedure without waiting for itself.
thread_local const DeviceIO* tlsCycleDevice = nullptr;
}

DeviceIO::DeviceIO(IOLayout layout) { setLayout(std::move(layout)); }

bool DeviceIO::inCycleOnThisThread() const noexcept { return tlsCycleDevice == this; }

// Must run with no cycle in progress, since cycles read the layout and these buffers without the
// lock. Buffer lists hold raw pointers into the sample vectors, so the input list and the lists of
// allocated slots are rebuilt once the vectors are replaced.
void DeviceIO::setLayout(IOLayout layout) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  layout_ = std::move(layout);
  inputs_.assign(layout_.inputChannels.size(), {});
  for (std::size_t i = 0; i < inputs_.size(); ++i)
    inputs_[i].assign(static_cast<std::size_t>(layout_.maxFrames) * layout_.inputChannels[i], 0.0f);
  mixes_.assign(layout_.outputChannels.size(), {});
  for (std::size_t i = 0; i < mixes_.size(); ++i)
    mixes_[i].assign(static_cast<std::size_t>(layout_.maxFrames) * layout_.outputChannels[i], 0.0f);
  rebuildInputList();
  for (auto& slot : slots_)
    if (slot.allocated.load()) allocateSlotBuffers(slot);
}

void DeviceIO::fillList(std::vector<std::uint8_t>& bytes, std::vector<std::vector<float>>& buffers,
                        const std::vector<std::uint32_t>& channels, std::uint32_t frames) {
  const auto n = static_cast<std::uint32_t>(buffers.size());
  // A list of zero buffers still gets room for one, because AudioBufferList itself declares one
  // element; mNumberBuffers stays 0.
  bytes.assign(audioBufferListSize(std::max<std::uint32_t>(n, 1)), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  list->mNumberBuffers = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    list->mBuffers[i].mNumberChannels = channels[i];
    list->mBuffers[i].mDataByteSize = frames * channels[i] * 4;
    list->mBuffers[i].mData = buffers[i].data();
  }
}

void DeviceIO::rebuildInputList() {
  fillList(inputListBytes_, inputs_, layout_.inputChannels, layout_.maxFrames);
}

void DeviceIO::allocateSlotBuffers(IOProcSlot& slot) {
  slot.outputs.assign(layout_.outputChannels.size(), {});
  for (std::size_t i = 0; i < slot.outputs.size(); ++i)
    slot.outputs[i].assign(static_cast<std::size_t>(layout_.maxFrames) * layout_.outputChannels[i],
                           0.0f);
  fillList(slot.outputListBytes, slot.outputs, layout_.outputChannels, layout_.maxFrames);
}

// An id is the address of a slot, and it is only compared, not dereferenced, so an unknown or null
// pointer simply finds nothing. The caller holds controlMutex_.
IOProcSlot* DeviceIO::find(AudioDeviceIOProcID id) noexcept {
  for (auto& slot : slots_)
    if (&slot == id && slot.allocated.load()) return &slot;
  return nullptr;
}

OSStatus DeviceIO::create(AudioDeviceIOBlock block, AudioDeviceIOProcID* out) {
  if (!out || !block) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(controlMutex_);
  for (auto& slot : slots_) {
    if (slot.allocated.load()) continue;
    slot.block = std::move(block);
    allocateSlotBuffers(slot);
    // Set last, once the block and buffers are in place. With all kMaxProcs slots taken, the loop
    // ends and the call fails.
    slot.allocated.store(true);
    *out = &slot;
    return kAudioHardwareNoError;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus DeviceIO::start(AudioDeviceIOProcID id, bool* edge) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  *edge = false;
  auto* slot = find(id);
  if (!slot) return kAudioHardwareBadObjectError;
  // A repeated start succeeds with edge false and leaves the count alone, so each running
  // procedure is counted once.
  if (slot->running.load()) return kAudioHardwareNoError;
  slot->running.store(true);
  *edge = runningCount_.fetch_add(1) == 0;
  return kAudioHardwareNoError;
}

bool DeviceIO::isRunning(AudioDeviceIOProcID id) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  auto* slot = find(id);
  return slot && slot->running.load();
}

bool DeviceIO::exists(AudioDeviceIOProcID id) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  return find(id) != nullptr;
}

OSStatus DeviceIO::stop(AudioDeviceIOProcID id, bool* edge, bool* wasRunning) {
  IOProcSlot* slot = nullptr;
  {
    // The lock covers only the state change; the wait below runs without it, so a block still
    // finishing can call methods that take the mutex.
    std::lock_guard<std::mutex> lock(controlMutex_);
    *edge = false;
    if (wasRunning) *wasRunning = false;
    slot = find(id);
    if (!slot) return kAudioHardwareBadObjectError;
    if (!slot->running.load()) return kAudioHardwareNoError;
    if (wasRunning) *wasRunning = true;
    slot->running.store(false);
    *edge = runningCount_.fetch_sub(1) == 1;
  }
  // A cycle that entered before the flag fell finishes its call; wait for it,
  // unless this is that very call stopping its own device.
  if (tlsCycleDevice != this)
    while (slot->inflight.load() != 0) std::this_thread::yield();
  return kAudioHardwareNoError;
}

OSStatus DeviceIO::destroy(AudioDeviceIOProcID id, bool* edge, bool* wasRunning) {
  const OSStatus status = stop(id, edge, wasRunning);
  if (status != kAudioHardwareNoError) return status;
  // stop released the lock, so the slot is looked up again in case another thread destroyed it in
  // between.
  std::lock_guard<std::mutex> lock(controlMutex_);
  auto* slot = find(id);
  if (!slot) return kAudioHardwareBadObjectError;
  if (tlsCycleDevice == this) {
    // Destroyed from its own call: keep the block alive until the cycle ends.
    slot->allocated.store(false);
    return kAudioHardwareNoError;
  }
  // stop has already waited out a call in progress, so the block can be released here.
  slot->block = nullptr;
  slot->allocated.store(false);
  return kAudioHardwareNoError;
}

bool DeviceIO::stopAll() {
  bool any = false;
  for (auto& slot : slots_) {
    bool edge = false;
    if (slot.allocated.load() && slot.running.load()) {
      // Called without holding controlMutex_, which stop takes itself and which is not recursive.
      // The edge is dropped; the return value tells the caller instead.
      stop(&slot, &edge);
      any = true;
    }
  }
  return any;
}

void DeviceIO::cycle(std::uint32_t frames, const AudioTimeStamp& now,
                     const AudioTimeStamp& inputTime, const AudioTimeStamp& outputTime) noexcept {
  realtime::Section section;
  // Saved and restored at the end, so a cycle run inside another device's cycle on the same thread
  // leaves the outer marker intact.
  const DeviceIO* previous = tlsCycleDevice;
  tlsCycleDevice = this;
  // Buffers hold maxFrames, so a request for 5000 frames with a maximum of 4096 is cut to 4096.
  frames = std::min(frames, layout_.maxFrames);
  auto* inList = reinterpret_cast<AudioBufferList*>(inputListBytes_.data());
  for (std::uint32_t i = 0; i < inList->mNumberBuffers; ++i)
    inList->mBuffers[i].mDataByteSize = frames * layout_.inputChannels[i] * 4;
  for (std::size_t s = 0; s < mixes_.size(); ++s)
    std::memset(mixes_[s].data(), 0,
                static_cast<std::size_t>(frames) * layout_.outputChannels[s] * 4);
  for (auto& slot : slots_) {
    if (!slot.running.load(std::memory_order_relaxed)) continue;
    slot.inflight.fetch_add(1);
    // Checked again after raising inflight. stop clears running and then reads inflight, so either
    // this load sees false and skips the block, or stop sees the count and waits.
    if (slot.running.load()) {
      auto* outList = reinterpret_cast<AudioBufferList*>(slot.outputListBytes.data());
      for (std::uint32_t s = 0; s < outList->mNumberBuffers; ++s) {
        const std::size_t count = static_cast<std::size_t>(frames) * layout_.outputChannels[s];
        outList->mBuffers[s].mDataByteSize = static_cast<std::uint32_t>(count * 4);
        // Size and pointer are reset each cycle because the block may have changed them. For 512
        // frames of 2 channels, count is 1024 samples and the size 4096 bytes.
        outList->mBuffers[s].mData = slot.outputs[s].data();
        std::memset(slot.outputs[s].data(), 0, count * 4);
      }
      slot.block(&now, inList, &inputTime, outList, &outputTime);
      for (std::size_t s = 0; s < mixes_.size(); ++s) {
        const std::size_t count = static_cast<std::size_t>(frames) * layout_.outputChannels[s];
        // Mixing reads the slot's own buffer, so samples count only if the block wrote them there,
        // not if it pointed mData elsewhere. Sums are not clipped.
        const float* src = slot.outputs[s].data();
        float* dst = mixes_[s].data();
        for (std::size_t k = 0; k < count; ++k) dst[k] += src[k];
      }
    }
    slot.inflight.fetch_sub(1);
  }
  tlsCycleDevice = previous;
}

}  // namespace platform::coreaudio
