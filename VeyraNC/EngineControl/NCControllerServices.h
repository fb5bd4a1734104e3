#pragma once

// What the controller uses of the application around it, as small
// interfaces: the floating status panel, the driver status, the global
// keyboard shortcut service and the system's wake notification. The
// application binds the real ones; tests bind fakes. All are called on the
// main actor only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/Task.h"

namespace veyra::nc {

class NCRunState;

// The phase the floating status panel shows.
struct NCStatusHUDPhase {
  enum class Kind { starting, failed, running, finishingPreparation };
  Kind kind = Kind::starting;
  std::optional<std::string> stage;  // starting only
  bool restarting = false;           // starting only
  std::string message;               // failed only

  static NCStatusHUDPhase starting(std::optional<std::string> stage, bool restarting) {
    return {Kind::starting, std::move(stage), restarting, {}};
  }
  static NCStatusHUDPhase failed(std::string message) {
    return {Kind::failed, std::nullopt, false, std::move(message)};
  }
  static NCStatusHUDPhase running() { return {Kind::running, std::nullopt, false, {}}; }
  static NCStatusHUDPhase finishingPreparation() {
    return {Kind::finishingPreparation, std::nullopt, false, {}};
  }
  bool operator==(const NCStatusHUDPhase&) const = default;
};

// The process's one floating status panel, as the controller sees it.
class NCStatusPanel {
 public:
  virtual ~NCStatusPanel() = default;
  virtual std::optional<std::string> latestStage() const = 0;
  virtual void setLatestStage(std::optional<std::string> stage) = 0;
  // The phase on display; nothing while the panel is hidden.
  virtual std::optional<NCStatusHUDPhase> phase() const = 0;
  // Called on every change of the run state. `onCancel` holds the controller weakly.
  virtual void followRunState(const NCRunState& state, std::optional<std::string> stage,
                              bool restarting, std::function<void()> onCancel) = 0;
  virtual void show(NCStatusHUDPhase phase, double hideDelaySeconds, bool keepOpen) = 0;
};

// What the driver says of a "Veyra Audio" a start did not find.
enum class NCHostOutlook {
  noDriver,  // no driver is installed: the start fails at once
  starting,  // its host is being started: the start waits for the device
  stopped,   // installed, its host not running: the start has it started, then waits
};

// The driver installation state: the controller asks it to recompute itself
// when the device list changes, and a start that finds no "Veyra Audio" asks
// it whether the device is on its way.
class NCDriverStatus {
 public:
  virtual ~NCDriverStatus() = default;
  virtual void refresh() = 0;
  virtual platform::concurrency::Task<NCHostOutlook> hostOutlook() = 0;
  // Starts an installed driver's host (nothing while one is being started).
  virtual void startHost() = 0;
  // Why the host has not brought "Veyra Audio" (a start's failure after its wait).
  virtual std::string hostFailureText() const = 0;
  // Whether the driver row offers Start now: an installed driver whose host does
  // not bring the device, which starting the host (no reinstall) brings back.
  virtual bool offersHostStart() const = 0;
};

inline constexpr std::string_view kToggleShortcutName = "veyranc.toggle";

// The global keyboard-shortcut service.
class NCGlobalShortcuts {
 public:
  virtual ~NCGlobalShortcuts() = default;
  // Registers the key-up action of the named shortcut.
  virtual void onKeyUp(std::string_view name, std::function<void()> action) = 0;
};

// The system's "did wake" notification. `observe` is called once; the
// callback runs on the main actor for every wake, for the life of the process.
class NCWakeSource {
 public:
  virtual ~NCWakeSource() = default;
  virtual void observe(std::function<void()> onWake) = 0;
};

}  // namespace veyra::nc
