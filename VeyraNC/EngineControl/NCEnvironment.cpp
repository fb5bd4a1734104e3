// The machine state on which Auto chooses an engine, and how it is probed.
#include "VeyraNC/EngineControl/NCEnvironment.h"

#include "VeyraNC/EngineControl/NCMachineProbe.h"

#include <algorithm>

namespace veyra::nc {

namespace pf = platform::foundation;
namespace cm = platform::coreml;

// The device list is passed as a function, so the model runtime is not queried until
// hasNeuralEngine() is first called.
NCMachineProbe::NCMachineProbe()
    : NCMachineProbe(pf::MachineState("/"), [] { return cm::allComputeDevices(); }) {}

NCMachineProbe::NCMachineProbe(pf::MachineState machine, DeviceList devices, Clock clock)
    : machine_(std::move(machine)), devices_(std::move(devices)), clock_(std::move(clock)) {
  // An empty clock is replaced here, which lets reading() call it unchecked.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

NCMachineProbe& NCMachineProbe::shared() {
  static NCMachineProbe probe;
  return probe;
}

// The lock is held during the query, so simultaneous first callers cause one query. A negative
// answer is cached too, and a missing device function counts as no Neural Engine.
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

NCMachineProbe::Reading NCMachineProbe::reading() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A reading taken at 10.0 s still serves at 10.9 s, but at 11.0 s its age equals the lifetime
  // and it is replaced. A clock that went backwards also forces a new one.
  if (reading_ && now >= reading_->at && now - reading_->at < kMachineStateLifetime)
    return *reading_;
  Reading fresh;
  fresh.at = now;
  // Without a snapshot or a source type the machine counts as not on battery; any type other than
  // AC counts as battery.
  if (const auto snapshot = machine_.powerSourcesSnapshot()) {
    const auto type = pf::MachineState::providingPowerSourceType(*snapshot);
    fresh.onBattery = type && *type != pf::kACPowerType;
  }
  fresh.lowPowerMode = machine_.isLowPowerModeEnabled();
  const auto state = machine_.thermalState();
  fresh.thermallyStressed =
      state == pf::ThermalState::serious || state == pf::ThermalState::critical;
  reading_ = fresh;
  return fresh;
}

bool NCMachineProbe::isOnBatteryPower() { return reading().onBattery; }

bool NCMachineProbe::isLowPowerModeEnabled() { return reading().lowPowerMode; }

bool NCMachineProbe::isThermallyStressed() { return reading().thermallyStressed; }

// The match is exact: "Apple M1 Max" gives false.
bool prefersANEFreeDefault(std::string_view processorBrand) {
  return processorBrand == "Apple M1" || processorBrand == "Apple M1 Pro";
}

NCEnvironment NCEnvironment::probe(std::optional<float> estimatedSNR) {
  return probe(estimatedSNR, NCMachineProbe::shared());
}

NCEnvironment NCEnvironment::probe(std::optional<float> estimatedSNR, NCMachineProbe& machine) {
  NCEnvironment environment;
  environment.hasNeuralEngine = machine.hasNeuralEngine();
  // The nc:: prefix is needed because the field of the same name would otherwise hide the
  // function.
  environment.prefersANEFreeDefault = nc::prefersANEFreeDefault(machine.processorBrand());
  // These three calls usually share one cached reading, since they follow each other well within
  // its lifetime.
  environment.onBattery = machine.isOnBatteryPower();
  environment.lowPowerMode = machine.isLowPowerModeEnabled();
  environment.thermallyStressed = machine.isThermallyStressed();
  environment.estimatedSNR = estimatedSNR;
  return environment;
}

}  // namespace veyra::nc
