// The Test Lab's Play/Stop action and its wait for noise cancellation. Main actor.

#include "VeyraNC/TestLab/TestLabPlayFlow.h"

#include "VeyraNC/TestLab/TestLabTexts.h"

namespace veyra::nc {

TestLabPlayFlow::TestLabPlayFlow(platform::concurrency::RunLoop& mainLoop, TestLabEngineLink& link,
                                 std::shared_ptr<TestLabController> lab)
    : mainLoop_(mainLoop), link_(link), lab_(std::move(lab)) {}

TestLabPlayFlow::~TestLabPlayFlow() { cancel(); }

void TestLabPlayFlow::togglePlayback() {
  if (lab_->phase() == TestLabController::Phase::playing) {
    lab_->stopPlayback();
    return;
  }
  if (lab_->recorded().empty()) return;
  if (!speakersReachable(link_)) {
    // The incoming leg would have nowhere to play the mix.
    lab_->setProblem(testLabNoSpeakersProblem());
    return;
  }
  cancel();
  const auto before = link_.runState();
  if (before != TestLabRunState::running) link_.start();
  // A `failed` still showing from an earlier attempt is not this start's
  // outcome: it counts only once the state has moved past it.
  sawThisStart_ = before != TestLabRunState::failed;
  sawStarting_ = false;
  waiting_ = true;
  watch_ = link_.changed().connect([this] { check(); });
  deadline_ = mainLoop_.postAfter(kLongestWait, [this] { endWait(); });
  check();
}

void TestLabPlayFlow::check() {
  if (!waiting_) return;
  switch (link_.runState()) {
    case TestLabRunState::running:
      endWait();
      if (!speakersReachable(link_)) {
        lab_->setProblem(testLabNoSpeakersProblem());
        return;
      }
      lab_->play();
      return;
    case TestLabRunState::failed:
      if (sawThisStart_) endWait();
      return;
    case TestLabRunState::starting: sawThisStart_ = sawStarting_ = true; return;
    case TestLabRunState::stopped:
      // Back to stopped after starting: the start was abandoned.
      if (sawStarting_) endWait();
      sawThisStart_ = true;
      return;
  }
}

void TestLabPlayFlow::endWait() {
  waiting_ = false;
  watch_.disconnect();
  deadline_.cancel();
  deadline_ = {};
}

void TestLabPlayFlow::cancel() { endWait(); }

}  // namespace veyra::nc
