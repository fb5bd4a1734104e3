// How a model's program would be placed on the compute devices.
#include "platform/coreml/ComputePlan.h"

#include <mutex>

#include "platform/coreml/Program.h"

namespace platform::coreml {

// Plans where a loaded model's ops would run without running them. ComputePlan::load narrows the
// device list by the configured compute units, then gives each op a preferred device and its share
// of the multiply-accumulates. One loop fills the operations, usage_ and cost_, so a single index
// addresses all three, and deviceUsage and estimatedCost rely on that. The devices come from
// allComputeDevices, which reports a simulated list while one is set.
std::string_view rawValue(ComputeDeviceType type) {
  switch (type) {
    case ComputeDeviceType::cpu: return "cpu";
    case ComputeDeviceType::gpu: return "gpu";
    case ComputeDeviceType::neuralEngine: return "neuralEngine";
  }
  return "";
}

// Tries rawValue on each listed type, so the match is exact: "gpu" is found, "GPU" gives nullopt.
std::optional<ComputeDeviceType> computeDeviceTypeFromRawValue(std::string_view raw) {
  for (auto t : allComputeDeviceTypes)
    if (rawValue(t) == raw) return t;
  return std::nullopt;
}

namespace {
std::mutex gDevicesMutex;
// Guarded by gDevicesMutex. A list that is set but empty still counts as a simulation and reports
// no devices at all.
std::optional<std::vector<ComputeDevice>> gSimulated;
}  // namespace

// Returns a copy made under the lock, so a caller can walk it while another thread replaces the
// simulated list.
std::vector<ComputeDevice> allComputeDevices() {
  std::lock_guard lock(gDevicesMutex);
  if (gSimulated) return *gSimulated;
  return {ComputeDevice{ComputeDeviceType::cpu, "CPU", 0}};
}

bool hasNeuralEngine() {
  for (const auto& d : allComputeDevices())
    if (d.type == ComputeDeviceType::neuralEngine) return true;
  return false;
}

namespace testing {
// Passing nullopt ends the simulation, and later calls report the CPU alone.
void setSimulatedComputeDevices(std::optional<std::vector<ComputeDevice>> devices) {
  std::lock_guard lock(gDevicesMutex);
  gSimulated = std::move(devices);
}
ComputeDevice simulatedNeuralEngine(int cores) {
  return {ComputeDeviceType::neuralEngine, "Simulated Neural Engine", cores};
}
ComputeDevice simulatedGPU() { return {ComputeDeviceType::gpu, "Simulated GPU", 0}; }
}  // namespace testing

std::shared_ptr<ComputePlan> ComputePlan::load(const std::filesystem::path& url,
                                               const ModelConfiguration& configuration) {
  auto model = Model::load(url, configuration);
  const CompiledProgram& p = model->program();
  auto plan = std::make_shared<ComputePlan>();

  auto allowed = [&](ComputeDeviceType t) {
    switch (configuration.computeUnits) {
      case ComputeUnits::cpuOnly: return t == ComputeDeviceType::cpu;
      case ComputeUnits::cpuAndGPU: return t != ComputeDeviceType::neuralEngine;
      case ComputeUnits::cpuAndNeuralEngine: return t != ComputeDeviceType::gpu;
      case ComputeUnits::all: return true;
    }
    return false;
  };
  std::vector<ComputeDevice> usable;
  for (const auto& d : allComputeDevices())
    if (allowed(d.type)) usable.push_back(d);
  // Gives the first usable device of a type as a pointer into usable, which must therefore stay
  // unchanged while the loop below runs.
  auto find = [&](ComputeDeviceType t) -> const ComputeDevice* {
    for (const auto& d : usable)
      if (d.type == t) return &d;
    return nullptr;
  };
  // Stands in when the list has no CPU entry, so the last fallback has a device to point to.
  ComputeDevice cpu{ComputeDeviceType::cpu, "CPU", 0};
  if (const ComputeDevice* c = find(ComputeDeviceType::cpu)) cpu = *c;

  int64_t total = 0;
  for (const auto& op : p.ops()) total += op.multiplyAccumulates;
  ProgramFunction main;
  for (size_t i = 0; i < p.ops().size(); ++i) {
    const OpSummary& op = p.ops()[i];
    main.block.operations.push_back(
        ProgramOperation{op.type, op.label, op.inputs, op.outputs, {}, i, op.strategy});
    // Preference: the op's own device hint when that device is usable; else the
    // Neural Engine, then the GPU, for every op but the state and test ops.
    const ComputeDevice* preferred = nullptr;
    // A hint whose device is not usable leaves preferred null, and the op falls through to the
    // defaults below.
    if (op.device == "ane") preferred = find(ComputeDeviceType::neuralEngine);
    if (op.device == "gpu") preferred = find(ComputeDeviceType::gpu);
    if (op.device == "cpu") preferred = &cpu;
    // rfind with position 0 matches only a prefix, so "test_add" is excluded but "my_test_op" is
    // not.
    bool accelerable = op.type != "write_state" && op.type.rfind("test_", 0) != 0;
    if (!preferred && accelerable) preferred = find(ComputeDeviceType::neuralEngine);
    if (!preferred && accelerable) preferred = find(ComputeDeviceType::gpu);
    if (!preferred) preferred = &cpu;
    ComputeDeviceUsage usage{*preferred, accelerable ? usable : std::vector<ComputeDevice>{cpu}};
    plan->usage_.push_back(std::move(usage));
    // Ops of 300 and 100 multiply-accumulates get weights 0.75 and 0.25; a total of zero gives 0
    // instead of dividing by it.
    plan->cost_.push_back(
        {total > 0 ? double(op.multiplyAccumulates) / double(total) : 0.0, op.multiplyAccumulates});
  }
  ModelProgram program;
  program.functions.emplace("main", std::move(main));
  plan->structure_.program = std::move(program);
  return plan;
}

// Matches by index and label rather than by address, so a copied operation is accepted too. The
// result points into usage_ and lives no longer than the plan.
const ComputeDeviceUsage* ComputePlan::deviceUsage(const ProgramOperation& operation) const {
  if (operation.index >= usage_.size() || !structure_.program) return nullptr;
  const auto& ops = structure_.program->functions.at("main").block.operations;
  if (ops[operation.index].label != operation.label) return nullptr;
  return &usage_[operation.index];
}

std::optional<EstimatedCost> ComputePlan::estimatedCost(const ProgramOperation& operation) const {
  // Also proves the index in range for cost_, which has one entry for each in usage_.
  if (!deviceUsage(operation)) return std::nullopt;
  return cost_[operation.index];
}

}  // namespace platform::coreml
