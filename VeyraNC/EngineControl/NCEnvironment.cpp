// The machine state on which Auto chooses an engine, and how it is probed.
#include "VeyraNC/EngineControl/NCEnvironment.h"

#include "VeyraNC/EngineControl/NCMachineProbe.h"

#include <algorithm>

namespace veyra::nc {

namespace pf = platform::foundation;
namespace cm = platform::coreml;

NCMachineProbe::NCMachineProbe()
    : NCMachineProbe(pf::MachineState("/"), [] { return cm::allComputeDevices(); }) {}

NCMachineProbe::NCMachineProbe(pf::MachineState machine, DeviceList devices)
    : machine_(std::move(machine)), devices_(std::move(devices)) {}

NCMachineProbe& NCMachineProbe::shared() {
  static NCMachineProbe probe;
  return probe;
}

bool NCMachineProbe::hasNeuralEngine() {
  std::lock_guard lock(mutex_);
  if (!hasNeuralEngine_) {
    const auto devices = devices_ ? devices_() : std::vector<cm::ComputeDevice>{};
    hasNeuralEngine_ = std::any_of(devices.begin(), devices.end(), [](const cm::ComputeDevice& d) {
      return d.type == cm::ComputeDeviceType::neuralEngine;
    });
  }
  return *hasNeuralEngine_;
}

std::string NCMachineProbe::processorBrand() {
  std::lock_guard lock(mutex_);
  if (!brand_) brand_ = machine_.cpuBrandString();
  return *brand_;
}

bool NCMachineProbe::isOnBatteryPower() const {
  const auto snapshot = machine_.powerSourcesSnapshot();
  if (!snapshot) return false;
  const auto type = pf::MachineState::providingPowerSourceType(*snapshot);
  if (!type) return false;
  return *type != pf::kACPowerType;
}

bool NCMachineProbe::isLowPowerModeEnabled() const { return machine_.isLowPowerModeEnabled(); }

bool NCMachineProbe::isThermallyStressed() const {
  const auto state = machine_.thermalState();
  return state == pf::ThermalState::serious || state == pf::ThermalState::critical;
}

bool prefersANEFreeDefault(std::string_view processorBrand) {
  return processorBrand == "Apple M1" || processorBrand == "Apple M1 Pro";
}

NCEnvironment NCEnvironment::probe(std::optional<float> estimatedSNR) {
  return probe(estimatedSNR, NCMachineProbe::shared());
}

NCEnvironment NCEnvironment::probe(std::optional<float> estimatedSNR, NCMachineProbe& machine) {
  NCEnvironment environment;
  environment.hasNeuralEngine = machine.hasNeuralEngine();
  environment.prefersANEFreeDefault = nc::prefersANEFreeDefault(machine.processorBrand());
  environment.onBattery = machine.isOnBatteryPower();
  environment.lowPowerMode = machine.isLowPowerModeEnabled();
  environment.thermallyStressed = machine.isThermallyStressed();
  environment.estimatedSNR = estimatedSNR;
  return environment;
}

}  // namespace veyra::nc
