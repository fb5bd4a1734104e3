// The noise-cancellation controller: run lifecycle, legs, failures, levels, prewarm,
// devices, input events and wake. Main actor, except the per-hop meter updates and
// the pipeline error log line (pipeline worker threads).
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/EngineControl/NCControllerImpl.h"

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

namespace ca = platform::coreaudio;
namespace cc = platform::concurrency;
using veyra::pipeline::DeviceDiscovery;
using veyra::pipeline::PipelineNotice;
using veyra::pipeline::UnifiedAudioPipeline;
using veyra::pipeline::UnifiedPipelineConfig;
using Leg = EngineFailurePolicy::Leg;

namespace {

const platform::foundation::Logger& pipelineLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "pipeline");
  return log;
}

constexpr std::string_view kMicLabel = "Mic";
// The longest a leg's stop waits for its faded last hops to be played.
constexpr std::chrono::milliseconds kLegFadeOutLimit{150};
constexpr std::string_view kSpeakersLabel = "Speakers";

std::mutex gCurrentMutex;
std::weak_ptr<NCController> gCurrent;

cc::Duration seconds(double s) {
  return std::chrono::duration_cast<cc::Duration>(std::chrono::duration<double>(s));
}

double secondsBetween(NCTime from, NCTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Holds the controller for the life of a task of its own.
cc::Task<void> holding(std::shared_ptr<NCControllerImpl> self, cc::Task<void> body) {
  co_await std::move(body);
  self.reset();
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isOwnDevice(const veyra::pipeline::AudioDeviceInfo& device) {
  return lowercased(device.name).find("veyra") != std::string::npos;
}

std::optional<std::string> deviceUIDString(std::uint32_t device) {
  auto uid = ca::readStringProperty(device, ca::globalAddress(ca::kAudioDevicePropertyDeviceUID));
  if (!uid || uid->empty()) return std::nullopt;
  return uid;
}

std::optional<std::uint32_t> transportTypeOf(std::uint32_t device) {
  return ca::readUInt32Property(device, ca::globalAddress(ca::kAudioDevicePropertyTransportType));
}

bool isContinuityDevice(std::uint32_t device) {
  const auto code = transportTypeOf(device);
  return code &&
         ((*code & ~0x08u) == (ca::kAudioDeviceTransportTypeContinuityCaptureWired & ~0x08u));
}

bool isBluetoothDevice(std::uint32_t device) {
  const auto code = transportTypeOf(device);
  return code && (*code == ca::kAudioDeviceTransportTypeBluetooth ||
                  *code == ca::kAudioDeviceTransportTypeBluetoothLE);
}

// The first device with channels in this direction whose UID equals `uid`;
// the system's own devices are not excluded here.
std::optional<std::uint32_t> findByUID(std::string_view uid, bool input) {
  for (const auto& device : DeviceDiscovery::allDevices()) {
    if (input ? !device.hasInput : !device.hasOutput) continue;
    const auto deviceUID = deviceUIDString(device.id);
    if (deviceUID && *deviceUID == uid) return device.id;
  }
  return std::nullopt;
}

std::optional<std::string> nameIn(const std::vector<veyra::pipeline::AudioDeviceInfo>& list,
                                  std::optional<std::uint32_t> id) {
  if (!id) return std::nullopt;
  for (const auto& d : list)
    if (d.id == *id) return d.name;
  return std::nullopt;
}

std::string formatOneDecimal(float value) {
  return platform::foundation::stringPrintf("%.1f", static_cast<double>(value));
}

// The production preparation: compile and cache what a later load needs.
cc::Task<void> defaultPrewarm(EngineOption row) {
  using Engine = UnifiedPipelineConfig::Engine;
  if (const auto* dfn = std::get_if<Engine::DFN>(&row.engine->value())) {
    sonarel::dfn::StreamingDenoiser::Config config;
    config.variant = dfn->variant;
    config.backend = dfn->backend;
    config.compensateDelay = true;
    config.enableProfiling = false;
    auto prepare = sonarel::dfn::StreamingDenoiser::prewarm(config);
    co_await std::move(prepare);
  } else if (const auto* dp = std::get_if<Engine::DPDFNet>(&row.engine->value())) {
    sonarel::dpdfnet::DPDFNetEnhancer::Config config;
    config.variant = dp->variant;
    config.backend = dp->backend;
    auto load = cc::runOn(cc::WorkerPool::shared(),
                          [config] { (void)sonarel::dpdfnet::DPDFNetEnhancer::create(config); });
    co_await load;
  }
}

cc::Task<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>> defaultMakeRuntime(
    sonarel::core::ModelLoadingProgress progress, UnifiedPipelineConfig::Engine engine) {
  auto make = veyra::pipeline::AsyncNoiseCancellationRuntimeFactory::make(std::move(progress),
                                                                          std::move(engine));
  co_return co_await std::move(make);
}

cc::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>> defaultMakeEngine(
    UnifiedPipelineConfig::Engine engine, sonarel::core::ModelLoadingProgress progress) {
  auto make = UnifiedAudioPipeline::makeEngine(std::move(engine), std::move(progress));
  co_return co_await std::move(make);
}

}  // namespace

// One model load, shared by whoever waits for it. A load belongs to one waiter at a
// time (a leg's runtime or engine serves that leg alone); a waiter that has been
// abandoned (a stop, a cancel or a newer restart) or that gave up at its deadline hands
// the load to the next request for the same engine and configuration, so that starting
// and cancelling repeatedly joins the load under way instead of piling up new ones.
// Main actor only.
struct EngineLoad {
  UnifiedPipelineConfig::Engine engine;
  bool done = false;
  // The waiter that receives the result (0: none), and whether it still wants it.
  std::uint64_t claim = 0;
  std::function<bool()> wanted;
  std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime> runtime;
  std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
  std::exception_ptr error;
  cc::TaskHandle<void> task;

  bool isClaimed() const { return claim != 0 && wanted && wanted(); }
  // A result nobody takes: the runtime is stopped, the engine dropped.
  void discard() {
    if (runtime) runtime->stop();
    runtime.reset();
    enhancer.reset();
    error = nullptr;
    claim = 0;
    wanted = nullptr;
  }
};

namespace {

cc::Task<void> awaitLoad(cc::TaskHandle<void> task) { co_await task; }

}  // namespace

// ---------------------------------------------------------------- small types

std::string NCRunState::text() const {
  switch (kind_) {
    case Kind::failed: return "failed(\"" + message_ + "\")";
    case Kind::stopped: return "stopped";
    case Kind::starting: return "starting";
    case Kind::running: return "running";
  }
  return "stopped";
}

std::string reductionCaption(const ReductionState& state) {
  switch (state.kind) {
    case ReductionState::Kind::reduced:
      return localized("voice through · noise −") + formatOneDecimal(state.reductionDb) + " dB";
    case ReductionState::Kind::quiet: return localized("quiet — background held back");
    case ReductionState::Kind::cleaning: break;
  }
  return localized("cleaning…");
}

std::string reductionShortCaption(const ReductionState& state) {
  switch (state.kind) {
    case ReductionState::Kind::reduced:
      return localized("noise −") + formatOneDecimal(state.reductionDb) + " dB";
    case ReductionState::Kind::quiet: return localized("quiet");
    case ReductionState::Kind::cleaning: break;
  }
  return localized("cleaning…");
}

NCControllerError::NCControllerError(int code, std::string message)
    : code_(code),
      message_(std::move(message)),
      description_(platform::foundation::stringPrintf(
          "Error Domain=%s Code=%d \"%s\"", std::string(domain).c_str(), code, message_.c_str())) {}

NCControllerError NCControllerError::couldNotCreateEngine() {
  return NCControllerError(1, "Could not create NC engine");
}

NCControllerError NCControllerError::modelPreparationTimedOut(std::int64_t deadlineSeconds) {
  return NCControllerError(
      2, localized("Model preparation timed out after ") + std::to_string(deadlineSeconds) +
             localized("s — try again (first prewarm compiles the model) or pick a lighter model"));
}

std::string loadStageText(const sonarel::core::ModelLoadingState& state) {
  using K = sonarel::core::ModelLoadingState::Kind;
  switch (state.kind()) {
    case K::idle: return localized("getting ready…");
    case K::specializing:
      return localized("compiling the model for this computer — once, and it takes a few minutes");
    case K::specialized: return localized("compiled — loading…");
    case K::loading: return localized("loading the model…");
    case K::ready: return localized("ready");
    case K::failed: return state.message();
  }
  return {};
}

// ---------------------------------------------------------------- state

// ---------------------------------------------------------------- creation

NCControllerImpl::NCControllerImpl(NCControllerDependencies dependencies)
    : deps_(std::move(dependencies)),
      mainQueue_(std::shared_ptr<ca::Executor>(std::shared_ptr<ca::Executor>{}, deps_.mainLoop)),
      inputWatcher_(mainQueue_) {}

std::shared_ptr<NCController> NCController::create(NCControllerDependencies dependencies) {
  if (!dependencies.mainLoop) throw std::invalid_argument("NCController needs a main run loop");
  if (!dependencies.clock) dependencies.clock = NCClock::system();
  if (!dependencies.settings) dependencies.settings = &NCSettings::shared();
  if (!dependencies.probeEnvironment)
    dependencies.probeEnvironment = [](std::optional<float> snr) {
      return NCEnvironment::probe(snr);
    };
  if (!dependencies.companionDevice)
    dependencies.companionDevice = [] { return companionDeviceObject(); };
  if (!dependencies.makeRuntime) dependencies.makeRuntime = defaultMakeRuntime;
  if (!dependencies.makeEngine) dependencies.makeEngine = defaultMakeEngine;
  if (!dependencies.prewarm) dependencies.prewarm = defaultPrewarm;
  if (!dependencies.engineInstalled)
    dependencies.engineInstalled = [](const veyra::pipeline::PipelineEngine& engine) {
      return veyra::pipeline::isModelInstalled(engine);
    };
  if (!dependencies.vadModelInstalled)
    dependencies.vadModelInstalled = [](PipelineVADModelVariant variant) {
      return veyra::pipeline::isModelInstalled(variant);
    };
  if (!dependencies.drainDeferredStops)
    dependencies.drainDeferredStops = &UnifiedAudioPipeline::drainDeferredStops;
  std::shared_ptr<NCControllerImpl> controller(new NCControllerImpl(std::move(dependencies)));
  controller->initialise();
  return controller;
}

NCControllerImpl::~NCControllerImpl() {
  // Legs must not outlive their controller's audio: stop whatever still runs.
  if (outgoingPipeline_) outgoingPipeline_->stop();
  if (incomingPipeline_) incomingPipeline_->stop();
  statusTimer_.cancel();
  noticeExpiry_.cancel();
  if (deviceListListener_) {
    const auto address = ca::globalAddress(ca::kAudioHardwarePropertyDevices);
    (void)ca::AudioObjectRemovePropertyListenerBlock(ca::kAudioObjectSystemObject, &address,
                                                     mainQueue_, deviceListListener_);
  }
  inputWatcher_.stop();
}

std::shared_ptr<NCController> NCController::current() {
  std::lock_guard lock(gCurrentMutex);
  return gCurrent.lock();
}

void NCControllerImpl::initialise() {
  settings_ = deps_.settings;
  environment_ = deps_.probeEnvironment(std::nullopt);
  engineOptions_ = engineCatalogue(deps_.engineInstalled, environment_.hasNeuralEngine);
  policy_ = EngineFailurePolicy::createdAt(now());

  mode_ = settings_->mode();
  selectedEngineID_ = settings_->engineID();
  vadAggressiveness_ = settings_->vadAggressiveness();
  vadVariant_ = settings_->vadVariant();
  dynamicsEnabled_ = settings_->dynamicsEnabled();
  incomingNCEnabled_ = settings_->incomingNCEnabled();
  noticeMissingVADModel();
  noticeMissingEngine();

  {
    std::lock_guard lock(gCurrentMutex);
    gCurrent = weak_from_this();
  }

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
  deps_.mainLoop->post([weak] {
    auto self = weak.lock();
    if (self && self->settings_->startOnLaunch() && self->runState_.isStopped()) self->start();
  });
}

// ---------------------------------------------------------------- observation

template <class T>
bool NCControllerImpl::assign(T& field, T value, Field which) {
  if (field == value) return false;
  field = std::move(value);
  notify(which);
  return true;
}

void NCControllerImpl::setPolicy(EngineFailurePolicy policy) {
  policy_ = std::move(policy);
  notify(Field::policy);
}

void NCControllerImpl::setNotice(std::optional<std::string> text) {
  const bool present = text.has_value();
  assign(notice_, std::move(text), Field::notice);
  assign(noticeSetAt_, present ? std::optional<NCTime>(now()) : std::nullopt, Field::noticeSetAt);
  armNoticeExpiry(kNoticeAutoClearSeconds + kStatusTickSeconds);
}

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
  return prewarmedEngineID_ && *prewarmedEngineID_ == effectiveEngine().id;
}

std::optional<ReductionState> NCControllerImpl::reductionState() const {
  if (!runState_.isRunning()) return std::nullopt;
  if (status_ && status_->vadState == veyra::pipeline::PipelineVADGateState::closed)
    return ReductionState{ReductionState::Kind::quiet, 0};
  if (micLevels_.hasReduction && micLevels_.reductionDb >= 1.0f)
    return ReductionState{ReductionState::Kind::reduced, micLevels_.reductionDb};
  return ReductionState{ReductionState::Kind::cleaning, 0};
}

// ---------------------------------------------------------------- run lifecycle

void NCControllerImpl::setRunState(RunState state) {
  if (state == runState_) return;
  const RunState old = runState_;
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

void NCControllerImpl::start() {
  if (outgoingPipeline_) return;
  if (runState_.isStarting()) return;
  ++startToken_;
  notify(Field::startToken);
  cc::spawn(*deps_.mainLoop, holding(shared_from_this(), startSequence(startToken_)));
}

cc::Task<void> NCControllerImpl::startSequence(std::int64_t token) {
  setRunState(RunState::starting());
  setNotice(std::nullopt);
  if (startToken_ != token) co_return;
  const auto companion = deps_.companionDevice();
  if (!companion) {
    setRunState(RunState::failed(
        localized("Veyra Audio driver is missing or outdated — install/update the driver first")));
    co_return;
  }
  legCompanion_ = companion;
  // Leftovers of an earlier run (a failed restart): no orphan leg, no second timer.
  stopStatusTimer();
  assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
  if (outgoingPipeline_) tearDownLeg(Leg::mic);
  if (incomingPipeline_) tearDownLeg(Leg::speakers);
  heldFailures_.clear();

  const std::int64_t outgoing = ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  const std::int64_t incoming = ++incomingGeneration_;
  notify(Field::incomingGeneration);

  auto mic = startMicLeg(*companion, outgoing);
  const bool started = co_await std::move(mic);
  if (!started) co_return;
  // A stop, a cancel or a restart that came in while the leg loaded owns the state now.
  if (startToken_ != token || outgoingGeneration_ != outgoing) co_return;

  auto speakers = startSpeakersLeg(*companion, incoming);
  co_await std::move(speakers);
  if (startToken_ != token || outgoingGeneration_ != outgoing || !outgoingPipeline_) co_return;
  if (!settleHeldFailures()) co_return;

  assign(runningSince_, std::optional<NCTime>(now()), Field::runningSince);
  setRunState(RunState::running());
  startStatusTimer();
  ensureIncomingLeg();
}

bool NCControllerImpl::settleHeldFailures() {
  const std::int64_t outgoing = outgoingGeneration_;
  auto held = std::move(heldFailures_);
  heldFailures_.clear();
  for (const auto& failure : held) {
    const bool mic = failure.label == kMicLabel;
    const bool current = mic ? outgoingGeneration_ == failure.generation && outgoingPipeline_
                             : incomingGeneration_ == failure.generation && incomingPipeline_;
    if (!current) continue;  // that leg has been rebuilt since
    pipelineLog().noticef("%s engine failed while starting: %s", failure.label.c_str(),
                          failure.reason.c_str());
    applyEngineFailure(failure.label, failure.reason);
    // A restart of the outgoing leg, a demotion or giving up owns the state now.
    if (outgoingGeneration_ != outgoing || !runState_.isStarting()) return false;
  }
  return true;
}

void NCControllerImpl::ensureIncomingLeg() {
  if (!runState_.isRunning() || !selectedSpeakerID_ || incomingPipeline_) return;
  if (incomingArranged_ == incomingGeneration_) return;  // built, failed, or on its way
  pipelineLog().notice("speakers leg missing after the start — building it");
  restartSpeakersLeg();
}

void NCControllerImpl::tearDownLeg(Leg leg) {
  Pipeline& field = leg == Leg::mic ? outgoingPipeline_ : incomingPipeline_;
  if (field) {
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
  statusTimer_ = {};
  notify(Field::statusTimer);
}

void NCControllerImpl::clearPanelStage() {
  if (!deps_.statusPanel) return;
  deps_.statusPanel->setLatestStage(std::nullopt);
  const auto phase = deps_.statusPanel->phase();
  if (phase && phase->kind == NCStatusHUDPhase::Kind::starting)
    deps_.statusPanel->show(NCStatusHUDPhase::starting(std::nullopt, phase->restarting), 0, true);
}

void NCControllerImpl::showStage(std::optional<std::string> stage) {
  assign(loadingStage_, stage, Field::loadingStage);
  if (!deps_.statusPanel) return;
  deps_.statusPanel->setLatestStage(stage);
  const auto phase = deps_.statusPanel->phase();
  if (phase && phase->kind == NCStatusHUDPhase::Kind::starting)
    deps_.statusPanel->show(NCStatusHUDPhase::starting(stage, phase->restarting), 0, true);
}

void NCControllerImpl::stop() {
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
  resetDisplay();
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
  const std::vector<float> silent(kHistoryLength, kSilenceDb);
  assign(micRawHistory_, silent, Field::micRawHistory);
  assign(micCleanHistory_, silent, Field::micCleanHistory);
  assign(incomingRawHistory_, silent, Field::incomingRawHistory);
  assign(incomingCleanHistory_, silent, Field::incomingCleanHistory);
}

void NCControllerImpl::cancelStart() {
  if (!runState_.isStarting()) return;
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
  setNotice(localized("Model load cancelled — preparation may finish in the background"));
  setRunState(RunState::stopped());
}

void NCControllerImpl::toggle() {
  if (runState_.isStarting()) {
    cancelStart();
  } else if (runState_.isRunning()) {
    stop();
  } else {
    start();
  }
}

// ---------------------------------------------------------------- leg construction

std::int64_t NCControllerImpl::modelDeadlineSeconds() const {
  return effectiveEngine().id == engine_id::dpdfnet8 ? kLargestModelDeadlineSeconds
                                                     : kDefaultModelDeadlineSeconds;
}

UnifiedPipelineConfig NCControllerImpl::outgoingConfiguration(const EngineOption& row,
                                                              DeviceID companion) const {
  UnifiedPipelineConfig config;
  config.engine = *row.engine;
  switch (vadAggressiveness_) {
    case VADAggressiveness::off: config.vad = UnifiedPipelineConfig::VADMode::disabled(); break;
    case VADAggressiveness::relaxed:
      config.vad = UnifiedPipelineConfig::VADMode::enabled(effectiveVADVariant(), 4500);
      break;
    case VADAggressiveness::balanced:
      config.vad = UnifiedPipelineConfig::VADMode::enabled(effectiveVADVariant(), 2400);
      break;
    case VADAggressiveness::strict:
      config.vad = UnifiedPipelineConfig::VADMode::enabled(effectiveVADVariant(), 1500);
      break;
  }
  config.inputDeviceID = selectedInputID_;
  config.outputDeviceID = companion;
  config.outputGain = kOutgoingGain;
  config.latencyProfile = selectedInputID_ && isBluetoothDevice(*selectedInputID_)
                              ? UnifiedPipelineConfig::InputLatencyProfile::bluetooth()
                              : UnifiedPipelineConfig::InputLatencyProfile::standard();
  config.dynamics = dynamicsEnabled_ ? veyra::pipeline::DynamicsConfig::voice()
                                     : veyra::pipeline::DynamicsConfig::disabled();
  config.vadOnsetEnergyTrigger = UnifiedPipelineConfig::VADOnsetEnergyTrigger::disabled();
  return config;
}

UnifiedPipelineConfig NCControllerImpl::incomingConfiguration(const EngineOption* row,
                                                              DeviceID companion) const {
  UnifiedPipelineConfig config;
  config.engine = row ? *row->engine : UnifiedPipelineConfig::Engine::passthrough();
  config.vad = UnifiedPipelineConfig::VADMode::disabled();
  config.inputDeviceID = companion;
  config.outputDeviceID = selectedSpeakerID_;
  config.outputGain = 1.0f;
  config.latencyProfile = selectedSpeakerID_ && isBluetoothDevice(*selectedSpeakerID_)
                              ? UnifiedPipelineConfig::InputLatencyProfile::bluetooth()
                              : UnifiedPipelineConfig::InputLatencyProfile::standard();
  config.dynamics = veyra::pipeline::DynamicsConfig::disabled();
  config.vadOnsetEnergyTrigger = UnifiedPipelineConfig::VADOnsetEnergyTrigger::disabled();
  return config;
}

void NCControllerImpl::recordRun(Leg leg, const std::string& engineID) {
  auto policy = policy_;
  const auto at = now();
  policy.endRun(leg, at);
  policy.runs[leg] = EngineFailurePolicy::Run{engineID, at};
  setPolicy(std::move(policy));
}

cc::Task<NCController::Pipeline> NCControllerImpl::buildAndStartLeg(
    UnifiedPipelineConfig config, std::string label, std::shared_ptr<LegMeter> meter,
    std::int64_t generation, std::function<bool()> current,
    std::function<void(const std::string&)> fail, bool noLegIsFailure) {
  Pipeline pipeline;
  std::optional<std::string> failure;  // set by a throw, even one with an empty text
  try {
    auto build =
        makeLeg(std::move(config), std::move(label), std::move(meter), generation, current);
    pipeline = co_await std::move(build);
  } catch (...) {
    failure = sonarel::core::describe(std::current_exception());
  }
  if (!failure && !pipeline && noLegIsFailure && current())
    failure = NCControllerError::couldNotCreateEngine().what();
  if (failure) {
    if (current()) fail(*failure);
    co_return nullptr;
  }
  if (!pipeline) co_return nullptr;
  if (!current()) {
    pipeline->stop(false);
    co_return nullptr;
  }
  try {
    pipeline->start();
  } catch (...) {
    failure = sonarel::core::describe(std::current_exception());
  }
  if (failure) {
    pipeline->stop(false);
    if (current()) fail(*failure);
    co_return nullptr;
  }
  co_return pipeline;
}

cc::Task<bool> NCControllerImpl::startMicLeg(DeviceID companion, std::int64_t generation) {
  {
    auto wait = awaitPrewarm(effectiveEngine().id);
    co_await std::move(wait);
  }
  // Nothing opens the microphone for a start that was abandoned meanwhile.
  if (outgoingGeneration_ != generation) co_return false;
  const EngineOption row = effectiveEngine();
  const auto config = outgoingConfiguration(row, companion);

  auto starting = buildAndStartLeg(
      config, std::string(kMicLabel), micMeter_, generation,
      [this, generation] { return outgoingGeneration_ == generation; },
      [this](const std::string& failure) {
        setRunState(RunState::failed(localized("Mic leg: ") + failure));
      },
      /*noLegIsFailure=*/true);
  Pipeline pipeline = co_await std::move(starting);
  if (!pipeline) co_return false;
  outgoingPipeline_ = std::move(pipeline);
  legCompanion_ = companion;
  notify(Field::outgoingPipeline);
  recordRun(Leg::mic, row.id);
  co_return true;
}

cc::Task<void> NCControllerImpl::startSpeakersLeg(DeviceID companion, std::int64_t generation) {
  if (!selectedSpeakerID_) co_return;
  incomingArranged_ = generation;
  std::optional<EngineOption> row;
  if (incomingNCEnabled_) {
    auto wait = awaitPrewarm(effectiveEngine().id);
    co_await std::move(wait);
    if (incomingNCEnabled_) row = effectiveEngine();
  }
  if (incomingGeneration_ != generation || !selectedSpeakerID_) co_return;
  const auto config = incomingConfiguration(row ? &*row : nullptr, companion);

  auto starting = buildAndStartLeg(
      config, std::string(kSpeakersLabel), incomingMeter_, generation,
      [this, generation] { return incomingGeneration_ == generation; },
      [this](const std::string& failure) { setNotice("Speakers leg failed: " + failure); },
      /*noLegIsFailure=*/false);
  Pipeline pipeline = co_await std::move(starting);
  if (!pipeline) co_return;
  incomingPipeline_ = std::move(pipeline);
  notify(Field::incomingPipeline);
  if (row) recordRun(Leg::speakers, row->id);
}

sonarel::core::ModelLoadingProgress NCControllerImpl::progressHandler() {
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  return [weak, loop](const sonarel::core::ModelLoadingState& state) {
    loop->post([weak, state] {
      if (auto self = weak.lock()) self->showStage(loadStageText(state));
    });
  };
}

veyra::pipeline::PipelineObserver NCControllerImpl::observerFor(const std::string& label,
                                                                std::shared_ptr<LegMeter> meter,
                                                                std::int64_t generation) {
  veyra::pipeline::PipelineObserver observer;
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  observer.onHop = [meter](const veyra::pipeline::PipelineHopMetrics& metrics) {
    meter->update(metrics);
  };
  observer.onNotice = [weak, loop, label, generation](const PipelineNotice& notice) {
    loop->post([weak, label, notice, generation] {
      if (auto self = weak.lock()) self->handleLegNotice(notice, label, generation);
    });
  };
  observer.onError = [weak, loop, label](const veyra::pipeline::PipelineError& error) {
    std::string text = error.what();
    pipelineLog().errorf("%s error: %s", label.c_str(), text.c_str());
    loop->post([weak, label, text] {
      if (auto self = weak.lock()) self->setNotice(label + " error: " + text);
    });
  };
  return observer;
}

std::shared_ptr<EngineLoad> NCControllerImpl::claimLoad(const UnifiedPipelineConfig::Engine& engine,
                                                        std::function<bool()> wanted) {
  for (const auto& load : loadsInFlight_) {
    if (load->done || !(load->engine == engine) || load->isClaimed()) continue;
    pipelineLog().notice("joining a model load already under way");
    load->claim = ++lastLoadClaim_;
    load->wanted = std::move(wanted);
    return load;
  }
  auto load = std::make_shared<EngineLoad>();
  load->engine = engine;
  load->claim = ++lastLoadClaim_;
  load->wanted = std::move(wanted);
  loadsInFlight_.push_back(load);
  load->task =
      cc::spawn(*deps_.mainLoop, runLoad(load, deps_.makeRuntime, deps_.makeEngine,
                                         progressHandler(), deps_.mainLoop, weak_from_this()));
  return load;
}

cc::Task<void> NCControllerImpl::runLoad(std::shared_ptr<EngineLoad> load,
                                         NCControllerDependencies::RuntimeFactory makeRuntime,
                                         NCControllerDependencies::EngineFactory makeEngine,
                                         sonarel::core::ModelLoadingProgress progress,
                                         cc::RunLoop* loop, std::weak_ptr<NCControllerImpl> weak) {
  std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime> runtime;
  std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
  std::exception_ptr error;
  try {
    // DeepFilterNet and DPDFNet answer a runtime; the other engines are made synchronously.
    auto make = makeRuntime(progress, load->engine);
    runtime = co_await std::move(make);
    if (!runtime && load->engine.kind() != UnifiedPipelineConfig::Engine::Kind::passthrough) {
      auto sync = makeEngine(load->engine, progress);
      enhancer = co_await std::move(sync);
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await cc::switchTo(*loop);
  load->done = true;
  load->runtime = std::move(runtime);
  load->enhancer = std::move(enhancer);
  load->error = error;
  auto self = weak.lock();
  if (self) {
    auto& loads = self->loadsInFlight_;
    loads.erase(std::remove(loads.begin(), loads.end(), load), loads.end());
  }
  // Abandoned, timed out, or the controller is gone: nobody takes what arrived.
  if (!self || !load->isClaimed()) {
    if (load->runtime || load->enhancer)
      pipelineLog().notice("a model load nobody waits for any more ended; its result is dropped");
    load->discard();
  }
}

cc::Task<NCController::Pipeline> NCControllerImpl::makeLeg(UnifiedPipelineConfig config,
                                                           std::string label,
                                                           std::shared_ptr<LegMeter> meter,
                                                           std::int64_t generation,
                                                           std::function<bool()> stillWanted) {
  {
    auto drain = deps_.drainDeferredStops();
    co_await std::move(drain);
    co_await cc::switchTo(*deps_.mainLoop);
  }
  if (!stillWanted()) co_return nullptr;
  const std::int64_t deadline = modelDeadlineSeconds();

  // The deadline bounds the wait for the engine, whichever factory makes it. A load that
  // ends later is not interrupted; what it brings is dropped unless a newer request for
  // the same engine has joined it meanwhile.
  const auto load = claimLoad(config.engine, stillWanted);
  const std::uint64_t claim = load->claim;
  bool timedOut = false;
  try {
    auto raced = cc::withDeadline<void>(*deps_.mainLoop, std::chrono::seconds(deadline),
                                        awaitLoad(load->task));
    co_await std::move(raced);
  } catch (const cc::TimeoutError&) {
    timedOut = true;
  } catch (...) {
    if (load->claim == claim) load->discard();
    throw;
  }
  // Taken over by a newer request: this one was abandoned while it waited.
  if (load->claim != claim) co_return nullptr;
  if (timedOut) {
    // Given up: a result that arrived while this resumed is dropped here, a later one
    // when its load ends.
    if (load->done) {
      load->discard();
    } else {
      load->claim = 0;
      load->wanted = nullptr;
    }
    if (!stillWanted()) co_return nullptr;
    showStage(std::nullopt);
    clearPanelStage();
    throw NCControllerError::modelPreparationTimedOut(deadline);
  }
  auto runtime = std::move(load->runtime);
  auto engine = std::move(load->enhancer);
  const auto error = load->error;
  load->discard();
  if (error) std::rethrow_exception(error);
  assign(loadingStage_, std::optional<std::string>{}, Field::loadingStage);
  clearPanelStage();

  if (!stillWanted()) {
    if (runtime) runtime->stop();
    co_return nullptr;
  }
  const bool passthrough = config.engine.kind() == UnifiedPipelineConfig::Engine::Kind::passthrough;
  if (!runtime && !passthrough && !engine) throw NCControllerError::couldNotCreateEngine();
  try {
    // A load answers a runtime or a synchronous engine, never both.
    co_return UnifiedAudioPipeline::create(config,
                                           runtime ? veyra::pipeline::LegEngine::runtime(runtime)
                                                   : veyra::pipeline::LegEngine::sync(engine),
                                           observerFor(label, std::move(meter), generation),
                                           deps_.outputRateResolver, deps_.legHooks);
  } catch (...) {
    if (runtime) runtime->stop();
    throw;
  }
}

// ---------------------------------------------------------------- failures and restarts

void NCControllerImpl::handlePipelineEvent(const PipelineNotice& notice, std::string_view label) {
  const std::string l(label);
  switch (notice.kind()) {
    case PipelineNotice::Kind::ncEngineFailed:
    case PipelineNotice::Kind::engineSwapFailed:
      pipelineLog().errorf("%s engine failed: %s", l.c_str(), notice.reason().c_str());
      handleEngineFailure(label, notice.reason());
      break;
    case PipelineNotice::Kind::inputLevelTooLow: {
      const float rms = notice.estimatedRMS();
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

void NCControllerImpl::handleLegNotice(const PipelineNotice& notice, const std::string& label,
                                       std::int64_t generation) {
  const bool failure = notice.kind() == PipelineNotice::Kind::ncEngineFailed ||
                       notice.kind() == PipelineNotice::Kind::engineSwapFailed;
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
    if (mic ? outgoingPipeline_ : incomingPipeline_) {
      heldFailures_.push_back(
          {std::string(label), reason, mic ? outgoingGeneration_ : incomingGeneration_});
    }
    return;
  }
  if (!runState_.isRunning()) return;
  applyEngineFailure(label, reason);
}

void NCControllerImpl::applyEngineFailure(std::string_view label, const std::string& reason) {
  const bool engineFailure = reason != veyra::pipeline::exactSourceStallMessage();
  const Leg leg = label == kMicLabel ? Leg::mic : Leg::speakers;
  auto policy = policy_;
  const auto decision = policy.decide(engineFailure, leg, now());
  setPolicy(std::move(policy));
  using K = EngineFailurePolicy::Decision::Kind;
  switch (decision.kind) {
    case K::deviceChange:
      setNotice(localized("Reconnecting after a microphone change…"));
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
      const long uptime =
          runningSince_ ? static_cast<long>(secondsBetween(*runningSince_, now())) : -1;
      pipelineLog().errorf("restarting %s leg after engine failure; uptime %lds",
                           std::string(label).c_str(), uptime);
      setNotice(EngineFailurePolicy::restartMessage(label, engineFailure, reason));
      restartLeg(label, "engine failure");
      break;
    }
    case K::demote: {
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
  if (!runState_.isRunning() && !runState_.isStarting()) return;
  pipelineLog().noticef("mic leg restart: %s", reason.c_str());
  const std::int64_t generation = ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  tearDownLeg(Leg::mic);
  setRunState(RunState::starting());
  cc::spawn(*deps_.mainLoop, holding(shared_from_this(), restartMicTask(generation)));
}

cc::Task<void> NCControllerImpl::restartMicTask(std::int64_t generation) {
  if (outgoingGeneration_ != generation) co_return;
  const auto companion = deps_.companionDevice();
  bool failed = false;
  if (!companion) {
    setRunState(RunState::failed(localized("Veyra Audio driver is missing or outdated")));
    failed = true;
  } else {
    legCompanion_ = companion;
    auto mic = startMicLeg(*companion, generation);
    const bool started = co_await std::move(mic);
    if (outgoingGeneration_ != generation) {
      // Superseded: the newer restart, stop or cancel owns the state.
    } else if (started) {
      // A cleaning incoming leg follows the outgoing leg's engine.
      if (incomingNCEnabled_) restartSpeakersLeg();
      if (!settleHeldFailures()) co_return;
      // A restart that replaced an unfinished start also finishes what it left undone.
      if (!runningSince_) assign(runningSince_, std::optional<NCTime>(now()), Field::runningSince);
      setRunState(RunState::running());
      if (!hasStatusTimer()) startStatusTimer();
      ensureIncomingLeg();
      co_return;
    } else {
      failed = runState_.isFailed();
    }
  }
  if (failed) {
    // A failed restart leaves nothing running behind the failed state.
    ++incomingGeneration_;
    notify(Field::incomingGeneration);
    tearDownLeg(Leg::speakers);
    stopStatusTimer();
    assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
    co_return;
  }
  if (incomingNCEnabled_) restartSpeakersLeg();
}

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
  if (!companion || incomingGeneration_ != generation) co_return;
  auto speakers = startSpeakersLeg(*companion, generation);
  co_await std::move(speakers);
}

void NCControllerImpl::demoteEngine(const EngineOption& row, bool engineFailure,
                                    const std::string& reason) {
  if (mode_ != NCMode::manual) {
    if (const auto fallback = installedFallback(engineOptions_, policy_, row.id)) {
      const auto it = std::find_if(engineOptions_.begin(), engineOptions_.end(),
                                   [&](const EngineOption& o) { return o.id == *fallback; });
      if (it != engineOptions_.end()) {
        const EngineOption target = *it;
        auto policy = policy_;
        policy.demoted.insert(row.id);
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
  stop();
  setRunState(
      RunState::failed(EngineFailurePolicy::giveUpMessage(row.tier, engineFailure, reason)));
}

// ---------------------------------------------------------------- status tick

void NCControllerImpl::pushLevelHistory(std::vector<float>& history, float value) {
  if (!history.empty()) history.erase(history.begin());
  history.push_back(value);
}

void NCControllerImpl::statusTick() {
  status_ = outgoingPipeline_ ? std::optional<veyra::pipeline::PipelineStatusSnapshot>(
                                    outgoingPipeline_->statusSnapshot())
                              : std::nullopt;
  notify(Field::status);
  assign(micLevels_, micMeter_->snapshot(), Field::micLevels);
  assign(incomingLevels_, incomingPipeline_ ? incomingMeter_->snapshot() : LegLevels::idle(),
         Field::incomingLevels);
  updateNoiseEstimate();
  pushLevelHistory(micRawHistory_, micLevels_.rawDb);
  notify(Field::micRawHistory);
  pushLevelHistory(micCleanHistory_, micLevels_.cleanedDb);
  notify(Field::micCleanHistory);
  pushLevelHistory(incomingRawHistory_, incomingLevels_.rawDb);
  notify(Field::incomingRawHistory);
  pushLevelHistory(incomingCleanHistory_, incomingLevels_.cleanedDb);
  notify(Field::incomingCleanHistory);
  if (noticeSetAt_ && secondsBetween(*noticeSetAt_, now()) > kNoticeAutoClearSeconds)
    setNotice(std::nullopt);
}

void NCControllerImpl::updateNoiseEstimate() {
  if (!runState_.isRunning() || !status_) return;
  const float r = micLevels_.rawDb;
  if (!(r > -95.0f)) return;
  using G = veyra::pipeline::PipelineVADGateState;
  const G gate = status_->vadState;
  if (gate == G::closed) {
    assign(noiseFloorDb_,
           std::optional<float>(noiseFloorDb_ ? 0.01f * r + 0.99f * *noiseFloorDb_ : r),
           Field::noiseFloorDb);
  } else if (gate == G::open) {
    assign(speechLevelDb_,
           std::optional<float>(speechLevelDb_ ? 0.03f * r + 0.97f * *speechLevelDb_ : r),
           Field::speechLevelDb);
  }
  if (noiseFloorDb_ && speechLevelDb_) {
    const float snr = *speechLevelDb_ - *noiseFloorDb_;
    assign(estimatedSNR_, std::optional<float>(snr), Field::estimatedSNR);
    assign(environment_, deps_.probeEnvironment(snr), Field::environment);
    if (mode_ == NCMode::auto_ && !environment_.onBattery && !environment_.lowPowerMode &&
        !environment_.thermallyStressed && snr < -3.0f && !notice_) {
      setNotice(localized("It is very noisy around you — “Quietest” would suppress more."));
    }
  }
}

// ---------------------------------------------------------------- prewarm

namespace {
// Sleeps `delaySeconds` on the main loop, then runs `then` on the controller,
// unless the wait was cancelled or the controller is gone.
cc::Task<void> afterDelay(std::weak_ptr<NCControllerImpl> weak, cc::RunLoop* loop,
                          double delaySeconds, std::function<void(NCControllerImpl&)> then) {
  bool cancelled = false;
  try {
    auto nap = cc::sleepFor(*loop, seconds(delaySeconds));
    co_await nap;
  } catch (const cc::CancellationError&) {
    cancelled = true;
  }
  if (cancelled) co_return;
  if (auto self = weak.lock()) then(*self);
}

cc::Task<void> prewarmRunner(std::weak_ptr<NCControllerImpl> weak, EngineOption row,
                             NCControllerDependencies::PrewarmFunction prepare, cc::RunLoop* loop) {
  bool failed = false;
  try {
    auto work = prepare(row);
    co_await std::move(work);
  } catch (...) {
    failed = true;
  }
  co_await cc::switchTo(*loop);
  const auto token = co_await cc::currentCancellationToken();
  auto self = weak.lock();
  if (!self) co_return;
  if (failed) {
    self->prewarmFailed(row.id);
  } else if (!token.isCancelled()) {
    self->prewarmFinished(row.id);
  }
}
}  // namespace

void NCControllerImpl::prewarm() {
  if (runState_.isStarting() || runState_.isRunning()) return;
  const EngineOption row = effectiveEngine();
  if (prewarmedEngineID_ == row.id || prewarmingEngineID_ == row.id) return;
  if (prewarmTask_) prewarmTask_->cancel();
  assign(prewarmingEngineID_, std::optional<std::string>(row.id), Field::prewarmingEngineID);
  assign(prewarmState_, std::optional<std::string>(localized("Prewarming ") + row.label + "…"),
         Field::prewarmState);
  prewarmTask_ = cc::spawn(*deps_.mainLoop,
                           prewarmRunner(weak_from_this(), row, deps_.prewarm, deps_.mainLoop));
  notify(Field::prewarmTask);
}

void NCControllerImpl::prewarmFinished(const std::string& engineID) {
  assign(prewarmedEngineID_, std::optional<std::string>(engineID), Field::prewarmedEngineID);
  prewarmFailed(engineID);
}

void NCControllerImpl::prewarmFailed(const std::string& engineID) {
  assign(prewarmState_, std::optional<std::string>{}, Field::prewarmState);
  if (prewarmingEngineID_ == engineID)
    assign(prewarmingEngineID_, std::optional<std::string>{}, Field::prewarmingEngineID);
}

cc::Task<void> NCControllerImpl::awaitPrewarm(std::string engineID) {
  if (prewarmingEngineID_ == engineID && prewarmTask_) {
    const auto task = *prewarmTask_;
    co_await task;
  }
}

cc::Task<void> NCControllerImpl::waitForPrewarm(cc::Duration limit) {
  if (!prewarmingEngineID_) co_return;
  cc::RunLoop& loop = *deps_.mainLoop;
  const auto deadline = loop.now() + limit;
  while (prewarmingEngineID_ && loop.now() < deadline) {
    auto nap = cc::sleepFor(loop, std::chrono::milliseconds(200));
    co_await nap;
  }
}

// ---------------------------------------------------------------- user changes

void NCControllerImpl::rearmInputWatcher() {
  if (!selectedInputID_) {
    inputWatcher_.stop();
    return;
  }
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  inputWatcher_.watch(*selectedInputID_, [weak](const InputDeviceWatcher::Event& event) {
    if (auto self = weak.lock()) self->handleInputEvent(event);
  });
}

void NCControllerImpl::setSelectedInputID(std::optional<DeviceID> value) {
  if (!assign(selectedInputID_, value, Field::selectedInputID)) return;
  if (value && !isAutoRerouting_) {
    settings_->setInputUID(deviceUIDString(*value));
    assign(inputWasAutoRerouted_, false, Field::inputWasAutoRerouted);
  }
  rearmInputWatcher();
  restartMicLeg("input device changed");
}

void NCControllerImpl::setSelectedSpeakerID(std::optional<DeviceID> value) {
  if (!assign(selectedSpeakerID_, value, Field::selectedSpeakerID)) return;
  if (value && !isAutoReroutingSpeaker_) {
    settings_->setSpeakerUID(deviceUIDString(*value));
    assign(speakerWasAutoRerouted_, false, Field::speakerWasAutoRerouted);
  }
  restartSpeakersLeg();
}

void NCControllerImpl::setMode(NCMode value) {
  if (!assign(mode_, value, Field::mode)) return;
  settings_->setMode(value);
  noticeMissingEngine();
  restartMicLeg("mode changed");
  prewarm();
}

void NCControllerImpl::setSelectedEngineID(std::string value) {
  const std::string before = effectiveEngine().id;
  if (!assign(selectedEngineID_, value, Field::selectedEngineID)) return;
  settings_->setEngineID(std::move(value));
  if (effectiveEngine().id == before) return;
  restartMicLeg("engine changed");
  prewarm();
}

void NCControllerImpl::useEngine(const std::string& engineID) {
  writeManualChoice(engineID, effectiveEngine().id);
}

void NCControllerImpl::writeManualChoice(const std::string& engineID,
                                         const std::string& effectiveBefore) {
  if (assign(selectedEngineID_, engineID, Field::selectedEngineID))
    settings_->setEngineID(engineID);
  if (assign(mode_, NCMode::manual, Field::mode)) settings_->setMode(NCMode::manual);
  noticeMissingEngine();
  if (effectiveEngine().id == effectiveBefore) return;
  restartMicLeg("engine changed");
  prewarm();
}

void NCControllerImpl::setVADAggressiveness(VADAggressiveness value) {
  if (!assign(vadAggressiveness_, value, Field::vadAggressiveness)) return;
  settings_->setVADAggressiveness(value);
  restartMicLeg("vad aggressiveness changed");
}

void NCControllerImpl::setVADVariant(PipelineVADModelVariant value) {
  if (!assign(vadVariant_, value, Field::vadVariant)) return;
  settings_->setVADVariant(value);
  noticeMissingVADModel();
  restartMicLeg("vad variant changed");
}

void NCControllerImpl::setDynamicsEnabled(bool value) {
  if (!assign(dynamicsEnabled_, value, Field::dynamicsEnabled)) return;
  settings_->setDynamicsEnabled(value);
  restartMicLeg("dynamics changed");
}

void NCControllerImpl::setIncomingNCEnabled(bool value) {
  if (!assign(incomingNCEnabled_, value, Field::incomingNCEnabled)) return;
  settings_->setIncomingNCEnabled(value);
  restartSpeakersLeg();
}

void NCControllerImpl::insistOnEngine(const std::string& engineID) {
  // What runs now, before the set-aside engine is forgiven.
  const std::string effectiveBefore = effectiveEngine().id;
  auto policy = policy_;
  policy.demoted.erase(engineID);
  setPolicy(std::move(policy));
  pipelineLog().noticef("user insisted on %s despite earlier failures", engineID.c_str());
  if (engineID == selectedEngineID_ && mode_ == NCMode::manual) {
    restartMicLeg("user insisted on " + engineID);
    prewarm();
    return;
  }
  writeManualChoice(engineID, effectiveBefore);
}

// ---------------------------------------------------------------- devices

std::optional<NCController::DeviceID> NCController::pickFallbackInput(
    const std::vector<AudioDeviceInfo>& devices, std::optional<DeviceID> preferred,
    std::optional<DeviceID> defaultDevice) {
  if (preferred) return preferred;
  if (devices.empty()) return std::nullopt;
  if (defaultDevice) {
    const bool listed = std::any_of(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) {
      return d.id == *defaultDevice;
    });
    if (listed && !isContinuityDevice(*defaultDevice)) return defaultDevice;
  }
  for (const auto& d : devices) {
    const auto code = transportTypeOf(d.id);
    if (code && *code == ca::kAudioDeviceTransportTypeBuiltIn) return d.id;
  }
  for (const auto& d : devices) {
    if (!isContinuityDevice(d.id)) return d.id;
  }
  return devices.front().id;
}

void NCControllerImpl::refreshDevices() {
  if (deps_.driver) deps_.driver->refresh();
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioDeviceInfo> speakers;
  for (const auto& device : DeviceDiscovery::allDevices()) {
    if (isOwnDevice(device)) continue;
    if (device.hasInput) inputs.push_back(device);
    if (device.hasOutput) speakers.push_back(device);
  }
  inputDevices_ = std::move(inputs);
  notify(Field::inputDevices);
  speakerDevices_ = std::move(speakers);
  notify(Field::speakerDevices);
  routingPass(true);
  routingPass(false);
  followCompanion();
}

void NCControllerImpl::followCompanion() {
  if (!legCompanion_ || (!runState_.isRunning() && !runState_.isStarting())) return;
  const auto companion = deps_.companionDevice();
  const bool waiting = companionWaitGeneration_ == outgoingGeneration_;
  if (companion && (*companion != *legCompanion_ || waiting)) {
    // The service or the driver came back (new objects): the legs move to its companion.
    pipelineLog().noticef(
        "Veyra Audio's companion is now device %u (legs were on %u) — "
        "restarting the legs on it",
        static_cast<unsigned>(*companion), static_cast<unsigned>(*legCompanion_));
    companionWaitGeneration_.reset();
    if (companionWait_) companionWait_->cancel();
    companionWait_.reset();
    legCompanion_ = companion;
    setNotice(localized("Veyra Audio came back — reconnecting"));
    // The incoming leg reads the companion too: rebuilt once the outgoing leg runs.
    ++incomingGeneration_;
    notify(Field::incomingGeneration);
    tearDownLeg(Leg::speakers);
    restartMicLeg("Veyra Audio's companion device changed");
    return;
  }
  if (companion || waiting) return;
  // Gone: nothing reaches "Veyra Audio" any more, so the run says so instead of `running`.
  pipelineLog().errorf("Veyra Audio's companion (device %u) went away — waiting %.1fs for it",
                       static_cast<unsigned>(*legCompanion_), kCompanionGraceSeconds);
  ++startToken_;
  notify(Field::startToken);
  const std::int64_t generation = ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  ++incomingGeneration_;
  notify(Field::incomingGeneration);
  tearDownLeg(Leg::mic);
  tearDownLeg(Leg::speakers);
  heldFailures_.clear();
  setRunState(RunState::starting());
  setNotice(localized("Veyra Audio went away — waiting for it to come back…"));
  companionWaitGeneration_ = generation;
  if (companionWait_) companionWait_->cancel();
  companionWait_ = cc::spawn(
      *deps_.mainLoop,
      afterDelay(weak_from_this(), deps_.mainLoop, kCompanionGraceSeconds,
                 [generation](NCControllerImpl& c) { c.companionGraceEnded(generation); }));
}

void NCControllerImpl::companionGraceEnded(std::int64_t generation) {
  if (companionWaitGeneration_ != generation || outgoingGeneration_ != generation) return;
  companionWait_.reset();
  if (deps_.companionDevice()) {
    followCompanion();
    return;
  }
  companionWaitGeneration_.reset();
  pipelineLog().errorf("Veyra Audio's companion did not come back within %.1fs",
                       kCompanionGraceSeconds);
  stopStatusTimer();
  assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
  legCompanion_.reset();
  setNotice(std::nullopt);
  resetDisplay();
  setRunState(RunState::failed(
      localized("Veyra Audio went away — its service stopped or the driver was removed. "
                "Start again once it is back (reinstall the driver if it does not return)")));
}

void NCControllerImpl::routingPass(bool input) {
  const auto& list = input ? inputDevices_ : speakerDevices_;
  const std::optional<DeviceID> before = input ? selectedInputID_ : selectedSpeakerID_;
  const std::optional<std::string> storedUID =
      input ? settings_->inputUID() : settings_->speakerUID();
  bool& rerouting = input ? isAutoRerouting_ : isAutoReroutingSpeaker_;
  bool& wasRerouted = input ? inputWasAutoRerouted_ : speakerWasAutoRerouted_;
  const Field wasReroutedField =
      input ? Field::inputWasAutoRerouted : Field::speakerWasAutoRerouted;
  const Field reroutingField = input ? Field::isAutoRerouting : Field::isAutoReroutingSpeaker;
  std::optional<NCTime>& stamp = input ? rememberedInputSeenAt_ : rememberedSpeakerSeenAt_;
  const Field stampField = input ? Field::rememberedInputSeenAt : Field::rememberedSpeakerSeenAt;
  auto select = [&](std::optional<DeviceID> id) {
    if (input) {
      setSelectedInputID(id);
    } else {
      setSelectedSpeakerID(id);
    }
  };

  const bool stillPresent =
      before && std::any_of(list.begin(), list.end(),
                            [&](const AudioDeviceInfo& d) { return d.id == *before; });
  if (!stillPresent) {
    const auto remembered = storedUID ? findByUID(*storedUID, input) : std::nullopt;
    const auto defaultDevice =
        input ? DeviceDiscovery::defaultInputDevice() : DeviceDiscovery::defaultOutputDevice();
    const auto chosen = pickFallbackInput(list, remembered, defaultDevice);
    const std::string chosenName = nameIn(list, chosen).value_or("none");
    if (before) {
      pipelineLog().noticef(
          input ? "input reroute: selected input left the device list — falling back to %s"
                : "speaker reroute: selected speakers left the device list — falling back to %s",
          chosenName.c_str());
    }
    rerouting = true;
    notify(reroutingField);
    select(chosen);
    rerouting = false;
    notify(reroutingField);
    const auto chosenUID = chosen ? deviceUIDString(*chosen) : std::nullopt;
    const bool differs = chosenUID != storedUID;
    if (wasRerouted != differs) {
      wasRerouted = differs;
      notify(wasReroutedField);
    }
    if (!input && before) {
      setNotice(localized("Speakers disconnected — switched to ") +
                nameIn(speakerDevices_, chosen).value_or(localized("other speakers")));
    }
  }

  const auto selection = input ? selectedInputID_ : selectedSpeakerID_;
  if (wasRerouted && storedUID) {
    const auto target = findByUID(*storedUID, input);
    if (target && (!selection || *target != *selection)) {
      if (hasBeenPresentLongEnough(stamp, stampField)) {
        std::optional<std::string> name;
        for (const auto& d : DeviceDiscovery::allDevices())
          if (d.id == *target) name = d.name;
        const std::string shown =
            name.value_or(localized(input ? "another microphone" : "other speakers"));
        pipelineLog().noticef(input ? "input switch-back: %s reappeared — restoring it"
                                    : "speaker switch-back: %s reappeared — restoring it",
                              shown.c_str());
        select(target);
        if (wasRerouted) {
          wasRerouted = false;
          notify(wasReroutedField);
        }
        setNotice(shown + localized(" is back — switched back to it"));
      }
      return;
    }
  }
  assign(stamp, std::optional<NCTime>{}, stampField);
}

bool NCControllerImpl::hasBeenPresentLongEnough(std::optional<NCTime>& stamp, Field which) {
  if (stamp && secondsBetween(*stamp, now()) >= kSwitchBackAfterSeconds) {
    stamp.reset();
    notify(which);
    return true;
  }
  if (!stamp) {
    stamp = now();
    notify(which);
  }
  scheduleSwitchBackRecheck();
  return false;
}

void NCControllerImpl::scheduleSwitchBackRecheck() {
  if (switchBackRecheck_) return;
  switchBackRecheck_ = cc::spawn(
      *deps_.mainLoop, afterDelay(weak_from_this(), deps_.mainLoop, kSwitchBackRecheckSeconds,
                                  [](NCControllerImpl& c) { c.runSwitchBackRecheck(); }));
  notify(Field::switchBackRecheck);
}

void NCControllerImpl::runSwitchBackRecheck() {
  switchBackRecheck_.reset();
  notify(Field::switchBackRecheck);
  refreshDevices();
}

void NCControllerImpl::installDeviceListListener() {
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  deviceListListener_ =
      ca::makePropertyListener([weak, loop](std::uint32_t, const ca::AudioObjectPropertyAddress*) {
        loop->post([weak] {
          if (auto self = weak.lock()) self->refreshDevices();
        });
      });
  const auto address = ca::globalAddress(ca::kAudioHardwarePropertyDevices);
  (void)ca::AudioObjectAddPropertyListenerBlock(ca::kAudioObjectSystemObject, &address, mainQueue_,
                                                deviceListListener_);
}

void NCControllerImpl::handleInputEvent(const InputDeviceWatcher::Event& event) {
  {
    auto policy = policy_;
    policy.lastInputDeviceEventAt = now();
    setPolicy(std::move(policy));
  }
  if (event.kind == InputDeviceWatcher::Event::Kind::died) {
    pipelineLog().notice("input device died — rerouting");
    if (deviceEventDebounce_) deviceEventDebounce_->cancel();
    refreshDevices();
    setNotice(localized("Microphone disconnected — switched to ") +
              nameIn(inputDevices_, selectedInputID_).value_or(localized("another microphone")));
    return;
  }
  if (!runState_.isRunning() && !runState_.isStarting()) return;
  if (deviceEventDebounce_) deviceEventDebounce_->cancel();
  deviceEventDebounce_ =
      cc::spawn(*deps_.mainLoop,
                afterDelay(weak_from_this(), deps_.mainLoop, kFormatChangeDebounceSeconds,
                           [property = event.property](NCControllerImpl& c) {
                             c.setNotice(localized("Microphone format changed — reconnecting"));
                             c.restartMicLeg("input " + property + " changed");
                           }));
  notify(Field::deviceEventDebounce);
}

// ---------------------------------------------------------------- wake

void NCControllerImpl::observeWake() {
  if (!deps_.wake) return;
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  deps_.wake->observe([weak, loop] {
    loop->post([weak] {
      if (auto self = weak.lock()) self->handleWake();
    });
  });
}

void NCControllerImpl::handleWake() {
  auto policy = policy_;
  policy.lastWakeAt = now();
  policy.postWakeForgivenFailures = 0;
  setPolicy(std::move(policy));
}

}  // namespace veyra::nc
