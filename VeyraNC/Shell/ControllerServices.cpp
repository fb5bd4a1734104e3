// The status panel as the controller's panel service (main actor).
#include "VeyraNC/Shell/ControllerServices.h"

namespace veyra::nc {

void NCStatusHUDPanel::followRunState(const NCRunState& state, std::optional<std::string> stage,
                                      bool restarting, std::function<void()> onCancel) {
  hud_.followRunState(state.kind(), state.message(), std::move(stage), restarting,
                      std::move(onCancel));
}

}  // namespace veyra::nc
