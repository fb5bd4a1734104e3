// The controller's failures and restarts: pipeline notices, the failure
// policy's decisions, leg restarts and engine demotion. Main actor.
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

// ---------------------------------------------------------------- failures and restarts

void NCControllerImpl::handlePipelineEvent(const PipelineNotice& notice, std::string_view label) {
  // The %s formats need a terminated string, which a string_view does not promise.
  const std::string l(label);
  switch (notice.kind()) {
    // Only these two kinds can restart a leg or demote an engine; the others inform the user and
    // leave the leg running.
    case PipelineNotice::Kind::ncEngineFailed:
    case PipelineNotice::Kind::engineSwapFailed:
      pipelineLog().errorf("%s engine failed: %s", l.c_str(), notice.reason().c_str());
      handleEngineFailure(label, notice.reason());
      break;
    case PipelineNotice::Kind::inputLevelTooLow: {
      const float rms = notice.estimatedRMS();
      // An RMS of 0.01 gives -40 dB; values at or near zero are shown as -96, since the logarithm
      // of zero is minus infinity.
      const float db = rms > 1e-9f ? 20.0f * std::log10(rms) : -96.0f;
      setNotice(platform::foundation::stringPrintf(
          "%s: input level too low (~%.0f dBFS) — VAD degrades to an energy gate; raise mic "
          "gain or move closer",
          l.c_str(), static_cast<double>(db)));
      break;
    }
    case PipelineNotice::Kind::resampleFallback:
      pipelineLog().errorf("%s resample fallback: %s", l.c_str(), notice.reason().c_str());
      setNotice(l + ": resample fallback — " + notice.reason());
      break;
    case PipelineNotice::Kind::vadFailure:
      pipelineLog().errorf("%s VAD failed open: %s", l.c_str(), notice.reason().c_str());
      setNotice(l + ": VAD failed open — " + notice.reason());
      break;
  }
}

// Filters out failures of replaced legs before they reach the policy. Other notices pass whatever
// their generation.
void NCControllerImpl::handleLegNotice(const PipelineNotice& notice, const std::string& label,
                                       std::int64_t generation) {
  const bool failure = notice.kind() == PipelineNotice::Kind::ncEngineFailed ||
                       notice.kind() == PipelineNotice::Kind::engineSwapFailed;
  // A mic failure from generation 4 that arrives when 5 is current is only logged; acting on it
  // would restart the new leg for its predecessor's fault.
  const std::int64_t current = label == kMicLabel ? outgoingGeneration_ : incomingGeneration_;
  if (failure && generation != current) {
    pipelineLog().noticef("%s engine failed in a leg since replaced: %s", label.c_str(),
                          notice.reason().c_str());
    return;
  }
  handlePipelineEvent(notice, label);
}

void NCControllerImpl::handleEngineFailure(std::string_view label, const std::string& reason) {
  if (runState_.isStarting()) {
    // A leg that runs while the other one (or a restart) still loads: its failure is
    // carried out once the start is ready to enter `running`, never dropped.
    const bool mic = label == kMicLabel;
    // Held only if that side already has a pipeline.
    if (mic ? outgoingPipeline_ : incomingPipeline_) {
      // The generation is kept with the failure, so it can still be matched to the leg it came
      // from.
      heldFailures_.push_back(
          {std::string(label), reason, mic ? outgoingGeneration_ : incomingGeneration_});
    }
    return;
  }
  if (!runState_.isRunning()) return;
  applyEngineFailure(label, reason);
}

void NCControllerImpl::applyEngineFailure(std::string_view label, const std::string& reason) {
  // A stall is recognised by its exact text, so the reason must be passed along unchanged; a
  // prefix would turn it into an engine failure.
  const bool engineFailure = reason != veyra::pipeline::exactSourceStallMessage();
  const Leg leg = label == kMicLabel ? Leg::mic : Leg::speakers;
  auto policy = policy_;
  const auto decision = policy.decide(engineFailure, leg, now());
  // Stored before the decision is carried out: demoteEngine takes its own copy of the policy and
  // adds to it, and storing this one afterwards would lose the demotion.
  setPolicy(std::move(policy));
  using K = EngineFailurePolicy::Decision::Kind;
  switch (decision.kind) {
    case K::deviceChange:
      setNotice(localized("Reconnecting after a microphone change…"));
      // Restarts the mic leg without looking at the label, as does the post-wake case; the stall
      // and plain restart cases go by the label.
      restartMicLeg("engine failure attributed to device change (no demotion)");
      break;
    case K::stallForgiven:
      setNotice(EngineFailurePolicy::restartMessage(label, engineFailure, reason));
      restartLeg(label, "stall of " + effectiveEngine().id +
                            ", which has held realtime here (no demotion)");
      break;
    case K::postWakeForgiven:
      setNotice(localized("Recovering after sleep…"));
      restartMicLeg("post-wake engine stall (forgiven " + std::to_string(decision.count) + "/" +
                    std::to_string(decision.limit) + ")");
      break;
    case K::restart: {
      // -1 in the log means no running time was recorded.
      const long uptime =
          runningSince_ ? static_cast<long>(secondsBetween(*runningSince_, now())) : -1;
      pipelineLog().errorf("restarting %s leg after engine failure; uptime %lds",
                           std::string(label).c_str(), uptime);
      setNotice(EngineFailurePolicy::restartMessage(label, engineFailure, reason));
      restartLeg(label, "engine failure");
      break;
    }
    case K::demote: {
      // A copy, because demoteEngine still names the failed engine after changing the policy.
      const EngineOption row = effectiveEngine();
      demoteEngine(row, engineFailure, reason);
      break;
    }
  }
}

void NCControllerImpl::restartLeg(std::string_view label, const std::string& reason) {
  if (label == kMicLabel) {
    restartMicLeg(reason);
  } else {
    pipelineLog().noticef("speakers leg restart: %s", reason.c_str());
    restartSpeakersLeg();
  }
}

void NCControllerImpl::restartMicLeg(const std::string& reason) {
  // Keeps a late caller, such as the debounced format change, from reviving a run that has stopped
  // or failed.
  if (!runState_.isRunning() && !runState_.isStarting()) return;
  if (waitingForHost()) {
    // No leg yet: the start builds it with what is chosen once "Veyra Audio" comes.
    pipelineLog().noticef("mic leg restart (%s) waits for “Veyra Audio” with its start",
                          reason.c_str());
    return;
  }
  pipelineLog().noticef("mic leg restart: %s", reason.c_str());
  // The number is raised before the teardown, so whatever still comes from the old leg is already
  // outdated.
  const std::int64_t generation = ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  tearDownLeg(Leg::mic);
  // From here until the leg runs, engine failures are held instead of applied.
  setRunState(RunState::starting());
  // The task holds the controller strongly and keeps it alive until it ends, unlike the delayed
  // timers.
  cc::spawn(*deps_.mainLoop, holding(shared_from_this(), restartMicTask(generation)));
}

cc::Task<void> NCControllerImpl::restartMicTask(std::int64_t generation) {
  // Restarts can pile up before a task first runs: with 7 and 8 requested, task 7 ends here and
  // only 8 builds a leg.
  if (outgoingGeneration_ != generation) co_return;
  const auto companion = deps_.companionDevice();
  bool failed = false;
  if (!companion) {
    setRunState(RunState::failed(localized("Veyra Audio driver is missing or outdated")));
    failed = true;
  } else {
    // Recorded before the await, so followCompanion compares against the device this leg is being
    // built on.
    legCompanion_ = companion;
    auto mic = startMicLeg(*companion, generation);
    const bool started = co_await std::move(mic);
    // The run may have been stopped or restarted during the await, so the generation is checked
    // before any state is touched.
    if (outgoingGeneration_ != generation) {
      // Superseded: the newer restart, stop or cancel owns the state.
    } else if (started) {
      // A cleaning incoming leg follows the outgoing leg's engine.
      if (incomingNCEnabled_) restartSpeakersLeg();
      // False means this restart must not enter running, so the steps below are skipped.
      if (!settleHeldFailures()) co_return;
      // A restart that replaced an unfinished start also finishes what it left undone.
      if (!runningSince_) assign(runningSince_, std::optional<NCTime>(now()), Field::runningSince);
      setRunState(RunState::running());
      if (!hasStatusTimer()) startStatusTimer();
      ensureIncomingLeg();
      co_return;
    } else {
      // A start that returns false has not necessarily failed the run; the cleanup below is only
      // for a failed state.
      failed = runState_.isFailed();
    }
  }
  if (failed) {
    // A failed restart leaves nothing running behind the failed state.
    ++incomingGeneration_;
    // With the number raised, a speakers task that has not begun yet ends at its own check instead
    // of building a leg.
    notify(Field::incomingGeneration);
    tearDownLeg(Leg::speakers);
    stopStatusTimer();
    assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
    co_return;
  }
  if (incomingNCEnabled_) restartSpeakersLeg();
}

// Leaves the run state alone, so the mic leg keeps running while the speakers leg is rebuilt.
void NCControllerImpl::restartSpeakersLeg() {
  if (!runState_.isRunning() && !runState_.isStarting()) return;
  const std::int64_t generation = ++incomingGeneration_;
  notify(Field::incomingGeneration);
  incomingArranged_ = generation;
  tearDownLeg(Leg::speakers);
  cc::spawn(*deps_.mainLoop, holding(shared_from_this(), restartSpeakersTask(generation)));
}

cc::Task<void> NCControllerImpl::restartSpeakersTask(std::int64_t generation) {
  const auto companion = deps_.companionDevice();
  // A missing companion ends the task quietly; failing the run over it is left to the mic restart
  // and the grace period.
  if (!companion || incomingGeneration_ != generation) co_return;
  auto speakers = startSpeakersLeg(*companion, generation);
  co_await std::move(speakers);
}

// Outside manual mode the failed engine is marked as demoted and both legs restart on an installed
// fallback. In manual mode, or with no fallback, the run stops with a failure message.
void NCControllerImpl::demoteEngine(const EngineOption& row, bool engineFailure,
                                    const std::string& reason) {
  if (mode_ != NCMode::manual) {
    if (const auto fallback = installedFallback(engineOptions_, policy_, row.id)) {
      // The fallback is only an id; its row is needed for the tier and section in the message.
      const auto it = std::find_if(engineOptions_.begin(), engineOptions_.end(),
                                   [&](const EngineOption& o) { return o.id == *fallback; });
      if (it != engineOptions_.end()) {
        const EngineOption target = *it;
        auto policy = policy_;
        policy.demoted.insert(row.id);
        // Stored before the restarts, so the legs are built under the policy that already excludes
        // the failed engine.
        setPolicy(std::move(policy));
        pipelineLog().errorf("demoting %s after repeated failures; falling back to %s",
                             row.id.c_str(), fallback->c_str());
        setNotice(EngineFailurePolicy::demotionMessage(
            row.tier, target.tier,
            row.section == EngineSection::ane && target.section == EngineSection::cpu));
        restartMicLeg("demoted to " + *fallback);
        restartSpeakersLeg();
        return;
      }
    }
  }
  // Stopped first, so that the failed state and its message are what remains.
  stop();
  setRunState(
      RunState::failed(EngineFailurePolicy::giveUpMessage(row.tier, engineFailure, reason)));
}

}  // namespace veyra::nc
