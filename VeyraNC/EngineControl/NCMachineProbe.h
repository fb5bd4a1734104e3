#pragma once

// How the machine state on which Auto chooses an engine is probed.
//
// The probe reads through NCMachineProbe: the power source, the Low Power Mode
// (platform profile) and the thermal state from the kernel's file tree under
// a root directory, the processor brand from /proc/cpuinfo and Neural Engine
// presence from the model runtime's device list. The brand and the Neural
// Engine are read once per probe object and cached; the other three are read
// on every probe.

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

  // The running machine: root "/" and the model runtime's device list.
  NCMachineProbe();
  NCMachineProbe(platform::foundation::MachineState machine, DeviceList devices);

  // The process-wide probe of the running machine.
  static NCMachineProbe& shared();

  bool hasNeuralEngine();        // cached after the first read
  std::string processorBrand();  // cached after the first read; empty when unknown
  bool isOnBatteryPower() const;
  bool isLowPowerModeEnabled() const;
  bool isThermallyStressed() const;  // serious or critical

 private:
  platform::foundation::MachineState machine_;
  DeviceList devices_;
  std::mutex mutex_;
  std::optional<bool> hasNeuralEngine_;
  std::optional<std::string> brand_;
};

}  // namespace veyra::nc
