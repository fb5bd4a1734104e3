/*
 * Gives the shell's tests a controller that needs no audio devices or engines. Start, stop and
 * cancel requests raise a counter and then go through `set()`, which stores the new run state
 * before it emits the change; `toggle()` picks one of the three from the current state. A test can
 * also call `set()` itself to put the shell in a given state. The wait before a quit follows a
 * separate path: it polls a public field, which the test fills and clears, on the run loop handed
 * to the constructor.
 */
#pragma once
// Shared pieces of the shell's tests: the Qt-warning check, the event-loop
// turn of the system services' tests and a fake controller.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/System/tests/SystemTestSupport.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"

namespace veyra::nc::test {

// Every shell test fails when Qt warned during it.
using ShellTest = UiTest;

// The controller's face as the shell uses it: the run state, start, stop,
// cancel, toggle and quit requests (counted), the preparation the quit waits for (its wait
// polls every 0.2 s on the given loop, as the real controller's does), and
// `changed()` on every set. Everything else answers an empty value; what
// cannot be empty (the settings) is never asked of it by the shell.
class FakeController final : public NCController {
 public:
  // The loop is kept by reference and not owned, so it must outlive the fake. A fixture that holds
  // both has to declare the loop first, since members are built in order of declaration and
  // destroyed in reverse.
  explicit FakeController(platform::concurrency::RunLoop& loop) : loop_(loop) {}

  // Moves straight to any state, with no check that the step is a legal one. This is how a test
  // reaches starting or failed, which no request on this fake leads to.
  void set(RunState::Kind kind) {
    switch (kind) {
      case RunState::Kind::failed: state_ = RunState::failed("Could not start"); break;
      case RunState::Kind::stopped: state_ = RunState::stopped(); break;
      case RunState::Kind::starting: state_ = RunState::starting(); break;
      case RunState::Kind::running: state_ = RunState::running(); break;
    }
    // Emitted after the state is written, so a listener that reads `runState()` finds the new
    // value. There is no comparison with the old state: setting running twice emits twice.
    changed_.emit(Field::runState);
  }

  // Counts calls, not changes of state: `stop()` on a stopped fake still adds one. A toggle counts
  // twice, once in `toggles` and once for the request it turns into.
  int starts = 0, stops = 0, cancels = 0, toggles = 0, quitRequests = 0;
  // The id shown as being prepared; empty means nothing is. Writing it emits no change, so
  // `waitForPrewarm()` notices a cleared value at its next poll.
  std::optional<std::string> prewarming;

  Signal<Field>& changed() override { return changed_; }
  // A reference to the live member: a caller that keeps it sees later changes, and one that needs
  // the earlier state must copy it.
  const RunState& runState() const override { return state_; }
  const std::vector<AudioDeviceInfo>& inputDevices() const override {
    // The interface returns references, so the empty value needs storage that outlasts the call. A
    // function-local static gives that, and being const it can be shared by all fakes. The getters
    // below that return references to empty values do the same.
    static const std::vector<AudioDeviceInfo> none{};
    return none;
  }
  const std::vector<AudioDeviceInfo>& speakerDevices() const override {
    static const std::vector<AudioDeviceInfo> none{};
    return none;
  }
  const std::optional<veyra::pipeline::PipelineStatusSnapshot>& status() const override {
    static const std::optional<veyra::pipeline::PipelineStatusSnapshot> none{};
    return none;
  }
  const LegLevels& micLevels() const override {
    static const LegLevels none{};
    return none;
  }
  const LegLevels& incomingLevels() const override {
    static const LegLevels none{};
    return none;
  }
  const std::optional<NCTime>& runningSince() const override {
    static const std::optional<NCTime> none{};
    return none;
  }
  const std::vector<float>& micRawHistory() const override {
    static const std::vector<float> none{};
    return none;
  }
  const std::vector<float>& micCleanHistory() const override {
    static const std::vector<float> none{};
    return none;
  }
  const std::vector<float>& incomingRawHistory() const override {
    static const std::vector<float> none{};
    return none;
  }
  const std::vector<float>& incomingCleanHistory() const override {
    static const std::vector<float> none{};
    return none;
  }
  const std::optional<std::string>& notice() const override {
    static const std::optional<std::string> none{};
    return none;
  }
  const std::optional<NCTime>& noticeSetAt() const override {
    static const std::optional<NCTime> none{};
    return none;
  }
  const std::optional<std::string>& loadingStage() const override {
    static const std::optional<std::string> none{};
    return none;
  }
  // Empty braces value-initialize the result: false for a bool, zero for a number or an enum.
  bool isAutoRerouting() const override { return {}; }
  bool inputWasAutoRerouted() const override { return {}; }
  const std::optional<NCTime>& rememberedInputSeenAt() const override {
    static const std::optional<NCTime> none{};
    return none;
  }
  const std::optional<NCTime>& rememberedSpeakerSeenAt() const override {
    static const std::optional<NCTime> none{};
    return none;
  }
  const std::optional<TaskHandle>& switchBackRecheck() const override {
    static const std::optional<TaskHandle> none{};
    return none;
  }
  const std::optional<DeviceID>& selectedInputID() const override {
    static const std::optional<DeviceID> none{};
    return none;
  }
  const std::string& selectedEngineID() const override {
    static const std::string none{};
    return none;
  }
  NCMode mode() const override { return {}; }
  const NCEnvironment& environment() const override {
    static const NCEnvironment none{};
    return none;
  }
  const std::optional<float>& estimatedSNR() const override {
    static const std::optional<float> none{};
    return none;
  }
  VADAggressiveness vadAggressiveness() const override { return {}; }
  PipelineVADModelVariant vadVariant() const override { return {}; }
  PipelineVADModelVariant effectiveVADVariant() const override { return {}; }
  bool isVADModelInstalled(PipelineVADModelVariant) const override { return {}; }
  bool dynamicsEnabled() const override { return {}; }
  bool isAutoReroutingSpeaker() const override { return {}; }
  bool speakerWasAutoRerouted() const override { return {}; }
  const std::optional<DeviceID>& selectedSpeakerID() const override {
    static const std::optional<DeviceID> none{};
    return none;
  }
  bool incomingNCEnabled() const override { return {}; }
  const std::vector<EngineOption>& engineOptions() const override {
    static const std::vector<EngineOption> none{};
    return none;
  }
  const Pipeline& outgoingPipeline() const override {
    static const Pipeline none{};
    return none;
  }
  const Pipeline& incomingPipeline() const override {
    static const Pipeline none{};
    return none;
  }
  const std::optional<DeviceID>& legCompanion() const override {
    static const std::optional<DeviceID> none{};
    return none;
  }
  bool hasStatusTimer() const override { return {}; }
  std::int64_t outgoingGeneration() const override { return {}; }
  std::int64_t incomingGeneration() const override { return {}; }
  const std::shared_ptr<LegMeter>& micMeter() const override {
    static const std::shared_ptr<LegMeter> none{};
    return none;
  }
  const std::shared_ptr<LegMeter>& incomingMeter() const override {
    static const std::shared_ptr<LegMeter> none{};
    return none;
  }
  const std::optional<TaskHandle>& prewarmTask() const override {
    static const std::optional<TaskHandle> none{};
    return none;
  }
  const std::optional<std::string>& prewarmedEngineID() const override {
    static const std::optional<std::string> none{};
    return none;
  }
  // The one preparation getter backed by a field. `prewarmTask()`, `prewarmedEngineID()` and
  // `prewarmState()` stay empty even while this holds an id.
  const std::optional<std::string>& prewarmingEngineID() const override { return prewarming; }
  const std::optional<std::string>& prewarmState() const override {
    static const std::optional<std::string> none{};
    return none;
  }
  // Throws when called, because there is no instance to refer to.
  NCSettings& settings() const override { return unused<NCSettings>(); }
  const std::shared_ptr<NCDriverStatus>& driver() const override {
    static const std::shared_ptr<NCDriverStatus> none{};
    return none;
  }
  const InputDeviceWatcher& inputWatcher() const override { return unused<InputDeviceWatcher>(); }
  const std::optional<TaskHandle>& deviceEventDebounce() const override {
    static const std::optional<TaskHandle> none{};
    return none;
  }
  const EngineFailurePolicy& policy() const override {
    static const EngineFailurePolicy none{};
    return none;
  }
  std::int64_t startToken() const override { return {}; }
  const std::optional<float>& noiseFloorDb() const override {
    static const std::optional<float> none{};
    return none;
  }
  const std::optional<float>& speechLevelDb() const override {
    static const std::optional<float> none{};
    return none;
  }
  // This setter and the empty ones after it drop their argument: the matching getter keeps its
  // empty answer and no change is emitted.
  void setSelectedInputID(std::optional<DeviceID>) override {}
  void setSelectedSpeakerID(std::optional<DeviceID>) override {}
  void setMode(NCMode) override {}
  void setSelectedEngineID(std::string) override {}
  void useEngine(const std::string&) override {}
  void setVADAggressiveness(VADAggressiveness) override {}
  void setVADVariant(PipelineVADModelVariant) override {}
  void setDynamicsEnabled(bool) override {}
  void setIncomingNCEnabled(bool) override {}
  void insistOnEngine(const std::string&) override {}
  void setNotice(std::optional<std::string>) override {}
  EngineChoice resolvedChoice() const override { return {}; }
  const EngineOption& effectiveEngine() const override {
    static const EngineOption none{};
    return none;
  }
  // Answers the same blank option for any id, so an unknown id cannot be told from a known one.
  const EngineOption& engineOption(std::string_view) const override {
    static const EngineOption none{};
    return none;
  }
  std::vector<EngineOption> visibleEngineOptions() const override { return {}; }
  std::optional<EngineOption> demotedManualChoice() const override { return {}; }
  bool isPrewarmedEngineCurrent() const override { return {}; }
  std::optional<ReductionState> reductionState() const override { return {}; }
  // Goes to running within the call, without passing through starting. To test the shell during a
  // start, call `set()` with starting instead.
  void start() override {
    ++starts;
    set(RunState::Kind::running);
  }
  void stop() override {
    ++stops;
    set(RunState::Kind::stopped);
  }
  // Ends in stopped whatever the state was; it does not check that a start was under way.
  void cancelStart() override {
    ++cancels;
    set(RunState::Kind::stopped);
  }
  void toggle() override {
    ++toggles;
    // As the controller's own toggle: cancels a start, stops a run, else starts.
    if (state_.isStarting()) {
      // Example: after `set()` with starting, one toggle leaves toggles 1, cancels 1, stops 0 and
      // the state stopped.
      cancelStart();
    } else if (state_.isRunning()) {
      stop();
    } else {
      // From the initial stopped state, the first toggle gives toggles 1, starts 1 and running; a
      // second gives toggles 2, stops 1 and stopped.
      start();
    }
  }
  // Ignored, unlike `set()`: a state passed here is neither stored nor announced.
  void setRunState(RunState) override {}
  // Only counted. The run state stays as it is, so a running fake is still running after a quit
  // request.
  void quitRequested() override { ++quitRequests; }
  void restartMicLeg(const std::string&) override {}
  void restartSpeakersLeg() override {}
  void restartLeg(std::string_view, const std::string&) override {}
  void handlePipelineEvent(const veyra::pipeline::PipelineNotice&, std::string_view) override {}
  void handleEngineFailure(std::string_view, const std::string&) override {}
  veyra::pipeline::UnifiedPipelineConfig outgoingConfiguration(const EngineOption&,
                                                               DeviceID) const override {
    return {};
  }
  // The engine pointer is never read, so null is fine here.
  veyra::pipeline::UnifiedPipelineConfig incomingConfiguration(const EngineOption*,
                                                               DeviceID) const override {
    return {};
  }
  std::int64_t modelDeadlineSeconds() const override { return {}; }
  void statusTick() override {}
  void prewarm() override {}
  // The `co_return` makes this a coroutine that finishes without waiting, even while `prewarming`
  // holds an id.
  platform::concurrency::Task<void> awaitPrewarm(std::string) override { co_return; }
  platform::concurrency::Task<void> waitForPrewarm(platform::concurrency::Duration limit) override {
    // Measured on the loop's own clock, the one the sleeps run on. The coroutine uses the fake's
    // members after each sleep, so the fake must outlive the task.
    const auto deadline = loop_.now() + limit;
    // Checked before each sleep, so an empty `prewarming` or a zero limit ends the wait at once.
    // The limit can be overrun by part of a poll: with 500 ms the checks fall at about 0, 200, 400
    // and 600 ms, and the last one ends it. An id cleared at 250 ms is noticed at about 400 ms.
    while (prewarming && loop_.now() < deadline)
      co_await platform::concurrency::sleepFor(loop_, std::chrono::milliseconds(200));
  }
  void prewarmFinished(const std::string&) override {}
  void prewarmFailed(const std::string&) override {}
  void refreshDevices() override {}
  void handleWake() override {}
  void runSwitchBackRecheck() override {}
  platform::concurrency::RunLoop& mainLoop() const override { return loop_; }
  // A fixed, value-initialized time that does not advance with the loop's clock.
  NCTime now() const override { return {}; }

 private:
  // Lets a getter that must return a reference compile without building a `T`. The throw means no
  // reference is ever returned, so an unexpected call shows up as an exception.
  template <class T>
  static T& unused() {
    throw std::logic_error("the shell's fake controller has no such part");
  }

  platform::concurrency::RunLoop& loop_;
  // Starts as stopped without an emit, so a listener has to read the first state itself.
  RunState state_ = RunState::stopped();
  Signal<Field> changed_;
};

}  // namespace veyra::nc::test
