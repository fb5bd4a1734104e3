// The controller itself: NCController's implementation, with everything the
// controller holds. Only the controller's own sources include this header;
// the windows, the shell and their tests see NCController.h alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraNC/EngineControl/InputDeviceWatcher.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/EngineControl/NCControllerDependencies.h"
#include "platform/coreaudio/AudioHardware.h"

namespace veyra::nc {

// One model load, shared by whoever waits for it (NCControllerLegs.cpp).
struct EngineLoad;

class NCControllerImpl final : public NCController,
                               public std::enable_shared_from_this<NCControllerImpl> {
 public:
  explicit NCControllerImpl(NCControllerDependencies dependencies);
  ~NCControllerImpl() override;

  // ---- the face's fields (NCController.h says what each is)
  Signal<Field>& changed() override { return changed_; }
  const RunState& runState() const override { return runState_; }
  const std::vector<AudioDeviceInfo>& inputDevices() const override { return inputDevices_; }
  const std::vector<AudioDeviceInfo>& speakerDevices() const override { return speakerDevices_; }
  const std::optional<veyra::pipeline::PipelineStatusSnapshot>& status() const override {
    return status_;
  }
  const LegLevels& micLevels() const override { return micLevels_; }
  const LegLevels& incomingLevels() const override { return incomingLevels_; }
  const std::optional<NCTime>& runningSince() const override { return runningSince_; }
  const std::vector<float>& micRawHistory() const override { return micRawHistory_; }
  const std::vector<float>& micCleanHistory() const override { return micCleanHistory_; }
  const std::vector<float>& incomingRawHistory() const override { return incomingRawHistory_; }
  const std::vector<float>& incomingCleanHistory() const override { return incomingCleanHistory_; }
  const std::optional<std::string>& notice() const override { return notice_; }
  const std::optional<NCTime>& noticeSetAt() const override { return noticeSetAt_; }
  const std::optional<std::string>& loadingStage() const override { return loadingStage_; }
  bool isAutoRerouting() const override { return isAutoRerouting_; }
  bool inputWasAutoRerouted() const override { return inputWasAutoRerouted_; }
  const std::optional<NCTime>& rememberedInputSeenAt() const override {
    return rememberedInputSeenAt_;
  }
  const std::optional<NCTime>& rememberedSpeakerSeenAt() const override {
    return rememberedSpeakerSeenAt_;
  }
  const std::optional<TaskHandle>& switchBackRecheck() const override { return switchBackRecheck_; }
  const std::optional<DeviceID>& selectedInputID() const override { return selectedInputID_; }
  const std::string& selectedEngineID() const override { return selectedEngineID_; }
  NCMode mode() const override { return mode_; }
  const NCEnvironment& environment() const override { return environment_; }
  const std::optional<float>& estimatedSNR() const override { return estimatedSNR_; }
  VADAggressiveness vadAggressiveness() const override { return vadAggressiveness_; }
  PipelineVADModelVariant vadVariant() const override { return vadVariant_; }
  bool isVADModelInstalled(PipelineVADModelVariant variant) const override {
    return deps_.vadModelInstalled(variant);
  }
  bool dynamicsEnabled() const override { return dynamicsEnabled_; }
  bool isAutoReroutingSpeaker() const override { return isAutoReroutingSpeaker_; }
  bool speakerWasAutoRerouted() const override { return speakerWasAutoRerouted_; }
  const std::optional<DeviceID>& selectedSpeakerID() const override { return selectedSpeakerID_; }
  bool incomingNCEnabled() const override { return incomingNCEnabled_; }
  const std::vector<EngineOption>& engineOptions() const override { return engineOptions_; }
  const Pipeline& outgoingPipeline() const override { return outgoingPipeline_; }
  const Pipeline& incomingPipeline() const override { return incomingPipeline_; }
  const std::optional<DeviceID>& legCompanion() const override { return legCompanion_; }
  std::int64_t outgoingGeneration() const override { return outgoingGeneration_; }
  std::int64_t incomingGeneration() const override { return incomingGeneration_; }
  const std::shared_ptr<LegMeter>& micMeter() const override { return micMeter_; }
  const std::shared_ptr<LegMeter>& incomingMeter() const override { return incomingMeter_; }
  const std::optional<TaskHandle>& prewarmTask() const override { return prewarmTask_; }
  const std::optional<std::string>& prewarmedEngineID() const override {
    return prewarmedEngineID_;
  }
  const std::optional<std::string>& prewarmingEngineID() const override {
    return prewarmingEngineID_;
  }
  const std::optional<std::string>& prewarmState() const override { return prewarmState_; }
  NCSettings& settings() const override { return *settings_; }
  const std::shared_ptr<NCDriverStatus>& driver() const override { return deps_.driver; }
  const InputDeviceWatcher& inputWatcher() const override { return inputWatcher_; }
  const std::optional<TaskHandle>& deviceEventDebounce() const override {
    return deviceEventDebounce_;
  }
  const EngineFailurePolicy& policy() const override { return policy_; }
  std::int64_t startToken() const override { return startToken_; }
  const std::optional<float>& noiseFloorDb() const override { return noiseFloorDb_; }
  const std::optional<float>& speechLevelDb() const override { return speechLevelDb_; }
  platform::concurrency::RunLoop& mainLoop() const override { return *deps_.mainLoop; }

  // ---- the face's operations and the controller's inner workings

  NCTime now() const override { return deps_.clock->now(); }
  bool hasStatusTimer() const override {
    return statusTimer_.isValid() && !statusTimer_.isCancelled();
  }

  // The public operations (NCController.h says what each does).
  void setSelectedInputID(std::optional<DeviceID> value) override;
  void setSelectedSpeakerID(std::optional<DeviceID> value) override;
  void setMode(NCMode value) override;
  void setSelectedEngineID(std::string value) override;
  void useEngine(const std::string& engineID) override;
  void setVADAggressiveness(VADAggressiveness value) override;
  void setVADVariant(PipelineVADModelVariant value) override;
  void setDynamicsEnabled(bool value) override;
  void setIncomingNCEnabled(bool value) override;
  void insistOnEngine(const std::string& engineID) override;
  void setNotice(std::optional<std::string> text) override;
  void armNoticeExpiry(double delaySeconds);
  void expireNotice();

  EngineChoice resolvedChoice() const override;
  PipelineVADModelVariant effectiveVADVariant() const override;
  // A notice when the stored engine / voice-detection choice names a model
  // that is not installed.
  void noticeMissingEngine();
  void noticeMissingVADModel();
  const EngineOption& effectiveEngine() const override;
  const EngineOption& engineOption(std::string_view engineID) const override;
  std::vector<EngineOption> visibleEngineOptions() const override;
  std::optional<EngineOption> demotedManualChoice() const override;
  bool isPrewarmedEngineCurrent() const override;
  std::optional<ReductionState> reductionState() const override;

  void start() override;
  void stop() override;
  void cancelStart() override;
  void toggle() override;
  void setRunState(RunState state) override;
  void quitRequested() override { userActed(); }

  void restartMicLeg(const std::string& reason) override;
  void restartSpeakersLeg() override;
  void restartLeg(std::string_view label, const std::string& reason) override;
  void handlePipelineEvent(const veyra::pipeline::PipelineNotice& notice,
                           std::string_view label) override;
  void handleEngineFailure(std::string_view label, const std::string& reason) override;
  veyra::pipeline::UnifiedPipelineConfig outgoingConfiguration(const EngineOption& row,
                                                               DeviceID companion) const override;
  veyra::pipeline::UnifiedPipelineConfig incomingConfiguration(const EngineOption* row,
                                                               DeviceID companion) const override;
  std::int64_t modelDeadlineSeconds() const override;

  void statusTick() override;

  void prewarm() override;
  platform::concurrency::Task<void> awaitPrewarm(std::string engineID) override;
  platform::concurrency::Task<void> waitForPrewarm(platform::concurrency::Duration limit) override;
  void prewarmFinished(const std::string& engineID) override;
  void prewarmFailed(const std::string& engineID) override;

  void refreshDevices() override;
  // Keeps a run on the companion device the server lists now: legs on a companion that
  // went away are torn down, and rebuilt once it (or another) is listed; a run whose
  // companion stays away for kCompanionGraceSeconds fails.
  void followCompanion();
  void companionGraceEnded(std::int64_t generation);
  void handleWake() override;
  void runSwitchBackRecheck() override;

  // An event of the input-device watcher.
  void handleInputEvent(const InputDeviceWatcher::Event& event);

  // Start-up (create).
  void initialise();

  template <class T>
  bool assign(T& field, T value, Field which);  // true on a real change
  void notify(Field which) { changed_.emit(which); }
  void setPolicy(EngineFailurePolicy policy);
  void writeManualChoice(const std::string& engineID, const std::string& effectiveBefore);

  // Lifecycle pieces.
  platform::concurrency::Task<void> startSequence(std::int64_t token);
  // The start's legs on `companion`, then `running`.
  platform::concurrency::Task<void> startLegs(std::int64_t token, DeviceID companion);
  // A start found no "Veyra Audio": it fails at once when no driver is
  // installed; else the host is started when nothing starts it, and the start
  // waits for the device (kHostStartWaitSeconds, looking every
  // kHostStartLookSeconds), then goes on with its legs or fails with the
  // driver's reason. Holds the controller weakly, and ends once the start is
  // no longer the one wanted.
  static platform::concurrency::Task<void> waitForTheHost(
      std::weak_ptr<NCControllerImpl> weak, std::shared_ptr<NCDriverStatus> driver,
      platform::concurrency::RunLoop* loop,
      std::function<std::optional<DeviceID>()> companionDevice, std::int64_t token);
  static std::string missingDriverText();
  // The failure of a start whose wait for "Veyra Audio" ran out, once the device has come:
  // cleared to `stopped`, or, for the start on launch, started after all.
  void followHostAfterFailedWait();
  // The user started, stopped, or changed the device or engine: the start on launch no
  // longer starts by itself.
  void userActed();
  // A start waits for "Veyra Audio" now (it has no leg yet).
  bool waitingForHost() const { return hostWaitToken_ == startToken_; }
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
                                                std::int64_t generation,
                                                std::function<bool()> stillWanted);
  // Builds and starts a leg: nothing when the start went stale (`current`
  // turned false) or failed; a failure is handed to `fail` while the start is
  // still current. `noLegIsFailure`: a build that gives no leg while current
  // is the engine's failure.
  platform::concurrency::Task<Pipeline> buildAndStartLeg(
      veyra::pipeline::UnifiedPipelineConfig config, std::string label,
      std::shared_ptr<LegMeter> meter, std::int64_t generation, std::function<bool()> current,
      std::function<void(const std::string&)> fail, bool noLegIsFailure);
  // The load of `engine` for a waiter whose `wanted` tells whether it still wants the
  // result: the load of the same engine under way that nobody wants any more, or a new one.
  std::shared_ptr<EngineLoad> claimLoad(
      const veyra::pipeline::UnifiedPipelineConfig::Engine& engine, std::function<bool()> wanted);
  static platform::concurrency::Task<void> runLoad(
      std::shared_ptr<EngineLoad> load, NCControllerDependencies::RuntimeFactory makeRuntime,
      NCControllerDependencies::EngineFactory makeEngine,
      sonarel::core::ModelLoadingProgress progress, platform::concurrency::RunLoop* loop,
      std::weak_ptr<NCControllerImpl> weak);
  veyra::pipeline::PipelineObserver observerFor(const std::string& label,
                                                std::shared_ptr<LegMeter> meter,
                                                std::int64_t generation);
  // A notice of the leg built under `generation`: an engine failure of a leg that has
  // been replaced since is only logged.
  void handleLegNotice(const veyra::pipeline::PipelineNotice& notice, const std::string& label,
                       std::int64_t generation);
  // The failure policy's decision on an engine failure of a current leg, carried out.
  void applyEngineFailure(std::string_view label, const std::string& reason);
  // Before a start or restart enters `running`: carries out the engine failures its
  // legs reported meanwhile. False when that handed the run to a restart or ended it.
  bool settleHeldFailures();
  // After a start or restart entered `running`: builds the incoming leg when no build of
  // it was arranged under the current incoming generation (a restart of the outgoing leg
  // took over the start before it got there).
  void ensureIncomingLeg();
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
  std::optional<DeviceID> legCompanion_;
  // While the companion is away: the outgoing generation the wait belongs to, and its timer.
  std::optional<std::int64_t> companionWaitGeneration_;
  std::optional<TaskHandle> companionWait_;
  platform::concurrency::TimerHandle statusTimer_;
  // Clears the notice 10 s after it was written, whatever the run state.
  platform::concurrency::TimerHandle noticeExpiry_;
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
  // The start token of the start on launch, until the user acts (0: none).
  std::int64_t launchStartToken_ = 0;
  // The start token of a start waiting for "Veyra Audio", while it waits.
  std::optional<std::int64_t> hostWaitToken_;
  // The failed state a start's wait for "Veyra Audio" left, while it stands.
  struct HostWaitFailure {
    NCTime failedAt;
    bool onLaunch = false;  // the start on launch, the user not having acted since
  };
  std::optional<HostWaitFailure> hostWaitFailure_;
  // Inside a routing pass: device selections it writes are not the user's.
  bool routingPassRunning_ = false;
  std::optional<float> noiseFloorDb_;
  std::optional<float> speechLevelDb_;

  // Model loads under way (at most one per engine and configuration that nobody waits for).
  std::vector<std::shared_ptr<EngineLoad>> loadsInFlight_;
  std::uint64_t lastLoadClaim_ = 0;
  // Engine failures of current legs reported while starting, carried out before `running`.
  struct HeldFailure {
    std::string label;
    std::string reason;
    std::int64_t generation;
  };
  std::vector<HeldFailure> heldFailures_;
  // The incoming generation the last build of the incoming leg was arranged under.
  std::int64_t incomingArranged_ = 0;
};

}  // namespace veyra::nc
