// The properties every device backend answers alike, from one description of the device.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/detail/AudioObject.h"

namespace platform::coreaudio {

// One answer's view of a device; the texts and lists are borrowed for that answer only.
struct DeviceFacts {
  AudioObjectID owner = kAudioObjectSystemObject;
  std::string_view name;
  std::string_view manufacturer;
  std::string_view uid;
  std::string_view modelUID;
  std::uint32_t transportType = 0;
  bool alive = true;
  bool running = false;
  bool canBeDefault = true;
  bool hidden = false;
  double nominalRate = 0;
  double actualRate = 0;
  std::span<const double> availableRates;
  std::uint32_t bufferFrames = 0;
  std::span<const std::uint32_t> inputStreams;   // channels per stream
  std::span<const std::uint32_t> outputStreams;  // channels per stream
  std::uint32_t streamBufferFrames = 0;          // the frames each stream's byte size counts
};

// Whether `address` names one of the properties every device has (the
// stream configuration in the input and output scopes only).
bool isDeviceProperty(const AudioObjectPropertyAddress& address);

// The answer to one of those properties; 'who?' for any other.
OSStatus deviceValue(const AudioObjectPropertyAddress& address, const DeviceFacts& facts,
                     PropertyValue& out);

}  // namespace platform::coreaudio
