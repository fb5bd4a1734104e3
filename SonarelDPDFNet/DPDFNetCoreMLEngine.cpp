// The stateless DPDFNet frame predictor on the model runtime, and its task-form factories.
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelCore/ModelCacheManager.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelCore/LoadSteps.h"
#include "SonarelDPDFNet/DPDFNetMultiArrayTransfer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"

namespace sonarel::dpdfnet {

using core::SonarelError;
using platform::coreml::DictionaryFeatureProvider;
using platform::coreml::FeatureProvider;
using platform::coreml::FeatureValue;
using platform::coreml::Model;
using platform::coreml::ModelConfiguration;
using platform::coreml::MultiArrayDataType;
using platform::coreml::PredictionOptions;

namespace {

// Runs one spectrum frame at a time through a Core ML model, or through a two-stage pair, and
// carries the recurrent state from frame to frame. The factories choose compiled models from the
// resource bundle, load them and pass them to the constructor, which allocates the input and
// output arrays once and binds them for reuse. Each predict call then overwrites the spectrum
// array, runs the model, copies spec_e into a scratch buffer and writes the new state into the
// tensor that the next call reads. Frames must therefore arrive in stream order, with resetState
// between unrelated streams.
constexpr const char* kCacheNamespace = "SonarelDPDFNet";
// Seven intermediates followed by three state outputs. The three state names must match the first
// three schema segments, because predictPartitioned looks those segments up by name among the
// encoder's backings.
const std::vector<std::string> kStage1Outputs{
    "stage_spec",          "e0",           "e1", "e2", "e3", "emb", "c0", "erb_norm_state_out",
    "spec_norm_state_out", "enc_state_out"};
// The part of the stage 1 outputs that stage 2 takes as inputs. Each name must also stand in
// kStage1Outputs, since the constructor fetches its backing from there with at().
const std::vector<std::string> kIntermediates{"stage_spec", "e0", "e1", "e2", "e3", "emb", "c0"};

using core::report;

// Falls back to float32 when the output is undeclared or is not a MultiArray, so the single-model
// path can size its backings without failing on a model that lacks them.
MultiArrayDataType outputDataType(const Model& model, const std::string& name) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto it = outputs.find(name);
  if (it == outputs.end() || !it->second.multiArrayConstraint) return MultiArrayDataType::float32;
  return it->second.multiArrayConstraint->dataType;
}

// Unlike outputDataType, this has no fallback: a missing output throws while the engine is being
// built. Shape and element type come from the model's own description, so the backing matches what
// the stage produces.
MultiArray makeOutputBacking(const Model& model, const std::string& name,
                             const std::string& label) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto it = outputs.find(name);
  if (it == outputs.end() || !it->second.multiArrayConstraint) {
    throw SonarelError::invalidResource("DPDFNet " + label + " is missing MultiArray " + name);
  }
  return MultiArray(it->second.multiArrayConstraint->shape,
                    it->second.multiArrayConstraint->dataType);
}

// Gives each listed output a fixed array that is reused for every frame. One missing name fails
// the whole set.
PredictionOptions makeStagePredictionOptions(const Model& model,
                                             const std::vector<std::string>& names,
                                             const std::string& label) {
  PredictionOptions options;
  for (const std::string& name : names)
    options.outputBackings.emplace(name, makeOutputBacking(model, name, label));
  return options;
}

// Returns null both for an absent output and for one that holds something other than a MultiArray,
// so callers need a single check.
const MultiArray* outputArray(const FeatureProvider& outputs, std::string_view name) {
  const FeatureValue* value = outputs.featureValue(name);
  return value != nullptr ? value->multiArrayValue() : nullptr;
}

// When stage2 is set, single holds the stage 1 model rather than a complete one.
struct ModelFiles {
  std::filesystem::path single;
  std::optional<std::filesystem::path> stage2;
};

// The split pair is considered just for dpdfnet8_48khz_hr on ane or auto_. If both stages are
// bundled they win, if one is present without the other the call throws, and if neither is present
// the choice falls through to the single model. Other combinations go straight to the single
// model.
ModelFiles chooseModelFiles(DPDFNetVariant variant, core::ComputeBackend backend) {
  const auto bundle = dpdfnetResourceBundle();
  if (variant == DPDFNetVariant::dpdfnet8_48khz_hr &&
      (backend == core::ComputeBackend::ane || backend == core::ComputeBackend::auto_)) {
    const std::string stage1Name = resourceName(variant) + "_ane_stage1";
    const std::string stage2Name = resourceName(variant) + "_ane_stage2";
    const auto stage1 = bundle->url(stage1Name, "mlmodelc");
    const auto stage2 = bundle->url(stage2Name, "mlmodelc");
    if (stage1 && stage2) {
      // Both paths go through the cache manager under the same namespace as the single model's.
      return {core::ModelCacheManager::cachedModelURL(*stage1, kCacheNamespace),
              core::ModelCacheManager::cachedModelURL(*stage2, kCacheNamespace)};
    }
    if (stage1 || stage2) {
      throw SonarelError::resourceNotFound("Both " + stage1Name + ".mlmodelc and " + stage2Name +
                                           ".mlmodelc are required");
    }
  }
  const auto url = bundle->url(resourceName(variant), "mlmodelc");
  if (!url) throw SonarelError::resourceNotFound(resourceName(variant) + ".mlmodelc");
  return {core::ModelCacheManager::cachedModelURL(*url, kCacheNamespace), std::nullopt};
}

// second stays null for a single model, and the constructor takes that null as the sign to build
// the unpartitioned setup.
struct LoadedModels {
  std::shared_ptr<Model> first;
  std::shared_ptr<Model> second;
};

// Adds one rule to the variant's general backend check: bnns is refused here even where
// validateBackend accepts it.
void validateCoreMLBackend(DPDFNetVariant variant, core::ComputeBackend backend) {
  validateBackend(variant, backend);
  if (backend == core::ComputeBackend::bnns) {
    throw SonarelError::invalidConfiguration(
        "DPDFNetCoreMLEngine runs Core ML; create .bnns through DPDFNetEnhancer");
  }
}

LoadedModels loadModels(const ModelFiles& files, core::ComputeBackend backend,
                        core::SpecializationStrategy strategy) {
  LoadedModels loaded;
  loaded.first =
      Model::load(files.single, DPDFNetCoreMLEngine::makeModelConfiguration(backend, strategy));
  if (files.stage2) {
    // Stage 2 is pinned to the CPU whatever backend was asked for, while the specialization
    // strategy applies to both stages.
    ModelConfiguration cpu =
        DPDFNetCoreMLEngine::makeModelConfiguration(core::ComputeBackend::cpu, strategy);
    loaded.second = Model::load(*files.stage2, cpu);
  }
  return loaded;
}

}  // namespace

// Defined here and merely declared in the header. decoderInput holds the encoder's output backings
// and the shared state tensor, so the stages are linked by storage and not by copying between
// calls.
struct DPDFNetCoreMLEngine::PartitionedModels {
  std::shared_ptr<Model> encoder;
  std::shared_ptr<Model> decoder;
  PredictionOptions encoderPredictionOptions;
  PredictionOptions decoderPredictionOptions;
  MultiArray stateInputArray;
  std::vector<std::string> stage2StateOutputs;
  DictionaryFeatureProvider decoderInput;
};

ModelConfiguration DPDFNetCoreMLEngine::makeModelConfiguration(
    core::ComputeBackend backend, core::SpecializationStrategy strategy) {
  ModelConfiguration configuration;
  // `bnns` is routed to the BNNS Graph engine before a configuration is made;
  // should it get here anyway it loads on all units.
  configuration.computeUnits =
      core::mlComputeUnits(backend).value_or(platform::coreml::ComputeUnits::all);
  // Other strategies leave the runtime's default hint untouched.
  if (strategy == core::SpecializationStrategy::fastPrediction) {
    configuration.optimizationHints.specializationStrategy =
        platform::coreml::SpecializationStrategy::fastPrediction;
  }
  return configuration;
}

// Validation runs before the first progress report and outside the try block, so a rejected
// configuration throws without a failed state. Errors from choosing, loading or constructing are
// reported first and then rethrown.
std::shared_ptr<DPDFNetCoreMLEngine> DPDFNetCoreMLEngine::create(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    const core::ModelLoadingProgress& progress) {
  validateCoreMLBackend(variant, backend);
  report(progress, core::ModelLoadingState::specializing());
  try {
    const ModelFiles files = chooseModelFiles(variant, backend);
    LoadedModels loaded = loadModels(files, backend, strategy);
    report(progress, core::ModelLoadingState::loading());
    auto engine = std::make_shared<DPDFNetCoreMLEngine>(variant, std::move(loaded.first),
                                                        std::move(loaded.second));
    report(progress, core::ModelLoadingState::ready());
    return engine;
  } catch (...) {
    core::reportFailureAndThrow(progress, std::current_exception());
  }
}

// Follows the same file choice and configuration as create, so what it loads is what a later
// create with equal arguments would load. It never builds an engine, and so does not read the
// initial state file.
void DPDFNetCoreMLEngine::prewarm(DPDFNetVariant variant, core::ComputeBackend backend,
                                  core::SpecializationStrategy strategy,
                                  const core::ModelLoadingProgress& progress) {
  validateCoreMLBackend(variant, backend);
  report(progress, core::ModelLoadingState::specializing());
  try {
    const ModelFiles files = chooseModelFiles(variant, backend);
    loadModels(files, backend, strategy);  // released at once
  } catch (...) {
    core::reportFailureAndThrow(progress, std::current_exception());
  }
  report(progress, core::ModelLoadingState::specialized());
}

platform::concurrency::Task<std::shared_ptr<DPDFNetCoreMLEngine>> DPDFNetCoreMLEngine::createAsync(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    core::ModelLoadingProgress progress) {
  validateCoreMLBackend(variant, backend);
  report(progress, core::ModelLoadingState::specializing());
  // Capturing by reference works across the suspension because the parameters were taken by value
  // and live in the coroutine frame, as does the lambda itself. Keep them by value if the
  // signature changes.
  auto loadStep = [&](const platform::concurrency::CancellationToken&) {
    return loadModels(chooseModelFiles(variant, backend), backend, strategy);
  };
  auto load = core::onWorkerPool(loadStep);
  auto loaded = co_await load;
  // A failure in the step arrives as a stored exception instead of being thrown by co_await, so it
  // has to be checked before loaded.value is used.
  if (loaded.error) core::reportFailureAndThrow(progress, loaded.error);
  report(progress, core::ModelLoadingState::loading());
  // Construction gets its own worker step because it reads the initial state file and allocates
  // the arrays.
  auto buildStep = [&](const platform::concurrency::CancellationToken&) {
    return std::make_shared<DPDFNetCoreMLEngine>(variant, std::move(loaded.value->first),
                                                 std::move(loaded.value->second));
  };
  auto build = core::onWorkerPool(buildStep);
  auto built = co_await build;
  if (built.error) core::reportFailureAndThrow(progress, built.error);
  report(progress, core::ModelLoadingState::ready());
  co_return std::move(*built.value);
}

// The loaded pair is discarded inside the step, so the models are also released on the worker pool
// and just success or an error comes back.
platform::concurrency::Task<void> DPDFNetCoreMLEngine::prewarmAsync(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    core::ModelLoadingProgress progress) {
  validateCoreMLBackend(variant, backend);
  report(progress, core::ModelLoadingState::specializing());
  auto loadStep = [&](const platform::concurrency::CancellationToken&) {
    loadModels(chooseModelFiles(variant, backend), backend, strategy);  // released at once
  };
  auto load = core::onWorkerPool(loadStep);
  auto loaded = co_await load;
  if (loaded.error) core::reportFailureAndThrow(progress, loaded.error);
  report(progress, core::ModelLoadingState::specialized());
}

// The file must hold exactly stateSize 32-bit floats. A wrong length or a NaN or infinity throws,
// because a bad starting value would feed into the recurrent state and be restored at each reset.
std::vector<float> DPDFNetCoreMLEngine::loadInitialState(DPDFNetVariant variant) {
  const std::string name = resourceName(variant) + "_initial_state";
  const auto url = dpdfnetResourceBundle()->url(name, "f32le");
  if (!url) throw SonarelError::resourceNotFound(name + ".f32le");
  const std::vector<std::byte> bytes = platform::foundation::files::readBytes(*url);
  const std::int64_t stateSize = dpdfnet::schema(variant).stateSize;
  if (static_cast<std::int64_t>(bytes.size()) != stateSize * 4) {
    throw SonarelError::invalidResource(name + ".f32le has " + std::to_string(bytes.size()) +
                                        " bytes, expected " + std::to_string(stateSize * 4));
  }
  std::vector<float> values(static_cast<std::size_t>(stateSize));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    // Assembles the bits from the highest byte down, which makes the result independent of the
    // host's byte order. Bytes 00 00 80 3F build up as 3F, 3F80, 3F8000, 3F800000, which is 1.0.
    for (int b = 3; b >= 0; --b)
      bits =
          (bits << 8) | std::to_integer<std::uint32_t>(bytes[4 * i + static_cast<std::size_t>(b)]);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) {
      throw SonarelError::invalidResource(name + ".f32le contains non-finite value at index " +
                                          std::to_string(i));
    }
    values[i] = value;
  }
  return values;
}

// A non-null stage2 selects the partitioned setup. The state tensor is created and filled before
// either branch because the decoder's provider binds to it. A missing state file, a missing stage
// output or a mismatched state_in makes construction throw.
DPDFNetCoreMLEngine::DPDFNetCoreMLEngine(DPDFNetVariant variant, std::shared_ptr<Model> model,
                                         std::shared_ptr<Model> stage2)
    : variant_(variant), schema_(dpdfnet::schema(variant)), model_(std::move(model)) {
  initialStateValues_ = loadInitialState(variant_);
  specInputArray_ = makeZeroedFloat32Array(schema_.specShape());
  stateInputArray_ = makeZeroedFloat32Array(schema_.stateShape());
  writeFloats(initialStateValues_, stateInputArray_);
  // Two floats per frequency bin, the same length predict demands of its input; 481 bins would
  // give 962 values.
  specEScratch_.assign(static_cast<std::size_t>(2 * schema_.freqBins), 0.0f);
  for (const DPDFNetStateSegment& segment : schema_.stateSegmentOutputs)
    segmentOutputNames_.push_back(segment.outputName());
  stateScratch_.assign(static_cast<std::size_t>(schema_.stateSize), 0.0f);

  if (stage2) {
    auto partition = std::make_unique<PartitionedModels>();
    partition->encoder = model_;
    partition->decoder = std::move(stage2);
    const auto& segments = schema_.stateSegmentOutputs;
    // Segments 0 to 2 come from the encoder, so the decoder has to supply the ones from index 3
    // on.
    for (std::size_t i = 3; i < segments.size(); ++i)
      partition->stage2StateOutputs.push_back(segments[i].outputName());
    partition->encoderPredictionOptions =
        makeStagePredictionOptions(*partition->encoder, kStage1Outputs, "encoder");
    std::vector<std::string> decoderOutputs{"spec_e"};
    decoderOutputs.insert(decoderOutputs.end(), partition->stage2StateOutputs.begin(),
                          partition->stage2StateOutputs.end());
    partition->decoderPredictionOptions =
        makeStagePredictionOptions(*partition->decoder, decoderOutputs, "decoder");
    const auto& inputs = partition->decoder->modelDescription().inputDescriptionsByName;
    const auto stateIn = inputs.find("state_in");
    if (stateIn == inputs.end() || !stateIn->second.multiArrayConstraint) {
      throw SonarelError::invalidResource(
          "DPDFNet decoder input state_in is missing a MultiArray constraint");
    }
    // One tensor is bound to both stages with no conversion step between them, so shape and
    // element type must agree exactly.
    if (stateIn->second.multiArrayConstraint->shape != stateInputArray_.shape() ||
        stateIn->second.multiArrayConstraint->dataType != stateInputArray_.dataType()) {
      throw SonarelError::invalidResource(
          "DPDFNet decoder state_in does not match the shared engine state tensor");
    }
    partition->stateInputArray = stateInputArray_;
    // The stage-1 outputs are written into fixed backings, so stage 2 reads
    // them through one provider built here, without copies.
    for (const std::string& name : kIntermediates) {
      partition->decoderInput.set(
          name, FeatureValue(partition->encoderPredictionOptions.outputBackings.at(name)));
    }
    partition->decoderInput.set("state_in", FeatureValue(stateInputArray_));
    partition_ = std::move(partition);
  } else {
    // The runtime refuses a backing for an output the model does not declare
    // (a model with one "state_out" has no segment outputs): such backings are
    // made but not handed to the model.
    const auto& declared = model_->modelDescription().outputDescriptionsByName;
    PredictionOptions options;
    // The shape comes from the schema here, and just the element type is taken from the model.
    specEOutputBacking_ = MultiArray(schema_.specShape(), outputDataType(*model_, "spec_e"));
    if (declared.count("spec_e") != 0)
      options.outputBackings.emplace("spec_e", *specEOutputBacking_);
    for (const DPDFNetStateSegment& segment : schema_.stateSegmentOutputs) {
      const std::string name = segment.outputName();
      MultiArray backing({segment.size}, outputDataType(*model_, name));
      stateOutputBackings_.emplace(name, backing);
      if (declared.count(name) != 0) options.outputBackings.emplace(name, backing);
    }
    // Set in this branch alone. A partitioned engine leaves it empty and keeps its options in
    // partition_.
    predictionOptions_ = std::move(options);
  }
  // Bound once to the two input arrays. Later frames change their contents in place, so the arrays
  // must not be replaced after this point.
  input_ = std::make_unique<DictionaryFeatureProvider>();
  input_->set("spec", FeatureValue(specInputArray_));
  input_->set("state_in", FeatureValue(stateInputArray_));
}

// Defaulted here because unique_ptr needs the complete PartitionedModels type to delete it, and
// the header has just a declaration.
DPDFNetCoreMLEngine::~DPDFNetCoreMLEngine() = default;

// The catch-up flag is ignored. The returned span points into specEScratch_, so the next predict
// call overwrites it and callers must copy what they want to keep.
std::span<const float> DPDFNetCoreMLEngine::predict(std::span<const float> spec, bool) {
  if (!partition_ && !(model_ && predictionOptions_)) {
    throw SonarelError::modelLoadFailed("DPDFNet CoreML model is not loaded");
  }
  // Length and finiteness are checked before anything is written, so a rejected frame leaves the
  // input array and the carried state as they were.
  const std::int64_t expected = 2 * schema_.freqBins;
  if (static_cast<std::int64_t>(spec.size()) != expected) {
    throw SonarelError::invalidAudio("Expected DPDFNet input spectrum with " +
                                     std::to_string(expected) + " values");
  }
  if (!std::all_of(spec.begin(), spec.end(), [](float v) { return std::isfinite(v); })) {
    throw SonarelError::invalidAudio("DPDFNet input spectrum values must be finite");
  }
  std::memcpy(specInputArray_.dataPointer(), spec.data(), spec.size() * sizeof(float));
  if (partition_) {
    predictPartitioned();
  } else {
    predictSingle();
  }
  return specEScratch_;
}

// The count is checked first because the read fills a buffer of fixed size. readFloatsInto takes
// the array itself, as its element type follows the model and need not be Float32.
void DPDFNetCoreMLEngine::readSpecE(const MultiArray& specE) {
  if (specE.count() != static_cast<std::int64_t>(specEScratch_.size())) {
    throw SonarelError::predictionFailed("DPDFNet spec_e has " + std::to_string(specE.count()) +
                                         " values, expected " +
                                         std::to_string(specEScratch_.size()));
  }
  readFloatsInto(specE, specEScratch_.data(), specE.count());
}

void DPDFNetCoreMLEngine::predictSingle() {
  const FeatureProvider& outputs = model_->prediction(*input_, *predictionOptions_);
  const MultiArray* specE = outputArray(outputs, "spec_e");
  if (specE == nullptr) throw SonarelError::predictionFailed("Missing DPDFNet output: spec_e");
  readSpecE(*specE);
  // A single state_out takes precedence and replaces the carried state in one go. The segment loop
  // runs just for models without it.
  if (const MultiArray* whole = outputArray(outputs, "state_out")) {
    copyWholeState(*whole, stateInputArray_, stateScratch_);
    return;
  }
  // Segments are laid end to end in schema order, so that order defines the layout of state_in.
  // Sizes 3 and 5 would land at offsets 0 and 3 and total 8.
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < schema_.stateSegmentOutputs.size(); ++i) {
    const DPDFNetStateSegment& segment = schema_.stateSegmentOutputs[i];
    const std::string& name = segmentOutputNames_[i];
    const MultiArray* out = outputArray(outputs, name);
    if (out == nullptr) {
      throw SonarelError::predictionFailed(
          "Missing DPDFNet output: state_out or segmented output " + name);
    }
    copySegment(*out, stateInputArray_, offset, segment.size);
    offset += segment.size;
  }
  // The segments have to cover the tensor exactly; a shorter total would mean its tail still held
  // values from the previous frame.
  if (offset != schema_.stateSize) {
    throw SonarelError::predictionFailed("DPDFNet segmented state slices total " +
                                         std::to_string(offset) + " != expected " +
                                         std::to_string(schema_.stateSize));
  }
}

void DPDFNetCoreMLEngine::predictPartitioned() {
  PartitionedModels& p = *partition_;
  const FeatureProvider& stage1 = p.encoder->prediction(*input_, p.encoderPredictionOptions);
  // Stage 2 reads the backings directly, so this check is what notices an encoder run that did not
  // deliver one of its inputs.
  for (const std::string& name : kIntermediates) {
    if (outputArray(stage1, name) == nullptr) {
      throw SonarelError::predictionFailed("Missing DPDFNet partition output: " + name);
    }
  }
  // Keep the stage-1 state outputs before stage 2 runs (its arrays are the backings).
  const FeatureProvider& stage2 = p.decoder->prediction(p.decoderInput, p.decoderPredictionOptions);
  const MultiArray* specE = outputArray(stage2, "spec_e");
  if (specE == nullptr)
    throw SonarelError::predictionFailed("Missing DPDFNet decoder output: spec_e");
  readSpecE(*specE);
  // State is written back after both stages have run. Stage 2 reads state_in from this same
  // tensor, so copying the encoder's segments earlier would hand it a mix of old and new state.
  std::int64_t offset = 0;
  const auto& segments = schema_.stateSegmentOutputs;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& name = segmentOutputNames_[i];
    const MultiArray* out = nullptr;
    // The encoder's three state segments are taken from its backings by name, the rest from the
    // decoder's outputs.
    if (i < 3) {
      const auto it = p.encoderPredictionOptions.outputBackings.find(name);
      if (it != p.encoderPredictionOptions.outputBackings.end()) out = &it->second;
    } else {
      out = outputArray(stage2, name);
    }
    if (out == nullptr)
      throw SonarelError::predictionFailed("Missing DPDFNet partition output: " + name);
    copySegment(*out, stateInputArray_, offset, segments[i].size);
    offset += segments[i].size;
  }
  if (offset != schema_.stateSize) {
    throw SonarelError::predictionFailed("DPDFNet partitioned state slices total " +
                                         std::to_string(offset) + " != expected " +
                                         std::to_string(schema_.stateSize));
  }
}

// Restores the values in place, so the input providers that hold this tensor see the reset without
// being rebuilt.
void DPDFNetCoreMLEngine::resetState() noexcept {
  writeFloats(initialStateValues_, stateInputArray_);
}

}  // namespace sonarel::dpdfnet
