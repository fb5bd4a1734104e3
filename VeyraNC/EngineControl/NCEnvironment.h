#pragma once

// The machine state on which Auto chooses an engine (read through
// NCMachineProbe, "VeyraNC/EngineControl/NCMachineProbe.h").

#include <optional>
#include <string_view>

namespace veyra::nc {

class NCMachineProbe;

struct NCEnvironment {
  bool hasNeuralEngine = false;
  // The Neural Engine is slow to start on this machine (brand exactly
  // "Apple M1" or "Apple M1 Pro").
  bool prefersANEFreeDefault = false;
  bool onBattery = false;
  bool lowPowerMode = false;
  bool thermallyStressed = false;
  // Speech level minus noise floor on the microphone, in dB.
  std::optional<float> estimatedSNR;

  // The five flags read now, with the given SNR.
  static NCEnvironment probe(std::optional<float> estimatedSNR);
  static NCEnvironment probe(std::optional<float> estimatedSNR, NCMachineProbe& machine);

  bool operator==(const NCEnvironment&) const = default;
};

// True for the processor brands whose Neural Engine is slow to start.
bool prefersANEFreeDefault(std::string_view processorBrand);

}  // namespace veyra::nc
