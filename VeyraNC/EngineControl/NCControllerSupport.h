// What the controller's sections share: its log, leg labels, time helpers,
// device queries and the delayed call. For NCController*.cpp only.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraNC/EngineControl/NCControllerImpl.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

// Makes `controller` the one `NCController::current()` answers (NCController.cpp).
void setCurrentController(std::weak_ptr<NCController> controller);

namespace controller_detail {

namespace ca = platform::coreaudio;
namespace cc = platform::concurrency;
using veyra::pipeline::DeviceDiscovery;
using veyra::pipeline::PipelineNotice;
using veyra::pipeline::UnifiedAudioPipeline;
using veyra::pipeline::UnifiedPipelineConfig;
using Leg = EngineFailurePolicy::Leg;

inline const platform::foundation::Logger& pipelineLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "pipeline");
  return log;
}

inline constexpr std::string_view kMicLabel = "Mic";
// The longest a leg's stop waits for its faded last hops to be played.
inline constexpr std::chrono::milliseconds kLegFadeOutLimit{150};
inline constexpr std::string_view kSpeakersLabel = "Speakers";

inline cc::Duration seconds(double s) {
  return std::chrono::duration_cast<cc::Duration>(std::chrono::duration<double>(s));
}

inline double secondsBetween(NCTime from, NCTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Holds the controller for the life of a task of its own.
inline cc::Task<void> holding(std::shared_ptr<NCControllerImpl> self, cc::Task<void> body) {
  co_await std::move(body);
  self.reset();
}

inline std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool isOwnDevice(const veyra::pipeline::AudioDeviceInfo& device) {
  return lowercased(device.name).find("veyra") != std::string::npos;
}

inline std::optional<std::string> deviceUIDString(std::uint32_t device) {
  auto uid = ca::readStringProperty(device, ca::globalAddress(ca::kAudioDevicePropertyDeviceUID));
  if (!uid || uid->empty()) return std::nullopt;
  return uid;
}

inline std::optional<std::uint32_t> transportTypeOf(std::uint32_t device) {
  return ca::readUInt32Property(device, ca::globalAddress(ca::kAudioDevicePropertyTransportType));
}

inline bool isContinuityDevice(std::uint32_t device) {
  const auto code = transportTypeOf(device);
  return code &&
         ((*code & ~0x08u) == (ca::kAudioDeviceTransportTypeContinuityCaptureWired & ~0x08u));
}

inline bool isBluetoothDevice(std::uint32_t device) {
  const auto code = transportTypeOf(device);
  return code && (*code == ca::kAudioDeviceTransportTypeBluetooth ||
                  *code == ca::kAudioDeviceTransportTypeBluetoothLE);
}

// The first device with channels in this direction whose UID equals `uid`;
// the system's own devices are not excluded here.
inline std::optional<std::uint32_t> findByUID(std::string_view uid, bool input) {
  for (const auto& device : DeviceDiscovery::allDevices()) {
    if (input ? !device.hasInput : !device.hasOutput) continue;
    const auto deviceUID = deviceUIDString(device.id);
    if (deviceUID && *deviceUID == uid) return device.id;
  }
  return std::nullopt;
}

inline std::optional<std::string> nameIn(const std::vector<veyra::pipeline::AudioDeviceInfo>& list,
                                         std::optional<std::uint32_t> id) {
  if (!id) return std::nullopt;
  for (const auto& d : list)
    if (d.id == *id) return d.name;
  return std::nullopt;
}

inline std::string formatOneDecimal(float value) {
  return platform::foundation::stringPrintf("%.1f", static_cast<double>(value));
}

// Sleeps `delaySeconds` on the main loop, then runs `then` on the controller,
// unless the wait was cancelled or the controller is gone.
inline cc::Task<void> afterDelay(std::weak_ptr<NCControllerImpl> weak, cc::RunLoop* loop,
                                 double delaySeconds, std::function<void(NCControllerImpl&)> then) {
  bool cancelled = false;
  try {
    auto nap = cc::sleepFor(*loop, seconds(delaySeconds));
    co_await nap;
  } catch (const cc::CancellationError&) {
    cancelled = true;
  }
  if (cancelled) co_return;
  if (auto self = weak.lock()) then(*self);
}

}  // namespace controller_detail

template <class T>
inline bool NCControllerImpl::assign(T& field, T value, Field which) {
  if (field == value) return false;
  field = std::move(value);
  notify(which);
  return true;
}

}  // namespace veyra::nc
