#pragma once

// The application's one controller of noise cancellation. It owns the
// outgoing leg (microphone -> engine -> the driver's hidden companion) and
// the optional incoming leg (companion -> engine or passthrough -> speakers),
// loads models against a deadline, restarts and demotes failing engines,
// follows device changes and sleep, prepares models ahead of use, and
// publishes everything the views show.
//
// Everything runs on the main actor (the run loop given at creation); the
// only exceptions are the per-hop meter updates (pipeline worker threads) and
// the log line of a pipeline error. Every observable field tells the
// `changed()` signal, on the main actor, when its value really changes
// (`status`, `policy` and the two device lists on every write).
//
// Asynchronous work (start, restarts, model loads, prewarm) carries the start
// token or leg generation current when it began; work that resumes after the
// counter moved on discards its result, stopping anything it built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"
#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraAudioPipeline/PipelineReports.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/EngineControl/EngineFailurePolicy.h"
#include "VeyraNC/EngineControl/InputDeviceWatcher.h"
#include "VeyraNC/EngineControl/LegMeter.h"
#include "VeyraNC/EngineControl/NCClock.h"
#include "VeyraNC/EngineControl/NCControllerServices.h"
#include "VeyraNC/EngineControl/NCEnvironment.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/EngineControl/Signal.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"

namespace veyra::nc {

// The run state of the outgoing leg.
class NCRunState {
 public:
  enum class Kind { failed, stopped, starting, running };
  static NCRunState failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static NCRunState stopped() { return {Kind::stopped, {}}; }
  static NCRunState starting() { return {Kind::starting, {}}; }
  static NCRunState running() { return {Kind::running, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The user-visible message of `failed`; empty otherwise.
  const std::string& message() const noexcept { return message_; }
  bool isFailed() const noexcept { return kind_ == Kind::failed; }
  bool isStopped() const noexcept { return kind_ == Kind::stopped; }
  bool isStarting() const noexcept { return kind_ == Kind::starting; }
  bool isRunning() const noexcept { return kind_ == Kind::running; }
  // The log form: the case name; failed("<message>") for failed.
  std::string text() const;
  bool operator==(const NCRunState&) const = default;

 private:
  NCRunState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What the views say about the outgoing leg's noise reduction.
struct ReductionState {
  enum class Kind { reduced, quiet, cleaning };
  Kind kind = Kind::cleaning;
  float reductionDb = 0;  // reduced only
  bool operator==(const ReductionState&) const = default;
};
// "voice through · noise −12.3 dB", "quiet — background held back", "cleaning…".
std::string reductionCaption(const ReductionState& state);
// "noise −12.3 dB", "quiet", "cleaning…".
std::string reductionShortCaption(const ReductionState& state);

// An error raised by the controller itself (domain "VeyraNC"): code 1 "Could
// not create NC engine", code 2 the model-load time-out. what() is the
// description, naming the domain, the code and the message.
class NCControllerError final : public std::exception {
 public:
  static constexpr std::string_view domain = "VeyraNC";
  static NCControllerError couldNotCreateEngine();
  static NCControllerError modelPreparationTimedOut(std::int64_t deadlineSeconds);

  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  NCControllerError(int code, std::string message);
  int code_;
  std::string message_;
  std::string description_;
};

// The model-load stage text the views show.
std::string loadStageText(const sonarel::core::ModelLoadingState& state);

// What the controller is built from. Every member has a production default
// except the main loop; tests replace the audio-side factories, the clock and
// the services with fakes.
struct NCControllerDependencies {
  using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
  using RuntimeFactory = std::function<
      platform::concurrency::Task<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>>(
          sonarel::core::ModelLoadingProgress, Engine)>;
  using EngineFactory =
      std::function<platform::concurrency::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>>(
          Engine, sonarel::core::ModelLoadingProgress)>;
  using PrewarmFunction = std::function<platform::concurrency::Task<void>(const EngineOption&)>;

  // The main actor: every field changes here, timers and sleeps run on its clock.
  platform::concurrency::RunLoop* mainLoop = nullptr;
  // Times of the policy, notices, runningSince and the device stamps; default
  // the system's continuous clock. Tests pass one that reads the main loop's clock.
  std::shared_ptr<NCClock> clock;
  // Default NCSettings::shared().
  NCSettings* settings = nullptr;
  // Default: nothing is refreshed / shown / registered / observed.
  std::shared_ptr<NCDriverStatus> driver;
  std::shared_ptr<NCStatusPanel> statusPanel;
  std::shared_ptr<NCGlobalShortcuts> shortcuts;
  std::shared_ptr<NCWakeSource> wake;
  // Default NCEnvironment::probe.
  std::function<NCEnvironment(std::optional<float>)> probeEnvironment;
  // Default companionDeviceObject().
  std::function<std::optional<std::uint32_t>()> companionDevice;
  // Default AsyncNoiseCancellationRuntimeFactory::make / UnifiedAudioPipeline::makeEngine.
  RuntimeFactory makeRuntime;
  EngineFactory makeEngine;
  // Default UnifiedAudioPipeline::drainDeferredStops (it resumes through a job
  // posted from the teardown queue's thread; virtual-time tests pass one that
  // finishes on the main loop).
  std::function<platform::concurrency::Task<void>()> drainDeferredStops;
  // Default: DeepFilterNet's prewarm, DPDFNet's create (engine dropped); nothing else.
  PrewarmFunction prewarm;
  // What every leg is built with (tests: a manual worker on the audio server's clock).
  veyra::pipeline::OutputRateResolver outputRateResolver =
      veyra::pipeline::OutputRateResolver::coreAudio();
  veyra::pipeline::UnifiedAudioPipeline::TestHooks legHooks;
};

class NCController final : public std::enable_shared_from_this<NCController> {
 public:
  using RunState = NCRunState;
  using Pipeline = std::shared_ptr<veyra::pipeline::UnifiedAudioPipeline>;
  using DeviceID = std::uint32_t;
  using PipelineVADModelVariant = veyra::pipeline::PipelineVADModelVariant;
  using AudioDeviceInfo = veyra::pipeline::AudioDeviceInfo;
  using TaskHandle = platform::concurrency::TaskHandle<void>;

  // The observable fields, as `changed()` names them.
  enum class Field {
    runState,
    inputDevices,
    speakerDevices,
    status,
    micLevels,
    incomingLevels,
    runningSince,
    micRawHistory,
    micCleanHistory,
    incomingRawHistory,
    incomingCleanHistory,
    notice,
    noticeSetAt,
    loadingStage,
    isAutoRerouting,
    inputWasAutoRerouted,
    rememberedInputSeenAt,
    rememberedSpeakerSeenAt,
    switchBackRecheck,
    selectedInputID,
    selectedEngineID,
    mode,
    environment,
    estimatedSNR,
    vadAggressiveness,
    vadVariant,
    dynamicsEnabled,
    isAutoReroutingSpeaker,
    speakerWasAutoRerouted,
    selectedSpeakerID,
    incomingNCEnabled,
    outgoingPipeline,
    incomingPipeline,
    statusTimer,
    outgoingGeneration,
    incomingGeneration,
    prewarmTask,
    prewarmedEngineID,
    prewarmingEngineID,
    prewarmState,
    deviceEventDebounce,
    policy,
    startToken,
    noiseFloorDb,
    speechLevelDb,
  };

  static constexpr std::size_t kHistoryLength = 20;
  static constexpr float kSilenceDb = -96.0f;
  static constexpr float kOutgoingGain = 1.25f;
  static constexpr double kStatusTickSeconds = 0.1;
  static constexpr double kNoticeAutoClearSeconds = 10.0;
  static constexpr double kSwitchBackAfterSeconds = 3.0;
  static constexpr double kSwitchBackRecheckSeconds = 3.2;
  static constexpr double kFormatChangeDebounceSeconds = 0.5;
  static constexpr std::int64_t kDefaultModelDeadlineSeconds = 240;
  static constexpr std::int64_t kLargestModelDeadlineSeconds = 900;

  // Builds the controller and runs its start-up (settings, devices, watcher,
  // listeners, wake observer, prewarm, shortcut, then start-on-launch as a
  // task after this returns). Sets `current()`.
  static std::shared_ptr<NCController> create(NCControllerDependencies dependencies);
  ~NCController();
  NCController(const NCController&) = delete;
  NCController& operator=(const NCController&) = delete;

  // The process's controller while one exists.
  static std::shared_ptr<NCController> current();

  // ---- observation --------------------------------------------------------
  Signal<Field>& changed() { return changed_; }

  // ---- fields (read) --------------------------------------------------------
  const RunState& runState() const { return runState_; }
  const std::vector<AudioDeviceInfo>& inputDevices() const { return inputDevices_; }
  const std::vector<AudioDeviceInfo>& speakerDevices() const { return speakerDevices_; }
  const std::optional<veyra::pipeline::PipelineStatusSnapshot>& status() const { return status_; }
  const LegLevels& micLevels() const { return micLevels_; }
  const LegLevels& incomingLevels() const { return incomingLevels_; }
  const std::optional<NCTime>& runningSince() const { return runningSince_; }
  const std::vector<float>& micRawHistory() const { return micRawHistory_; }
  const std::vector<float>& micCleanHistory() const { return micCleanHistory_; }
  const std::vector<float>& incomingRawHistory() const { return incomingRawHistory_; }
  const std::vector<float>& incomingCleanHistory() const { return incomingCleanHistory_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::optional<NCTime>& noticeSetAt() const { return noticeSetAt_; }
  const std::optional<std::string>& loadingStage() const { return loadingStage_; }
  bool isAutoRerouting() const { return isAutoRerouting_; }
  bool inputWasAutoRerouted() const { return inputWasAutoRerouted_; }
  const std::optional<NCTime>& rememberedInputSeenAt() const { return rememberedInputSeenAt_; }
  const std::optional<NCTime>& rememberedSpeakerSeenAt() const { return rememberedSpeakerSeenAt_; }
  const std::optional<TaskHandle>& switchBackRecheck() const { return switchBackRecheck_; }
  const std::optional<DeviceID>& selectedInputID() const { return selectedInputID_; }
  const std::string& selectedEngineID() const { return selectedEngineID_; }
  NCMode mode() const { return mode_; }
  const NCEnvironment& environment() const { return environment_; }
  const std::optional<float>& estimatedSNR() const { return estimatedSNR_; }
  VADAggressiveness vadAggressiveness() const { return vadAggressiveness_; }
  PipelineVADModelVariant vadVariant() const { return vadVariant_; }
  bool dynamicsEnabled() const { return dynamicsEnabled_; }
  bool isAutoReroutingSpeaker() const { return isAutoReroutingSpeaker_; }
  bool speakerWasAutoRerouted() const { return speakerWasAutoRerouted_; }
  const std::optional<DeviceID>& selectedSpeakerID() const { return selectedSpeakerID_; }
  bool incomingNCEnabled() const { return incomingNCEnabled_; }
  const std::vector<EngineOption>& engineOptions() const { return engineOptions_; }
  const Pipeline& outgoingPipeline() const { return outgoingPipeline_; }
  const Pipeline& incomingPipeline() const { return incomingPipeline_; }
  bool hasStatusTimer() const { return statusTimer_.isValid() && !statusTimer_.isCancelled(); }
  std::int64_t outgoingGeneration() const { return outgoingGeneration_; }
  std::int64_t incomingGeneration() const { return incomingGeneration_; }
  const std::shared_ptr<LegMeter>& micMeter() const { return micMeter_; }
  const std::shared_ptr<LegMeter>& incomingMeter() const { return incomingMeter_; }
  const std::optional<TaskHandle>& prewarmTask() const { return prewarmTask_; }
  const std::optional<std::string>& prewarmedEngineID() const { return prewarmedEngineID_; }
  const std::optional<std::string>& prewarmingEngineID() const { return prewarmingEngineID_; }
  const std::optional<std::string>& prewarmState() const { return prewarmState_; }
  NCSettings& settings() const { return *settings_; }
  const std::shared_ptr<NCDriverStatus>& driver() const { return deps_.driver; }
  const InputDeviceWatcher& inputWatcher() const { return inputWatcher_; }
  const std::optional<TaskHandle>& deviceEventDebounce() const { return deviceEventDebounce_; }
  const EngineFailurePolicy& policy() const { return policy_; }
  std::int64_t startToken() const { return startToken_; }
  const std::optional<float>& noiseFloorDb() const { return noiseFloorDb_; }
  const std::optional<float>& speechLevelDb() const { return speechLevelDb_; }

  // ---- user-writable fields (a write of the held value does nothing) ---------
  void setSelectedInputID(std::optional<DeviceID> value);
  void setSelectedSpeakerID(std::optional<DeviceID> value);
  void setMode(NCMode value);
  // Restarts the outgoing leg (or prepares the engine) only when the engine in
  // effect changes: outside manual mode the manual choice runs nothing.
  void setSelectedEngineID(std::string value);
  // "Use" on an engine: the manual choice and manual mode written together,
  // with one restart (or preparation) when the engine in effect changes.
  void useEngine(const std::string& engineID);
  void setVADAggressiveness(VADAggressiveness value);
  void setVADVariant(PipelineVADModelVariant value);
  void setDynamicsEnabled(bool value);
  void setIncomingNCEnabled(bool value);
  // "Use anyway" on an engine the failure policy set aside.
  void insistOnEngine(const std::string& engineID);
  // Writes the notice (stamping noticeSetAt, also for the held text).
  void setNotice(std::optional<std::string> text);

  // ---- engine choice -----------------------------------------------------------
  EngineChoice resolvedChoice() const;
  const EngineOption& effectiveEngine() const;
  const EngineOption& engineOption(std::string_view engineID) const;
  std::vector<EngineOption> visibleEngineOptions() const;
  std::optional<EngineOption> demotedManualChoice() const;
  bool isPrewarmedEngineCurrent() const;
  std::optional<ReductionState> reductionState() const;

  // ---- run lifecycle -----------------------------------------------------------
  void start();
  void stop();
  void cancelStart();
  void toggle();
  void setRunState(RunState state);

  // ---- legs, failures and restarts -----------------------------------------------
  void restartMicLeg(const std::string& reason);
  void restartSpeakersLeg();
  void restartLeg(std::string_view label, const std::string& reason);
  void handlePipelineEvent(const veyra::pipeline::PipelineNotice& notice, std::string_view label);
  void handleEngineFailure(std::string_view label, const std::string& reason);
  // Builds the configurations the next legs would run with.
  veyra::pipeline::UnifiedPipelineConfig outgoingConfiguration(const EngineOption& row,
                                                               DeviceID companion) const;
  veyra::pipeline::UnifiedPipelineConfig incomingConfiguration(const EngineOption* row,
                                                               DeviceID companion) const;
  // 900 for "dpdfnet8", else 240.
  std::int64_t modelDeadlineSeconds() const;

  // ---- status tick -----------------------------------------------------------------
  void statusTick();

  // ---- prewarm -----------------------------------------------------------------------
  void prewarm();
  platform::concurrency::Task<void> awaitPrewarm(std::string engineID);
  platform::concurrency::Task<void> waitForPrewarm(platform::concurrency::Duration limit);
  // The two completions of a preparation (only the preparation task calls them).
  void prewarmFinished(const std::string& engineID);
  void prewarmFailed(const std::string& engineID);

  // ---- devices, input events, wake ----------------------------------------------------
  void refreshDevices();
  static std::optional<DeviceID> pickFallbackInput(const std::vector<AudioDeviceInfo>& devices,
                                                   std::optional<DeviceID> preferred,
                                                   std::optional<DeviceID> defaultDevice);
  void handleInputEvent(const InputDeviceWatcher::Event& event);
  void handleWake();
  // The pending switch-back recheck has slept its time (its task calls this).
  void runSwitchBackRecheck();

  // ---- for tests --------------------------------------------------------------------
  platform::concurrency::RunLoop& mainLoop() const { return *deps_.mainLoop; }
  NCTime now() const { return deps_.clock->now(); }

 private:
  explicit NCController(NCControllerDependencies dependencies);
  void initialise();

  template <class T>
  bool assign(T& field, T value, Field which);  // true on a real change
  void notify(Field which) { changed_.emit(which); }
  void setPolicy(EngineFailurePolicy policy);
  void writeManualChoice(const std::string& engineID, const std::string& effectiveBefore);

  // Lifecycle pieces.
  platform::concurrency::Task<void> startSequence(std::int64_t token);
  void tearDownLeg(EngineFailurePolicy::Leg leg);
  void startStatusTimer();
  void stopStatusTimer();
  void clearPanelStage();
  void resetDisplay();

  // Leg construction.
  platform::concurrency::Task<bool> startMicLeg(DeviceID companion, std::int64_t generation);
  platform::concurrency::Task<void> startSpeakersLeg(DeviceID companion, std::int64_t generation);
  platform::concurrency::Task<Pipeline> makeLeg(veyra::pipeline::UnifiedPipelineConfig config,
                                                std::string label, std::shared_ptr<LegMeter> meter,
                                                std::function<bool()> stillWanted);
  // Builds and starts a leg: nothing when the start went stale (`current`
  // turned false) or failed; a failure is handed to `fail` while the start is
  // still current. `noLegIsFailure`: a build that gives no leg while current
  // is the engine's failure.
  platform::concurrency::Task<Pipeline> buildAndStartLeg(
      veyra::pipeline::UnifiedPipelineConfig config, std::string label,
      std::shared_ptr<LegMeter> meter, std::function<bool()> current,
      std::function<void(const std::string&)> fail, bool noLegIsFailure);
  veyra::pipeline::PipelineObserver observerFor(const std::string& label,
                                                std::shared_ptr<LegMeter> meter);
  sonarel::core::ModelLoadingProgress progressHandler();
  void showStage(std::optional<std::string> stage);
  void recordRun(EngineFailurePolicy::Leg leg, const std::string& engineID);
  platform::concurrency::Task<void> restartMicTask(std::int64_t generation);
  platform::concurrency::Task<void> restartSpeakersTask(std::int64_t generation);
  void demoteEngine(const EngineOption& row, bool engineFailure, const std::string& reason);

  // Tick pieces.
  void updateNoiseEstimate();
  static void pushLevelHistory(std::vector<float>& history, float value);

  // Device pieces.
  void installDeviceListListener();
  void observeWake();
  void rearmInputWatcher();
  bool hasBeenPresentLongEnough(std::optional<NCTime>& stamp, Field which);
  void scheduleSwitchBackRecheck();
  void routingPass(bool input);

  NCControllerDependencies deps_;
  NCSettings* settings_ = nullptr;
  std::shared_ptr<platform::coreaudio::Executor> mainQueue_;
  Signal<Field> changed_;

  RunState runState_ = RunState::stopped();
  std::vector<AudioDeviceInfo> inputDevices_;
  std::vector<AudioDeviceInfo> speakerDevices_;
  std::optional<veyra::pipeline::PipelineStatusSnapshot> status_;
  LegLevels micLevels_;
  LegLevels incomingLevels_;
  std::optional<NCTime> runningSince_;
  std::vector<float> micRawHistory_ = std::vector<float>(kHistoryLength, kSilenceDb);
  std::vector<float> micCleanHistory_ = std::vector<float>(kHistoryLength, kSilenceDb);
  std::vector<float> incomingRawHistory_ = std::vector<float>(kHistoryLength, kSilenceDb);
  std::vector<float> incomingCleanHistory_ = std::vector<float>(kHistoryLength, kSilenceDb);
  std::optional<std::string> notice_;
  std::optional<NCTime> noticeSetAt_;
  std::optional<std::string> loadingStage_;
  bool isAutoRerouting_ = false;
  bool inputWasAutoRerouted_ = false;
  std::optional<NCTime> rememberedInputSeenAt_;
  std::optional<NCTime> rememberedSpeakerSeenAt_;
  std::optional<TaskHandle> switchBackRecheck_;
  std::optional<DeviceID> selectedInputID_;
  std::string selectedEngineID_;
  NCMode mode_ = NCMode::auto_;
  NCEnvironment environment_;
  std::optional<float> estimatedSNR_;
  VADAggressiveness vadAggressiveness_ = VADAggressiveness::relaxed;
  PipelineVADModelVariant vadVariant_ = PipelineVADModelVariant::silero32ms;
  bool dynamicsEnabled_ = true;
  bool isAutoReroutingSpeaker_ = false;
  bool speakerWasAutoRerouted_ = false;
  std::optional<DeviceID> selectedSpeakerID_;
  bool incomingNCEnabled_ = false;
  std::vector<EngineOption> engineOptions_;
  Pipeline outgoingPipeline_;
  Pipeline incomingPipeline_;
  platform::concurrency::TimerHandle statusTimer_;
  std::int64_t outgoingGeneration_ = 0;
  std::int64_t incomingGeneration_ = 0;
  std::shared_ptr<LegMeter> micMeter_ = std::make_shared<LegMeter>();
  std::shared_ptr<LegMeter> incomingMeter_ = std::make_shared<LegMeter>();
  std::optional<TaskHandle> prewarmTask_;
  std::optional<std::string> prewarmedEngineID_;
  std::optional<std::string> prewarmingEngineID_;
  std::optional<std::string> prewarmState_;
  platform::coreaudio::AudioObjectPropertyListenerBlock deviceListListener_;
  InputDeviceWatcher inputWatcher_;
  std::optional<TaskHandle> deviceEventDebounce_;
  EngineFailurePolicy policy_;
  std::int64_t startToken_ = 0;
  std::optional<float> noiseFloorDb_;
  std::optional<float> speechLevelDb_;
};

}  // namespace veyra::nc
