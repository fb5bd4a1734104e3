#pragma once

// Watches the selected microphone for three changes while it stays listed:
// it stops being alive, its nominal rate changes, or its input stream layout
// changes. Listeners are delivered on the main queue; every event reaches the
// handler through a job posted on the main actor. Main actor only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"

namespace veyra::nc {

class InputDeviceWatcher final {
 public:
  struct Event {
    enum class Kind { formatChanged, died };
    Kind kind = Kind::died;
    std::string property;  // formatChanged: "sampleRate" or "streams"

    static Event formatChanged(std::string property) {
      return {Kind::formatChanged, std::move(property)};
    }
    static Event died() { return {Kind::died, {}}; }
    bool operator==(const Event&) const = default;
  };
  using Handler = std::function<void(const Event&)>;

  // `mainQueue` delivers the listeners and runs the handler.
  explicit InputDeviceWatcher(std::shared_ptr<platform::coreaudio::Executor> mainQueue);
  InputDeviceWatcher(const InputDeviceWatcher&) = delete;
  InputDeviceWatcher& operator=(const InputDeviceWatcher&) = delete;
  // Unregisters nothing (the controller keeps its watcher for its life).
  ~InputDeviceWatcher() = default;

  // Stops any earlier watch, then registers the alive, nominal-rate and
  // input stream-configuration listeners on `device`, in that order. A
  // failed registration is logged and skipped.
  void watch(std::uint32_t device, Handler handler);
  // Unregisters every listener it registered; harmless when idle.
  void stop();

  const std::optional<std::uint32_t>& deviceID() const noexcept { return deviceID_; }
  std::size_t installedCount() const noexcept { return installed_.size(); }

 private:
  struct Installed {
    platform::coreaudio::AudioObjectPropertyAddress address;
    platform::coreaudio::AudioObjectPropertyListenerBlock listener;
  };
  std::shared_ptr<platform::coreaudio::Executor> mainQueue_;
  std::optional<std::uint32_t> deviceID_;
  std::vector<Installed> installed_;
  // Shared with queued listener jobs: a stop makes jobs already queued do nothing.
  std::shared_ptr<std::uint64_t> watchGeneration_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace veyra::nc
