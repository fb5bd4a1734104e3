// Graph-paced IO on a plug-in device. The real-time rules of read and write
// are at the top of PlugInDriverIO.h: no allocation, no lock, no waiting, no
// driver call but the three IO operations; unload meets them through the
// in-flight count and the gone flag.
#include "platform/coreaudio/PlugInDriverIO.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/RealtimeSection.h"
#include "platform/coreaudio/detail/LoadedPlugIn.h"

namespace platform::coreaudio {

// ---- opening (not real time) ----------------------------------------------------------

std::unique_ptr<PlugInDriverIO> PlugInHost::openDriverIO(AudioObjectID device, OSStatus* status) {
  // Failing exits go through here, so the caller gets an empty pointer together with the reason
  // when it passed a status.
  auto answer = [&](OSStatus s) {
    if (status) *status = s;
    return nullptr;
  };
  // The shared pointer is copied under the lock, so the plug-in's record outlives mutex_ being
  // released, and the opened object then keeps it.
  std::shared_ptr<LoadedPlugIn> plugIn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : plugIns_)
      if (p->toLocal(device) != 0) plugIn = p;
  }
  if (!plugIn) return answer(kAudioHardwareBadObjectError);
  std::unique_ptr<PlugInDriverIO> io(new PlugInDriverIO());
  io->plugIn_ = plugIn;
  io->device_ = device;
  io->local_ = plugIn->toLocal(device);
  {
    // The search above only picks the plug-in that the ID belongs to. This check requires a
    // published device, so the ID of a stream or a box is refused.
    std::lock_guard<std::recursive_mutex> lock(plugIn->syncMutex);
    if (!plugIn->devices.count(io->local_)) return answer(kAudioHardwareBadDeviceError);
  }
  // Without a stream in that scope it answers 0 and leaves the channel count at 0, which read and
  // write take as nothing to do for that direction.
  auto firstStream = [&](AudioObjectPropertyScope scope, std::uint32_t& channels) {
    const auto streams = plugIn->localList(io->local_, kAudioDevicePropertyStreams, scope);
    if (streams.empty()) return AudioObjectID{0};
    auto format = plugIn->localValue<pi::AudioStreamBasicDescription>(
        streams.front(), kAudioStreamPropertyVirtualFormat);
    channels = format ? format->mChannelsPerFrame : 0;
    return streams.front();
  };
  io->inStream_ = firstStream(kAudioObjectPropertyScopeInput, io->inChannels_);
  io->outStream_ = firstStream(kAudioObjectPropertyScopeOutput, io->outChannels_);
  // The floor of 1 keeps the slice loops of read and write moving: a slice of 0 frames would never
  // reach the end of a request.
  io->slice_ = std::max<std::uint32_t>(
      1, plugIn->localValue<std::uint32_t>(io->local_, kAudioDevicePropertyBufferFrameSize)
             .value_or(512));
  // With 512 frames, 2 input and 8 output channels this makes 512 × 8 = 4096 floats. It is sized
  // here because write may not allocate.
  io->scratch_.assign(static_cast<std::size_t>(io->slice_) *
                          std::max<std::uint32_t>(1, std::max(io->inChannels_, io->outChannels_)),
                      0.0f);
  {
    DriverCall call(*plugIn);
    if (!call.ok) return answer(kAudioHardwareBadObjectError);
    io->client_ = plugIn->nextClientID.fetch_add(1);
    pi::CFStringRef bundle = nullptr;
    const std::string bundleID = clientBundleID();
    if (!bundleID.empty())
      bundle = pi::CFStringCreateWithCString(nullptr, bundleID.c_str(), pi::kCFStringEncodingUTF8);
    const pi::AudioServerPlugInClientInfo info{io->client_, getpid(), true, bundle};
    OSStatus s = plugIn->ops().AddDeviceClient(plugIn->driver, io->local_, &info);
    if (s == 0) {
      s = plugIn->ops().StartIO(plugIn->driver, io->local_, io->client_);
      // The client was added but its IO did not start, so it is removed again and the driver keeps
      // no half-opened client.
      if (s != 0) plugIn->ops().RemoveDeviceClient(plugIn->driver, io->local_, &info);
    }
    if (bundle) pi::CFRelease(bundle);
    if (s != 0) return answer(s);
  }
  {
    // From here on unload finds this object in driverIOs and can mark it gone.
    std::lock_guard<std::mutex> lock(plugIn->driverIOMutex);
    plugIn->driverIOs.insert(io.get());
  }
  if (status) *status = 0;
  return io;
}

// ---- unload and close (not real time) ------------------------------------------------

void PlugInDriverIO::markGone() {
  // The flag goes up before the count is read, while read and write raise the count before they
  // read the flag. With sequentially consistent order at least one side sees the other, so no call
  // slips past the wait.
  gone_.store(true, std::memory_order_seq_cst);
  while (inFlight_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

PlugInDriverIO::~PlugInDriverIO() {
  {
    // Taken off the list first, so that unload cannot call markGone on an object that is being
    // destroyed.
    std::lock_guard<std::mutex> lock(plugIn_->driverIOMutex);
    plugIn_->driverIOs.erase(this);
  }
  DriverCall call(*plugIn_);
  // Once unload has marked this object, the driver must not be called any more, not even to stop
  // the client.
  if (gone_.load() || !call.ok) return;
  plugIn_->ops().StopIO(plugIn_->driver, local_, client_);
  const pi::AudioServerPlugInClientInfo info{client_, getpid(), true, nullptr};
  plugIn_->ops().RemoveDeviceClient(plugIn_->driver, local_, &info);
}

// ---- the two real-time paths ---------------------------------------------------------

void PlugInDriverIO::read(double sampleTime, float* out, std::uint32_t frames) noexcept {
  const std::size_t channels = inChannels_;
  inFlight_.fetch_add(1, std::memory_order_seq_cst);
  // Counting comes before this test so that markGone waits for a call that saw the flag down. A
  // device without an input stream has 0 channels, and then the fill writes nothing.
  if (gone_.load(std::memory_order_seq_cst) || inStream_ == 0) {
    inFlight_.fetch_sub(1, std::memory_order_seq_cst);
    std::fill(out, out + frames * channels, 0.0f);
    return;
  }
  realtime::Section section;
  auto& ops = plugIn_->ops();
  // A request of 1200 frames with a slice of 512 runs as blocks of 512, 512 and 176 frames, at
  // sampleTime, sampleTime + 512 and sampleTime + 1024.
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min(slice_, frames - done);
    pi::AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = counter_++;
    info.mNominalIOBufferFrameSize = slice_;
    const double t = sampleTime + done;
    // Input can be read only after it has been captured, so the block starts at t and the current
    // time is its end, t + n.
    info.mInputTime = stamp(t, 0);
    info.mCurrentTime = stamp(t + n, 0);
    info.mOutputTime = stamp(t + n, 0);
    float* block = out + done * channels;
    const pi::UInt32 op = pi::kAudioServerPlugInIOOperationReadInput;
    ops.BeginIOOperation(plugIn_->driver, local_, client_, op, n, &info);
    // A failed operation silences this block alone. EndIOOperation still follows, so each Begin
    // keeps its End.
    if (ops.DoIOOperation(plugIn_->driver, local_, inStream_, client_, op, n, &info, block,
                          nullptr) != 0)
      std::fill(block, block + n * channels, 0.0f);
    ops.EndIOOperation(plugIn_->driver, local_, client_, op, n, &info);
    done += n;
  }
  inFlight_.fetch_sub(1, std::memory_order_seq_cst);
}

void PlugInDriverIO::write(double sampleTime, const float* in, std::uint32_t frames) noexcept {
  const std::size_t channels = outChannels_;
  inFlight_.fetch_add(1, std::memory_order_seq_cst);
  if (gone_.load(std::memory_order_seq_cst) || outStream_ == 0) {
    inFlight_.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  realtime::Section section;
  auto& ops = plugIn_->ops();
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min(slice_, frames - done);
    pi::AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = counter_++;
    info.mNominalIOBufferFrameSize = slice_;
    const double t = sampleTime + done;
    // The block is written as it falls due: never "in the past".
    info.mCurrentTime = stamp(t, 0);
    info.mInputTime = stamp(t, 0);
    info.mOutputTime = stamp(t, 0);
    // The caller's samples are const while the driver gets a writable buffer, so it works on a
    // copy. The block fits, since n is at most slice_ and the scratch is sized for the widest
    // stream.
    std::copy(in + done * channels, in + (done + n) * channels, scratch_.begin());
    const pi::UInt32 op = pi::kAudioServerPlugInIOOperationWriteMix;
    ops.BeginIOOperation(plugIn_->driver, local_, client_, op, n, &info);
    ops.DoIOOperation(plugIn_->driver, local_, outStream_, client_, op, n, &info, scratch_.data(),
                      nullptr);
    ops.EndIOOperation(plugIn_->driver, local_, client_, op, n, &info);
    done += n;
  }
  inFlight_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace platform::coreaudio
