// The DeepFilterNet model engine on the model runtime, its recurrent state and compute plan.
#include "SonarelDFN/CoreMLEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "SonarelCore/ModelCacheManager.h"
#include "SonarelCore/SonarelError.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/coreml/ComputePlan.h"
#include "platform/foundation/HalfFloat.h"
#include "platform/foundation/Log.h"

namespace sonarel::dfn {

using core::ModelLoadingState;
using core::SonarelError;
using platform::coreml::ComputeUnits;
using platform::coreml::MultiArray;
using platform::coreml::MultiArrayDataType;

namespace {

// The static local is built on first use, and the language makes that first use thread-safe, which
// matters because loading runs on pool threads.
const platform::foundation::Logger& aneLog() {
  static const platform::foundation::Logger logger("com.sonarel", "ANE");
  return logger;
}

// One recurrent state: the model reads it as "state_" plus the stem and returns its successor
// under the same name with "_next" added.
struct StateSpec {
  const char* stem;
  std::vector<std::int64_t> shape;
};

// The shapes fix the element counts that predictBatchInto demands of the matching outputs, for
// example 1 * 64 * 4 * 96 = 24576 for df_convp. A model with other state sizes needs other entries
// here.
const std::vector<StateSpec>& stateSpecs() {
  static const std::vector<StateSpec> specs{
      {"enc", {1, 256, 1}},        {"erb", {1, 512, 1}},       {"df", {1, 512, 1}},
      {"erb_conv", {1, 1, 2, 32}}, {"df_conv", {1, 2, 2, 96}}, {"df_convp", {1, 64, 4, 96}},
  };
  return specs;
}

// Outputs the constructor tries to give a preallocated array. A name missing from the model is
// passed over there and is reported at the first prediction, when requireOutput looks for it.
constexpr const char* kOutputNames[] = {"masks",
                                        "df_coefs",
                                        "state_enc_next",
                                        "state_erb_next",
                                        "state_df_next",
                                        "state_erb_conv_next",
                                        "state_df_conv_next",
                                        "state_df_convp_next"};

// Formats shapes and strides for logs and errors: 1, 4, 32 becomes "[1, 4, 32]", and an empty list
// becomes "[]".
std::string formatList(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

using core::describe;
using core::report;

/// One element of an output at an offset in elements from its data pointer.
float elementAt(const MultiArray& array, std::int64_t offset) {
  const void* data = array.dataPointer();
  // The offset counts elements, not bytes, so the pointer is cast to the element type before it is
  // indexed. Callers multiply by the strides themselves.
  switch (array.dataType()) {
    case MultiArrayDataType::float16:
      return platform::foundation::halfToFloat(
          static_cast<const platform::foundation::Half*>(data)[offset]);
    case MultiArrayDataType::float32: return static_cast<const float*>(data)[offset];
    case MultiArrayDataType::float64:
      return static_cast<float>(static_cast<const double*>(data)[offset]);
    case MultiArrayDataType::int32:
      return static_cast<float>(static_cast<const std::int32_t*>(data)[offset]);
  }
  // Reached for a type outside the four cases; the element then reads as zero.
  return 0.0f;
}

/// Copies `count` elements starting at `offset` (innermost stride 1).
void copyRun(const MultiArray& array, std::int64_t offset, std::size_t count, float* out) {
  // The two floating-point types a model commonly returns are copied or converted in one go; the
  // other types go through elementAt one element at a time.
  if (array.dataType() == MultiArrayDataType::float32) {
    std::memcpy(out, static_cast<const float*>(array.dataPointer()) + offset,
                count * sizeof(float));
  } else if (array.dataType() == MultiArrayDataType::float16) {
    platform::foundation::convertHalfToFloat(
        static_cast<const platform::foundation::Half*>(array.dataPointer()) + offset, out, count);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = elementAt(array, offset + static_cast<std::int64_t>(i));
  }
}

// An absent name, a value that is not an array and an invalid array all end in the same error. The
// returned reference points into the provider's value, so it must not outlive that value.
const MultiArray& requireOutput(const platform::coreml::FeatureProvider& provider,
                                const char* name) {
  const platform::coreml::FeatureValue* value = provider.featureValue(name);
  const MultiArray* array = value != nullptr ? value->multiArrayValue() : nullptr;
  if (array == nullptr || !array->isValid())
    throw SonarelError::predictionFailed(std::string("Missing output: ") + name);
  return *array;
}

}  // namespace

// Any strategy other than fastPrediction maps to the platform's default.
platform::coreml::SpecializationStrategy mlSpecializationStrategy(
    core::SpecializationStrategy strategy) {
  return strategy == core::SpecializationStrategy::fastPrediction
             ? platform::coreml::SpecializationStrategy::fastPrediction
             : platform::coreml::SpecializationStrategy::default_;
}

std::string ANEVerificationResult::description() const {
  std::string out = runsMostlyOnANE() ? "\u2705" : "\u26A0\uFE0F";
  // The ratio is a fraction, so 0.873 prints as "87.3%".
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f%%", aneCostRatio * 100.0);
  // Two different measures stand side by side: the first counts operations, the second weighs them
  // by estimated cost. A few costly operations on the CPU can leave a high count with a low
  // percentage.
  out += " ANE verification for " + std::string(displayName(variant)) + ": " +
         std::to_string(aneOps) + "/" + std::to_string(totalOps) + " ops on ANE (" + ratio +
         " cost-weighted)";
  if (!cpuFallbackOpTypes.empty()) {
    // Copied into a vector because a map cannot be sorted by its values.
    std::vector<std::pair<std::string, std::int64_t>> entries(cpuFallbackOpTypes.begin(),
                                                              cpuFallbackOpTypes.end());
    // The most frequent type comes first. The stable sort leaves types with equal counts in the
    // order the map gave them, so the text does not vary between runs over the same map.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    out += " \u2014 CPU fallback ops: ";
    // Lists at most five types to keep the log line short; the full counts stay in
    // `cpuFallbackOpTypes`.
    for (std::size_t i = 0; i < entries.size() && i < 5; ++i) {
      if (i > 0) out += ", ";
      out += entries[i].first + ":" + std::to_string(entries[i].second);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Loading

platform::concurrency::Task<CoreMLEngine::ModelPtr> CoreMLEngine::loadModel(
    ModelVariant variant, ComputeUnits computeUnits, core::SpecializationStrategy strategy) {
  // Loading blocks, so it runs on the shared pool. The lambda captures by value and therefore does
  // not depend on the coroutine's parameters while it runs on another thread.
  co_return co_await platform::concurrency::runOn(platform::concurrency::WorkerPool::shared(), [=] {
    return loadModelSynchronously(variant, computeUnits, strategy);
  });
}

platform::concurrency::Task<std::shared_ptr<CoreMLEngine>> CoreMLEngine::create(
    ModelVariant variant, ComputeUnits computeUnits, core::SpecializationStrategy strategy,
    core::ModelLoadingProgress progress) {
  // The whole of createSynchronously runs on the pool, so `progress` is called from a pool thread
  // and not from the caller's.
  co_return co_await platform::concurrency::runOn(platform::concurrency::WorkerPool::shared(), [=] {
    return createSynchronously(variant, computeUnits, strategy, progress);
  });
}

platform::concurrency::Task<void> CoreMLEngine::prewarm(ModelVariant variant,
                                                        ComputeUnits computeUnits,
                                                        core::SpecializationStrategy strategy,
                                                        core::ModelLoadingProgress progress) {
  // As in create, progress is reported from the pool thread that does the loading.
  co_await platform::concurrency::runOn(platform::concurrency::WorkerPool::shared(), [=] {
    prewarmSynchronously(variant, computeUnits, strategy, progress);
  });
}

platform::concurrency::Task<ANEVerificationResult> CoreMLEngine::verifyANE(ModelVariant variant) {
  co_return co_await platform::concurrency::runOn(platform::concurrency::WorkerPool::shared(),
                                                  [=] { return verifyANESynchronously(variant); });
}

// The single place where a model is loaded for prediction; create, prewarm and the convenience
// constructors all end up here. It blocks until the model is ready.
CoreMLEngine::ModelPtr CoreMLEngine::loadModelSynchronously(ModelVariant variant,
                                                            ComputeUnits computeUnits,
                                                            core::SpecializationStrategy strategy) {
  const std::optional<std::filesystem::path> url = modelURL(variant);
  // Must come before the cache lookup, which dereferences the path.
  if (!url) throw SonarelError::resourceNotFound(std::string(resourceName(variant)) + ".mlmodelc");
  // The model is loaded from the location the cache manager returns, which need not be the
  // resource's own path.
  const std::filesystem::path location = core::ModelCacheManager::cachedModelURL(*url, "Sonarel");
  platform::coreml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // The hint is set for fastPrediction alone; otherwise the configuration keeps its own default.
  if (strategy == core::SpecializationStrategy::fastPrediction) {
    configuration.optimizationHints.specializationStrategy =
        platform::coreml::SpecializationStrategy::fastPrediction;
  }
  return platform::coreml::Model::load(location, configuration);
}

// Reports specializing, then loading, then ready. A failure in either step reports failed in place
// of the remaining states and rethrows, so a caller gets both the progress state and the
// exception.
std::shared_ptr<CoreMLEngine> CoreMLEngine::createSynchronously(
    ModelVariant variant, ComputeUnits computeUnits, core::SpecializationStrategy strategy,
    const core::ModelLoadingProgress& progress) {
  report(progress, ModelLoadingState::specializing());
  ModelPtr model;
  try {
    model = loadModelSynchronously(variant, computeUnits, strategy);
  } catch (...) {
    report(progress, ModelLoadingState::failed(describe(std::current_exception())));
    throw;
  }
  // The model itself is already loaded at this point; this phase covers the engine's tensors and
  // output arrays.
  report(progress, ModelLoadingState::loading());
  std::shared_ptr<CoreMLEngine> engine;
  try {
    // The model is moved in, so the local pointer must not be used after this line.
    engine = std::make_shared<CoreMLEngine>(variant, std::move(model), computeUnits);
  } catch (...) {
    report(progress, ModelLoadingState::failed(describe(std::current_exception())));
    throw;
  }
  report(progress, ModelLoadingState::ready());
  return engine;
}

// Loads a model with the given settings and drops it again without building an engine. The last
// state is therefore specialized and not ready.
void CoreMLEngine::prewarmSynchronously(ModelVariant variant, ComputeUnits computeUnits,
                                        core::SpecializationStrategy strategy,
                                        const core::ModelLoadingProgress& progress) {
  report(progress, ModelLoadingState::specializing());
  try {
    ModelPtr model = loadModelSynchronously(variant, computeUnits, strategy);
    // Released before success is reported, so this function no longer holds the model when the
    // caller hears of it.
    model.reset();
  } catch (...) {
    report(progress, ModelLoadingState::failed(describe(std::current_exception())));
    throw;
  }
  report(progress, ModelLoadingState::specialized());
}

// Reads the compute plan and counts where each operation would prefer to run. No prediction is
// made, so the figures are the planner's estimates and not measurements.
ANEVerificationResult CoreMLEngine::verifyANESynchronously(ModelVariant variant) {
  const std::optional<std::filesystem::path> url = modelURL(variant);
  if (!url) throw SonarelError::resourceNotFound(std::string(resourceName(variant)) + ".mlmodelc");
  platform::coreml::ModelConfiguration configuration;
  // Fixed here, so the result describes this setting even if an engine was created with other
  // compute units.
  configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  const auto plan = platform::coreml::ComputePlan::load(*url, configuration);

  ANEVerificationResult result;
  result.variant = variant;
  double totalCost = 0;
  double aneCost = 0;
  // A std::function is used because the lambda calls itself for nested blocks and needs a name to
  // do so.
  std::function<void(const platform::coreml::ProgramBlock&)> visit =
      [&](const platform::coreml::ProgramBlock& block) {
        for (const platform::coreml::ProgramOperation& op : block.operations) {
          // Counted before the plan is asked for a device, so the CPU, GPU and neural engine
          // counts can add up to less than the total.
          result.totalOps += 1;
          const auto cost = plan->estimatedCost(op);
          // An operation without an estimate weighs nothing: it shows in the counts but leaves the
          // cost ratio unchanged.
          const double weight = cost ? cost->weight : 0.0;
          totalCost += weight;
          if (const auto* usage = plan->deviceUsage(op)) {
            switch (usage->preferred.type) {
              case platform::coreml::ComputeDeviceType::cpu:
                result.cpuOps += 1;
                result.cpuFallbackOpTypes[op.operatorName] += 1;
                break;
              case platform::coreml::ComputeDeviceType::gpu: result.gpuOps += 1; break;
              case platform::coreml::ComputeDeviceType::neuralEngine:
                result.aneOps += 1;
                aneCost += weight;
                break;
            }
          }
          // Operations can hold blocks of their own, such as the branches of a conditional.
          // Without this step their contents would be left out of the counts.
          for (const auto& nested : op.blocks) visit(nested);
        }
      };
  // A model whose structure is not a program has nothing to visit, and all the counts stay as they
  // were.
  if (const auto& program = plan->modelStructure().program) {
    for (const auto& [name, function] : program->functions) visit(function.block);
  }
  // With weights of 0.6 on the neural engine and 0.2 elsewhere this gives 0.6 / 0.8 = 0.75. The
  // test avoids dividing by zero when no operation has a cost.
  result.aneCostRatio = totalCost > 0 ? aneCost / totalCost : 0.0;
  aneLog().info(result.description());
  return result;
}

// ---------------------------------------------------------------------------
// Engine

CoreMLEngine::CoreMLEngine(ModelVariant variant)
    : CoreMLEngine(variant, ComputeUnits::cpuAndNeuralEngine) {}

// Loads the model on the calling thread with the default strategy and reports no progress;
// createSynchronously offers both choices.
CoreMLEngine::CoreMLEngine(ModelVariant variant, ComputeUnits computeUnits)
    : CoreMLEngine(variant,
                   loadModelSynchronously(variant, computeUnits,
                                          core::SpecializationStrategy::defaultStrategy),
                   computeUnits) {}

// Allocates the input, state and output arrays once and ties them to the feature provider and
// prediction options. Later calls write into these arrays and do not build new ones.
CoreMLEngine::CoreMLEngine(ModelVariant variant, ModelPtr model, ComputeUnits computeUnits)
    : model_(std::move(model)), variant_(variant), contract_(coreMLContract(variant)) {
  aneLog().info("CoreMLEngine loaded: variant=" + std::string(displayName(variant)) +
                " resource=" + std::string(resourceName(variant)) +
                " computeUnits=" + std::string(platform::coreml::rawValue(computeUnits)));
  const std::int64_t n = contract_.batchFrames;
  // Each slot holds the input name, the output name and the array between them. The arrays are
  // float32, which resetState and the copy after a prediction both rely on.
  for (const StateSpec& spec : stateSpecs()) {
    states_.push_back(StateSlot{std::string("state_") + spec.stem,
                                std::string("state_") + spec.stem + "_next",
                                MultiArray(spec.shape, MultiArrayDataType::float32)});
  }
  inputErbs_ = MultiArray({1, n, 1, 32}, MultiArrayDataType::float32);
  // The last dimension holds the real and imaginary part of a bin, so one frame takes 96 * 2 = 192
  // floats.
  inputFeatSpecs_ = MultiArray({1, n, 1, 96, 2}, MultiArrayDataType::float32);
  // Left invalid when the model takes no spectrum. predictBatchInto uses that validity as its test
  // for whether spectrum frames are needed.
  if (contract_.hasSpecsInput)
    inputSpecs_ = MultiArray({1, n, 1, 481, 2}, MultiArrayDataType::float32);

  const auto& outputs = model_->modelDescription().outputDescriptionsByName;
  for (const char* name : kOutputNames) {
    auto it = outputs.find(name);
    // Without a declared array shape and type no array can be made ahead, so this output gets no
    // backing and prediction has to supply its own.
    if (it == outputs.end() || it->second.type != platform::coreml::FeatureType::multiArray ||
        !it->second.multiArrayConstraint) {
      continue;
    }
    // Shape and element type come from the model's own description, so the backing can be half
    // precision; the readers below check the type for that reason.
    predictionOptions_.outputBackings.emplace(
        name, MultiArray(it->second.multiArrayConstraint->shape,
                         it->second.multiArrayConstraint->dataType));
  }

  // Built once and passed to every prediction. The code relies on these values sharing storage
  // with the members, since later calls write through the members' data pointers and do not touch
  // the provider.
  std::map<std::string, platform::coreml::FeatureValue, std::less<>> values;
  values.emplace("feat_erbs", inputErbs_);
  values.emplace("feat_specs", inputFeatSpecs_);
  if (inputSpecs_.isValid()) values.emplace("specs", inputSpecs_);
  for (const StateSlot& slot : states_) values.emplace(slot.input, slot.array);
  features_ = platform::coreml::DictionaryFeatureProvider(std::move(values));
  scratch_.resize(static_cast<std::size_t>(64 * 4 * 96));
}

void CoreMLEngine::resetState() {
  for (StateSlot& slot : states_) {
    // The byte count uses sizeof(float) because the constructor makes all state arrays float32,
    // where all-zero bytes mean 0.0.
    std::memset(slot.array.dataPointer(), 0,
                static_cast<std::size_t>(slot.array.count()) * sizeof(float));
  }
}

// Returns a freshly allocated result; predictBatchInto can reuse the vectors of an earlier one.
DFBatchPrediction CoreMLEngine::predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                             FrameList featReal, FrameList featImag) {
  DFBatchPrediction result;
  predictBatchInto(specReal, specImag, erb, featReal, featImag, result);
  return result;
}

void CoreMLEngine::predictBatchInto(FrameList specReal, FrameList specImag, FrameList erb,
                                    FrameList featReal, FrameList featImag,
                                    DFBatchPrediction& result) {
  const auto n = static_cast<std::size_t>(contract_.batchFrames);
  // Frames that do not match the contract would make us read or write past
  // the tensors; refuse them.
  const auto framesOK = [n](FrameList list, std::size_t width, bool exact) {
    // With `exact` the list must hold n frames and no more; otherwise extra frames are ignored. In
    // both modes a frame may be wider than needed.
    if (exact ? list.size() != n : list.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (list[i].size() < width) return false;
    }
    return true;
  };
  const bool specsNeeded = inputSpecs_.isValid();
  // The length of `specReal` must equal the batch size even for a model without a spectrum input,
  // though its values are then not read. All the checks come before the first write to a tensor.
  if (specReal.size() != n || !framesOK(erb, 32, false) || !framesOK(featReal, 96, false) ||
      !framesOK(featImag, 96, false) ||
      (specsNeeded && (!framesOK(specReal, 481, true) || !framesOK(specImag, 481, false)))) {
    throw SonarelError::predictionFailed("Expected " + std::to_string(n) +
                                         " frames of 481, 481, 32, 96 and 96 values");
  }

  auto* erbData = static_cast<float*>(inputErbs_.dataPointer());
  auto* specData = static_cast<float*>(inputFeatSpecs_.dataPointer());
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(erb[i].begin(), 32, erbData + i * 32);
    for (std::size_t k = 0; k < 96; ++k) {
      // Real and imaginary parts alternate: bin 95 of frame 0 lands at 190 and 191, and frame 1
      // starts at 192.
      specData[i * 192 + 2 * k] = featReal[i][k];
      specData[i * 192 + 2 * k + 1] = featImag[i][k];
    }
  }
  if (specsNeeded) {
    auto* raw = static_cast<float*>(inputSpecs_.dataPointer());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 481; ++k) {
        // A frame takes 481 * 2 = 962 floats. Bin 480 of frame 1 goes to 962 + 960 = 1922 and
        // 1923, the last two places of a two-frame tensor.
        raw[i * 962 + 2 * k] = specReal[i][k];
        raw[i * 962 + 2 * k + 1] = specImag[i][k];
      }
    }
  }

  // The outputs may lie in the backing arrays, which later predictions use again, so everything
  // the caller needs is copied into `result` below.
  const platform::coreml::FeatureProvider& out = model_->prediction(features_, predictionOptions_);

  const MultiArray& stateEncNext = requireOutput(out, "state_enc_next");
  // Shapes and strides are logged for the first three predictions, enough to show the memory
  // layout without filling the log during streaming.
  if (executionCount_ < 3) {
    const MultiArray& masks = requireOutput(out, "masks");
    const MultiArray& coefs = requireOutput(out, "df_coefs");
    aneLog().info("ANE output shapes: masks=" + formatList(masks.shape()) +
                  "(strides=" + formatList(masks.strides()) + ") df=" + formatList(coefs.shape()) +
                  "(strides=" + formatList(coefs.strides()) +
                  ") states=" + formatList(stateEncNext.shape()) +
                  "(strides=" + formatList(stateEncNext.strides()) + ")");
    std::string raw;
    // Keeps the loop inside an array of fewer than eight elements. The values are read in storage
    // order, without regard to strides.
    const std::int64_t shown = std::min<std::int64_t>(8, masks.count());
    for (std::int64_t i = 0; i < shown; ++i) {
      char value[32];
      std::snprintf(value, sizeof value, "%.4f", static_cast<double>(elementAt(masks, i)));
      if (i > 0) raw += ",";
      raw += value;
    }
    aneLog().info("ANE mask[0..7] raw: " + raw);
  }
  executionCount_ += 1;

  // Feeds each state output back as the next call's input, which is what links one batch to the
  // next. Batches must therefore arrive in stream order, with resetState between unrelated
  // streams.
  for (StateSlot& slot : states_) {
    const MultiArray& next = requireOutput(out, slot.output.c_str());
    // The copy below fills the state array from the output, so a different element count would
    // overrun it or leave old values behind. The shape itself is not compared.
    if (next.count() != slot.array.count()) {
      throw SonarelError::predictionFailed("Output " + slot.output + " has " +
                                           std::to_string(next.count()) + " elements, expected " +
                                           std::to_string(slot.array.count()));
    }
    // The output may have another element type than the float32 state, so a plain memcpy would not
    // do here.
    next.copyToFloats(static_cast<float*>(slot.array.dataPointer()));
  }

  const MultiArray& masks = requireOutput(out, "masks");
  const MultiArray& coefs = requireOutput(out, "df_coefs");
  const auto& ms = masks.shape();
  const auto& cs = coefs.shape();
  // Masks have their frames in dimension 2 and their bands in dimension 3. Larger dimensions pass,
  // and the surplus is not read.
  if (ms.size() < 4 || ms[2] < static_cast<std::int64_t>(n) || ms[3] < 32) {
    throw SonarelError::predictionFailed("Output masks has shape " + formatList(ms) +
                                         ", expected [1, 1, " + std::to_string(n) + ", 32]");
  }
  // Coefficients have their frames in dimension 1, followed by 96 bins of 10 values each, hence
  // the 960 values per frame.
  if (cs.size() < 4 || cs[1] < static_cast<std::int64_t>(n) || cs[2] < 96 || cs[3] < 10) {
    throw SonarelError::predictionFailed("Output df_coefs has shape " + formatList(cs) +
                                         ", expected [1, " + std::to_string(n) + ", 96, 10]");
  }
  const auto& mst = masks.strides();
  const auto& cst = coefs.strides();
  result.masks.resize(n);
  result.coefs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float>& mask = result.masks[i];
    mask.resize(32);
    // Frames are found by stride because rows can be padded. If rows of 32 lie 64 elements apart,
    // frame 2 starts at 128 and not at 64.
    const std::int64_t base = static_cast<std::int64_t>(i) * mst[2];
    // With a stride of 1 the 32 bands are adjacent and can be copied as one run; otherwise they
    // are picked out one by one.
    if (mst[3] == 1) {
      copyRun(masks, base, 32, mask.data());
    } else {
      for (std::int64_t b = 0; b < 32; ++b)
        mask[static_cast<std::size_t>(b)] = elementAt(masks, base + b * mst[3]);
    }
    std::vector<float>& c = result.coefs[i];
    c.resize(960);
    const std::int64_t cbase = static_cast<std::int64_t>(i) * cst[1];
    // Both conditions are needed for a single run: the 10 values of a bin are adjacent, and the
    // next bin follows without a gap.
    if (cst[3] == 1 && cst[2] == 10) {
      copyRun(coefs, cbase, 960, c.data());
    } else {
      for (std::int64_t k = 0; k < 96; ++k) {
        for (std::int64_t j = 0; j < 10; ++j) {
          // Removes the padding: with strides of 16 and 1, value 4 of bin 3 is read at 3 * 16 + 4
          // = 52 past the frame's start and stored at 34.
          c[static_cast<std::size_t>(k * 10 + j)] =
              elementAt(coefs, cbase + k * cst[2] + j * cst[3]);
        }
      }
    }
  }
}

}  // namespace sonarel::dfn
