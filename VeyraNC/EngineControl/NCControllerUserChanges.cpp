// The controller's user-driven changes: devices, mode, engine, voice
// detection, dynamics, incoming leg. Main actor.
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

// ---------------------------------------------------------------- user changes

void NCControllerImpl::rearmInputWatcher() {
  // With no device selected, the earlier watch is ended, so events of a device no longer chosen
  // stop reaching handleInputEvent().
  if (!selectedInputID_) {
    inputWatcher_.stop();
    return;
  }
  // The callback holds the controller weakly, because the watcher is the controller's own member
  // and a strong capture could keep the controller alive through itself. An event that arrives
  // after the controller is gone does nothing.
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  inputWatcher_.watch(*selectedInputID_, [weak](const InputDeviceWatcher::Event& event) {
    if (auto self = weak.lock()) self->handleInputEvent(event);
  });
}

// Automatic rerouting and the routing pass also change the device through here, and two flags tell
// them from the user. During a routing pass userActed() is skipped; during a reroute the stored
// UID stays, so the device the user picked is still remembered. Clearing the selection also leaves
// the stored UID alone.
void NCControllerImpl::setSelectedInputID(std::optional<DeviceID> value) {
  if (!assign(selectedInputID_, value, Field::selectedInputID)) return;
  if (!routingPassRunning_) userActed();
  if (value && !isAutoRerouting_) {
    // The UID is stored because a numeric device id may differ after a reconnect or restart. A
    // device without a readable UID clears the stored one.
    settings_->setInputUID(deviceUIDString(*value));
    assign(inputWasAutoRerouted_, false, Field::inputWasAutoRerouted);
  }
  // Must follow the assignment, since it reads selectedInputID_ to know what to watch.
  rearmInputWatcher();
  restartMicLeg("input device changed");
}

// Follows the same rules as the input device, with its own reroute flag, but no watcher is armed
// for the speaker.
void NCControllerImpl::setSelectedSpeakerID(std::optional<DeviceID> value) {
  if (!assign(selectedSpeakerID_, value, Field::selectedSpeakerID)) return;
  if (!routingPassRunning_) userActed();
  if (value && !isAutoReroutingSpeaker_) {
    settings_->setSpeakerUID(deviceUIDString(*value));
    assign(speakerWasAutoRerouted_, false, Field::speakerWasAutoRerouted);
  }
  restartSpeakersLeg();
}

// A real mode change restarts the microphone leg even if the effective engine stays the same,
// unlike a change of the selected engine.
void NCControllerImpl::setMode(NCMode value) {
  if (!assign(mode_, value, Field::mode)) return;
  userActed();
  settings_->setMode(value);
  noticeMissingEngine();
  restartMicLeg("mode changed");
  prewarm();
}

void NCControllerImpl::setSelectedEngineID(std::string value) {
  // Read before the assignment so that the two effective engines can be compared below. If they
  // are equal, the choice is stored but the running leg is not interrupted.
  const std::string before = effectiveEngine().id;
  if (!assign(selectedEngineID_, value, Field::selectedEngineID)) return;
  userActed();
  settings_->setEngineID(std::move(value));
  if (effectiveEngine().id == before) return;
  restartMicLeg("engine changed");
  prewarm();
}

void NCControllerImpl::useEngine(const std::string& engineID) {
  userActed();
  writeManualChoice(engineID, effectiveEngine().id);
}

// The caller passes the effective engine from before its own changes: insistOnEngine() edits the
// policy first, so reading it here would be too late to notice what that edit changed. Engine and
// mode are each stored only if they differ.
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
  // Choosing the current value again returns here, so the microphone leg is not interrupted for
  // nothing.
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
  // Only the speakers leg is restarted; the microphone leg keeps running.
  if (!assign(incomingNCEnabled_, value, Field::incomingNCEnabled)) return;
  settings_->setIncomingNCEnabled(value);
  restartSpeakersLeg();
}

void NCControllerImpl::insistOnEngine(const std::string& engineID) {
  // What runs now, before the set-aside engine is forgiven.
  const std::string effectiveBefore = effectiveEngine().id;
  userActed();
  // The policy is edited as a copy and handed over whole, so the change goes through setPolicy().
  auto policy = policy_;
  policy.demoted.erase(engineID);
  setPolicy(std::move(policy));
  pipelineLog().noticef("user insisted on %s despite earlier failures", engineID.c_str());
  // The engine is already the manual choice, so there is nothing to store. The leg is restarted
  // here directly, because writeManualChoice() would skip that if the effective engine had not
  // changed.
  if (engineID == selectedEngineID_ && mode_ == NCMode::manual) {
    restartMicLeg("user insisted on " + engineID);
    prewarm();
    return;
  }
  writeManualChoice(engineID, effectiveBefore);
}

}  // namespace veyra::nc
