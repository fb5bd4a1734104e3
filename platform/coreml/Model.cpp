// The model runtime's model: load, validation, preallocation and prediction.
#include "platform/coreml/Model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "platform/coreml/Program.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/ModelFiles.h"

namespace platform::coreml {

// Loads a model directory into a ready-to-run object and drives its predictions, with name
// conversions for the configuration and error enums at the top. Loading parses the program text,
// compiles it, describes its features, then allocates one float arena and a pair of arrays per
// output. A prediction copies inputs and state buffers into the arena at the offsets the program
// assigned, runs the program there, then copies states and outputs back out. Since the arena and
// the output provider belong to the model and are reused, a busy flag admits one prediction at a
// time.
std::string_view rawValue(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Compares against rawValue(), so the match is exact and case-sensitive, and an empty string
// yields nullopt. A new enumerator must also join allComputeUnits, or its name will not parse.
std::optional<ComputeUnits> computeUnitsFromRawValue(std::string_view raw) {
  for (auto u : allComputeUnits)
    if (rawValue(u) == raw) return u;
  return std::nullopt;
}

// Whatever is not default_ reads as "fastPrediction", so a third strategy would need its own case
// here.
std::string_view rawValue(SpecializationStrategy strategy) {
  return strategy == SpecializationStrategy::default_ ? "default" : "fastPrediction";
}

std::optional<SpecializationStrategy> specializationStrategyFromRawValue(std::string_view raw) {
  for (auto s : allSpecializationStrategies)
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

std::string_view rawValue(ModelErrorKind kind) {
  switch (kind) {
    case ModelErrorKind::generic: return "generic";
    case ModelErrorKind::featureType: return "featureType";
    case ModelErrorKind::io: return "io";
    case ModelErrorKind::parameters: return "parameters";
    case ModelErrorKind::invalidModel: return "invalidModel";
  }
  return "";
}

std::optional<ModelErrorKind> modelErrorKindFromRawValue(std::string_view raw) {
  for (auto k : allModelErrorKinds)
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

namespace {

// An element type other than float16 is presented to callers as float32.
MultiArrayDataType arrayType(ElementType t) {
  return t == ElementType::float16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
}

FeatureDescription describe(const TensorBinding& b, FeatureType type) {
  return FeatureDescription{b.name, type, MultiArrayConstraint{b.shape, arrayType(b.type)}};
}

// Being noreturn matters: run() dereferences the pointers it has just tested right after calling
// this.
[[noreturn]] void featureError(const std::string& model, const std::string& what) {
  throw ModelError(ModelErrorKind::featureType, "model '" + model + "': " + what);
}

std::string shapeOf(const MultiArray& a) { return formatShape(a.shape()); }

// Address space to reserve for a model's region: room for a float copy of every weight and for
// the kernels' packed copies of them, and for the arena. Only what is written becomes resident,
// and the region is trimmed once the model is loaded; what finds no room goes to ordinary memory.
size_t regionCapacity(const ProgramText& text) {
  size_t weightBytes = 0;
  for (const auto& w : text.weights) weightBytes += size_t(w.count()) * sizeof(float);
  // Weights count at four bytes per element even when stored as float16. One million elements give
  // 3 * 4,000,000 + 67,108,864 = 79,108,864 bytes.
  return 3 * weightBytes + (size_t(64) << 20);
}

}  // namespace

// The output provider a prediction returns: one value per declared output.
class Model::Outputs final : public FeatureProvider {
 public:
  // names, values and owned are parallel: index i is the same output in each, in the program's
  // declaration order.
  std::vector<std::string> names;
  std::vector<FeatureValue> values;
  std::vector<std::array<MultiArray, 2>> owned;  // the model's own output arrays, two per output
  // Which array of each pair the latest successful prediction used; shared by all outputs.
  int flip = 0;

  std::vector<std::string> featureNames() const override { return names; }
  // The pointer refers into values, whose entries the next successful prediction reassigns.
  const FeatureValue* featureValue(std::string_view name) const override {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return &values[i];
    return nullptr;
  }
};

std::shared_ptr<Model> Model::load(const std::filesystem::path& url,
                                   const ModelConfiguration& configuration) {
  detail::ModelFiles files = detail::ModelFiles::read(url);
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Model> model(new Model());
  model->name_ = files.name;
  model->url_ = url;
  model->configuration_ = configuration;
  ProgramText text = parseProgramText(files.programText, files.name);
  // The region must exist before compilation, which receives it, and its size comes from the
  // parsed weight declarations. Without it memory_ stays null and the arena comes from operator
  // new.
  if (foundation::ModelMemory::wanted())
    model->memory_ = std::make_shared<foundation::ModelMemory>(regionCapacity(text));
  model->program_ = CompiledProgram::compile(text, files.name, files, false, model->memory_);
  const CompiledProgram& p = *model->program_;

  ModelDescription& d = model->description_;
  for (const auto& b : p.inputs()) d.inputs.push_back(describe(b, FeatureType::multiArray));
  for (const auto& b : p.outputs()) d.outputs.push_back(describe(b, FeatureType::multiArray));
  for (const auto& b : p.states()) d.states.push_back(describe(b, FeatureType::state));
  // The maps hold copies of the descriptions; emplace keeps the first one if a name repeats.
  for (const auto& f : d.inputs) d.inputDescriptionsByName.emplace(f.name, f);
  for (const auto& f : d.outputs) d.outputDescriptionsByName.emplace(f.name, f);
  for (const auto& f : d.states) d.stateDescriptionsByName.emplace(f.name, f);

  // The arena follows the weights in the region; then the region keeps only what it holds.
  const size_t bytes = std::max<size_t>((p.arenaFloats() * sizeof(float) + 63) / 64 * 64, 64);
  try {
    model->arena_ =
        static_cast<float*>(model->memory_ ? model->memory_->allocate(bytes, 64)
                                           : ::operator new(bytes, std::align_val_t(64)));
  } catch (const std::bad_alloc&) {
    throw ModelError(ModelErrorKind::generic, "model '" + files.name + "': out of memory");
  }
  // Kept because the region's deallocate() takes the size as well as the pointer.
  model->arenaBytes_ = bytes;
  std::memset(model->arena_, 0, bytes);
  if (model->memory_) model->memory_->trim();

  auto outputs = std::make_unique<Outputs>();
  for (const auto& b : p.outputs()) {
    outputs->names.push_back(b.name);
    outputs->owned.push_back(
        {MultiArray(b.shape, arrayType(b.type)), MultiArray(b.shape, arrayType(b.type))});
    // Fills the slot so that run() can assign values[i] by index.
    outputs->values.emplace_back(outputs->owned.back()[0]);
  }
  model->outputs_ = std::move(outputs);
  return model;
}

// arena_ is null when load() threw before allocating it. The body runs before the members are
// destroyed, so memory_ is still alive to take the arena back.
Model::~Model() {
  if (!arena_) return;
  if (memory_)
    memory_->deallocate(arena_, arenaBytes_, 64);
  else
    ::operator delete(arena_, std::align_val_t(64));
}

bool Model::isStateful() const { return !program_->states().empty(); }

std::shared_ptr<State> Model::makeState() const {
  if (!isStateful())
    throw ModelError(ModelErrorKind::featureType, "model '" + name_ + "' has no states");
  auto state = std::make_shared<State>();
  // Serves only as an identity that run() compares; it does not keep the model alive.
  state->owner_ = this;
  // Buffers follow the order of states(), because run() pairs the two lists by index.
  for (const auto& s : program_->states())
    state->buffers_.emplace_back(s.name, MultiArray(s.shape, arrayType(s.type)));
  return state;
}

MultiArray State::multiArrayForState(std::string_view name) const {
  for (const auto& [n, a] : buffers_)
    if (n == name) return a;
  throw ModelError(ModelErrorKind::featureType, "no state named '" + std::string(name) + "'");
}

std::vector<std::string> State::stateNames() const {
  std::vector<std::string> names;
  for (const auto& [n, a] : buffers_) names.push_back(n);
  return names;
}

const FeatureProvider& Model::prediction(const FeatureProvider& input,
                                         const PredictionOptions& options) {
  // The null state makes run() refuse a stateful model.
  return run(input, nullptr, options);
}

const FeatureProvider& Model::prediction(const FeatureProvider& input, State& state,
                                         const PredictionOptions& options) {
  return run(input, &state, options);
}

const FeatureProvider& Model::run(const FeatureProvider& input, State* state,
                                  const PredictionOptions& options) {
  bool expected = false;
  // The acquire pairs with the release below, so a prediction on another thread sees the arena and
  // outputs as the previous one left them.
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire))
    throw ModelError(ModelErrorKind::generic,
                     "model '" + name_ + "' is already running a prediction");
  // Declared after the flag is won, so a refused call cannot clear the flag of the running one.
  // The destructor also clears it when a later check throws.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{busy_};

  const CompiledProgram& p = *program_;
  float* arena = arena_;
  // Inputs.
  for (const auto& b : p.inputs()) {
    const FeatureValue* value = input.featureValue(b.name);
    if (!value) featureError(name_, "input '" + b.name + "' is missing");
    const MultiArray* array = value->multiArrayValue();
    if (!array || !array->isValid())
      featureError(name_, "input '" + b.name + "' is not a multi-array");
    // Shapes must match exactly: {4} is refused where {1, 4} is declared.
    if (array->shape() != b.shape)
      featureError(name_, "input '" + b.name + "' has shape " + shapeOf(*array) + ", expected " +
                              formatShape(b.shape));
    // An input with read unset is still validated above, but its values are not copied.
    if (!b.read) continue;
    array->copyToFloats(arena + b.offset);
    // A float16 array already holds half-precision values; wider ones are rounded here, so 0.1
    // becomes about 0.0999756.
    if (b.type == ElementType::float16 && array->dataType() != MultiArrayDataType::float16)
      detail::roundThroughHalf(arena + b.offset, size_t(b.count));
  }
  // States.
  if (!p.states().empty()) {
    if (!state)
      featureError(name_, "the model is stateful: predict with a state made by this model");
    if (state->owner_ != this) featureError(name_, "the state was made by another model");
    for (size_t i = 0; i < p.states().size(); ++i)
      state->buffers_[i].second.copyToFloats(arena + p.states()[i].offset);
  }
  // Backings must name outputs and have their shapes.
  for (const auto& [name, backing] : options.outputBackings) {
    const TensorBinding* out = nullptr;
    for (const auto& b : p.outputs())
      if (b.name == name) out = &b;
    if (!out) featureError(name_, "output backing '" + name + "' names no output");
    if (!backing.isValid() || backing.shape() != out->shape)
      featureError(name_, "output backing '" + name + "' has shape " + shapeOf(backing) +
                              ", expected " + formatShape(out->shape));
  }

  // Throwing here skips the copy back, so after a failed op the state still holds its values from
  // before this prediction.
  if (const std::string* failure = p.run(arena))
    throw ModelError(ModelErrorKind::generic, *failure);

  if (state)
    for (size_t i = 0; i < p.states().size(); ++i)
      state->buffers_[i].second.copyFromFloats(arena + p.states()[i].offset);

  Outputs& outs = *outputs_;
  // The first prediction writes array 1 of each pair, the second array 0, the third array 1 again.
  // An output therefore survives one further prediction.
  outs.flip ^= 1;
  for (size_t i = 0; i < p.outputs().size(); ++i) {
    const TensorBinding& b = p.outputs()[i];
    float* values = arena + b.offset;
    // Rounding happens in the arena before the copy, so a float32 backing of a float16 output also
    // receives half-precision values.
    if (b.type == ElementType::float16) detail::roundThroughHalf(values, size_t(b.count));
    auto it = options.outputBackings.find(b.name);
    MultiArray target =
        it != options.outputBackings.end() ? it->second : outs.owned[i][size_t(outs.flip)];
    target.copyFromFloats(values);
    // Reassigned each time because the target changes between the two owned arrays and a caller's
    // backing.
    outs.values[i] = FeatureValue(target);
  }
  return outs;
}

}  // namespace platform::coreml
