// The HAL output audio unit; its render and input callbacks run on the device IO threads.
#include "platform/coreaudio/AudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/concurrency/FloatingPoint.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/SampleRateConverter.h"
#include "platform/coreaudio/detail/AudioObject.h"

namespace platform::coreaudio {

// Carries audio between a client's callbacks and a device's IO cycle, in the client's own float
// format and rate. Control calls set a unit's properties under its mutex; AudioUnitInitialize then
// fixes the formats, sizes the buffers and creates the IO procedure, and AudioOutputUnitStart sets
// it going. In a cycle the input is captured, converted if the rates differ, and announced to the
// input callback, which pulls it with AudioUnitRender. The render callback then supplies output,
// which reaches the device directly or through a queue of converted frames.
struct AudioComponentEntry {
  AudioComponentDescription description;
};

namespace {
// The one component on offer. Its address is the handle that AudioComponentFindNext answers;
// AudioComponentInstanceNew tests that handle only for null.
const AudioComponentEntry kHALOutput{
    {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};

// Zero in the wanted description is a wildcard, so a search with type, subtype and manufacturer
// all zero finds the HAL output unit.
bool fieldMatches(std::uint32_t wanted, std::uint32_t have) {
  return wanted == 0 || wanted == have;
}

// Interleaved and non-interleaved layouts both pass; the flag is left for AudioUnitInitialize to
// act on. The sample loops below handle nothing but 4-byte floats, hence the strict test.
bool isFloatPCM(const AudioStreamBasicDescription& f) {
  return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
         f.mBitsPerChannel == 32 && f.mChannelsPerFrame >= 1 && f.mFramesPerPacket == 1;
}

// Streams of 2 and 6 channels count as 8. A side without streams counts as 0, which
// AudioUnitInitialize refuses if that side is enabled.
std::uint32_t totalChannels(const std::vector<std::uint32_t>& streams) {
  std::uint32_t n = 0;
  for (auto c : streams) n += c;
  return n;
}

// Client and device rates this close need no conversion.
bool needsConversion(double clientRate, double deviceRate) {
  // With a limit of half a hertz, 44100 against 44100.4 passes as one rate, while 44100 against
  // 44101 gets converters.
  return std::fabs(clientRate - deviceRate) > 0.5;
}

// Channel k of a buffer list (counted over its buffers in order): its first
// sample and the stride between frames; null when absent or too short.
const float* listChannel(const AudioBufferList* list, std::uint32_t k, std::uint32_t frames,
                         std::uint32_t* stride) {
  for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b) {
    const auto& buf = list->mBuffers[b];
    // k shrinks by each buffer passed over. Channel 1 of one interleaved stereo buffer is its
    // second float, stride 2; channel 1 of two mono buffers is the first float of the second
    // buffer, stride 1.
    if (k < buf.mNumberChannels) {
      // A render callback may have cleared the pointer or cut the byte count in the list, so both
      // are tested before `frames` frames are promised to the caller.
      if (!buf.mData || buf.mDataByteSize < frames * buf.mNumberChannels * 4) return nullptr;
      *stride = buf.mNumberChannels;
      return static_cast<const float*>(buf.mData) + k;
    }
    k -= buf.mNumberChannels;
  }
  return nullptr;
}
}  // namespace

// State of one unit, shared by control calls and the IO thread. The cycle reads it without the
// mutex, so whatever it depends on may change only while the IO procedure is stopped or does not
// exist; the property setters enforce this by refusing changes once initialised or, for callbacks,
// while running.
struct AudioUnitInstance {
  std::shared_ptr<AudioServer> server;
  std::mutex mutex;  // control calls; never taken by the IO cycle
  bool initialized = false;
  bool running = false;
  bool inputEnabled = false;
  bool outputEnabled = true;
  // The choice of device by ID, which can be made before initialise; `device` holds the object
  // itself from initialise to uninitialise.
  AudioObjectID deviceID = kAudioObjectUnknown;
  std::shared_ptr<AudioDevice> device;  // bound while initialised
  AudioDeviceIOProcID proc = nullptr;
  std::uint32_t maxFrames = 4096;
  AudioStreamBasicDescription inputClientFormat{};   // output scope, element 1
  AudioStreamBasicDescription outputClientFormat{};  // input scope, element 0
  // While false, the client format is taken from the device at each initialise. The flag is not
  // raised by that, so a later initialise on another device takes the new device's format.
  bool inputClientFormatSet = false;
  bool outputClientFormatSet = false;
  AURenderCallbackStruct inputCallback{};
  AURenderCallbackStruct renderCallback{};

  // Prepared by initialise; used by the IO cycle only.
  std::uint32_t deviceInChannels = 0;
  std::uint32_t deviceOutChannels = 0;
  std::vector<float> captured;  // deinterleaved: channel c at c * maxFrames
  std::uint32_t capturedFrames = 0;
  // True only during the input callback, the one time AudioUnitRender will hand out input.
  bool inCycle = false;
  std::vector<float> renderStorage;
  std::vector<std::uint8_t> renderListBytes;
  std::vector<void*> renderPointers;
  // What AudioUnitRender reads: `captured` at the device's rate, or
  // `convertedInput` at the client's.
  const float* readBase = nullptr;
  // Distance in floats between the starts of two channels in `readBase`: maxFrames for `captured`,
  // convertedCapacity for `convertedInput`. The two fields must change together.
  std::size_t readStride = 0;
  std::uint32_t readableFrames = 0;
  // Rate conversion, when a client format's rate differs from the device's:
  // one converter per device channel (no priming, so every call answers a
  // fixed count), made by initialise.
  std::vector<std::unique_ptr<SampleRateConverter>> inputConverters;
  std::vector<float> convertedInput;  // deinterleaved: channel c at c * convertedCapacity
  std::size_t convertedCapacity = 0;
  std::vector<std::unique_ptr<SampleRateConverter>> outputConverters;
  std::vector<float>
      outputFifo;  // per device channel, fifoCapacity frames each, at the device's rate
  std::size_t fifoCapacity = 0;
  // Converted frames not yet played, one count for all device channels. They carry over to the
  // next cycle.
  std::size_t fifoFrames = 0;
  std::vector<float> gather;  // one client channel of one render, contiguous
  // A mono client of a device with more input channels hears their average
  // (a stereo microphone with the voice on one side is not silent), made
  // each cycle from what AudioUnitRender reads.
  bool mixesToMono = false;
  std::vector<float> mixedInput;

  // The device rate the conversion was prepared for (-1: none could be made).
  double conversionRate = 0;
  // Rebuilds the conversion when the bound device changes its rate.
  AudioObjectPropertyListenerBlock rateListener;
  AudioObjectID rateListenerDevice = kAudioObjectUnknown;

  OSStatus prepareConversion(double deviceRate);
  void deviceRateChanged();
  std::uint32_t renderClient(std::uint32_t frames, const AudioTimeStamp* outTime) noexcept;

  // Looks the device up by ID rather than through `device`, so formats can be read before
  // initialise. A device that is gone answers a format with rate 0 and no channels.
  AudioStreamBasicDescription deviceFormat(bool input) {
    auto dev = server->device(deviceID);
    if (!dev) return makeFloatFormat(0, 0, false);
    const auto& layout = dev->io().layout();
    return makeFloatFormat(dev->nominalRate(),
                           totalChannels(input ? layout.inputChannels : layout.outputChannels),
                           false);
  }

  void cycle(const AudioBufferList* in, const AudioTimeStamp* inTime, AudioBufferList* out,
             const AudioTimeStamp* outTime) noexcept;
  OSStatus render(AudioUnitRenderActionFlags* flags, std::uint32_t bus, std::uint32_t frames,
                  AudioBufferList* ioData) noexcept;
};

AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc) {
  // There is a single component, so a search that continues from one has nothing further to find.
  if (inComponent || !inDesc) return nullptr;
  // Asks for the current server without making one: with no server there is no injected fault, and
  // the search goes on as usual.
  if (auto server = AudioServer::currentIfAny();
      server && server->fault(AudioCall::AudioComponentFindNext))
    return nullptr;
  const auto& d = kHALOutput.description;
  if (fieldMatches(inDesc->componentType, d.componentType) &&
      fieldMatches(inDesc->componentSubType, d.componentSubType) &&
      fieldMatches(inDesc->componentManufacturer, d.componentManufacturer))
    return &kHALOutput;
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent,
                                   AudioComponentInstance* outInstance) {
  if (!inComponent || !outInstance) return kAudio_ParamError;
  auto server = AudioServer::current();
  if (const auto hit = server->fault(AudioCall::AudioComponentInstanceNew)) {
    *outInstance = nullptr;  // a failure, or (status 0) a success that yields nothing
    return hit->status;
  }
  auto* unit = new AudioUnitInstance;
  // The unit stays with this server for life, even if another is installed as current later.
  unit->server = std::move(server);
  // A snapshot: a later change of the default output device does not move the unit.
  unit->deviceID = unit->server->defaultOutputDevice();
  *outInstance = unit;
  return kAudioHardwareNoError;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
  if (!unit) return kAudio_ParamError;
  // The IO procedure and the rate listener both hold a raw pointer to the unit, so they have to be
  // removed before the delete.
  AudioUnitUninitialize(unit);
  delete unit;
  return kAudioHardwareNoError;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, std::uint32_t size) {
  if (!unit) return kAudio_ParamError;
  // The property ID goes in the selector field of the fault. An injected failure comes before the
  // checks of data, size and state, so it shows even for a call that would be refused anyway.
  if (const OSStatus f =
          unit->server->faultStatus(AudioCall::AudioUnitSetProperty, 0, id, scope, element))
    return f;
  if (!data) return kAudio_ParamError;
  std::lock_guard<std::mutex> lock(unit->mutex);
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      if (size != 4) return kAudio_ParamError;
      // Initialise derives channel counts, buffers and converters from this choice, so it is
      // frozen until the unit is uninitialised. The device, formats and slice size below follow
      // the same rule.
      if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
      std::uint32_t on;
      std::memcpy(&on, data, 4);
      // Input is switched on the input scope of element 1 and output on the output scope of
      // element 0; other pairs are errors.
      if (scope == kAudioUnitScope_Input && element == 1)
        unit->inputEnabled = on != 0;
      else if (scope == kAudioUnitScope_Output && element == 0)
        unit->outputEnabled = on != 0;
      else
        return kAudioUnitErr_InvalidElement;
      return kAudioHardwareNoError;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      if (size != 4) return kAudio_ParamError;
      if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
      AudioObjectID device;
      std::memcpy(&device, data, 4);
      // Only existence is checked here. Whether the device is alive and has channels for the
      // enabled sides is settled in AudioUnitInitialize.
      if (!unit->server->device(device)) return kAudioHardwareBadDeviceError;
      unit->deviceID = device;
      return kAudioHardwareNoError;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
      if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
      AudioStreamBasicDescription f;
      std::memcpy(&f, data, sizeof f);
      // The client's side of each element faces inwards: captured audio leaves the unit on the
      // output scope of element 1, and audio to play enters on the input scope of element 0.
      const bool inputClient = scope == kAudioUnitScope_Output && element == 1;
      const bool outputClient = scope == kAudioUnitScope_Input && element == 0;
      if (!inputClient && !outputClient) {
        if ((scope == kAudioUnitScope_Input && element == 1) ||
            (scope == kAudioUnitScope_Output && element == 0))
          return kAudioUnitErr_PropertyNotWritable;  // the device side
        return kAudioUnitErr_InvalidElement;
      }
      // The rate must be positive because prepareConversion divides by it. The channel count is
      // not compared with the device's, since a mismatch is dealt with while copying.
      if (!isFloatPCM(f) || f.mSampleRate <= 0) return kAudioUnitErr_FormatNotSupported;
      (inputClient ? unit->inputClientFormat : unit->outputClientFormat) = f;
      (inputClient ? unit->inputClientFormatSet : unit->outputClientFormatSet) = true;
      return kAudioHardwareNoError;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
      if (size != 4) return kAudio_ParamError;
      if (unit->initialized) return kAudioUnitErr_PropertyNotWritable;
      std::uint32_t frames;
      std::memcpy(&frames, data, 4);
      // Zero would leave every buffer sized by maxFrames without room for a frame.
      if (frames == 0) return kAudioUnitErr_InvalidPropertyValue;
      unit->maxFrames = frames;
      return kAudioHardwareNoError;
    }
    case kAudioOutputUnitProperty_SetInputCallback:
    case kAudioUnitProperty_SetRenderCallback: {
      if (size != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
      // The cycle reads the callback structs without a lock, so they may change only while
      // stopped; initialised but stopped is fine. A null inputProc is accepted and turns that
      // callback off.
      if (unit->running) return kAudioUnitErr_CannotDoInCurrentContext;
      const bool input = id == kAudioOutputUnitProperty_SetInputCallback;
      if (!input && (scope != kAudioUnitScope_Input || element != 0))
        return kAudioUnitErr_InvalidElement;
      std::memcpy(input ? &unit->inputCallback : &unit->renderCallback, data,
                  sizeof(AURenderCallbackStruct));
      return kAudioHardwareNoError;
    }
    case kAudioOutputUnitProperty_IsRunning: return kAudioUnitErr_PropertyNotWritable;
    default: return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* data, std::uint32_t* ioSize) {
  if (!unit) return kAudio_ParamError;
  const auto hit = unit->server->fault(AudioCall::AudioUnitGetProperty, 0, id, scope, element);
  // A fault with status 0 is not a failure: with an answer it replaces the value read, and without
  // one the call goes on to the real property.
  if (hit && hit->status != 0) return hit->status;
  if (!data || !ioSize) return kAudio_ParamError;
  if (hit && hit->answer) {  // a success that reads another value
    if (*ioSize < sizeof(std::uint32_t)) return kAudio_ParamError;
    const std::uint32_t answer = *hit->answer;
    std::memcpy(data, &answer, sizeof answer);
    *ioSize = sizeof answer;
    return kAudioHardwareNoError;
  }
  std::lock_guard<std::mutex> lock(unit->mutex);
  // On entry `ioSize` is the room in `data`, on success the bytes written. A buffer that is too
  // small gets an error, with nothing copied and the size left alone.
  auto put = [&](const void* value, std::uint32_t n) {
    if (*ioSize < n) return kAudio_ParamError;
    std::memcpy(data, value, n);
    *ioSize = n;
    return kAudioHardwareNoError;
  };
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      std::uint32_t on;
      if (scope == kAudioUnitScope_Input && element == 1)
        on = unit->inputEnabled;
      else if (scope == kAudioUnitScope_Output && element == 0)
        on = unit->outputEnabled;
      else
        return kAudioUnitErr_InvalidElement;
      return put(&on, 4);
    }
    case kAudioOutputUnitProperty_CurrentDevice: return put(&unit->deviceID, 4);
    case kAudioOutputUnitProperty_IsRunning: {
      const std::uint32_t running = unit->running;
      return put(&running, 4);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: return put(&unit->maxFrames, 4);
    case kAudioUnitProperty_StreamFormat: {
      // The device side reports the device's current nominal rate and channel total; the client
      // side does the same until the client has set a format of its own.
      AudioStreamBasicDescription f;
      if (scope == kAudioUnitScope_Input && element == 1)
        f = unit->deviceFormat(true);
      else if (scope == kAudioUnitScope_Output && element == 0)
        f = unit->deviceFormat(false);
      else if (scope == kAudioUnitScope_Output && element == 1)
        f = unit->inputClientFormatSet ? unit->inputClientFormat : unit->deviceFormat(true);
      else if (scope == kAudioUnitScope_Input && element == 0)
        f = unit->outputClientFormatSet ? unit->outputClientFormat : unit->deviceFormat(false);
      else
        return kAudioUnitErr_InvalidElement;
      return put(&f, sizeof f);
    }
    case kAudioOutputUnitProperty_SetInputCallback:
      return put(&unit->inputCallback, sizeof(AURenderCallbackStruct));
    case kAudioUnitProperty_SetRenderCallback:
      return put(&unit->renderCallback, sizeof(AURenderCallbackStruct));
    default: return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioUnitInitialize, 0, 0, 0, 0))
    return f;
  std::lock_guard<std::mutex> lock(unit->mutex);
  // Initialising twice is a success without effect; to take up new settings the unit must be
  // uninitialised first.
  if (unit->initialized) return kAudioHardwareNoError;
  if (!unit->inputEnabled && !unit->outputEnabled) return kAudioUnitErr_NoConnection;
  auto device = unit->server->device(unit->deviceID);
  // Looked up afresh, as the device may have gone since it was chosen or since the unit was made.
  if (!device || !device->isAlive()) return kAudioHardwareBadDeviceError;
  const auto& layout = device->io().layout();
  unit->deviceInChannels = totalChannels(layout.inputChannels);
  unit->deviceOutChannels = totalChannels(layout.outputChannels);
  // An enabled side needs at least one device channel. AudioUnitInstance::render relies on this
  // when it computes deviceInChannels - 1.
  if (unit->inputEnabled && unit->deviceInChannels == 0) return kAudioUnitErr_NoConnection;
  if (unit->outputEnabled && unit->deviceOutChannels == 0) return kAudioUnitErr_NoConnection;
  if (!unit->inputClientFormatSet)
    unit->inputClientFormat = makeFloatFormat(device->nominalRate(), unit->deviceInChannels, false);
  if (!unit->outputClientFormatSet)
    unit->outputClientFormat =
        makeFloatFormat(device->nominalRate(), unit->deviceOutChannels, false);

  const std::uint32_t maxFrames = unit->maxFrames;
  // Everything the cycle writes to is sized before it can run, so the vectors need not grow on the
  // IO thread. At least one channel is kept so that readBase is not null for a unit without input.
  unit->captured.assign(static_cast<std::size_t>(std::max(unit->deviceInChannels, 1u)) * maxFrames,
                        0.0f);
  // The render buffers of the output side, in the client format.
  const auto& of = unit->outputClientFormat;
  // For stereo at 4096 frames, non-interleaved means two one-channel buffers starting at floats 0
  // and 4096; interleaved means one two-channel buffer of 8192 floats.
  const bool nonInterleaved = of.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const std::uint32_t buffers = nonInterleaved ? of.mChannelsPerFrame : 1;
  const std::uint32_t perBuffer = nonInterleaved ? 1 : of.mChannelsPerFrame;
  unit->renderStorage.assign(static_cast<std::size_t>(of.mChannelsPerFrame) * maxFrames, 0.0f);
  // An AudioBufferList ends in a variable number of buffers, so it is built in raw bytes of the
  // computed size.
  unit->renderListBytes.assign(audioBufferListSize(buffers), 0);
  unit->renderPointers.assign(buffers, nullptr);
  auto* list = reinterpret_cast<AudioBufferList*>(unit->renderListBytes.data());
  list->mNumberBuffers = buffers;
  for (std::uint32_t b = 0; b < buffers; ++b) {
    list->mBuffers[b].mNumberChannels = perBuffer;
    unit->renderPointers[b] =
        unit->renderStorage.data() + static_cast<std::size_t>(b) * perBuffer * maxFrames;
  }

  // Must precede prepareConversion, which redirects these to the converted input only when the
  // rates differ and sizes the mono mix from readStride.
  unit->readBase = unit->captured.data();
  unit->readStride = maxFrames;
  unit->readableFrames = 0;
  // Done before the IO procedure exists, so a failure here leaves nothing on the device to undo
  // and the unit stays uninitialised.
  if (const OSStatus converting = unit->prepareConversion(device->nominalRate())) return converting;

  AudioDeviceIOProcID proc = nullptr;
  const OSStatus status = unit->server->createIOProc(
      unit->deviceID,
      [unit](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
             AudioBufferList* out,
             const AudioTimeStamp* outTime) { unit->cycle(in, inTime, out, outTime); },
      &proc);
  if (status != kAudioHardwareNoError) return status;
  unit->device = std::move(device);
  unit->proc = proc;
  // A new device rate rebuilds the conversion (on the notification thread).
  unit->rateListener = makePropertyListener(
      [unit](std::uint32_t, const AudioObjectPropertyAddress*) { unit->deviceRateChanged(); });
  unit->rateListenerDevice = unit->deviceID;
  unit->server->registerPropertyListener(unit->deviceID,
                                         globalAddress(kAudioDevicePropertyNominalSampleRate),
                                         nullptr, unit->rateListener);
  unit->initialized = true;
  return kAudioHardwareNoError;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioOutputUnitStart, 0, 0, 0, 0))
    return f;
  std::lock_guard<std::mutex> lock(unit->mutex);
  if (!unit->initialized) return kAudioUnitErr_Uninitialized;
  if (unit->running) return kAudioHardwareNoError;
  // startProc bypasses fault injection, so a fault set for AudioDeviceStart on this device is
  // looked up here by hand.
  if (const OSStatus f =
          unit->server->faultStatus(AudioCall::AudioDeviceStart, unit->deviceID, 0, 0, 0))
    return f;
  const OSStatus status = unit->server->startProc(unit->device, unit->proc);
  if (status == kAudioHardwareNoError) unit->running = true;
  return status;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioOutputUnitStop, 0, 0, 0, 0))
    return f;
  std::lock_guard<std::mutex> lock(unit->mutex);
  if (!unit->running) return kAudioHardwareNoError;
  // Straight to the device: a device that went away has already stopped
  // every procedure of its own, and no injected fault may keep a callback alive.
  if (unit->device) unit->server->stopProc(unit->device, unit->proc);
  unit->running = false;
  return kAudioHardwareNoError;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  // Stops the unit before taking the lock, because AudioOutputUnitStop locks the same
  // non-recursive mutex.
  AudioOutputUnitStop(unit);
  AudioObjectPropertyListenerBlock listener;
  AudioObjectID listenerDevice = kAudioObjectUnknown;
  {
    std::lock_guard<std::mutex> lock(unit->mutex);
    listener = std::move(unit->rateListener);
    listenerDevice = std::exchange(unit->rateListenerDevice, kAudioObjectUnknown);
  }
  // Outside the unit's lock: removal waits for a call in progress, which takes it.
  if (listener)
    unit->server->unregisterPropertyListener(
        listenerDevice, globalAddress(kAudioDevicePropertyNominalSampleRate), nullptr, listener);
  // Destroyed after the listener is gone, so that deviceRateChanged can no longer stop or restart
  // this procedure.
  std::lock_guard<std::mutex> lock(unit->mutex);
  if (!unit->initialized) return kAudioHardwareNoError;
  if (unit->device) unit->server->destroyProc(unit->device, unit->proc);
  unit->device.reset();
  unit->proc = nullptr;
  unit->initialized = false;
  return kAudioHardwareNoError;
}

// The device changed its nominal rate: the unit's IO pauses while the
// conversion is made again for the new rate.
void AudioUnitInstance::deviceRateChanged() {
  // The client's rate stays as fixed at initialise. If that was 44100 and the device moves to
  // 48000, the unit now converts and the client notices no change of rate.
  std::lock_guard<std::mutex> lock(mutex);
  if (!initialized || !device) return;
  const double rate = device->nominalRate();
  // A notification may arrive with the rate already handled; rebuilding would then interrupt the
  // audio and drop queued frames for nothing.
  if (rate == conversionRate) return;
  // The buffers and converters are about to be replaced under the cycle. `running` stays set,
  // which is how the end of this method knows to start the procedure again.
  if (running) server->stopProc(device, proc);
  readBase = captured.data();
  readStride = maxFrames;
  readableFrames = 0;
  // When no converter can be made, the cycle stays silent at the new rate.
  prepareConversion(rate);
  if (running) server->startProc(device, proc);
}

OSStatus AudioUnitInstance::prepareConversion(double deviceRate) {
  // Stays -1 on any early return. No positive device rate equals it, so the cycle does not touch
  // half-built converters.
  conversionRate = -1;
  inputConverters.clear();
  outputConverters.clear();
  convertedInput.clear();
  outputFifo.clear();
  fifoFrames = 0;
  if (inputEnabled && needsConversion(inputClientFormat.mSampleRate, deviceRate)) {
    const double ratio = inputClientFormat.mSampleRate / deviceRate;
    // Room for the longest slice after conversion, with a margin. From 44100 to 48000 at 4096
    // frames: 4458.2 rounds up to 4459, plus 16 gives 4475 frames per channel.
    convertedCapacity = static_cast<std::size_t>(std::ceil(maxFrames * ratio)) + 16;
    convertedInput.assign(convertedCapacity * std::max(deviceInChannels, 1u), 0.0f);
    for (std::uint32_t c = 0; c < deviceInChannels; ++c) {
      auto converter = SampleRateConverter::create(deviceRate, inputClientFormat.mSampleRate,
                                                   ConverterPrimeMethod::none);
      if (!converter) return kAudioUnitErr_FormatNotSupported;
      converter->prepare(maxFrames);
      inputConverters.push_back(std::move(converter));
    }
    readBase = convertedInput.data();
    readStride = convertedCapacity;
  }
  // Only a mono client gets a mix; with two or more client channels, client channel k simply reads
  // device channel k.
  mixesToMono = inputEnabled && inputClientFormat.mChannelsPerFrame == 1 && deviceInChannels > 1;
  // Covers both sources: readStride may exceed maxFrames when converting upwards and fall below it
  // when converting downwards.
  mixedInput.assign(mixesToMono ? std::max<std::size_t>(maxFrames, readStride) : 0, 0.0f);
  if (outputEnabled && needsConversion(outputClientFormat.mSampleRate, deviceRate)) {
    const double ratio = deviceRate / outputClientFormat.mSampleRate;
    // Holds a leftover of up to one slice plus the output of one full convert. For a 44100 client
    // on a 48000 device at 4096 frames that is 4096 + 4459 + 16 = 8571.
    fifoCapacity = maxFrames + static_cast<std::size_t>(std::ceil(maxFrames * ratio)) + 16;
    outputFifo.assign(fifoCapacity * deviceOutChannels, 0.0f);
    gather.assign(maxFrames, 0.0f);
    for (std::uint32_t c = 0; c < deviceOutChannels; ++c) {
      // One converter per channel, since each keeps the history of its own signal from call to
      // call.
      auto converter = SampleRateConverter::create(outputClientFormat.mSampleRate, deviceRate,
                                                   ConverterPrimeMethod::none);
      if (!converter) return kAudioUnitErr_FormatNotSupported;
      converter->prepare(maxFrames);
      outputConverters.push_back(std::move(converter));
    }
  }
  conversionRate = deviceRate;
  return kAudioHardwareNoError;
}

// Calls the render callback for `frames` client frames into the unit's own
// buffers; answers the list's state: 0 frames when nothing usable came back.
std::uint32_t AudioUnitInstance::renderClient(std::uint32_t frames,
                                              const AudioTimeStamp* outTime) noexcept {
  auto* list = reinterpret_cast<AudioBufferList*>(renderListBytes.data());
  // Pointers and sizes are restored every time because the callback is free to change them in the
  // list. Clearing the samples makes whatever it does not write silent.
  for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b) {
    list->mBuffers[b].mData = renderPointers[b];
    list->mBuffers[b].mDataByteSize = frames * list->mBuffers[b].mNumberChannels * 4;
    std::memset(renderPointers[b], 0, list->mBuffers[b].mDataByteSize);
  }
  AudioUnitRenderActionFlags flags = 0;
  // Any nonzero status discards the whole render, including samples already written. The action
  // flags set by the callback are not read.
  if (renderCallback.inputProc(renderCallback.inputProcRefCon, &flags, outTime, 0, frames, list) !=
      0)
    return 0;
  return frames;
}

void AudioUnitInstance::cycle(const AudioBufferList* in, const AudioTimeStamp* inTime,
                              AudioBufferList* out, const AudioTimeStamp* outTime) noexcept {
  // The device's IO thread is the audio server's: denormals flushed on every
  // cycle of ours (a few cycles' work).
  concurrency::flushDenormalsOnThisThread();
  // The device runs at a rate the conversion was not made for (it changed,
  // and the new conversion is not ready): silence, not audio at the wrong speed.
  if (const double rate = device ? device->io().sampleRate() : 0;
      rate > 0 && rate != conversionRate)
    return;
  // Input goes first, so what the input callback takes in is available to the render callback of
  // the same cycle.
  if (inputEnabled && in && in->mNumberBuffers > 0) {
    std::uint32_t frames = 0;
    // The first buffer's size gives the frame count for all: 4096 bytes of stereo float are 4096 /
    // (4 * 2) = 512 frames.
    if (in->mBuffers[0].mNumberChannels)
      frames = in->mBuffers[0].mDataByteSize / (4 * in->mBuffers[0].mNumberChannels);
    capturedFrames = std::min(frames, maxFrames);
    std::uint32_t channel = 0;
    for (std::uint32_t b = 0; b < in->mNumberBuffers; ++b) {
      const auto& buf = in->mBuffers[b];
      const auto* src = static_cast<const float*>(buf.mData);
      for (std::uint32_t c = 0; c < buf.mNumberChannels; ++c, ++channel) {
        // Channels are numbered across buffers. In interleaved stereo, frame 3 of channel 1 comes
        // from src[7] and goes to captured[maxFrames + 3].
        float* dst = captured.data() + static_cast<std::size_t>(channel) * maxFrames;
        for (std::uint32_t i = 0; i < capturedFrames; ++i)
          dst[i] = src[i * buf.mNumberChannels + c];
      }
    }
    // Without conversion the callback hears the device's full count even if the capture was cut to
    // maxFrames; AudioUnitRender then refuses that count as too many frames.
    std::uint32_t clientFrames = frames;
    readableFrames = capturedFrames;
    if (!inputConverters.empty()) {
      std::size_t converted = 0;
      // Each converter gets the same number of frames from the same state, so the last count
      // stands for all channels.
      for (std::uint32_t c = 0; c < deviceInChannels; ++c)
        converted = inputConverters[c]->convert(
            captured.data() + static_cast<std::size_t>(c) * maxFrames, capturedFrames,
            convertedInput.data() + static_cast<std::size_t>(c) * convertedCapacity,
            convertedCapacity);
      clientFrames = readableFrames = static_cast<std::uint32_t>(converted);
    }
    if (mixesToMono) {
      const std::uint32_t n =
          std::min(readableFrames, static_cast<std::uint32_t>(mixedInput.size()));
      const float count = static_cast<float>(deviceInChannels);
      for (std::uint32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < deviceInChannels; ++c)
          sum += readBase[static_cast<std::size_t>(c) * readStride + i];
        // Dividing by the channel count keeps the mix within the range of its inputs: 0.8 on one
        // side and 0 on the other give 0.4.
        mixedInput[i] = sum / count;
      }
    }
    // A converter can yield nothing from a very short slice; the callback is then left out for
    // this cycle.
    if (inputCallback.inputProc && clientFrames > 0) {
      inCycle = true;
      AudioUnitRenderActionFlags flags = 0;
      inputCallback.inputProc(inputCallback.inputProcRefCon, &flags, inTime, 1, clientFrames,
                              nullptr);
      inCycle = false;
    }
  }
  if (outputEnabled && out && out->mNumberBuffers > 0 && out->mBuffers[0].mNumberChannels) {
    const std::uint32_t frames =
        out->mBuffers[0].mDataByteSize / (4 * out->mBuffers[0].mNumberChannels);
    // The render buffers hold maxFrames, so a longer device cycle is not rendered at all rather
    // than in part.
    if (frames == 0 || frames > maxFrames || !renderCallback.inputProc) return;  // silence
    auto* list = reinterpret_cast<AudioBufferList*>(renderListBytes.data());
    if (!outputConverters.empty()) {
      // Pull client frames through the converters until the device's count is there.
      const double ratio = outputClientFormat.mSampleRate / outputConverters[0]->outputRate();
      // The callback may run several times in one cycle, each time with the same outTime. The
      // limit of 16 rounds keeps the IO thread from spinning when the converters produce too
      // little.
      for (int round = 0; fifoFrames < frames && round < 16; ++round) {
        // For 512 missing frames with a 44100 client on a 48000 device: 512 * 0.91875 = 470.4,
        // rounded up to 471, plus 1 makes 472 client frames. A surplus waits in the queue.
        const auto want = static_cast<std::uint32_t>(std::ceil((frames - fifoFrames) * ratio)) + 1;
        const std::uint32_t k = std::min(want, maxFrames);
        const bool rendered = renderClient(k, outTime) == k;
        std::size_t made = 0;
        for (std::uint32_t d = 0; d < deviceOutChannels; ++d) {
          std::uint32_t stride = 1;
          const float* src = rendered ? listChannel(list, d, k, &stride) : nullptr;
          // A failed render or a channel the client does not have feeds zeros, so all converters
          // advance together and the channels stay aligned.
          for (std::uint32_t i = 0; i < k; ++i) gather[i] = src ? src[i * stride] : 0.0f;
          made = outputConverters[d]->convert(gather.data(), k,
                                              outputFifo.data() + d * fifoCapacity + fifoFrames,
                                              fifoCapacity - fifoFrames);
        }
        fifoFrames += made;
      }
      // If the rounds ran out early, only the frames at hand are copied and the rest of the device
      // buffer is not written.
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, fifoFrames));
      std::uint32_t deviceChannel = 0;
      for (std::uint32_t b = 0; b < out->mNumberBuffers; ++b) {
        auto& dbuf = out->mBuffers[b];
        auto* dst = static_cast<float*>(dbuf.mData);
        for (std::uint32_t c = 0; c < dbuf.mNumberChannels; ++c, ++deviceChannel) {
          if (deviceChannel >= deviceOutChannels) continue;
          const float* src = outputFifo.data() + deviceChannel * fifoCapacity;
          for (std::uint32_t i = 0; i < n; ++i) dst[i * dbuf.mNumberChannels + c] = src[i];
        }
      }
      for (std::uint32_t d = 0; d < deviceOutChannels; ++d) {
        float* f = outputFifo.data() + d * fifoCapacity;
        // Moves the leftover to the front, where the next cycle appends: with 515 queued and 512
        // played, 3 stay. The ranges may overlap, hence memmove.
        std::memmove(f, f + n, (fifoFrames - n) * sizeof(float));
      }
      fifoFrames -= n;
      return;
    }
    if (renderClient(frames, outTime) != frames) return;
    // Client channel k (of its buffers, in order) plays on device channel k.
    std::uint32_t deviceChannel = 0;
    for (std::uint32_t b = 0; b < out->mNumberBuffers; ++b) {
      auto& dbuf = out->mBuffers[b];
      auto* dst = static_cast<float*>(dbuf.mData);
      for (std::uint32_t c = 0; c < dbuf.mNumberChannels; ++c, ++deviceChannel) {
        std::uint32_t stride = 1;
        const float* src = listChannel(list, deviceChannel, frames, &stride);
        // A device channel without a client channel is left as it was handed in: a mono client on
        // a stereo device plays on the first channel only.
        if (!src) continue;
        for (std::uint32_t i = 0; i < frames; ++i)
          dst[i * dbuf.mNumberChannels + c] = src[i * stride];
      }
    }
  }
}

OSStatus AudioUnitInstance::render(AudioUnitRenderActionFlags*, std::uint32_t bus,
                                   std::uint32_t frames, AudioBufferList* ioData) noexcept {
  if (!ioData) return kAudio_ParamError;
  // Bus 1 is the input element; output is pulled by the render callback and cannot be asked for
  // here.
  if (bus != 1 || !inputEnabled) return kAudioUnitErr_InvalidElement;
  if (!inCycle) return kAudioUnitErr_CannotDoInCurrentContext;
  // readableFrames counts frames at the client's rate when converting. Fewer may be asked for, but
  // each call reads from the start of the cycle's input.
  if (frames > readableFrames) return kAudioUnitErr_TooManyFramesToProcess;
  std::uint32_t clientChannel = 0;
  for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
    auto& buf = ioData->mBuffers[b];
    const std::uint32_t channels = std::max(buf.mNumberChannels, 1u);
    const std::uint32_t bytes = frames * channels * 4;
    if (!buf.mData) {
      // The unit's own storage is deinterleaved, so it can be lent out only to a one-channel
      // buffer.
      if (channels != 1) return kAudio_ParamError;
      // Lends the samples without a copy; the pointer is good only until a later cycle overwrites
      // them. A client channel past the device's last one shares that last channel.
      buf.mData = mixesToMono && clientChannel == 0
                      ? mixedInput.data()
                      : const_cast<float*>(readBase) + static_cast<std::size_t>(std::min(
                                                           clientChannel, deviceInChannels - 1)) *
                                                           readStride;
      buf.mDataByteSize = bytes;
      ++clientChannel;
      continue;
    }
    if (buf.mDataByteSize < bytes) return kAudio_ParamError;
    auto* dst = static_cast<float*>(buf.mData);
    for (std::uint32_t c = 0; c < channels; ++c, ++clientChannel) {
      // Caller-owned buffers are copied into, and here a client channel beyond the device's gets
      // silence.
      if (clientChannel < deviceInChannels) {
        const float* src = mixesToMono && clientChannel == 0
                               ? mixedInput.data()
                               : readBase + static_cast<std::size_t>(clientChannel) * readStride;
        if (channels == 1)
          std::memcpy(dst, src, static_cast<std::size_t>(frames) * 4);
        else
          for (std::uint32_t i = 0; i < frames; ++i) dst[i * channels + c] = src[i];
      } else {
        for (std::uint32_t i = 0; i < frames; ++i) dst[i * channels + c] = 0.0f;
      }
    }
    // Reports the bytes filled, which may be fewer than the room the caller offered.
    buf.mDataByteSize = bytes;
  }
  return kAudioHardwareNoError;
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                         std::uint32_t bus, std::uint32_t frames, AudioBufferList* ioData) {
  if (!unit) return kAudio_ParamError;
  // The bus stands in the element field of the fault, so a failure can be aimed at one bus. No
  // lock is taken, as this runs inside the IO cycle.
  if (const OSStatus f = unit->server->faultStatus(AudioCall::AudioUnitRender, 0, 0, 0, bus))
    return f;
  return unit->render(flags, bus, frames, ioData);
}

}  // namespace platform::coreaudio
