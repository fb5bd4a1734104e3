// The status panel and the driver as the controller's services (main actor).
#include "VeyraNC/Shell/ControllerServices.h"

#include "VeyraNC/Driver/NCDriverRow.h"

namespace veyra::nc {

// Hands the controller's run state to the status panel and answers its questions about the
// driver's host. Driver answers are translated into the controller's own types, so callers need
// not know the driver's enums.
void NCStatusHUDPanel::followRunState(const NCRunState& state, std::optional<std::string> stage,
                                      bool restarting, std::function<void()> onCancel) {
  hud_.followRunState(state.kind(), state.message(), std::move(stage), restarting,
                      std::move(onCancel));
}

platform::concurrency::Task<NCHostOutlook> NCDriverStatusAdapter::hostOutlook() {
  auto asking = driver_.hostOutlook();
  // The task is awaited as an rvalue, and the coroutine resumes here with the driver's answer.
  switch (co_await std::move(asking)) {
    case NCDriver::HostOutlook::noDriver: co_return NCHostOutlook::noDriver;
    case NCDriver::HostOutlook::starting: co_return NCHostOutlook::starting;
    case NCDriver::HostOutlook::stopped: co_return NCHostOutlook::stopped;
  }
  // A value outside the three cases counts as no driver.
  co_return NCHostOutlook::noDriver;
}

bool NCDriverStatusAdapter::offersHostStart() const {
  // Derived from the driver row's accessory, so this answer and the row follow one rule.
  return NCDriverRow::accessory(driver_.state()) == NCDriverRow::Accessory::start;
}

}  // namespace veyra::nc
