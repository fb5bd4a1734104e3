#pragma once
// How a model's program would be placed on the compute devices: functions,
// blocks and operations with their operator names, device usage and cost.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/ComputeDevice.h"
#include "platform/coreml/Model.h"

namespace platform::coreml {

struct ProgramOperation;

struct ProgramBlock {
  std::vector<ProgramOperation> operations;
};

struct ProgramOperation {
  std::string operatorName;  // the op type ("linear", "gru", ...)
  std::string label;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<ProgramBlock> blocks;  // nested blocks (none in our programs)
  size_t index = 0;                  // position in the program
  // How the runtime runs it, for an op with several ways (a convolution's strategy, see
  // ops/ConvStrategy.h); empty for the others.
  std::string strategy;
};

struct ProgramFunction {
  ProgramBlock block;  // the main block
};

struct ModelProgram {
  std::map<std::string, ProgramFunction> functions;  // "main"
};

// What the plan describes; `program` is set for every model of ours.
struct ModelStructure {
  std::optional<ModelProgram> program;
};

struct ComputeDeviceUsage {
  ComputeDevice preferred;
  std::vector<ComputeDevice> supported;
};

struct EstimatedCost {
  double weight = 0;  // the op's share of the program's multiply-accumulates (0..1)
  int64_t multiplyAccumulates = 0;
};

class ComputePlan {
 public:
  // Loads and validates the model like Model::load and plans it for the
  // configuration's compute units over allComputeDevices(). Throws ModelError.
  static std::shared_ptr<ComputePlan> load(const std::filesystem::path& url,
                                           const ModelConfiguration& configuration);

  const ModelStructure& modelStructure() const { return structure_; }
  // Device usage of an operation of this plan (null for a foreign one).
  const ComputeDeviceUsage* deviceUsage(const ProgramOperation& operation) const;
  std::optional<EstimatedCost> estimatedCost(const ProgramOperation& operation) const;

 private:
  ModelStructure structure_;
  std::vector<ComputeDeviceUsage> usage_;
  std::vector<EstimatedCost> cost_;
};

}  // namespace platform::coreml
