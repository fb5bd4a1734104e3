// The controller's prewarm: preparing models ahead of use and waiting for
// the preparation. Main actor.
#include "VeyraNC/EngineControl/NCControllerImpl.h"
#include "VeyraNC/EngineControl/NCControllerSupport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/ModelAvailability.h"
#include "VeyraNC/EngineControl/InputDeviceWatcher.h"
#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/EngineControl/NCControllerDependencies.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

using namespace controller_detail;

namespace {

// Runs a preparation, then, back on the main loop, tells the controller how it
// ended, unless the controller is gone (a cancelled one that succeeded tells
// nothing).
cc::Task<void> prewarmRunner(std::weak_ptr<NCControllerImpl> weak, EngineOption row,
                             NCControllerDependencies::PrewarmFunction prepare, cc::RunLoop* loop) {
  // The failure is only noted in the handler, since the switch to the main loop cannot be awaited
  // there.
  bool failed = false;
  try {
    auto work = prepare(row);
    co_await std::move(work);
  } catch (...) {
    failed = true;
  }
  co_await cc::switchTo(*loop);
  const auto token = co_await cc::currentCancellationToken();
  // Locked only now, so that a long preparation does not keep the controller alive.
  auto self = weak.lock();
  if (!self) co_return;
  if (failed) {
    // Told even after a cancel; prewarmFailed compares the engine before it clears the one under
    // way.
    self->prewarmFailed(row.id);
  } else if (!token.isCancelled()) {
    self->prewarmFinished(row.id);
  }
}

}  // namespace

// ---------------------------------------------------------------- prewarm

void NCControllerImpl::prewarm() {
  // A start loads its own model, so nothing is prepared beside it. The same goes for an engine
  // already prepared or being prepared.
  if (runState_.isStarting() || runState_.isRunning()) return;
  const EngineOption row = effectiveEngine();
  if (prewarmedEngineID_ == row.id || prewarmingEngineID_ == row.id) return;
  if (prewarmTask_) prewarmTask_->cancel();
  // Set before the spawn, so that the end of the task cannot be overwritten by its beginning.
  assign(prewarmingEngineID_, std::optional<std::string>(row.id), Field::prewarmingEngineID);
  assign(prewarmState_, std::optional<std::string>(localized("Prewarming ") + row.label + "…"),
         Field::prewarmState);
  prewarmTask_ = cc::spawn(*deps_.mainLoop,
                           prewarmRunner(weak_from_this(), row, deps_.prewarm, deps_.mainLoop));
  notify(Field::prewarmTask);
}

// Success shares its clean-up with failure: once the engine is remembered as prepared, the call
// below ends the preparation.
void NCControllerImpl::prewarmFinished(const std::string& engineID) {
  assign(prewarmedEngineID_, std::optional<std::string>(engineID), Field::prewarmedEngineID);
  prewarmFailed(engineID);
}

void NCControllerImpl::prewarmFailed(const std::string& engineID) {
  assign(prewarmState_, std::optional<std::string>{}, Field::prewarmState);
  // A cancelled preparation may end late. If A was replaced by B and A then fails, the name of B
  // must stay, or awaitPrewarm would no longer wait for B.
  if (prewarmingEngineID_ == engineID)
    assign(prewarmingEngineID_, std::optional<std::string>{}, Field::prewarmingEngineID);
}

cc::Task<void> NCControllerImpl::awaitPrewarm(std::string engineID) {
  if (prewarmingEngineID_ == engineID && prewarmTask_) {
    // A copy of the handle, because a new prewarm may replace the member during the wait. A failed
    // preparation does not throw here, as prewarmRunner catches it, and the leg then loads the
    // model itself.
    const auto task = *prewarmTask_;
    co_await task;
  }
}

// Looks every 200 ms and returns the same way whether the preparation ended or time ran out, so
// the caller has to check. The limit can be overrun by one nap: 500 ms takes three naps, about 600
// ms.
cc::Task<void> NCControllerImpl::waitForPrewarm(cc::Duration limit) {
  if (!prewarmingEngineID_) co_return;
  cc::RunLoop& loop = *deps_.mainLoop;
  const auto deadline = loop.now() + limit;
  while (prewarmingEngineID_ && loop.now() < deadline) {
    auto nap = cc::sleepFor(loop, std::chrono::milliseconds(200));
    co_await nap;
  }
}

}  // namespace veyra::nc
