#pragma once

// The setup demo's Play/Stop action: stop a playing demo, or start noise
// cancellation when it does not run, wait for THIS start's outcome (checks
// 200 ms apart, at most 900) and then play the lab's mix into the virtual
// device. The one waiting task is kept here: leaving the step, finishing the
// setup or closing the window cancels it, so no demo starts afterwards.
// Main actor only.

#include <chrono>
#include <cstdint>
#include <memory>

#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/Support/Signal.h"
#include "VeyraNC/TestLab/TestLabController.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

class SetupDemoPlayback final {
 public:
  static constexpr std::chrono::milliseconds kCheckInterval{200};
  static constexpr int kMostChecks = 900;

  SetupDemoPlayback(platform::concurrency::RunLoop& mainLoop,
                    std::shared_ptr<NCController> controller,
                    std::shared_ptr<TestLabController> lab);
  // Cancels a wait in progress.
  ~SetupDemoPlayback();
  SetupDemoPlayback(const SetupDemoPlayback&) = delete;
  SetupDemoPlayback& operator=(const SetupDemoPlayback&) = delete;

  // Stop while playing; otherwise Play: a press while a wait runs replaces
  // that wait (one task at most).
  void toggle();
  // Stops a playing demo and abandons a wait (step change, finish, window gone).
  void stopAll();
  bool isWaiting() const { return waiting_; }
  // Checks made by the wait in progress (or the last one).
  int checks() const { return checks_; }

 private:
  void check();
  void endWait();

  platform::concurrency::RunLoop& mainLoop_;
  std::shared_ptr<NCController> controller_;
  std::shared_ptr<TestLabController> lab_;
  bool waiting_ = false;
  int checks_ = 0;
  // The start this wait belongs to, and the start token current when the run
  // state last changed: a `failed` counts only when it came from this start
  // (or a later one), never when it was left over from an earlier one.
  std::int64_t startGeneration_ = 0;
  std::int64_t lastRunStateGeneration_ = -1;
  Signal<NCController::Field>::ScopedConnection watch_;
  platform::concurrency::TimerHandle timer_;
};

}  // namespace veyra::nc
