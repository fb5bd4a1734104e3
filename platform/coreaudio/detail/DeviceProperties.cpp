// The properties every device backend answers alike.
#include "platform/coreaudio/detail/DeviceProperties.h"

#include <string>
#include <vector>

namespace platform::coreaudio {

// Answers the properties common to device backends from a DeviceFacts description, keeping no
// state of its own. One function decides whether an address is known, and the other uses it as a
// gate before encoding the matching fact as a PropertyValue. Both switches must name the same
// selectors, or a property would be announced without an answer or be refused despite having one.
bool isDeviceProperty(const AudioObjectPropertyAddress& a) {
  switch (a.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      return a.mScope == kAudioObjectPropertyScopeInput ||
             a.mScope == kAudioObjectPropertyScopeOutput;
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyActualSampleRate:
    case kAudioDevicePropertyBufferFrameSize: return true;
    default: return false;
  }
}

// The gate comes first, so an unknown property, or a stream configuration asked for in the global
// scope, returns the error with out untouched. For other selectors the scope makes no difference.
OSStatus deviceValue(const AudioObjectPropertyAddress& a, const DeviceFacts& f,
                     PropertyValue& out) {
  if (!isDeviceProperty(a)) return kAudioHardwareUnknownPropertyError;
  // Replaces the whole of out, so nothing from an earlier answer remains; flags also go out as
  // 32-bit 0 or 1.
  const auto u32 = [&](std::uint32_t v) { out = PropertyValue::of(v); };
  const auto text = [&](std::string_view s) { out = PropertyValue::string(std::string(s)); };
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: u32(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: u32(kAudioDeviceClassID); break;
    case kAudioObjectPropertyOwner: u32(f.owner); break;
    case kAudioObjectPropertyName: text(f.name); break;
    case kAudioObjectPropertyManufacturer: text(f.manufacturer); break;
    case kAudioDevicePropertyDeviceUID: text(f.uid); break;
    case kAudioDevicePropertyModelUID: text(f.modelUID); break;
    case kAudioDevicePropertyTransportType: u32(f.transportType); break;
    case kAudioDevicePropertyDeviceIsAlive: u32(f.alive ? 1 : 0); break;
    case kAudioDevicePropertyDeviceIsRunning: u32(f.running ? 1 : 0); break;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: u32(f.canBeDefault ? 1 : 0); break;
    case kAudioDevicePropertyIsHidden: u32(f.hidden ? 1 : 0); break;
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset: u32(0); break;
    case kAudioDevicePropertyNominalSampleRate: out = PropertyValue::of(f.nominalRate); break;
    case kAudioDevicePropertyActualSampleRate: out = PropertyValue::of(f.actualRate); break;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      std::vector<AudioValueRange> ranges;
      // Each discrete rate becomes a range with equal ends, so 48000 gives {48000, 48000}. With no
      // rates the answer has zero bytes but still carries the item size.
      for (double r : f.availableRates) ranges.push_back({r, r});
      out = PropertyValue::list(ranges);
      break;
    }
    case kAudioDevicePropertyBufferFrameSize: u32(f.bufferFrames); break;
    case kAudioDevicePropertyStreamConfiguration: {
      // The gate let only the input and output scopes through, so anything but input means output
      // here.
      const auto streams =
          a.mScope == kAudioObjectPropertyScopeInput ? f.inputStreams : f.outputStreams;
      const auto n = static_cast<std::uint32_t>(streams.size());
      // Zero filling leaves each mData null: the answer describes the streams' shape and carries
      // no audio.
      out.bytes.assign(audioBufferListSize(n), 0);
      auto* list = reinterpret_cast<AudioBufferList*>(out.bytes.data());
      list->mNumberBuffers = n;
      for (std::uint32_t i = 0; i < n; ++i) {
        list->mBuffers[i].mNumberChannels = streams[i];
        // Four bytes per float sample: 512 frames of 2 channels give 4096. The count comes from
        // streamBufferFrames, which is separate from the bufferFrames answered above.
        list->mBuffers[i].mDataByteSize = f.streamBufferFrames * streams[i] * 4;
      }
      break;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

}  // namespace platform::coreaudio
