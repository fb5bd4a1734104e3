#pragma once

// What the Test Lab window reads and writes of the engine control, as one
// small interface: the application binds it to the NCController, widget tests
// to a fake. Main actor only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/Support/Signal.h"

namespace veyra::nc {

// The run state of noise cancellation, without the failure's message.
enum class TestLabRunState { failed, stopped, starting, running };

class TestLabEngineLink {
 public:
  virtual ~TestLabEngineLink() = default;

  virtual TestLabRunState runState() const = 0;
  // Starts noise cancellation (does nothing while starting or running).
  virtual void start() = 0;
  virtual std::optional<std::string> loadingStage() const = 0;
  virtual std::optional<std::string> prewarmState() const = 0;

  // The catalogue rows that are not hidden, in catalogue order.
  virtual std::vector<EngineOption> visibleEngineOptions() const = 0;
  // The row of the engine in effect (the resolved choice or its fallback).
  virtual EngineOption effectiveEngineOption() const = 0;
  // How the engine is chosen: in every mode but Manual the mode's own choice
  // is in effect, whatever the user picked.
  virtual NCMode mode() const = 0;
  // The listed row the user picked (the stored manual choice); none when
  // nothing listed is stored.
  virtual std::optional<EngineOption> pickedEngineOption() const = 0;
  virtual void setSelectedEngineID(const std::string& engineID) = 0;

  virtual std::vector<veyra::pipeline::AudioDeviceInfo> speakerDevices() const = 0;
  virtual std::optional<std::uint32_t> selectedSpeakerID() const = 0;
  virtual std::optional<std::uint32_t> selectedInputID() const = 0;
  virtual bool incomingNCEnabled() const = 0;
  virtual void setIncomingNCEnabled(bool enabled) = 0;

  // Fires after anything above changed.
  virtual Signal<>& changed() = 0;
};

// The selected speakers are in the device list: the incoming leg has somewhere to play.
bool speakersReachable(const TestLabEngineLink& link);

}  // namespace veyra::nc
