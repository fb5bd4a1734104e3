// The real controller bound to the shell and its status panel (main actor).
#include "VeyraNC/Shell/ControllerBinding.h"

namespace veyra::nc {

// Translates the controller's run state into the shell's own enum and passes on the controller's
// changes. The binding and the status panel both go through this one mapping, so they agree on the
// state. It carries the kind alone; a message has to travel separately.
NCShellController::RunState shellRunState(const NCRunState& state) {
  switch (state.kind()) {
    case NCRunState::Kind::failed: return NCShellController::RunState::failed;
    case NCRunState::Kind::stopped: return NCShellController::RunState::stopped;
    case NCRunState::Kind::starting: return NCShellController::RunState::starting;
    case NCRunState::Kind::running: return NCShellController::RunState::running;
  }
  return NCShellController::RunState::stopped;
}

NCControllerShellBinding::NCControllerShellBinding(std::shared_ptr<NCController> controller)
    : controller_(std::move(controller)) {
  // Uses the member because the parameter has been moved from and is empty. The callback captures
  // this, so connection_ must not outlive the binding.
  connection_ = controller_->changed().connect([this](NCController::Field field) {
    if (field == NCController::Field::runState || field == NCController::Field::prewarmingEngineID)
      changed_.emit();
  });
}

NCShellController::RunState NCControllerShellBinding::runState() const {
  return shellRunState(controller_->runState());
}

void NCStatusHUDPanel::followRunState(const NCRunState& state, std::optional<std::string> stage,
                                      bool restarting, std::function<void()> onCancel) {
  // The message is read from the full state, since the mapped enum has no room for it.
  hud_.followRunState(shellRunState(state), state.message(), std::move(stage), restarting,
                      std::move(onCancel));
}

}  // namespace veyra::nc
