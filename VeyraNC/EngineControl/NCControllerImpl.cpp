// The controller's state: creation and start-up, observation, engine choice.
// Main actor.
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

NCControllerImpl::NCControllerImpl(NCControllerDependencies dependencies)
    : deps_(std::move(dependencies)),
      mainQueue_(std::shared_ptr<ca::Executor>(std::shared_ptr<ca::Executor>{}, deps_.mainLoop)),
      inputWatcher_(mainQueue_) {}

NCControllerImpl::~NCControllerImpl() {
  // Legs must not outlive their controller's audio: stop whatever still runs.
  if (outgoingPipeline_) outgoingPipeline_->stop();
  if (incomingPipeline_) incomingPipeline_->stop();
  statusTimer_.cancel();
  noticeExpiry_.cancel();
  // Core Audio matches a listener by its address, queue and block together, so removal passes the
  // stored block and the main queue.
  if (deviceListListener_) {
    const auto address = ca::globalAddress(ca::kAudioHardwarePropertyDevices);
    (void)ca::AudioObjectRemovePropertyListenerBlock(ca::kAudioObjectSystemObject, &address,
                                                     mainQueue_, deviceListListener_);
  }
  inputWatcher_.stop();
}

// Kept apart from the constructor because weak_from_this() yields nothing until a shared_ptr owns
// the object.
void NCControllerImpl::initialise() {
  settings_ = deps_.settings;
  // The probe comes before the catalogue, which needs hasNeuralEngine.
  environment_ = deps_.probeEnvironment(std::nullopt);
  engineOptions_ = engineCatalogue(deps_.engineInstalled, environment_.hasNeuralEngine);
  policy_ = EngineFailurePolicy::createdAt(now());

  // Stored choices go straight into the fields, so loading them emits no change signals and writes
  // nothing back.
  mode_ = settings_->mode();
  selectedEngineID_ = settings_->engineID();
  vadAggressiveness_ = settings_->vadAggressiveness();
  vadVariant_ = settings_->vadVariant();
  dynamicsEnabled_ = settings_->dynamicsEnabled();
  incomingNCEnabled_ = settings_->incomingNCEnabled();
  // There is one notice slot: when both models are missing, the engine's notice replaces this one.
  noticeMissingVADModel();
  noticeMissingEngine();

  setCurrentController(weak_from_this());

  refreshDevices();
  rearmInputWatcher();
  installDeviceListListener();
  observeWake();
  prewarm();

  if (deps_.shortcuts) {
    std::weak_ptr<NCControllerImpl> weak = weak_from_this();
    deps_.shortcuts->onKeyUp(kToggleShortcutName, [weak] {
      if (auto self = weak.lock()) self->toggle();
    });
  }

  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  // Posted, so the launch start runs from the main loop after initialise() has returned. The run
  // state is checked at that point, and a run begun in the meantime is left alone.
  deps_.mainLoop->post([weak] {
    auto self = weak.lock();
    if (self && self->settings_->startOnLaunch() && self->runState_.isStopped()) {
      self->start();
      // Copied after start() so that it holds the token in force once that call has returned.
      self->launchStartToken_ = self->startToken_;
    }
  });
}

// ---------------------------------------------------------------- observation

void NCControllerImpl::setPolicy(EngineFailurePolicy policy) {
  policy_ = std::move(policy);
  notify(Field::policy);
}

// Text and time stamp change together, and nullopt clears both. Writing the same text again renews
// the stamp and so extends its stay.
void NCControllerImpl::setNotice(std::optional<std::string> text) {
  const bool present = text.has_value();
  assign(notice_, std::move(text), Field::notice);
  assign(noticeSetAt_, present ? std::optional<NCTime>(now()) : std::nullopt, Field::noticeSetAt);
  armNoticeExpiry(kNoticeAutoClearSeconds + kStatusTickSeconds);
}

// Cancelling first keeps at most one expiry timer pending; with no notice set, none is left.
void NCControllerImpl::armNoticeExpiry(double delaySeconds) {
  // The status tick clears a notice only while it runs; this clears it in every other state.
  noticeExpiry_.cancel();
  noticeExpiry_ = {};
  if (!noticeSetAt_) return;
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  noticeExpiry_ = deps_.mainLoop->postAfter(seconds(delaySeconds), [weak] {
    if (auto self = weak.lock()) self->expireNotice();
  });
}

void NCControllerImpl::expireNotice() {
  if (!noticeSetAt_) return;
  // With a limit of 10 s, an age of 4 re-arms for 6 s plus one tick. An age of -5 would give 15
  // but is clamped to 10 plus the tick, so a clock set back cannot stretch a single wait.
  const double age = secondsBetween(*noticeSetAt_, now());
  if (age > kNoticeAutoClearSeconds) {
    setNotice(std::nullopt);
    return;
  }
  // The clock went back, or the timer came early: look again once it is due.
  armNoticeExpiry(std::clamp(kNoticeAutoClearSeconds - age, 0.0, kNoticeAutoClearSeconds) +
                  kStatusTickSeconds);
}

// ---------------------------------------------------------------- engine choice

EngineChoice NCControllerImpl::resolvedChoice() const {
  return installedChoice(engineOptions_, mode_, selectedEngineID_, environment_);
}

NCController::PipelineVADModelVariant NCControllerImpl::effectiveVADVariant() const {
  // The fallback leaves vadVariant_ untouched, so the stored choice applies again once its model
  // is installed.
  return deps_.vadModelInstalled(vadVariant_) ? vadVariant_ : PipelineVADModelVariant::silero32ms;
}

void NCControllerImpl::noticeMissingEngine() {
  if (auto text = missingManualChoiceNotice(engineOptions_, mode_, selectedEngineID_, environment_))
    setNotice(std::move(text));
}

void NCControllerImpl::noticeMissingVADModel() {
  if (vadVariant_ != effectiveVADVariant())
    setNotice(localized("The TenVAD model is not installed — voice detection uses Silero"));
}

const EngineOption& NCControllerImpl::effectiveEngine() const {
  // Unlike resolvedChoice(), this also weighs policy_, so the result can differ while mode and
  // selection stay the same.
  return veyra::nc::effectiveEngine(engineOptions_, mode_, selectedEngineID_, environment_,
                                    policy_);
}

const EngineOption& NCControllerImpl::engineOption(std::string_view engineID) const {
  return veyra::nc::engineOption(engineOptions_, engineID);
}

std::vector<EngineOption> NCControllerImpl::visibleEngineOptions() const {
  return veyra::nc::visibleEngineOptions(engineOptions_);
}

std::optional<EngineOption> NCControllerImpl::demotedManualChoice() const {
  return veyra::nc::demotedManualChoice(engineOptions_, mode_, selectedEngineID_, environment_,
                                        policy_);
}

bool NCControllerImpl::isPrewarmedEngineCurrent() const {
  // Compared with the effective engine, not the selected one, so a policy change can make a
  // finished prewarm stale.
  return prewarmedEngineID_ && *prewarmedEngineID_ == effectiveEngine().id;
}

std::optional<ReductionState> NCControllerImpl::reductionState() const {
  if (!runState_.isRunning()) return std::nullopt;
  // The closed gate is tested first and wins over any measured reduction. Otherwise 1.0 dB counts
  // as reduced, while 0.9 dB or no reading gives cleaning.
  if (status_ && status_->vadState == veyra::pipeline::PipelineVADGateState::closed)
    return ReductionState{ReductionState::Kind::quiet, 0};
  if (micLevels_.hasReduction && micLevels_.reductionDb >= 1.0f)
    return ReductionState{ReductionState::Kind::reduced, micLevels_.reductionDb};
  return ReductionState{ReductionState::Kind::cleaning, 0};
}

}  // namespace veyra::nc
