// The setup demo's Play/Stop action and its wait for noise cancellation. Main actor.

#include "VeyraNC/Setup/SetupDemoPlayback.h"

namespace veyra::nc {

SetupDemoPlayback::SetupDemoPlayback(platform::concurrency::RunLoop& mainLoop,
                                     std::shared_ptr<NCController> controller,
                                     std::shared_ptr<TestLabController> lab)
    : mainLoop_(mainLoop), controller_(std::move(controller)), lab_(std::move(lab)) {}

SetupDemoPlayback::~SetupDemoPlayback() { endWait(); }

void SetupDemoPlayback::toggle() {
  if (lab_->phase() == TestLabController::Phase::playing) {
    lab_->stopPlayback();
    return;
  }
  endWait();
  if (!controller_->runState().isRunning()) controller_->start();
  // start() advances the token when it launches a start; while one is under
  // way it does nothing and this wait follows that start.
  startGeneration_ = controller_->startToken();
  lastRunStateGeneration_ = -1;  // the state on display predates this press
  watch_ = controller_->changed().connect([this](NCController::Field field) {
    if (field == NCController::Field::runState) lastRunStateGeneration_ = controller_->startToken();
  });
  waiting_ = true;
  checks_ = 0;
  check();  // the first check comes at once, before the start has run
  if (waiting_) timer_ = mainLoop_.scheduleRepeating(kCheckInterval, [this] { check(); });
}

void SetupDemoPlayback::check() {
  if (!waiting_) return;
  ++checks_;
  const auto& state = controller_->runState();
  if (state.isRunning()) {
    endWait();
    lab_->play();
    return;
  }
  if (state.isFailed() && lastRunStateGeneration_ >= startGeneration_) {
    endWait();  // this start failed: nothing plays, the setup shows nothing
    return;
  }
  if (checks_ >= kMostChecks) endWait();
}

void SetupDemoPlayback::stopAll() {
  endWait();
  if (lab_->phase() == TestLabController::Phase::playing) lab_->stopPlayback();
}

void SetupDemoPlayback::endWait() {
  waiting_ = false;
  watch_.disconnect();
  timer_.cancel();
  timer_ = {};
}

}  // namespace veyra::nc
