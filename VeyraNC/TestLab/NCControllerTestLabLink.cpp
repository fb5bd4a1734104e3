// The Test Lab's link to the NCController. Main actor.

#include "VeyraNC/TestLab/NCControllerTestLabLink.h"

namespace veyra::nc {

namespace {

// The fields the Test Lab shows or that decide the engine in effect; the
// levels and histories that change ten times a second are left out.
bool testLabReads(NCController::Field field) {
  using F = NCController::Field;
  switch (field) {
    case F::runState:
    case F::loadingStage:
    case F::prewarmState:
    case F::prewarmingEngineID:
    case F::speakerDevices:
    case F::selectedSpeakerID:
    case F::selectedInputID:
    case F::incomingNCEnabled:
    case F::incomingPipeline:
    case F::selectedEngineID:
    case F::mode:
    case F::environment:
    case F::estimatedSNR:
    case F::policy: return true;
    default: return false;
  }
}

}  // namespace

NCControllerTestLabLink::NCControllerTestLabLink(std::shared_ptr<NCController> controller)
    : controller_(std::move(controller)) {
  forward_ = controller_->changed().connect([this](NCController::Field field) {
    if (testLabReads(field)) changed_.emit();
  });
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

std::optional<EngineOption> NCControllerTestLabLink::pickedEngineOption() const {
  const auto& picked = controller_->selectedEngineID();
  for (auto& row : controller_->visibleEngineOptions())
    if (row.id == picked) return std::move(row);
  return std::nullopt;
}

}  // namespace veyra::nc
