// Audio devices as the device lists show them, read from the audio server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::pipeline {

/// An audio device as the device lists show it.
struct AudioDeviceInfo {
  std::uint32_t id = 0;
  std::string name;
  bool hasInput = false;
  bool hasOutput = false;

  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

/// The static device queries the pipeline and the controller share. Every
/// call asks the audio server afresh; failures become the stated defaults and
/// nothing is thrown or logged. Not for real-time callbacks.
struct DeviceDiscovery {
  DeviceDiscovery() = delete;

  /// Every listed device with a readable, non-empty name, in the system's order.
  static std::vector<AudioDeviceInfo> allDevices();
  static std::optional<std::uint32_t> defaultInputDevice();
  static std::optional<std::uint32_t> defaultOutputDevice();
  /// The first listed device of the wanted direction whose lower-cased name
  /// contains the lower-cased text.
  static std::optional<std::uint32_t> findDevice(std::string_view text, bool wantsInput);
  static std::optional<std::string> deviceName(std::uint32_t deviceID);
  /// Sum of the stream configuration's channels in the scope (input when
  /// `input`), at least 1; 2 when it cannot be read or is empty.
  static std::uint32_t channelCount(std::uint32_t deviceID, bool input);
  /// 'nsrt'; 48000 when the query fails.
  static double nominalSampleRate(std::uint32_t deviceID);
  /// 'asrt' when positive, else 0.
  static double actualSampleRate(std::uint32_t deviceID);
  /// 'fsiz' (frames per IO cycle); 0 when the query fails.
  static std::uint32_t bufferFrameSize(std::uint32_t deviceID);
  /// 'tran'; 0 when the query fails.
  static std::uint32_t transportType(std::uint32_t deviceID);
  static bool isBluetooth(std::uint32_t deviceID);
  static std::optional<std::uint32_t> builtInOutputDevice();
};

}  // namespace veyra::pipeline
