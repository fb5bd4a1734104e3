// Audio devices as the device lists show them, read from the audio server.
#include "VeyraAudioPipeline/DeviceDiscovery.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/coreaudio/AudioHardware.h"

namespace veyra::pipeline {

namespace ca = platform::coreaudio;

namespace {

// Answers questions about audio devices by querying the audio server's properties on each call,
// turning failures into an empty result or a fallback number. Listing reads the system object's
// device ids, then asks for each id's name and for its stream configuration in both scopes. The
// search by text and the built-in output lookup both filter that listing. Channel counting uses
// the same stream configuration helper, which bounds the buffer count before a caller iterates.
// Nothing is cached, so an id may stop being valid between two calls.
std::string lowerCased(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The device's stream configuration in one scope, or nothing when it cannot
// be read (or is empty). Stored in 8-byte words so the buffer list is aligned.
std::optional<std::vector<std::uint64_t>> streamConfiguration(std::uint32_t deviceID, bool input) {
  const auto address = ca::globalAddress(
      ca::kAudioDevicePropertyStreamConfiguration,
      input ? ca::kAudioObjectPropertyScopeInput : ca::kAudioObjectPropertyScopeOutput);
  std::uint32_t size = 0;
  if (ca::AudioObjectGetPropertyDataSize(deviceID, &address, 0, nullptr, &size) != 0 || size == 0)
    return std::nullopt;
  // Rounds up to whole words and adds a zeroed spare: a size of 24 gives 4 words, or 32 bytes.
  std::vector<std::uint64_t> storage((size + 7) / 8 + 1, 0);
  // Goes in as the room on offer and comes back as the bytes written, so the checks below use it
  // instead of size.
  std::uint32_t ioSize = size;
  if (ca::AudioObjectGetPropertyData(deviceID, &address, 0, nullptr, &ioSize, storage.data()) != 0)
    return std::nullopt;
  // The subtraction below is unsigned, so a reply shorter than the list header would wrap to a
  // huge buffer count.
  if (ioSize < ca::audioBufferListSize(0)) return std::nullopt;
  // Never trust the count beyond what was written.
  auto* list = reinterpret_cast<ca::AudioBufferList*>(storage.data());
  const auto fits =
      static_cast<std::uint32_t>((ioSize - ca::audioBufferListSize(0)) / sizeof(ca::AudioBuffer));
  list->mNumberBuffers = std::min(list->mNumberBuffers, fits);
  return storage;
}

// Needs storage from streamConfiguration, and the reference points into that vector, so the vector
// must outlive it.
const ca::AudioBufferList& asList(const std::vector<std::uint64_t>& storage) {
  return *reinterpret_cast<const ca::AudioBufferList*>(storage.data());
}

bool hasStreams(std::uint32_t deviceID, bool input) {
  const auto configuration = streamConfiguration(deviceID, input);
  return configuration && asList(*configuration).mNumberBuffers != 0;
}

std::optional<std::uint32_t> systemDevice(ca::AudioObjectPropertySelector selector) {
  const auto value =
      ca::readUInt32Property(ca::kAudioObjectSystemObject, ca::globalAddress(selector));
  // 0 is the unknown object: no default device.
  if (!value || *value == ca::kAudioObjectUnknown) return std::nullopt;
  return *value;
}

}  // namespace

std::vector<AudioDeviceInfo> DeviceDiscovery::allDevices() {
  std::vector<AudioDeviceInfo> devices;
  const auto ids = ca::readObjectListProperty(ca::kAudioObjectSystemObject,
                                              ca::globalAddress(ca::kAudioHardwarePropertyDevices));
  if (!ids) return devices;
  for (const auto id : *ids) {
    const auto name = deviceName(id);
    // A device dropped here is also out of reach for findDevice and builtInOutputDevice, though
    // the default-device queries can still return its id.
    if (!name) continue;
    // The two flags are both bool, so swapping them against the struct's field order would compile
    // silently.
    devices.push_back({id, *name, hasStreams(id, true), hasStreams(id, false)});
  }
  return devices;
}

std::optional<std::uint32_t> DeviceDiscovery::defaultInputDevice() {
  return systemDevice(ca::kAudioHardwarePropertyDefaultInputDevice);
}

std::optional<std::uint32_t> DeviceDiscovery::defaultOutputDevice() {
  return systemDevice(ca::kAudioHardwarePropertyDefaultOutputDevice);
}

// Empty text is found in every name, so it selects the first device of the wanted direction.
std::optional<std::uint32_t> DeviceDiscovery::findDevice(std::string_view text, bool wantsInput) {
  const auto needle = lowerCased(text);
  for (const auto& device : allDevices()) {
    if (!(wantsInput ? device.hasInput : device.hasOutput)) continue;
    if (lowerCased(device.name).find(needle) != std::string::npos) return device.id;
  }
  return std::nullopt;
}

std::optional<std::string> DeviceDiscovery::deviceName(std::uint32_t deviceID) {
  auto name = ca::readStringProperty(deviceID, ca::globalAddress(ca::kAudioObjectPropertyName));
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::uint32_t DeviceDiscovery::channelCount(std::uint32_t deviceID, bool input) {
  const auto configuration = streamConfiguration(deviceID, input);
  // Unreadable or without buffers: assume stereo.
  if (!configuration || asList(*configuration).mNumberBuffers == 0) return 2;
  const auto& list = asList(*configuration);
  // Buffers add up, so one interleaved stereo buffer and two mono buffers both give 2. The 64-bit
  // sum cannot overflow from 32-bit counts, and the result saturates on return.
  std::uint64_t channels = 0;
  for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b)
    channels += list.mBuffers[b].mNumberChannels;
  // Buffers that exist but carry no channels give 1, unlike the stereo fallback above.
  if (channels == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(channels, 0xFFFFFFFFu));
}

double DeviceDiscovery::nominalSampleRate(std::uint32_t deviceID) {
  return ca::readFloat64Property(deviceID,
                                 ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate))
      .value_or(48000.0);
}

double DeviceDiscovery::actualSampleRate(std::uint32_t deviceID) {
  const auto rate = ca::readFloat64Property(
      deviceID, ca::globalAddress(ca::kAudioDevicePropertyActualSampleRate));
  // A failed read, zero, a negative rate and NaN all end up as 0.
  return rate && *rate > 0 ? *rate : 0.0;
}

std::uint32_t DeviceDiscovery::bufferFrameSize(std::uint32_t deviceID) {
  return ca::readUInt32Property(deviceID,
                                ca::globalAddress(ca::kAudioDevicePropertyBufferFrameSize))
      .value_or(0);
}

std::uint32_t DeviceDiscovery::transportType(std::uint32_t deviceID) {
  return ca::readUInt32Property(deviceID, ca::globalAddress(ca::kAudioDevicePropertyTransportType))
      .value_or(0);
}

// A failed transport query arrives as 0, which matches neither type, so the answer is then false.
bool DeviceDiscovery::isBluetooth(std::uint32_t deviceID) {
  const auto transport = transportType(deviceID);
  return transport == ca::kAudioDeviceTransportTypeBluetooth ||
         transport == ca::kAudioDeviceTransportTypeBluetoothLE;
}

std::optional<std::uint32_t> DeviceDiscovery::builtInOutputDevice() {
  // The direction test comes first, so the transport query is spent on output devices only; the
  // first match in system order wins.
  for (const auto& device : allDevices())
    if (device.hasOutput && transportType(device.id) == ca::kAudioDeviceTransportTypeBuiltIn)
      return device.id;
  return std::nullopt;
}

}  // namespace veyra::pipeline
