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
//
// This header is the controller's one face, for the windows, the shell and
// their tests: an abstract class that names the legs and the engines only by
// forward declaration. `create` builds the controller itself, NCControllerImpl
// (NCControllerImpl.h, included by the controller's own sources only); the
// shell's tests drive a fake of this face. What the controller is built from
// (the engine and runtime factories, the leg's hooks) is in
// "VeyraNC/EngineControl/NCControllerDependencies.h", which only the
// application's entry point and tests include.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraAudioPipeline/PipelineReports.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"
#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/EngineControl/EngineFailurePolicy.h"
#include "VeyraNC/EngineControl/LegMeter.h"
#include "VeyraNC/EngineControl/NCClock.h"
#include "VeyraNC/EngineControl/NCControllerServices.h"
#include "VeyraNC/EngineControl/NCEnvironment.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/Support/Signal.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"

namespace sonarel::core {
class ModelLoadingState;
}

namespace veyra::pipeline {
class UnifiedAudioPipeline;
struct UnifiedPipelineConfig;
}  // namespace veyra::pipeline

namespace veyra::nc {

class InputDeviceWatcher;
struct NCControllerDependencies;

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
// The loading stage while a start waits for "Veyra Audio" (no model loads yet).
std::string hostWaitStageText();

class NCController {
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
  // How long a run waits for "Veyra Audio"'s companion device to come back (its host
  // service restarting, the driver reloading) before it fails.
  static constexpr double kCompanionGraceSeconds = 2.0;
  // How long a start waits for "Veyra Audio" while its host is being started,
  // and how often it looks.
  static constexpr double kHostStartWaitSeconds = 10.0;
  static constexpr double kHostStartLookSeconds = 0.25;
  // A start on launch that failed waiting for "Veyra Audio" still starts when the
  // device comes this long after the failure, unless the user acted meanwhile.
  static constexpr double kLaunchStartFollowsHostSeconds = 60.0;
  static constexpr std::int64_t kDefaultModelDeadlineSeconds = 240;
  static constexpr std::int64_t kLargestModelDeadlineSeconds = 900;

  // Builds the controller from its dependencies (NCControllerDependencies.h)
  // and runs its start-up (settings, devices, watcher,
  // listeners, wake observer, prewarm, shortcut, then start-on-launch as a
  // task after this returns). Sets `current()`.
  static std::shared_ptr<NCController> create(NCControllerDependencies dependencies);
  virtual ~NCController() = default;
  NCController(const NCController&) = delete;
  NCController& operator=(const NCController&) = delete;

  // The process's controller while one exists.
  static std::shared_ptr<NCController> current();

  // ---- observation --------------------------------------------------------
  virtual Signal<Field>& changed() = 0;

  // ---- fields (read) --------------------------------------------------------
  virtual const RunState& runState() const = 0;
  virtual const std::vector<AudioDeviceInfo>& inputDevices() const = 0;
  virtual const std::vector<AudioDeviceInfo>& speakerDevices() const = 0;
  virtual const std::optional<veyra::pipeline::PipelineStatusSnapshot>& status() const = 0;
  virtual const LegLevels& micLevels() const = 0;
  virtual const LegLevels& incomingLevels() const = 0;
  virtual const std::optional<NCTime>& runningSince() const = 0;
  virtual const std::vector<float>& micRawHistory() const = 0;
  virtual const std::vector<float>& micCleanHistory() const = 0;
  virtual const std::vector<float>& incomingRawHistory() const = 0;
  virtual const std::vector<float>& incomingCleanHistory() const = 0;
  virtual const std::optional<std::string>& notice() const = 0;
  virtual const std::optional<NCTime>& noticeSetAt() const = 0;
  virtual const std::optional<std::string>& loadingStage() const = 0;
  virtual bool isAutoRerouting() const = 0;
  virtual bool inputWasAutoRerouted() const = 0;
  virtual const std::optional<NCTime>& rememberedInputSeenAt() const = 0;
  virtual const std::optional<NCTime>& rememberedSpeakerSeenAt() const = 0;
  virtual const std::optional<TaskHandle>& switchBackRecheck() const = 0;
  virtual const std::optional<DeviceID>& selectedInputID() const = 0;
  virtual const std::string& selectedEngineID() const = 0;
  virtual NCMode mode() const = 0;
  virtual const NCEnvironment& environment() const = 0;
  virtual const std::optional<float>& estimatedSNR() const = 0;
  virtual VADAggressiveness vadAggressiveness() const = 0;
  virtual PipelineVADModelVariant vadVariant() const = 0;
  // The voice-activity model the leg runs: the stored one, or Silero (32 ms)
  // when the stored one's model is not installed.
  virtual PipelineVADModelVariant effectiveVADVariant() const = 0;
  virtual bool isVADModelInstalled(PipelineVADModelVariant variant) const = 0;
  virtual bool dynamicsEnabled() const = 0;
  virtual bool isAutoReroutingSpeaker() const = 0;
  virtual bool speakerWasAutoRerouted() const = 0;
  virtual const std::optional<DeviceID>& selectedSpeakerID() const = 0;
  virtual bool incomingNCEnabled() const = 0;
  virtual const std::vector<EngineOption>& engineOptions() const = 0;
  virtual const Pipeline& outgoingPipeline() const = 0;
  virtual const Pipeline& incomingPipeline() const = 0;
  // The companion device the outgoing leg was built on (nothing without one).
  virtual const std::optional<DeviceID>& legCompanion() const = 0;
  virtual bool hasStatusTimer() const = 0;
  virtual std::int64_t outgoingGeneration() const = 0;
  virtual std::int64_t incomingGeneration() const = 0;
  virtual const std::shared_ptr<LegMeter>& micMeter() const = 0;
  virtual const std::shared_ptr<LegMeter>& incomingMeter() const = 0;
  virtual const std::optional<TaskHandle>& prewarmTask() const = 0;
  virtual const std::optional<std::string>& prewarmedEngineID() const = 0;
  virtual const std::optional<std::string>& prewarmingEngineID() const = 0;
  virtual const std::optional<std::string>& prewarmState() const = 0;
  virtual NCSettings& settings() const = 0;
  virtual const std::shared_ptr<NCDriverStatus>& driver() const = 0;
  virtual const InputDeviceWatcher& inputWatcher() const = 0;
  virtual const std::optional<TaskHandle>& deviceEventDebounce() const = 0;
  virtual const EngineFailurePolicy& policy() const = 0;
  virtual std::int64_t startToken() const = 0;
  virtual const std::optional<float>& noiseFloorDb() const = 0;
  virtual const std::optional<float>& speechLevelDb() const = 0;

  // ---- user-writable fields (a write of the held value does nothing) ---------
  virtual void setSelectedInputID(std::optional<DeviceID> value) = 0;
  virtual void setSelectedSpeakerID(std::optional<DeviceID> value) = 0;
  virtual void setMode(NCMode value) = 0;
  // Restarts the outgoing leg (or prepares the engine) only when the engine in
  // effect changes: outside manual mode the manual choice runs nothing.
  virtual void setSelectedEngineID(std::string value) = 0;
  // "Use" on an engine: the manual choice and manual mode written together,
  // with one restart (or preparation) when the engine in effect changes.
  virtual void useEngine(const std::string& engineID) = 0;
  virtual void setVADAggressiveness(VADAggressiveness value) = 0;
  virtual void setVADVariant(PipelineVADModelVariant value) = 0;
  virtual void setDynamicsEnabled(bool value) = 0;
  virtual void setIncomingNCEnabled(bool value) = 0;
  // "Use anyway" on an engine the failure policy set aside.
  virtual void insistOnEngine(const std::string& engineID) = 0;
  // Writes the notice (stamping noticeSetAt, also for the held text).
  virtual void setNotice(std::optional<std::string> text) = 0;

  // ---- engine choice -----------------------------------------------------------
  virtual EngineChoice resolvedChoice() const = 0;
  virtual const EngineOption& effectiveEngine() const = 0;
  virtual const EngineOption& engineOption(std::string_view engineID) const = 0;
  virtual std::vector<EngineOption> visibleEngineOptions() const = 0;
  virtual std::optional<EngineOption> demotedManualChoice() const = 0;
  virtual bool isPrewarmedEngineCurrent() const = 0;
  virtual std::optional<ReductionState> reductionState() const = 0;

  // ---- run lifecycle -----------------------------------------------------------
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void cancelStart() = 0;
  virtual void toggle() = 0;
  virtual void setRunState(RunState state) = 0;
  // The user asked to quit: nothing starts by itself any more (a start on launch that
  // stopped waiting for "Veyra Audio" does not start when it comes).
  virtual void quitRequested() = 0;

  // ---- legs, failures and restarts -----------------------------------------------
  virtual void restartMicLeg(const std::string& reason) = 0;
  virtual void restartSpeakersLeg() = 0;
  virtual void restartLeg(std::string_view label, const std::string& reason) = 0;
  virtual void handlePipelineEvent(const veyra::pipeline::PipelineNotice& notice,
                                   std::string_view label) = 0;
  virtual void handleEngineFailure(std::string_view label, const std::string& reason) = 0;
  // Builds the configurations the next legs would run with.
  virtual veyra::pipeline::UnifiedPipelineConfig outgoingConfiguration(
      const EngineOption& row, DeviceID companion) const = 0;
  virtual veyra::pipeline::UnifiedPipelineConfig incomingConfiguration(
      const EngineOption* row, DeviceID companion) const = 0;
  // 900 for "dpdfnet8", else 240.
  virtual std::int64_t modelDeadlineSeconds() const = 0;

  // ---- status tick -----------------------------------------------------------------
  virtual void statusTick() = 0;

  // ---- prewarm -----------------------------------------------------------------------
  virtual void prewarm() = 0;
  virtual platform::concurrency::Task<void> awaitPrewarm(std::string engineID) = 0;
  virtual platform::concurrency::Task<void> waitForPrewarm(
      platform::concurrency::Duration limit) = 0;
  // The two completions of a preparation (only the preparation task calls them).
  virtual void prewarmFinished(const std::string& engineID) = 0;
  virtual void prewarmFailed(const std::string& engineID) = 0;

  // ---- devices, wake ------------------------------------------------------------------
  virtual void refreshDevices() = 0;
  static std::optional<DeviceID> pickFallbackInput(const std::vector<AudioDeviceInfo>& devices,
                                                   std::optional<DeviceID> preferred,
                                                   std::optional<DeviceID> defaultDevice);
  virtual void handleWake() = 0;
  // The pending switch-back recheck has slept its time (its task calls this).
  virtual void runSwitchBackRecheck() = 0;

  // ---- for tests --------------------------------------------------------------------
  virtual platform::concurrency::RunLoop& mainLoop() const = 0;
  virtual NCTime now() const = 0;

 protected:
  // The controller itself is NCControllerImpl (NCControllerImpl.h, for the
  // controller's own sources); tests of the shell derive a fake.
  NCController() = default;
};

}  // namespace veyra::nc
