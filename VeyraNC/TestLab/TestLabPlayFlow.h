#pragma once

// The Test Lab's Play/Stop action: stop a playback, or make sure noise
// cancellation runs (starting it when needed and waiting for that start's
// outcome) and then play the mix into the virtual device. Owned by the
// window; closing the window cancels a wait. Main actor only.

#include <chrono>
#include <memory>

#include "VeyraNC/Support/Signal.h"
#include "VeyraNC/TestLab/TestLabController.h"
#include "VeyraNC/TestLab/TestLabEngineLink.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

class TestLabPlayFlow final {
 public:
  // The longest wait for noise cancellation to run: 900 checks 200 ms apart.
  static constexpr std::chrono::seconds kLongestWait{180};

  TestLabPlayFlow(platform::concurrency::RunLoop& mainLoop, TestLabEngineLink& link,
                  std::shared_ptr<TestLabController> lab);
  // Cancels a wait in progress.
  ~TestLabPlayFlow();
  TestLabPlayFlow(const TestLabPlayFlow&) = delete;
  TestLabPlayFlow& operator=(const TestLabPlayFlow&) = delete;

  // While playing: stops. Otherwise: with no speakers selected, says so in
  // the lab's problem line and plays nothing; else starts noise cancellation
  // unless it runs, and plays once it runs. A failure of this start ends the
  // wait without playing, and so does a start abandoned (back to stopped);
  // a failure left over from an earlier start does not.
  void togglePlayback();
  // Abandons a wait in progress (the window is closing).
  void cancel();
  bool isWaiting() const { return waiting_; }

 private:
  void check();
  void endWait();

  platform::concurrency::RunLoop& mainLoop_;
  TestLabEngineLink& link_;
  std::shared_ptr<TestLabController> lab_;
  bool waiting_ = false;
  bool sawThisStart_ = false;
  bool sawStarting_ = false;
  Signal<>::ScopedConnection watch_;
  platform::concurrency::TimerHandle deadline_;
};

}  // namespace veyra::nc
