// The controller's devices and wake: device lists and routing, the companion,
// the input-device watcher's events, the switch-back, sleep and wake. Main actor.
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

// ---------------------------------------------------------------- devices

std::optional<NCController::DeviceID> NCController::pickFallbackInput(
    const std::vector<AudioDeviceInfo>& devices, std::optional<DeviceID> preferred,
    std::optional<DeviceID> defaultDevice) {
  // A preferred device wins without being looked up in the list, so it is returned even when the
  // list is empty. After it come the system default, the first built-in device, the first device
  // that is not a Continuity one, and at last whatever is listed first. The speakers' routing pass
  // uses the same order.
  if (preferred) return preferred;
  if (devices.empty()) return std::nullopt;
  if (defaultDevice) {
    // The default has to be in the list, because refreshDevices leaves own devices out of it; a
    // default that was filtered out falls through to the built-in search.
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
  // Reached only when every listed device is a Continuity one; the early return for an empty list
  // keeps front() valid.
  return devices.front().id;
}

// Both lists are replaced before the routing passes, which compare the selections against them.
// The companion is followed last, so a restart it triggers comes after the selections have
// settled.
void NCControllerImpl::refreshDevices() {
  if (deps_.driver) deps_.driver->refresh();
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioDeviceInfo> speakers;
  for (const auto& device : DeviceDiscovery::allDevices()) {
    if (isOwnDevice(device)) continue;
    // A device with both directions goes into both lists.
    if (device.hasInput) inputs.push_back(device);
    if (device.hasOutput) speakers.push_back(device);
  }
  inputDevices_ = std::move(inputs);
  notify(Field::inputDevices);
  speakerDevices_ = std::move(speakers);
  notify(Field::speakerDevices);
  routingPassRunning_ = true;
  routingPass(true);
  routingPass(false);
  routingPassRunning_ = false;
  followCompanion();
  followHostAfterFailedWait();
}

// Brings the legs in line with the companion found now. With legs on device 70: finding 85 moves
// them at once, finding 70 changes nothing unless a wait is running, and finding none tears both
// legs down and starts the grace period.
void NCControllerImpl::followCompanion() {
  if (!legCompanion_ || (!runState_.isRunning() && !runState_.isStarting())) return;
  const auto companion = deps_.companionDevice();
  // A wait counts only while the outgoing generation is the one it began with, so any later mic
  // restart voids it without having to cancel it.
  const bool waiting = companionWaitGeneration_ == outgoingGeneration_;
  // During a wait even the same device number counts as a return, since the legs were torn down
  // when the wait began.
  if (companion && (*companion != *legCompanion_ || waiting)) {
    // The service or the driver came back (new objects): the legs move to its companion.
    pipelineLog().noticef(
        "Veyra Audio's companion is now device %u (legs were on %u) — "
        "restarting the legs on it",
        static_cast<unsigned>(*companion), static_cast<unsigned>(*legCompanion_));
    // Clearing the generation also disarms a timer that still fires: companionGraceEnded compares
    // it and returns.
    companionWaitGeneration_.reset();
    if (companionWait_) companionWait_->cancel();
    companionWait_.reset();
    legCompanion_ = companion;
    setNotice(localized("Veyra Audio came back — reconnecting"));
    // The incoming leg reads the companion too: rebuilt once the outgoing leg runs.
    ++incomingGeneration_;
    notify(Field::incomingGeneration);
    // Not restarted here: restartMicTask brings the speakers leg back after the mic leg has
    // started.
    tearDownLeg(Leg::speakers);
    restartMicLeg("Veyra Audio's companion device changed");
    return;
  }
  // With a wait already running, further device list changes neither extend the grace period nor
  // start a second one.
  if (companion || waiting) return;
  // Gone: nothing reaches "Veyra Audio" any more, so the run says so instead of `running`.
  pipelineLog().errorf("Veyra Audio's companion (device %u) went away — waiting %.1fs for it",
                       static_cast<unsigned>(*legCompanion_), kCompanionGraceSeconds);
  ++startToken_;
  notify(Field::startToken);
  // Raised before the teardown, so a mic restart still in flight finds its number outdated and
  // failures from the old leg are dropped by handleLegNotice. The new number also identifies this
  // wait.
  const std::int64_t generation = ++outgoingGeneration_;
  notify(Field::outgoingGeneration);
  ++incomingGeneration_;
  notify(Field::incomingGeneration);
  tearDownLeg(Leg::mic);
  tearDownLeg(Leg::speakers);
  // These failures belong to the legs just torn down and must not be applied to their successors.
  heldFailures_.clear();
  // Starting, not failed, keeps the guard at the top of this method open, so a later refresh can
  // still pick up the returning companion.
  setRunState(RunState::starting());
  setNotice(localized("Veyra Audio went away — waiting for it to come back…"));
  companionWaitGeneration_ = generation;
  if (companionWait_) companionWait_->cancel();
  // The timer holds only a weak reference, so a pending wait does not keep the controller alive.
  companionWait_ = cc::spawn(
      *deps_.mainLoop,
      afterDelay(weak_from_this(), deps_.mainLoop, kCompanionGraceSeconds,
                 [generation](NCControllerImpl& c) { c.companionGraceEnded(generation); }));
}

void NCControllerImpl::companionGraceEnded(std::int64_t generation) {
  if (companionWaitGeneration_ != generation || outgoingGeneration_ != generation) return;
  // Dropped before followCompanion is called, which would otherwise cancel the very task this runs
  // in.
  companionWait_.reset();
  // The companion may be back without a refresh having seen it. The wait generation is still set
  // here, so followCompanion treats even an unchanged device number as a return.
  if (deps_.companionDevice()) {
    followCompanion();
    return;
  }
  companionWaitGeneration_.reset();
  pipelineLog().errorf("Veyra Audio's companion did not come back within %.1fs",
                       kCompanionGraceSeconds);
  stopStatusTimer();
  assign(runningSince_, std::optional<NCTime>{}, Field::runningSince);
  // Without a recorded companion, followCompanion ignores device changes until a leg is started
  // again.
  legCompanion_.reset();
  setNotice(std::nullopt);
  resetDisplay();
  // Where the driver is installed and only its host ended, Start brings it back: the
  // start has the host started.
  if (deps_.driver && deps_.driver->offersHostStart()) {
    setRunState(RunState::failed(
        localized("Veyra Audio went away — its host service stopped. Press Start to bring it "
                  "back")));
    return;
  }
  setRunState(RunState::failed(
      localized("Veyra Audio went away — its service stopped or the driver was removed. "
                "Start again once it is back (reinstall the driver if it does not return)")));
}

// One body serves both directions through references to that side's fields. The first half
// replaces a selection that is missing from the list; the second switches back to the stored
// device once it has stayed present long enough.
void NCControllerImpl::routingPass(bool input) {
  const auto& list = input ? inputDevices_ : speakerDevices_;
  const std::optional<DeviceID> before = input ? selectedInputID_ : selectedSpeakerID_;
  // Read before any selection is made, so the comparison below uses the value from before the
  // setter ran.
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

  // No selection counts as absent, so the first pass also makes the initial choice; the log line
  // and the speakers notice are skipped then, as nothing was lost.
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
    // The flag is up just for this setter call; the switch-back below selects without it.
    rerouting = true;
    notify(reroutingField);
    select(chosen);
    rerouting = false;
    notify(reroutingField);
    const auto chosenUID = chosen ? deviceUIDString(*chosen) : std::nullopt;
    // With "A" stored and only "B" available this is true, which arms the switch-back; if "A"
    // itself was found, the identifiers match and it is false.
    const bool differs = chosenUID != storedUID;
    if (wasRerouted != differs) {
      wasRerouted = differs;
      notify(wasReroutedField);
    }
    // Only speakers are announced here; handleInputEvent announces a microphone that died.
    if (!input && before) {
      setNotice(localized("Speakers disconnected — switched to ") +
                nameIn(speakerDevices_, chosen).value_or(localized("other speakers")));
    }
  }

  // Read again, because the fallback above may have changed the selection.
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
        // The name refers to the field itself, so this sees its value after the setter ran and
        // notifies only on a real change.
        if (wasRerouted) {
          wasRerouted = false;
          notify(wasReroutedField);
        }
        setNotice(shown + localized(" is back — switched back to it"));
      }
      // Leaves before the stamp is cleared below; otherwise each pass would restart the measured
      // time and the switch-back would never come due.
      return;
    }
  }
  // No switch-back is pending, so the time starts over: a device that vanishes again must be
  // present for the whole period anew.
  assign(stamp, std::optional<NCTime>{}, stampField);
}

// The first call stamps the time and returns false; later calls return true once
// kSwitchBackAfterSeconds have passed since that stamp, and clear it.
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
  // A device that simply stays connected causes no further list change, so the next look has to be
  // scheduled.
  scheduleSwitchBackRecheck();
  return false;
}

void NCControllerImpl::scheduleSwitchBackRecheck() {
  // The input and speakers passes share one recheck, which refreshes both.
  if (switchBackRecheck_) return;
  switchBackRecheck_ = cc::spawn(
      *deps_.mainLoop, afterDelay(weak_from_this(), deps_.mainLoop, kSwitchBackRecheckSeconds,
                                  [](NCControllerImpl& c) { c.runSwitchBackRecheck(); }));
  notify(Field::switchBackRecheck);
}

void NCControllerImpl::runSwitchBackRecheck() {
  // Cleared before refreshing, so a pass that is still waiting can schedule the next recheck.
  switchBackRecheck_.reset();
  notify(Field::switchBackRecheck);
  refreshDevices();
}

void NCControllerImpl::installDeviceListListener() {
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  deviceListListener_ =
      ca::makePropertyListener([weak, loop](std::uint32_t, const ca::AudioObjectPropertyAddress*) {
        // The block only posts; the weak pointer is locked on the main loop, where a controller
        // destroyed meanwhile is simply skipped.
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
    // Recorded ahead of the early returns, so the policy also learns of events that arrive while
    // nothing runs.
    auto policy = policy_;
    policy.lastInputDeviceEventAt = now();
    setPolicy(std::move(policy));
  }
  if (event.kind == InputDeviceWatcher::Event::Kind::died) {
    pipelineLog().notice("input device died — rerouting");
    // A pending format restart concerned the dead device; rerouting replaces it.
    if (deviceEventDebounce_) deviceEventDebounce_->cancel();
    refreshDevices();
    // Set after the refresh, so it names the new input and replaces any notice the refresh left.
    setNotice(localized("Microphone disconnected — switched to ") +
              nameIn(inputDevices_, selectedInputID_).value_or(localized("another microphone")));
    return;
  }
  if (!runState_.isRunning() && !runState_.isStarting()) return;
  // Each change cancels the one pending: three changes, each within the delay of the one before,
  // give a single restart that names the third property.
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
  // Each wake starts the count of forgiven failures afresh. Nothing is restarted here; the policy
  // uses these values when a failure arrives.
  policy.postWakeForgivenFailures = 0;
  setPolicy(std::move(policy));
}

}  // namespace veyra::nc
