// The three inference backends of TEN VAD and the bundle they load from.
#include "TenVADKit/TenVADInference.h"

#include <cstring>

#include <array>
#include <string>
#include <vector>

#include "platform/coreml/ModelError.h"
#include "platform/foundation/System.h"

namespace tenvad {

namespace cm = platform::coreml;
namespace bnns = platform::bnns;
using platform::foundation::Bundle;

// A miss is not an error here: a Bundle is returned in either case, so the backend constructors
// report the absent model through their own modelResourceMissing.
Bundle tenVADBundle() {
  const std::string name = std::string(kTenVADBundleName) + ".bundle";
  if (auto b = Bundle::named(name)) return *b;
  // No bundle: the place it belongs beside the executable, which holds
  // nothing, so every lookup answers "missing" (never the working directory).
  const auto places = Bundle::candidateLocations(name);
  // The list of places may be empty, and front() on an empty list is undefined, hence the fixed
  // path.
  return Bundle(places.empty() ? std::filesystem::path("/nonexistent") / name : places.front());
}

// Asks for the compiled form only. Unlike locateModel it does not look at model sources, so a
// bundle with just a source package gives nothing here instead of an exception.
std::optional<std::filesystem::path> stateModelURL(const Bundle& bundle) {
  return bundle.url("TenVAD_state", "mlmodelc");
}

// ---- Errors

TenVADModelInferenceError::TenVADModelInferenceError(Kind kind, std::string underlying,
                                                     std::string text)
    : kind_(kind), underlying_(std::move(underlying)), text_(std::move(text)) {}

TenVADModelInferenceError TenVADModelInferenceError::predictionFailed(std::string underlying) {
  // The text is built before underlying is moved into the error; in the other order it could lose
  // the message.
  std::string text = "predictionFailed(underlying: " + underlying + ")";
  return {Kind::predictionFailed, std::move(underlying), std::move(text)};
}
TenVADModelInferenceError TenVADModelInferenceError::modelResourceMissing() {
  return {Kind::modelResourceMissing, {}, "modelResourceMissing"};
}
TenVADModelInferenceError TenVADModelInferenceError::unexpectedOutputShape() {
  return {Kind::unexpectedOutputShape, {}, "unexpectedOutputShape"};
}

// The factories with a return code or counts set those fields after construction; fields that do
// not belong to the kind stay 0.
TenVADGraphInferenceError TenVADGraphInferenceError::argumentTypeSetFailed(std::int32_t rc) {
  TenVADGraphInferenceError e(Kind::argumentTypeSetFailed,
                              "argumentTypeSetFailed(rc: " + std::to_string(rc) + ")");
  e.rc_ = rc;
  return e;
}
TenVADGraphInferenceError TenVADGraphInferenceError::argumentLayoutMismatch(std::int64_t expected,
                                                                            std::int64_t got) {
  TenVADGraphInferenceError e(Kind::argumentLayoutMismatch,
                              "argumentLayoutMismatch(expected: " + std::to_string(expected) +
                                  ", got: " + std::to_string(got) + ")");
  e.expected_ = expected;
  e.got_ = got;
  return e;
}
TenVADGraphInferenceError TenVADGraphInferenceError::executeFailed(std::int32_t rc) {
  TenVADGraphInferenceError e(Kind::executeFailed, "executeFailed(rc: " + std::to_string(rc) + ")");
  e.rc_ = rc;
  return e;
}
// Serves the kinds that carry no numbers. A kind with its own factory, such as executeFailed,
// falls to the default and gets only a general text, so use that factory instead.
TenVADGraphInferenceError TenVADGraphInferenceError::simple(Kind kind) {
  switch (kind) {
    case Kind::modelResourceMissing: return {kind, "modelResourceMissing"};
    case Kind::compileFailed: return {kind, "compileFailed"};
    case Kind::contextCreationFailed: return {kind, "contextCreationFailed"};
    case Kind::workspaceQueryFailed: return {kind, "workspaceQueryFailed"};
    case Kind::workspaceAllocationFailed: return {kind, "workspaceAllocationFailed"};
    default: return {kind, "inferenceError"};
  }
}

// ---- Model location

namespace {

// One name and extension to look up in the bundle; the position in the list passed to locateModel
// is the search order.
struct Resource {
  const char* name;
  const char* extension;
};

// The compiled model, or the first source resource found compiled on the device.
// Returns nothing when neither exists.
std::optional<std::filesystem::path> locateModel(const Bundle& bundle, const char* compiledName,
                                                 std::initializer_list<Resource> sources) {
  // A compiled model wins, so a source lying beside it is never reached and cannot cause the
  // exception below.
  if (auto url = bundle.url(compiledName, "mlmodelc")) return url;
  for (const auto& source : sources) {
    if (auto url = bundle.url(source.name, source.extension)) {
      // The model runtime of this platform has no on-device compiler for model
      // sources: its error is passed on as the compiler's would be.
      throw cm::ModelError(cm::ModelErrorKind::io, "model '" + url->stem().string() +
                                                       "': cannot compile model source " +
                                                       url->string() + " on this platform");
    }
  }
  // The constructors turn this into modelResourceMissing, which keeps an absent model distinct
  // from one present only as source.
  return std::nullopt;
}

// Entry i here and entry i of kStateOutputs name the same piece of recurrent state: what the model
// writes to output_6 is fed back as input_6 on the next chunk. Both lists also index the state
// arrays, so their orders must change together.
constexpr std::array<const char*, 4> kStateInputs = {"input_2", "input_3", "input_6", "input_7"};
constexpr std::array<const char*, 4> kStateOutputs = {"output_2", "output_3", "output_6",
                                                      "output_7"};

// The count is 3 rows of 41 values. It has to be checked before the copies in the infer methods,
// which receive only a pointer and would read past the end of a shorter span.
void checkFeatureCount(std::span<const float> features) {
  if (features.size() != 123) fatalError("TEN VAD inference expects exactly 123 features");
}

// An absent output, one that is not an array and an empty array all end in unexpectedOutputShape.
// The infer methods call this outside their try block, so that error is not rewrapped as
// predictionFailed.
float lastElement(const cm::FeatureProvider& out, std::string_view name) {
  const cm::FeatureValue* value = out.featureValue(name);
  const cm::MultiArray* array = value != nullptr ? value->multiArrayValue() : nullptr;
  if (array == nullptr || array->count() < 1)
    throw TenVADModelInferenceError::unexpectedOutputShape();
  return static_cast<float>(array->valueAt(array->count() - 1));
}

}  // namespace

// ---- Stateless model

namespace {

// Serves the feature array and one of the two state sets without allocating.
class StateFeatureProvider final : public cm::FeatureProvider {
 public:
  // The values are filled once by the TenVADInference constructor. Later calls rewrite only the
  // arrays in Impl, so the scheme depends on these values sharing storage with them.
  cm::FeatureValue feature;
  std::array<cm::FeatureValue, 4> setA;
  std::array<cm::FeatureValue, 4> setB;
  bool useA = true;

  std::vector<std::string> featureNames() const override {
    return {"input_1", "input_2", "input_3", "input_6", "input_7"};
  }
  // Hands out pointers to its own members, so the provider must outlive the prediction. The choice
  // between the sets is made at lookup time, so useA must not change while a prediction runs.
  const cm::FeatureValue* featureValue(std::string_view name) const override {
    if (name == "input_1") return &feature;
    const auto& set = useA ? setA : setB;
    for (std::size_t i = 0; i < kStateInputs.size(); ++i) {
      if (name == kStateInputs[i]) return &set[i];
    }
    return nullptr;
  }
};

}  // namespace

// The recurrent state is double-buffered. One chunk reads set A and writes set B, the next reads B
// and writes A, so a prediction does not overwrite the state it is reading and no copy is needed
// between chunks.
struct TenVADInference::Impl {
  std::shared_ptr<cm::Model> model;
  cm::MultiArray featureArray;
  std::array<cm::MultiArray, 4> stateA;  // h1, c1, h2, c2
  std::array<cm::MultiArray, 4> stateB;
  StateFeatureProvider provider;
  // Named after the input side: optionsAOut goes with set A as input and directs the outputs into
  // set B; optionsBOut is the reverse.
  cm::PredictionOptions optionsAOut;
  cm::PredictionOptions optionsBOut;
};

TenVADInference::TenVADInference() : TenVADInference(tenVADBundle()) {}

TenVADInference::TenVADInference(const Bundle& bundle) : impl_(std::make_unique<Impl>()) {
  inputIsA_ = true;
  cm::ModelConfiguration config;
  config.computeUnits = cm::ComputeUnits::cpuOnly;
  const auto url = locateModel(
      bundle, "TenVAD", {{"model", "mlmodel"}, {"TenVAD", "mlmodel"}, {"TenVAD", "mlpackage"}});
  if (!url) throw InferenceError::modelResourceMissing();
  // Exceptions from loading, like those from locateModel, leave the constructor unconverted; only
  // infer wraps them as predictionFailed.
  impl_->model = cm::Model::load(*url, config);
  impl_->featureArray = cm::MultiArray({1, 3, 41}, cm::MultiArrayDataType::float32);
  for (std::size_t i = 0; i < 4; ++i) {
    impl_->stateA[i] = cm::MultiArray({1, 64}, cm::MultiArrayDataType::float32);
    impl_->stateB[i] = cm::MultiArray({1, 64}, cm::MultiArrayDataType::float32);
  }
  impl_->provider.feature = impl_->featureArray;
  for (std::size_t i = 0; i < 4; ++i) {
    impl_->provider.setA[i] = impl_->stateA[i];
    impl_->provider.setB[i] = impl_->stateB[i];
    // The sets are crossed on purpose. Backing the outputs with the set that is also the input
    // would break the alternation.
    impl_->optionsAOut.outputBackings.emplace(kStateOutputs[i], impl_->stateB[i]);
    impl_->optionsBOut.outputBackings.emplace(kStateOutputs[i], impl_->stateA[i]);
  }
}

TenVADInference::~TenVADInference() = default;

float TenVADInference::infer(std::span<const float> features) {
  checkFeatureCount(features);
  impl_->featureArray.copyFromFloats(features.data());
  // The provider and the options below must be chosen from the same flag, or input and output
  // would land in the same set.
  impl_->provider.useA = inputIsA_;
  const cm::FeatureProvider* out = nullptr;
  try {
    out = &impl_->model->prediction(impl_->provider,
                                    inputIsA_ ? impl_->optionsAOut : impl_->optionsBOut);
  } catch (const std::exception& e) {
    throw InferenceError::predictionFailed(e.what());
  }
  const float probability = lastElement(*out, "output_1");
  // The set just written becomes the next input. The flip comes last, so after a failed prediction
  // or a bad output shape the flag still points at the state that went in, and the next call
  // writes over the other set.
  inputIsA_ = !inputIsA_;
  return probability;
}

// The next chunk reads set A, so its zeros are what restart the network. Each copy takes 64
// floats, the size of one [1,64] array.
void TenVADInference::reset() {
  static const std::array<float, 64> zeros{};
  for (std::size_t i = 0; i < 4; ++i) {
    impl_->stateA[i].copyFromFloats(zeros.data());
    impl_->stateB[i].copyFromFloats(zeros.data());
  }
  inputIsA_ = true;
}

// ---- Stateful model

struct TenVADInferenceMLState::Impl {
  std::shared_ptr<cm::Model> model;
  // The recurrent memory lives in this object, apart from the model, so it can be replaced without
  // loading the model again.
  std::shared_ptr<cm::State> state;
  cm::MultiArray featureArray;
  cm::DictionaryFeatureProvider provider;
  cm::PredictionOptions options;
};

TenVADInferenceMLState::TenVADInferenceMLState() : TenVADInferenceMLState(tenVADBundle()) {}

TenVADInferenceMLState::TenVADInferenceMLState(const Bundle& bundle)
    : impl_(std::make_unique<Impl>()) {
  cm::ModelConfiguration config;
  config.computeUnits = cm::ComputeUnits::cpuOnly;
  const auto url = locateModel(bundle, "TenVAD_state", {{"TenVAD_state", "mlpackage"}});
  if (!url) throw InferenceError::modelResourceMissing();
  impl_->model = cm::Model::load(*url, config);
  impl_->state = impl_->model->makeState();
  impl_->featureArray = cm::MultiArray({1, 3, 41}, cm::MultiArrayDataType::float32);
  // The provider is built once around featureArray; infer then refills only the array and relies
  // on the provider seeing the new contents.
  impl_->provider = cm::DictionaryFeatureProvider({{"features", impl_->featureArray}});
}

TenVADInferenceMLState::~TenVADInferenceMLState() = default;

float TenVADInferenceMLState::infer(std::span<const float> features) {
  checkFeatureCount(features);
  impl_->featureArray.copyFromFloats(features.data());
  const cm::FeatureProvider* out = nullptr;
  try {
    // The state is passed by reference and carries over to the next chunk, so there are no sets to
    // swap here.
    out = &impl_->model->prediction(impl_->provider, *impl_->state, impl_->options);
  } catch (const std::exception& e) {
    throw InferenceError::predictionFailed(e.what());
  }
  return lastElement(*out, "prob");
}

// Starts over with a fresh state from the loaded model instead of clearing the old one.
void TenVADInferenceMLState::reset() { impl_->state = impl_->model->makeState(); }

// ---- Graph

namespace {

// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: with
// alignment 64, 4 bytes become 64 and 492 become 512. Returns null on failure, which the caller
// must check; the memory is released with free.
void* allocateZeroed(std::size_t alignment, std::size_t bytes) {
  const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded);
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

}  // namespace

TenVADInferenceBNNSGraph::TenVADInferenceBNNSGraph() : TenVADInferenceBNNSGraph(tenVADBundle()) {}

TenVADInferenceBNNSGraph::TenVADInferenceBNNSGraph(const Bundle& bundle) {
  const auto url = locateModel(bundle, "TenVAD_state", {{"TenVAD_state", "mlpackage"}});
  if (!url) throw InferenceError::simple(InferenceError::Kind::modelResourceMissing);
  bnns::CompileOptions options;
  options.targetSingleThread = true;
  graph_ = bnns::compileFromFile(*url, options);
  // A null result and an empty graph both count as a failed compilation.
  if (!graph_ || graph_->graph().size == 0)
    throw InferenceError::simple(InferenceError::Kind::compileFailed);
  context_ = bnns::Context::make(graph_->graph());
  if (!context_) throw InferenceError::simple(InferenceError::Kind::contextCreationFailed);
  // infer passes each argument as a plain pointer with a byte size, so the context must be
  // switched to that form before the first execute.
  if (const int rc = context_->setArgumentType(bnns::ArgumentType::pointer); rc != 0) {
    context_.reset();
    throw InferenceError::argumentTypeSetFailed(rc);
  }
  // infer fills six fixed positions. With another count the buffers would no longer line up with
  // the graph's arguments, so the mismatch is caught here.
  if (const auto count = static_cast<std::int64_t>(context_->argumentCount()); count != 6) {
    context_.reset();
    throw InferenceError::argumentLayoutMismatch(6, count);
  }
  const std::size_t w = context_->workspaceSize();
  const std::size_t page = platform::foundation::pageSize();
  // Rounds up to whole pages with at least one: with 4096-byte pages a workspace of 5000 gives
  // 8192, and 0 gives 4096. As the request is never zero bytes, a null pointer below does mean
  // failure.
  const std::size_t bytes = std::max(page, (w + page - 1) / page * page);
  workspace_.reset(allocateZeroed(page, bytes));
  probBuf_.reset(allocateZeroed(64, 4));
  featuresBuf_.reset(allocateZeroed(64, 492));
  // The zeroed state buffers give the first chunk an empty recurrent memory without a call to
  // reset.
  lstm1cBuf_.reset(allocateZeroed(64, 128));
  lstm1hBuf_.reset(allocateZeroed(64, 128));
  lstm2cBuf_.reset(allocateZeroed(64, 128));
  lstm2hBuf_.reset(allocateZeroed(64, 128));
  if (!workspace_ || !probBuf_ || !featuresBuf_ || !lstm1cBuf_ || !lstm1hBuf_ || !lstm2cBuf_ ||
      !lstm2hBuf_) {
    context_.reset();
    throw InferenceError::simple(InferenceError::Kind::workspaceAllocationFailed);
  }
  // Keeps the size the context asked for, not the rounded one; infer passes it to execute.
  workspaceSize_ = w;
}

TenVADInferenceBNNSGraph::~TenVADInferenceBNNSGraph() = default;

float TenVADInferenceBNNSGraph::infer(std::span<const float> features) {
  checkFeatureCount(features);
  std::memcpy(featuresBuf_.get(), features.data(), 492);
  // The order is the graph's argument order. The four state buffers have equal sizes, so swapping
  // two of them would give wrong results without any size mismatch.
  const std::array<bnns::Argument, 6> arguments = {{
      {probBuf_.get(), 4},
      {featuresBuf_.get(), 492},
      {lstm1cBuf_.get(), 128},
      {lstm1hBuf_.get(), 128},
      {lstm2cBuf_.get(), 128},
      {lstm2hBuf_.get(), 128},
  }};
  const int rc =
      context_->execute(arguments.size(), arguments.data(), workspaceSize_, workspace_.get());
  // The state buffers are handed to the graph directly with no second set, so after a failure
  // there is no earlier state to return to; call reset to start from a known one.
  if (rc != 0) throw InferenceError::executeFailed(rc);
  float probability;
  std::memcpy(&probability, probBuf_.get(), sizeof probability);
  return probability;
}

// Only the recurrent state needs clearing, since the features are overwritten on each call. The
// size must match the 128 bytes given to the graph.
void TenVADInferenceBNNSGraph::reset() {
  for (auto* buf : {lstm1cBuf_.get(), lstm1hBuf_.get(), lstm2cBuf_.get(), lstm2hBuf_.get()})
    std::memset(buf, 0, 128);
}

// ---- Facade construction

std::unique_ptr<TenVADInferring> makeTenVADInference(TenVADBackend backend) {
  switch (backend) {
    case TenVADBackend::neuralNetwork: return std::make_unique<TenVADInference>();
    case TenVADBackend::mlState: return std::make_unique<TenVADInferenceMLState>();
    case TenVADBackend::bnnsGraph: return std::make_unique<TenVADInferenceBNNSGraph>();
  }
  // Only a value outside the enumerators gets here.
  return nullptr;
}

// Defined beside the concrete backends, so TenVAD.cpp does not have to include their header.
TenVAD::TenVAD(TenVADBackend backend, float threshold)
    : inference_(makeTenVADInference(backend)), threshold_(threshold) {}

}  // namespace tenvad
