// The Test Lab's link to the NCController. Main actor.

#include "VeyraNC/TestLab/NCControllerTestLabLink.h"

namespace veyra::nc {

NCControllerTestLabLink::NCControllerTestLabLink(std::shared_ptr<NCController> controller)
    : controller_(std::move(controller)) {
  forward_ = controller_->changed().connect([this](NCController::Field) { changed_.emit(); });
}

TestLabRunState NCControllerTestLabLink::runState() const {
  switch (controller_->runState().kind()) {
    case NCRunState::Kind::failed: return TestLabRunState::failed;
    case NCRunState::Kind::stopped: return TestLabRunState::stopped;
    case NCRunState::Kind::starting: return TestLabRunState::starting;
    case NCRunState::Kind::running: return TestLabRunState::running;
  }
  return TestLabRunState::stopped;
}

}  // namespace veyra::nc
