#pragma once
// What the application shell reads and drives of the noise-cancellation
// controller: the run state, start/stop, the prewarm the quit waits for, and one
// change notification. The application binds the real controller; tests bind
// a fake. Main actor only.

#include <functional>
#include <optional>
#include <string>

#include "VeyraNC/Support/Signal.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Task.h"

namespace veyra::nc {

class NCShellController {
 public:
  enum class RunState { failed, stopped, starting, running };

  virtual ~NCShellController() = default;
  virtual RunState runState() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void cancelStart() = 0;
  // The global shortcut's action.
  virtual void toggle() = 0;
  // The engine a background preparation is working on; nothing when none runs.
  virtual std::optional<std::string> prewarmingEngineID() const = 0;
  // Ends when no preparation runs any more or `limit` has passed.
  virtual platform::concurrency::Task<void> waitForPrewarm(
      platform::concurrency::Duration limit) = 0;
  // Fires after every change of what the getters above answer.
  Signal<>& changed() { return changed_; }

 protected:
  Signal<> changed_;
};

// The start/stop command: cancels a start in progress, stops a running leg,
// starts otherwise.
inline void toggleCancellation(NCShellController& controller) {
  switch (controller.runState()) {
    case NCShellController::RunState::starting: controller.cancelStart(); break;
    case NCShellController::RunState::running: controller.stop(); break;
    case NCShellController::RunState::stopped:
    case NCShellController::RunState::failed: controller.start(); break;
  }
}

// The command's title: "Stop Cancellation" while running, else "Start Cancellation".
inline const char* toggleCancellationTitle(NCShellController::RunState state) {
  return state == NCShellController::RunState::running ? "Stop Cancellation" : "Start Cancellation";
}

}  // namespace veyra::nc
