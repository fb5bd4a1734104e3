#pragma once

// How the machine state on which Auto chooses an engine is probed.
//
// The probe reads through NCMachineProbe: the power source, the Low Power Mode
// (platform profile) and the thermal state from the kernel's file tree under
// a root directory, the processor brand from /proc/cpuinfo and Neural Engine
// presence from the model runtime's device list. The brand and the Neural
// Engine are read once per probe object and cached; the other three are read
// together and kept for kMachineStateLifetime (the status tick asks up to ten
// times a second, and none of them changes that fast).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/ComputeDevice.h"
#include "platform/foundation/MachineState.h"

namespace veyra::nc {

class NCMachineProbe {
 public:
  using DeviceList = std::function<std::vector<platform::coreml::ComputeDevice>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a reading of power, Low Power Mode and heat is kept.
  static constexpr std::chrono::seconds kMachineStateLifetime{1};

  // The running machine: root "/" and the model runtime's device list.
  NCMachineProbe();
  // `clock` dates the readings; default the steady clock.
  NCMachineProbe(platform::foundation::MachineState machine, DeviceList devices, Clock clock = {});

  // The process-wide probe of the running machine.
  static NCMachineProbe& shared();

  bool hasNeuralEngine();        // cached after the first read
  std::string processorBrand();  // cached after the first read; empty when unknown
  bool isOnBatteryPower();
  bool isLowPowerModeEnabled();
  bool isThermallyStressed();  // serious or critical

 private:
  struct Reading {
    bool onBattery = false;
    bool lowPowerMode = false;
    bool thermallyStressed = false;
    std::chrono::steady_clock::time_point at;
  };
  // The three, read afresh once the last reading is kMachineStateLifetime old.
  Reading reading();

  platform::foundation::MachineState machine_;
  DeviceList devices_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<bool> hasNeuralEngine_;
  std::optional<std::string> brand_;
  std::optional<Reading> reading_;
};

}  // namespace veyra::nc
