// The controller's run lifecycle: start, stop, cancel, toggle and the run
// state. Main actor.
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

// ---------------------------------------------------------------- run lifecycle

void NCControllerImpl::setRunState(RunState state) {
  // Setting the same state again does nothing at all: no log, no notification, and a recorded host
  // wait failure stays.
  if (state == runState_) return;
  // Copied before the change, because the panel is told below whether this is a restart, that is,
  // a step from running to starting.
  const RunState old = runState_;
  hostWaitFailure_.reset();  // whatever failure a start's wait left, it is over
  pipelineLog().noticef("run state %s -> %s [model %s, incoming %s]", old.text().c_str(),
                        state.text().c_str(), effectiveEngine().label.c_str(),
                        incomingNCEnabled_ ? "true" : "false");
  runState_ = std::move(state);
  notify(Field::runState);
  if (deps_.statusPanel) {
    std::weak_ptr<NCControllerImpl> weak = weak_from_this();
    deps_.statusPanel->followRunState(runState_, loadingStage_,
                                      runState_.isStarting() && old.isRunning(), [weak] {
                                        if (auto self = weak.lock()) self->cancelStart();
                                      });
  }
}

// Ignored while a leg stands or a start is under way. Otherwise the new token makes each older
// sequence that compares it after a wait give up.
void NCControllerImpl::start() {
  userActed();
  if (outgoingPipeline_) return;
  if (runState_.isStarting()) return;
  ++startToken_;
  notify(Field::startToken);
  cc::spawn(*deps_.mainLoop, holding(shared_from_this(), startSequence(startToken_)));
}

// The first half of a start: it finds the companion device and goes on to the legs, or leaves a
// separate task waiting for the device.
cc::Task<void> NCControllerImpl::startSequence(std::int64_t token) {
  setRunState(RunState::starting());
  setNotice(std::nullopt);
  // A stop or cancel made in answer to the two calls above has moved the token on.
  if (startToken_ != token) co_return;
  const auto companion = deps_.companionDevice();
  if (!companion) {
    if (!deps_.driver) {
      setRunState(RunState::failed(missingDriverText()));
      co_return;
    }
    // No model loads before "Veyra Audio" comes: the views say what the start waits for.
    hostWaitToken_ = token;
    showStage(hostWaitStageText());
    // The wait holds the controller weakly: a quit during it lets the controller go.
    cc::spawn(*deps_.mainLoop, waitForTheHost(weak_from_this(), deps_.driver, deps_.mainLoop,
                                              deps_.companionDevice, token));
    // The run state stays at starting after this return, and the wait just spawned carries the
    // start on or fails it.
    co_return;
  }
  auto legs = startLegs(token, *companion);
  co_await std::move(legs);
}

// The microphone leg comes first and decides the start; without it no speakers leg is built. The
// running state is set only after both legs have been tried and the failures held meanwhile are
// settled.
cc::Task<void> NCControllerImpl::startLegs(std::int64_t token, DeviceID companion) {
  legCompanion_ = companion;
  // Leftovers of an earlier run (a failed restart): no orphan leg, no second timer.
  stopStatusTimer();
  assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
  if (outgoingPipeline_) tearDownLeg(Leg::mic);
  if (incomingPipeline_) tearDownLeg(Leg::speakers);
  heldFailures_.clear();

  // Both numbers move before the first wait, so a leg of either side still being built for an
  // earlier run finds itself abandoned.
  const std::int64_t outgoing = ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  const std::int64_t incoming = ++incomingGeneration_;
  notify(Field::incomingGeneration);

  auto mic = startMicLeg(companion, outgoing);
  const bool started = co_await std::move(mic);
  if (!started) co_return;
  // A stop, a cancel or a restart that came in while the leg loaded owns the state now.
  if (startToken_ != token || outgoingGeneration_ != outgoing) co_return;

  auto speakers = startSpeakersLeg(companion, incoming);
  co_await std::move(speakers);
  if (startToken_ != token || outgoingGeneration_ != outgoing || !outgoingPipeline_) co_return;
  // Engine failures that came during the start are dealt with before the run is called running. On
  // false their handling has taken the state over.
  if (!settleHeldFailures()) co_return;

  assign(runningSince_, std::optional<NCTime>(now()), Field::runningSince);
  setRunState(RunState::running());
  startStatusTimer();
  // A speaker chosen while the legs were starting gets its leg here.
  ensureIncomingLeg();
}

std::string NCControllerImpl::missingDriverText() {
  return localized("Veyra Audio driver is missing or outdated — install/update the driver first");
}

// Holds the controller only between waits. Every way out either hands over to startLegs, sets a
// failure, or leaves quietly because the start is no longer wanted.
cc::Task<void> NCControllerImpl::waitForTheHost(
    std::weak_ptr<NCControllerImpl> weak, std::shared_ptr<NCDriverStatus> driver, cc::RunLoop* loop,
    std::function<std::optional<DeviceID>()> companionDevice, std::int64_t token) {
  // The controller, while it lives and the start is still the one wanted.
  const auto wanted = [&weak, token]() -> std::shared_ptr<NCControllerImpl> {
    // The strong pointer lives as long as the caller's local, and the scopes below let it go
    // before each pause.
    auto self = weak.lock();
    return self && self->startToken_ == token ? self : nullptr;
  };
  // Found: the start goes on with its legs, holding the controller again.
  const auto found = [loop, token](const std::shared_ptr<NCControllerImpl>& self,
                                   DeviceID companion) {
    // The wait is closed before the legs begin. They run in a task of their own, which may hold
    // the controller as this one must not.
    self->hostWaitToken_.reset();
    self->showStage(std::nullopt);
    cc::spawn(*loop, holding(self, self->startLegs(token, companion)));
  };
  auto asking = driver->hostOutlook();
  const NCHostOutlook outlook = co_await std::move(asking);
  {
    // A stop, a cancel or a newer start came in meanwhile: it starts no host.
    const auto self = wanted();
    if (!self) co_return;
    // The device may have come while the driver was being asked, and its presence outweighs
    // whatever the outlook says.
    if (const auto companion = companionDevice()) {
      found(self, *companion);
      co_return;
    }
    if (outlook == NCHostOutlook::noDriver) {
      self->hostWaitToken_.reset();
      self->showStage(std::nullopt);
      self->setRunState(RunState::failed(missingDriverText()));
      co_return;
    }
    // Only a stopped host is started; one that is already coming up is just waited for.
    if (outlook == NCHostOutlook::stopped) driver->startHost();
    pipelineLog().noticef("no “Veyra Audio” yet: waiting up to %.0f s while its host %s",
                          kHostStartWaitSeconds,
                          outlook == NCHostOutlook::stopped ? "is started" : "starts");
  }
  // The quotient is cut to whole looks: a limit of 10 s with a step of 0.3 s would give 33.
  const auto looks = static_cast<int>(kHostStartWaitSeconds / kHostStartLookSeconds);
  for (int look = 1; look <= looks; ++look) {
    auto pause = cc::sleepFor(*loop, seconds(kHostStartLookSeconds));
    co_await std::move(pause);
    const auto self = wanted();
    if (!self) co_return;
    if (const auto companion = companionDevice()) {
      pipelineLog().noticef("“Veyra Audio” came after %.2f s", look * kHostStartLookSeconds);
      found(self, *companion);
      co_return;
    }
  }
  const auto self = wanted();
  if (!self) co_return;
  const std::string why = driver->hostFailureText();
  self->hostWaitToken_.reset();
  self->showStage(std::nullopt);
  // Must come before the failure is recorded below, because a change of run state clears that
  // record.
  self->setRunState(RunState::failed(why.empty() ? missingDriverText() : why));
  // The device may still come: the failure then goes (followHostAfterFailedWait).
  self->hostWaitFailure_ = HostWaitFailure{self->now(), token == self->launchStartToken_};
}

// Acts only when a wait has failed, the run state still shows a failure and the device is now
// there. In other cases it does nothing, so it may be called at each change of devices.
void NCControllerImpl::followHostAfterFailedWait() {
  if (!hostWaitFailure_ || !runState_.isFailed() || !deps_.companionDevice()) return;
  // Taken out before start() or stop() runs, as both change the member. It also means that one
  // failure is followed up once.
  const HostWaitFailure failure = *hostWaitFailure_;
  hostWaitFailure_.reset();
  const double after = secondsBetween(failure.failedAt, now());
  // The start on launch goes on as if the host had come in time, unless the user has taken
  // over since; any other start is the user's to repeat.
  if (failure.onLaunch && after <= kLaunchStartFollowsHostSeconds) {
    pipelineLog().noticef(
        "“Veyra Audio” came %.1f s after the start on launch stopped waiting "
        "— starting",
        after);
    // start() calls userActed, which ends the special treatment of the start on launch.
    start();
    return;
  }
  pipelineLog().noticef(
      "“Veyra Audio” came %.1f s after a start stopped waiting — its failure "
      "is cleared",
      after);
  // Goes through the whole stop, which leaves the run state at stopped in place of the failure.
  stop();
}

// Called by start, stop and cancel. From then on a device that comes late no longer starts
// anything by itself, though it still clears a failure.
void NCControllerImpl::userActed() {
  launchStartToken_ = 0;
  if (hostWaitFailure_) hostWaitFailure_->onLaunch = false;
}

// Works through the failures held during a start and answers whether that start may go on.
bool NCControllerImpl::settleHeldFailures() {
  const std::int64_t outgoing = outgoingGeneration_;
  // Moved aside because handling a failure may change the list. The clear() gives the moved-from
  // member a definite empty state.
  auto held = std::move(heldFailures_);
  heldFailures_.clear();
  for (const auto& failure : held) {
    const bool mic = failure.label == kMicLabel;
    // Both must hold: the generation tells a rebuilt leg from the one that failed, and the
    // pipeline shows that a leg stands at all.
    const bool current = mic ? outgoingGeneration_ == failure.generation && outgoingPipeline_
                             : incomingGeneration_ == failure.generation && incomingPipeline_;
    if (!current) continue;  // that leg has been rebuilt since
    pipelineLog().noticef("%s engine failed while starting: %s", failure.label.c_str(),
                          failure.reason.c_str());
    // Handling may rebuild, demote or give up, so the remaining failures are looked at only if the
    // start is still the same one.
    applyEngineFailure(failure.label, failure.reason);
    // A restart of the outgoing leg, a demotion or giving up owns the state now.
    if (outgoingGeneration_ != outgoing || !runState_.isStarting()) return false;
  }
  return true;
}

// Catches the case where no speaker was selected when startSpeakersLeg ran, so that it returned
// before marking its generation.
void NCControllerImpl::ensureIncomingLeg() {
  if (!runState_.isRunning() || !selectedSpeakerID_ || incomingPipeline_) return;
  if (incomingArranged_ == incomingGeneration_) return;  // built, failed, or on its way
  pipelineLog().notice("speakers leg missing after the start — building it");
  restartSpeakersLeg();
}

// May be called without a leg; the policy's run is ended in either case.
void NCControllerImpl::tearDownLeg(Leg leg) {
  Pipeline& field = leg == Leg::mic ? outgoingPipeline_ : incomingPipeline_;
  if (field) {
    // The member is emptied before the fade, so that whatever looks at the controller meanwhile
    // does not find a leg about to stop.
    auto pipeline = std::move(field);
    field = nullptr;
    // Faded to silence before it stops: a restart or a stop does not click.
    pipeline->fadeOut(kLegFadeOutLimit);
    pipeline->stop(false);
    notify(leg == Leg::mic ? Field::outgoingPipeline : Field::incomingPipeline);
  }
  auto policy = policy_;
  policy.endRun(leg, now());
  setPolicy(std::move(policy));
}

// The old timer goes first, as two would push every level into the histories twice. The callback
// holds the controller weakly, since the controller owns the timer.
void NCControllerImpl::startStatusTimer() {
  stopStatusTimer();
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  statusTimer_ = deps_.mainLoop->scheduleRepeating(seconds(kStatusTickSeconds), [weak] {
    if (auto self = weak.lock()) self->statusTick();
  });
  notify(Field::statusTimer);
}

void NCControllerImpl::stopStatusTimer() {
  if (!statusTimer_.isValid()) return;
  statusTimer_.cancel();
  // An empty handle makes the next call return at once, without a second notification.
  statusTimer_ = {};
  notify(Field::statusTimer);
}

// Clears the stage on the panel only; the controller's own loading stage is left to the caller.
void NCControllerImpl::clearPanelStage() {
  if (!deps_.statusPanel) return;
  deps_.statusPanel->setLatestStage(std::nullopt);
  const auto phase = deps_.statusPanel->phase();
  // The panel is redrawn only while it shows a start, so that a failure or another phase on it is
  // not replaced.
  if (phase && phase->kind == NCStatusHUDPhase::Kind::starting)
    deps_.statusPanel->show(NCStatusHUDPhase::starting(std::nullopt, phase->restarting), 0, true);
}

// Sets the stage for the views and the panel together, and an empty stage clears both. The panel
// keeps its restarting mark when redrawn.
void NCControllerImpl::showStage(std::optional<std::string> stage) {
  assign(loadingStage_, stage, Field::loadingStage);
  if (!deps_.statusPanel) return;
  deps_.statusPanel->setLatestStage(stage);
  const auto phase = deps_.statusPanel->phase();
  if (phase && phase->kind == NCStatusHUDPhase::Kind::starting)
    deps_.statusPanel->show(NCStatusHUDPhase::starting(stage, phase->restarting), 0, true);
}

// Works from any state. Token and generations move first, so that whatever resumes later finds
// itself abandoned; then the legs go, and after them what they left on display.
void NCControllerImpl::stop() {
  userActed();
  ++startToken_;
  notify(Field::startToken);
  // A start still loading a model is abandoned too: its generation is gone.
  ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  ++incomingGeneration_;
  notify(Field::incomingGeneration);
  stopStatusTimer();
  tearDownLeg(Leg::mic);
  tearDownLeg(Leg::speakers);
  heldFailures_.clear();
  legCompanion_.reset();
  companionWaitGeneration_.reset();
  if (companionWait_) companionWait_->cancel();
  companionWait_.reset();
  assign(status_, std::optional<veyra::pipeline::PipelineStatusSnapshot>{}, Field::status);
  setNotice(std::nullopt);
  assign(loadingStage_, std::optional<std::string>{}, Field::loadingStage);
  clearPanelStage();
  assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
  // Comes after the legs are torn down, as a running leg would fill the meters again.
  resetDisplay();
  // Set last, so that observers of the run state find the rest already cleared.
  setRunState(RunState::stopped());
}

void NCControllerImpl::resetDisplay() {
  micMeter_->reset();
  incomingMeter_->reset();
  assign(micLevels_, LegLevels::idle(), Field::micLevels);
  assign(incomingLevels_, LegLevels::idle(), Field::incomingLevels);
  assign(noiseFloorDb_, std::optional<float>{}, Field::noiseFloorDb);
  assign(speechLevelDb_, std::optional<float>{}, Field::speechLevelDb);
  assign(estimatedSNR_, std::optional<float>{}, Field::estimatedSNR);
  // Histories are filled to their full length, not emptied, because pushLevelHistory keeps
  // whatever length it finds.
  const std::vector<float> silent(kHistoryLength, kSilenceDb);
  assign(micRawHistory_, silent, Field::micRawHistory);
  assign(micCleanHistory_, silent, Field::micCleanHistory);
  assign(incomingRawHistory_, silent, Field::incomingRawHistory);
  assign(incomingCleanHistory_, silent, Field::incomingCleanHistory);
}

// Abandons a start but does not interrupt its model load. That load runs on without an owner, and
// a new start with the same engine can join it.
void NCControllerImpl::cancelStart() {
  if (!runState_.isStarting()) return;
  userActed();
  // Cancelled while waiting for "Veyra Audio": no model was loading, nothing goes on.
  const bool waitedForHost = waitingForHost();
  // Moved on only after waitingForHost() has answered, as the wait for the host is tied to the
  // current token.
  ++startToken_;
  notify(Field::startToken);
  ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  ++incomingGeneration_;
  notify(Field::incomingGeneration);
  tearDownLeg(Leg::mic);
  tearDownLeg(Leg::speakers);
  heldFailures_.clear();
  assign(loadingStage_, std::optional<std::string>{}, Field::loadingStage);
  clearPanelStage();
  if (!waitedForHost)
    setNotice(localized("Model load cancelled — preparation may finish in the background"));
  setRunState(RunState::stopped());
}

// A start under way counts as on, so a second press during loading cancels it. Stopped and failed
// both lead to a new start.
void NCControllerImpl::toggle() {
  if (runState_.isStarting()) {
    cancelStart();
  } else if (runState_.isRunning()) {
    stop();
  } else {
    start();
  }
}

}  // namespace veyra::nc
