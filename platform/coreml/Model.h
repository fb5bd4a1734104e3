#pragma once
// The model runtime's Core ML-shaped surface: model load with a configuration,
// model description, predict with output backings, stateful models.

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/Features.h"
#include "platform/coreml/ModelError.h"
#include "platform/coreml/MultiArray.h"

namespace platform::foundation {
class ModelMemory;
}

namespace platform::coreml {

class CompiledProgram;

// Which compute units a model may use. Everything runs on the CPU here; the
// choice is recorded and shapes the compute plan.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };
inline constexpr std::array allComputeUnits{ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU,
                                            ComputeUnits::all, ComputeUnits::cpuAndNeuralEngine};
std::string_view rawValue(
    ComputeUnits units);  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"
std::optional<ComputeUnits> computeUnitsFromRawValue(std::string_view raw);

enum class SpecializationStrategy { default_, fastPrediction };
inline constexpr std::array allSpecializationStrategies{SpecializationStrategy::default_,
                                                        SpecializationStrategy::fastPrediction};
std::string_view rawValue(SpecializationStrategy strategy);  // "default", "fastPrediction"
std::optional<SpecializationStrategy> specializationStrategyFromRawValue(std::string_view raw);

struct OptimizationHints {
  SpecializationStrategy specializationStrategy = SpecializationStrategy::default_;
  bool operator==(const OptimizationHints&) const = default;
};

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  OptimizationHints optimizationHints;
  bool operator==(const ModelConfiguration&) const = default;
};

struct MultiArrayConstraint {
  std::vector<int64_t> shape;
  MultiArrayDataType dataType = MultiArrayDataType::float32;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::multiArray;
  std::optional<MultiArrayConstraint> multiArrayConstraint;  // set for every multi-array feature
};

// The model's inputs, outputs and states, in declaration order and by name.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;  // type `state`; the constraint gives the buffer
  std::map<std::string, FeatureDescription, std::less<>> inputDescriptionsByName;
  std::map<std::string, FeatureDescription, std::less<>> outputDescriptionsByName;
  std::map<std::string, FeatureDescription, std::less<>> stateDescriptionsByName;
};

// Per-prediction options: arrays the model writes named outputs into. A backing
// must have the output's shape; any element type and strides are accepted.
struct PredictionOptions {
  std::map<std::string, MultiArray, std::less<>> outputBackings;
};

class Model;

// The state buffers of one stream through a stateful model (zero at creation).
class State {
 public:
  // The named state buffer as a multi-array over the state's own memory (declared
  // shape and element type, contiguous). Throws ModelError (featureType) for an
  // unknown name.
  MultiArray multiArrayForState(std::string_view name) const;
  template <class F>
  void withMultiArray(std::string_view name, F&& body) const {
    MultiArray array = multiArrayForState(name);
    body(array);
  }
  std::vector<std::string> stateNames() const;

 private:
  friend class Model;
  const void* owner_ = nullptr;
  std::vector<std::pair<std::string, MultiArray>> buffers_;
};

// A loaded model container. Load parses and validates the whole program and
// allocates everything a prediction needs; prediction allocates nothing and
// takes no lock. One prediction at a time per model (a second concurrent call
// is refused with an error, never raced).
class Model {
 public:
  // Loads `X.mlmodelc` (a directory with model.mil and weights/). Throws ModelError
  // naming the model (and the op at fault) when anything does not validate.
  static std::shared_ptr<Model> load(const std::filesystem::path& url,
                                     const ModelConfiguration& configuration = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& url() const { return url_; }
  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  bool isStateful() const;

  // One prediction. Inputs are read from `input` by name (any element type and
  // strides; values of float16 inputs are rounded to half precision). Outputs go
  // to the options' backings where given; the others to arrays the model owns,
  // reused every second prediction (so an output fed back as the next input
  // stays intact). The returned provider lives until the next prediction.
  // Throws ModelError: missing or mis-shaped input or backing, state missing,
  // or an op failing.
  const FeatureProvider& prediction(const FeatureProvider& input,
                                    const PredictionOptions& options = {});
  const FeatureProvider& prediction(const FeatureProvider& input, State& state,
                                    const PredictionOptions& options = {});

  // A fresh state for this model (throws ModelError when the model has no states).
  std::shared_ptr<State> makeState() const;

  // The compiled program (shared with compute plans and tools).
  const CompiledProgram& program() const { return *program_; }
  // The memory region its kept weights and its arena live in (null with
  // VEYRA_MODEL_MEMORY=ordinary).
  const foundation::ModelMemory* memory() const { return memory_.get(); }

 private:
  Model() = default;
  const FeatureProvider& run(const FeatureProvider& input, State* state,
                             const PredictionOptions& options);
  class Outputs;
  std::string name_;
  std::filesystem::path url_;
  ModelConfiguration configuration_;
  ModelDescription description_;
  // The region the program's weights and the arena live in; it outlives both.
  std::shared_ptr<foundation::ModelMemory> memory_;
  std::shared_ptr<const CompiledProgram> program_;
  float* arena_ = nullptr;
  size_t arenaBytes_ = 0;
  std::unique_ptr<Outputs> outputs_;
  std::atomic<bool> busy_{false};
};

}  // namespace platform::coreml
