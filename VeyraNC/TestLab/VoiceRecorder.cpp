// Microphone capture for the Test Lab over the HAL output unit. Main thread;
// inputCallback runs on the device's IO thread.

#include "VeyraNC/TestLab/VoiceRecorder.h"

#include <algorithm>
#include <cmath>

#include "platform/coreaudio/AudioHardware.h"
#include "VeyraNC/TestLab/DevicePlayer.h"

namespace veyra::nc {

namespace ca = platform::coreaudio;

// Captures microphone input on the device's IO thread and hands it to the main thread as one block
// of mono samples. start configures the HAL unit step by step, sizes the buffers and only then
// starts it; inputCallback pulls each slice and appends it to storage_; finish stops the unit and
// copies out the filled part. count_ is the link between the threads: samples below it are
// complete, and the callback writes only above it.
std::unique_ptr<VoiceRecorder> VoiceRecorder::start(std::optional<ca::AudioObjectID> device,
                                                    double maximumSeconds, Failure& failure) {
  auto cannotStart = [&](ca::OSStatus status) {
    failure = {Failure::Kind::cannotStart, status, osStatusDescription(status)};
    return nullptr;
  };
  ca::AudioComponentDescription description{ca::kAudioUnitType_Output,
                                            ca::kAudioUnitSubType_HALOutput,
                                            ca::kAudioUnitManufacturer_Apple, 0, 0};
  ca::AudioComponent component = ca::AudioComponentFindNext(nullptr, &description);
  if (!component) return cannotStart(ca::kAudioHardwareUnspecifiedError);
  // From here the recorder owns the unit, so an early return disposes of it through the
  // destructor.
  std::unique_ptr<VoiceRecorder> recorder(new VoiceRecorder());
  ca::OSStatus status = ca::AudioComponentInstanceNew(component, &recorder->unit_);
  if (status != 0) return cannotStart(status);
  if (!recorder->unit_) return cannotStart(ca::kAudioHardwareUnspecifiedError);
  ca::AudioUnit unit = recorder->unit_;

  const std::uint32_t on = 1, off = 0;
  // On the HAL unit, element 1 is the input side and element 0 the output side. IO has to be
  // enabled before the device is chosen.
  status = ca::AudioUnitSetProperty(unit, ca::kAudioOutputUnitProperty_EnableIO,
                                    ca::kAudioUnitScope_Input, 1, &on, sizeof on);
  if (status == 0)
    status = ca::AudioUnitSetProperty(unit, ca::kAudioOutputUnitProperty_EnableIO,
                                      ca::kAudioUnitScope_Output, 0, &off, sizeof off);
  if (status != 0) return cannotStart(status);

  if (device) {
    status = ca::AudioUnitSetProperty(unit, ca::kAudioOutputUnitProperty_CurrentDevice,
                                      ca::kAudioUnitScope_Global, 0, &*device, sizeof *device);
    if (status != 0) {
      // Only a device the caller named gives cannotOpenDevice; trouble with the default input
      // counts as cannotStart.
      failure = {Failure::Kind::cannotOpenDevice, status, {}};
      return nullptr;
    }
  } else {
    // The unit starts on the default output; a recording wants the default input.
    const auto input =
        ca::readUInt32Property(ca::kAudioObjectSystemObject,
                               ca::globalAddress(ca::kAudioHardwarePropertyDefaultInputDevice));
    // Object ID 0 means there is no default input.
    if (!input || *input == 0) return cannotStart(ca::kAudioHardwareBadDeviceError);
    status = ca::AudioUnitSetProperty(unit, ca::kAudioOutputUnitProperty_CurrentDevice,
                                      ca::kAudioUnitScope_Global, 0, &*input, sizeof *input);
    if (status != 0) return cannotStart(status);
  }

  ca::AudioStreamBasicDescription deviceFormat{};
  std::uint32_t size = sizeof deviceFormat;
  status = ca::AudioUnitGetProperty(unit, ca::kAudioUnitProperty_StreamFormat,
                                    ca::kAudioUnitScope_Input, 1, &deviceFormat, &size);
  if (status != 0) return cannotStart(status);
  // The rate sizes storage_ below, so a NaN, infinite or extreme value has to be refused before it
  // is multiplied and cast.
  if (!std::isfinite(deviceFormat.mSampleRate) || deviceFormat.mSampleRate < 1000 ||
      deviceFormat.mSampleRate > 768000 || deviceFormat.mChannelsPerFrame == 0)
    return cannotStart(ca::kAudioHardwareBadDeviceError);
  recorder->sampleRate_ = deviceFormat.mSampleRate;

  // One channel at the device's rate: the unit maps the device's first
  // channel to it and leaves the others out.
  const auto clientFormat = ca::makeFloatFormat(recorder->sampleRate_, 1, false);
  status =
      ca::AudioUnitSetProperty(unit, ca::kAudioUnitProperty_StreamFormat,
                               ca::kAudioUnitScope_Output, 1, &clientFormat, sizeof clientFormat);
  if (status != 0) return cannotStart(status);
  std::uint32_t maxFrames = 4096;
  size = sizeof maxFrames;
  if (ca::AudioUnitGetProperty(unit, ca::kAudioUnitProperty_MaximumFramesPerSlice,
                               ca::kAudioUnitScope_Global, 0, &maxFrames, &size) != 0 ||
      maxFrames == 0)
    maxFrames = 4096;
  recorder->maxFrames_ = maxFrames;
  recorder->slice_.assign(maxFrames, 0.0f);
  // Whole 64-bit words keep the list aligned for its pointers; 24 bytes would take (24 + 7) / 8 =
  // 3 words.
  recorder->listStorage_.assign((ca::audioBufferListSize(1) + 7) / 8, 0);
  // 30 s at 48000 Hz with slices of 4096 reserves 1440000 + 4096 samples.
  recorder->storage_.assign(
      static_cast<std::size_t>(std::ceil(maximumSeconds * recorder->sampleRate_)) + maxFrames,
      0.0f);

  // The callback can run as soon as the unit starts, so its buffers are in place first. The raw
  // pointer stays valid when the unique_ptr is returned, as the object itself does not move.
  ca::AURenderCallbackStruct callback{&VoiceRecorder::inputCallback, recorder.get()};
  status = ca::AudioUnitSetProperty(unit, ca::kAudioOutputUnitProperty_SetInputCallback,
                                    ca::kAudioUnitScope_Global, 0, &callback, sizeof callback);
  if (status == 0) status = ca::AudioUnitInitialize(unit);
  if (status != 0) return cannotStart(status);
  status = ca::AudioOutputUnitStart(unit);
  if (status != 0) return cannotStart(status);
  recorder->running_ = true;
  return recorder;
}

VoiceRecorder::~VoiceRecorder() {
  // storage_ and slice_ are destroyed after this body, so capture has to end here first.
  stopUnit();
  if (unit_) {
    ca::AudioUnitUninitialize(unit_);
    ca::AudioComponentInstanceDispose(unit_);
  }
}

void VoiceRecorder::stopUnit() noexcept {
  if (running_ && unit_) ca::AudioOutputUnitStop(unit_);
  running_ = false;
}

std::vector<float> VoiceRecorder::finish() {
  stopUnit();
  const std::size_t n = capturedCount();
  std::vector<float> take(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(n));
  // A second finish returns an empty take.
  count_.store(0, std::memory_order_release);
  return take;
}

ca::OSStatus VoiceRecorder::inputCallback(void* refCon, ca::AudioUnitRenderActionFlags* flags,
                                          const ca::AudioTimeStamp* time, std::uint32_t bus,
                                          std::uint32_t frames, ca::AudioBufferList*) {
  auto* self = static_cast<VoiceRecorder*>(refCon);
  if (frames == 0) return 0;
  // slice_ holds maxFrames_ samples, so a larger request must not reach the render.
  frames = std::min(frames, self->maxFrames_);
  auto* list = reinterpret_cast<ca::AudioBufferList*>(self->listStorage_.data());
  list->mNumberBuffers = 1;
  // Filled in anew on every call, because AudioUnitRender may change the size and data pointer.
  list->mBuffers[0] = {1, static_cast<std::uint32_t>(frames * sizeof(float)), self->slice_.data()};
  const ca::OSStatus status = ca::AudioUnitRender(self->unit_, flags, time, bus, frames, list);
  if (status != 0) return status;
  const auto* data = static_cast<const float*>(list->mBuffers[0].mData);
  const std::size_t got = list->mBuffers[0].mDataByteSize / sizeof(float);
  const std::size_t have = self->count_.load(std::memory_order_relaxed);
  const std::size_t room = self->storage_.size() - have;
  // Once storage_ is full n is 0: later audio is dropped and the callback still reports success.
  const std::size_t n = std::min(got, room);
  if (n == 0) return 0;
  float* out = self->storage_.data() + have;
  for (std::size_t i = 0; i < n; ++i) out[i] = std::isfinite(data[i]) ? data[i] : 0.0f;
  // Published after the samples are written; the release pairs with the acquire in capturedCount.
  self->count_.store(have + n, std::memory_order_release);
  return 0;
}

}  // namespace veyra::nc
