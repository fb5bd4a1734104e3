// The compute devices of this machine, and a simulated list for tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coreml {

enum class ComputeDeviceType { cpu, gpu, neuralEngine };
inline constexpr std::array allComputeDeviceTypes{ComputeDeviceType::cpu, ComputeDeviceType::gpu,
                                                  ComputeDeviceType::neuralEngine};
std::string_view rawValue(ComputeDeviceType type);  // "cpu", "gpu", "neuralEngine"
std::optional<ComputeDeviceType> computeDeviceTypeFromRawValue(std::string_view raw);

struct ComputeDevice {
  ComputeDeviceType type = ComputeDeviceType::cpu;
  std::string name;
  int totalCoreCount = 0;  // Neural Engine cores; 0 for the others
  bool operator==(const ComputeDevice&) const = default;
};

// Every compute device of this machine: the CPU only (no GPU or Neural Engine
// is used here), unless tests have declared simulated devices.
std::vector<ComputeDevice> allComputeDevices();
bool hasNeuralEngine();

namespace testing {
// Replaces the device list process-wide (nothing restores the real one).
void setSimulatedComputeDevices(std::optional<std::vector<ComputeDevice>> devices);
ComputeDevice simulatedNeuralEngine(int cores = 16);
ComputeDevice simulatedGPU();
}  // namespace testing

}  // namespace platform::coreml
