// The Neural Engine DPDFNet predictor, its admission with the parity check, its catch-up.
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "SonarelCore/ModelCacheManager.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelCore/LoadSteps.h"
#include "SonarelDPDFNet/DPDFNetMultiArrayTransfer.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Thread.h"
#include "platform/coreml/ComputeDevice.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/HalfFloat.h"

namespace sonarel::dpdfnet {

using core::SonarelError;
using platform::coreml::DictionaryFeatureProvider;
using platform::coreml::FeatureValue;
using platform::coreml::Model;
using platform::coreml::MultiArray;
using platform::coreml::MultiArrayDataType;
using platform::foundation::Half;
namespace cc = platform::concurrency;

namespace {

using core::report;

// Runs DPDFNet on a Core ML model that holds most of its state inside the model, with a CPU engine
// beside it for catch-up and for times when calls turn slow. admit loads both, compares their
// output on a generated signal and remembers the verdict; the make and prewarm functions report
// progress around it. In predict the current state lives on one side at a time, as stateIsOnCPU_
// tells, and is copied over when the side changes. Both sides share one flat layout: two
// normalization segments, then the model's state leaves.
struct ParityCache {
  std::mutex lock;
  std::map<std::string, bool> verdicts;
};

ParityCache& statefulParityCache() {
  // Being left undeleted, the cache can still be used by a thread that runs while static objects
  // are destroyed at exit.
  static ParityCache* cache = new ParityCache();  // lives until the process ends
  return *cache;
}

// Counts the comparisons started. Relaxed order is enough because no other data is published
// through it.
std::atomic<std::uint64_t> gParityRuns{0};

std::string strategyCaseName(core::SpecializationStrategy strategy) {
  return strategy == core::SpecializationStrategy::fastPrediction ? "fastPrediction"
                                                                  : "defaultStrategy";
}

std::string cacheKey(const std::filesystem::path& location, core::ComputeBackend backend,
                     core::SpecializationStrategy strategy) {
  // The variant enters only through the location, whose file name is built from the variant's
  // resource name.
  return location.string() + " " + std::string(core::rawValue(backend)) + " " +
         strategyCaseName(strategy);
}

std::optional<bool> cachedVerdict(const std::string& key) {
  ParityCache& cache = statefulParityCache();
  std::lock_guard lock(cache.lock);
  const auto it = cache.verdicts.find(key);
  // No entry means not yet checked, which callers must keep apart from a stored false, meaning
  // refused.
  if (it == cache.verdicts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> statefulResourceURL(DPDFNetVariant variant) {
  return dpdfnetResourceBundle()->url(resourceName(variant) + "_stateful", "mlmodelc");
}

struct Admitted {
  std::shared_ptr<Model> model;
  std::shared_ptr<DPDFNetCoreMLEngine> catchUp;
};

Admitted loadModelAndCatchUpEngine(DPDFNetVariant variant, core::ComputeBackend backend,
                                   core::SpecializationStrategy strategy,
                                   const std::filesystem::path& location) {
  const auto modelLocation = core::ModelCacheManager::cachedModelURL(location, "SonarelDPDFNet");
  const auto configuration = DPDFNetCoreMLEngine::makeModelConfiguration(backend, strategy);
  Admitted admitted;
  admitted.model = Model::load(modelLocation, configuration);
  // Created for the CPU whatever backend was asked for, as it serves both as the reference in the
  // parity check and as the fallback in predict.
  admitted.catchUp = DPDFNetCoreMLEngine::create(variant, core::ComputeBackend::cpu, strategy);
  const std::vector<float> zeros(static_cast<std::size_t>(2 * admitted.catchUp->schema().freqBins),
                                 0.0f);
  // One throwaway prediction takes the cost of a first call here instead of in a live hop. It
  // advances the state, so the reset has to follow.
  admitted.catchUp->predict(zeros, false);
  admitted.catchUp->resetState();
  return admitted;
}

std::vector<float> renderForParity(const std::shared_ptr<DPDFNetFramePredicting>& predictor,
                                   const std::vector<std::vector<float>>& blocks,
                                   const DPDFNetVariantSchema& schema) {
  // A new pipeline for each render, together with the predictor's reset, lets both engines start
  // from the same point; leftovers from an earlier signal would show up as a false difference.
  DPDFNetStreamingPipeline pipeline(predictor, schema);
  predictor->resetState();
  std::vector<float> out;
  for (const auto& block : blocks) {
    const auto hop = pipeline.processHop(block, false);
    out.insert(out.end(), hop.begin(), hop.end());
  }
  return out;
}

float parityError(const std::shared_ptr<DPDFNetCoreMLEngine>& catchUp,
                  const std::shared_ptr<DPDFNetStatefulEngine>& parityEngine) {
  gParityRuns.fetch_add(1, std::memory_order_relaxed);
  const auto blocks = DPDFNetStatefulEngine::makeParitySignal(20, parityEngine->schema());
  const auto a = renderForParity(parityEngine, blocks, parityEngine->schema());
  const auto b = renderForParity(catchUp, blocks, parityEngine->schema());
  const std::size_t n = std::min(a.size(), b.size());
  float diff = 0.0f;
  float reference = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    reference += b[i] * b[i];
  }
  // Error relative to the energy of the reference: a squared difference of 0.01 against a
  // reference of 1 gives 0.1.
  return std::sqrt(diff / reference);
}

/// The admitted pair, or an empty pair when the stateful engine is refused.
Admitted admit(DPDFNetVariant variant, core::ComputeBackend backend,
               core::SpecializationStrategy strategy, const std::filesystem::path& location) {
  // Loading comes before the cached verdict is read, because a pass still needs the loaded pair.
  // Refusals already on record are filtered earlier by statefulModelURL, so a stored false is met
  // here only when it was written in between.
  Admitted admitted = loadModelAndCatchUpEngine(variant, backend, strategy, location);
  const std::string key = cacheKey(location, backend, strategy);
  if (const auto verdict = cachedVerdict(key)) {
    if (*verdict) return admitted;
    return {};
  }
  // With a hold of 0 the unsigned test for repeated slow calls cannot succeed, so slow calls do
  // not move this engine to the CPU. Otherwise the check could end up comparing the CPU engine
  // with itself.
  auto parityEngine =
      std::make_shared<DPDFNetStatefulEngine>(variant, admitted.model, admitted.catchUp, 0);
  const float error = parityError(admitted.catchUp, parityEngine);
  const bool passed = DPDFNetStatefulEngine::parityPasses(error);
  {
    // The lock covers just the store, not the measurement. Two threads may therefore both check
    // the same key, and the later verdict stands.
    ParityCache& cache = statefulParityCache();
    std::lock_guard lock(cache.lock);
    cache.verdicts[key] = passed;
  }
  // Lets go of the shared model and catch-up engine before the pair is handed on. The state that
  // the check leaves in them is reset by the constructor of the engine built from the pair.
  parityEngine.reset();
  if (!passed) return {};
  return admitted;
}

bool readsAsInteger(const std::string& piece, std::int64_t& value) {
  if (piece.empty()) return false;
  const char* begin = piece.data();
  const char* end = piece.data() + piece.size();
  // std::from_chars does not accept a leading plus, so it is skipped by hand: "+5" reads as 5, a
  // lone "+" is refused.
  if (*begin == '+') ++begin;
  if (begin == end) return false;
  const auto result = std::from_chars(begin, end, value);
  // The whole piece must be consumed, so "12a" fails, and so does a number too large for 64 bits.
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

std::pair<std::string, std::pair<std::int64_t, std::int64_t>> DPDFNetStatefulEngine::parseStateLeaf(
    const std::string& name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // A trailing underscore leaves start equal to the size, where substr still validly gives an
  // empty piece; hence <= and the test for empty pieces.
  while (start <= name.size()) {
    const std::size_t stop = name.find('_', start);
    const std::string piece =
        name.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (stop == std::string::npos) break;
    start = stop + 1;
  }
  std::vector<std::int64_t> numbers;
  // The first piece is skipped, and pieces that are not whole integers are passed over:
  // "state_gru2_128_384" gives the range 128 to 384, end excluded.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::int64_t value = 0;
    if (readsAsInteger(pieces[i], value)) numbers.push_back(value);
  }
  // Exactly two bare numbers are allowed, so "state_1_128_384" is refused rather than guessed at.
  if (name.rfind("state_", 0) == 0 && numbers.size() == 2 && numbers[0] < numbers[1]) {
    return {name, {numbers[0], numbers[1]}};
  }
  throw SonarelError::invalidResource("Unexpected DPDFNet state " + name);
}

std::vector<DPDFNetStatefulEngine::StateLeaf> DPDFNetStatefulEngine::makeStateLeaves(
    const Model& model, std::int64_t first, std::int64_t last) {
  std::vector<StateLeaf> leaves;
  for (const auto& description : model.modelDescription().states) {
    const auto parsed = parseStateLeaf(description.name);
    leaves.push_back({parsed.first, parsed.second.first, parsed.second.second});
  }
  // Sorted by start because the tiling check below walks the leaves in layout order, whatever
  // order the model lists them in.
  std::sort(leaves.begin(), leaves.end(),
            [](const StateLeaf& a, const StateLeaf& b) { return a.start < b.start; });
  std::int64_t expected = first;
  for (const StateLeaf& leaf : leaves) {
    // Each leaf must begin where the previous one ended. From 100 to 500, leaves 100-300 and
    // 300-500 pass, while a gap, an overlap or a duplicate stops here.
    if (leaf.start != expected) {
      throw SonarelError::invalidResource("DPDFNet states do not tile the state layout at " +
                                          std::to_string(expected));
    }
    expected = leaf.end;
  }
  // Catches leaves that end short of the layout or run past it, and also a model without states.
  if (expected != last) {
    throw SonarelError::invalidResource("DPDFNet states end at " + std::to_string(expected) +
                                        ", expected " + std::to_string(last));
  }
  return leaves;
}

DPDFNetStatefulEngine::DPDFNetStatefulEngine(DPDFNetVariant variant, std::shared_ptr<Model> model,
                                             std::shared_ptr<DPDFNetCoreMLEngine> catchUp,
                                             std::uint64_t contendedHold)
    : variant_(variant),
      schema_(dpdfnet::schema(variant)),
      model_(std::move(model)),
      catchUp_(std::move(catchUp)),
      contendedHold_(contendedHold) {
  initialState_ = DPDFNetCoreMLEngine::loadInitialState(variant_);
  specEScratch_.assign(static_cast<std::size_t>(2 * schema_.freqBins), 0.0f);
  const auto& segments = schema_.stateSegmentOutputs;
  // The copy functions place these two segments at the front of the flat state, in this order, so
  // any other schema would scramble it.
  if (segments.size() < 2 || segments[0].name != "erb_norm" || segments[1].name != "spec_norm") {
    throw SonarelError::invalidResource("DPDFNet schema must start with the normalization states");
  }
  // predict accesses the catch-up state through a float pointer, so an array of another element
  // type would be misread.
  if (!catchUp_ || catchUp_->variant() != variant_ ||
      catchUp_->stateInputArray().dataType() != MultiArrayDataType::float32) {
    throw SonarelError::invalidConfiguration("DPDFNet catch-up engine must be the FP32-state " +
                                             std::string(rawValue(variant_)));
  }
  // The model's own states cover what is left after the two normalization segments, which travel
  // as ordinary inputs and outputs.
  leaves_ = makeStateLeaves(*model_, segments[1].end, schema_.stateSize);
  spec_ = makeZeroedFloat32Array(schema_.specShape());
  erbNormState_ = makeZeroedFloat32Array({segments[0].size});
  specNormState_ = makeZeroedFloat32Array({segments[1].size});
  specE_ = makeZeroedFloat32Array(schema_.specShape());
  erbNormStateOut_ = makeZeroedFloat32Array({segments[0].size});
  specNormStateOut_ = makeZeroedFloat32Array({segments[1].size});
  // Inputs and output backings are wired up once, and predict then only rewrites the contents.
  // These arrays must therefore not be replaced by new ones later.
  input_ = std::make_unique<DictionaryFeatureProvider>();
  input_->set("spec", FeatureValue(spec_));
  input_->set("erb_norm_state_in", FeatureValue(erbNormState_));
  input_->set("spec_norm_state_in", FeatureValue(specNormState_));
  options_.outputBackings.emplace("spec_e", specE_);
  options_.outputBackings.emplace("erb_norm_state_out", erbNormStateOut_);
  options_.outputBackings.emplace("spec_norm_state_out", specNormStateOut_);
  state_ = model_->makeState();
  for (const StateLeaf& leaf : leaves_) {
    MultiArray buffer = state_->multiArrayForState(leaf.name);
    // The conversions run over a flat pointer of half values, so type, count and contiguous layout
    // must all hold before the buffer is accepted.
    if (buffer.dataType() != MultiArrayDataType::float16 ||
        buffer.count() != leaf.end - leaf.start || !isContiguous(buffer)) {
      throw SonarelError::invalidResource("DPDFNet state " + leaf.name + " must hold " +
                                          std::to_string(leaf.end - leaf.start) +
                                          " half-precision values");
    }
    // Kept in step with leaves_: index i in both lists means the same state.
    leafArrays_.push_back(buffer);
  }
  // Has to come after the loop, since loadState writes through leafArrays_.
  loadState(initialState_.data());
  catchUp_->resetState();
}

std::uint64_t DPDFNetStatefulEngine::now() const {
  // A clock_ that is set replaces the system uptime, so the slow-call logic can be driven by
  // chosen times. Both must count in nanoseconds.
  return clock_ ? clock_() : cc::uptimeNanoseconds();
}

// The destination needs room for the full state of schema_.stateSize floats. Leaf starts are
// positions in that whole state, so no offset for the normalization segments is added.
void DPDFNetStatefulEngine::copyStateToCatchUp(float* destination) const {
  const auto e = static_cast<std::size_t>(erbNormState_.count());
  const auto s = static_cast<std::size_t>(specNormState_.count());
  std::memcpy(destination, erbNormState_.dataPointer(), e * sizeof(float));
  std::memcpy(destination + e, specNormState_.dataPointer(), s * sizeof(float));
  for (std::size_t i = 0; i < leaves_.size(); ++i) {
    platform::foundation::convertHalfToFloat(
        static_cast<const Half*>(leafArrays_[i].dataPointer()), destination + leaves_[i].start,
        static_cast<std::size_t>(leaves_[i].end - leaves_[i].start));
  }
}

void DPDFNetStatefulEngine::loadState(const float* source) {
  const auto e = static_cast<std::size_t>(erbNormState_.count());
  const auto s = static_cast<std::size_t>(specNormState_.count());
  std::memcpy(erbNormState_.dataPointer(), source, e * sizeof(float));
  std::memcpy(specNormState_.dataPointer(), source + e, s * sizeof(float));
  for (std::size_t i = 0; i < leaves_.size(); ++i) {
    // Narrowing to half precision rounds the leaves, so a state that went through the CPU engine
    // does not return bit for bit. The normalization segments keep single precision.
    platform::foundation::convertFloatToHalf(
        source + leaves_[i].start, static_cast<Half*>(leafArrays_[i].dataPointer()),
        static_cast<std::size_t>(leaves_[i].end - leaves_[i].start));
  }
  // Marks the stateful model as the holder of the current state again, which predict relies on
  // after moving back from the CPU.
  stateIsOnCPU_ = false;
}

std::vector<float> DPDFNetStatefulEngine::flatModelState() const {
  std::vector<float> flat(static_cast<std::size_t>(schema_.stateSize), 0.0f);
  // Reads the model's side only. While stateIsOnCPU_ is true, this is the state from before the
  // switch.
  copyStateToCatchUp(flat.data());
  return flat;
}

// The results arrive in the arrays registered as output backings, so the returned value is not
// needed.
void DPDFNetStatefulEngine::runModel() { model_->prediction(*input_, *state_, options_); }

std::span<const float> DPDFNetStatefulEngine::predict(std::span<const float> spec, bool catchUp) {
  const std::int64_t expected = 2 * schema_.freqBins;
  if (static_cast<std::int64_t>(spec.size()) != expected) {
    throw SonarelError::invalidAudio("DPDFNet spectrum has " + std::to_string(spec.size()) +
                                     " values, expected " + std::to_string(expected));
  }
  // Taken before any state copy, so the time of a return from the CPU counts towards the slow-call
  // limit as well.
  const std::uint64_t start = now();
  // The CPU engine runs either because the caller asks for catch-up or because a hold after
  // repeated slow calls has not yet run out.
  if (catchUp || start < cpuUntil_) {
    float* cpuState = static_cast<float*>(catchUp_->stateInputArray().dataPointer());
    // Copied on the first CPU call only. After that the catch-up engine carries the state forward
    // in this array, and a second copy would rewind it.
    if (!stateIsOnCPU_) {
      copyStateToCatchUp(cpuState);
      stateIsOnCPU_ = true;
    }
    const auto saved = cc::currentQualityOfService();
    bool raised = false;
    // Threads with no known class, or one already above this value, keep their setting. raised
    // records whether the change took effect, so that only a real change is undone.
    if (saved && static_cast<std::uint32_t>(saved->qualityOfService) <= 0x20) {
      raised = cc::setCurrentQualityOfService(cc::QualityOfService::userInteractive, 0);
    }
    std::span<const float> result;
    try {
      result = catchUp_->predict(spec, false);
    } catch (...) {
      // Restored on the error path too, or the caller's thread would keep the higher class after
      // the exception.
      if (raised) cc::setCurrentQualityOfService(saved->qualityOfService, saved->relativePriority);
      throw;
    }
    if (raised) cc::setCurrentQualityOfService(saved->qualityOfService, saved->relativePriority);
    return result;
  }
  if (stateIsOnCPU_)
    loadState(static_cast<const float*>(catchUp_->stateInputArray().dataPointer()));
  std::memcpy(spec_.dataPointer(), spec.data(), spec.size() * sizeof(float));
  runModel();
  const std::uint64_t end = now();
  // The end is compared with the start of this call, so only calls on the stateful model are
  // judged; the CPU branch has already returned.
  if (end - start > slowCallNs_) {
    // previousSlowCalls_ holds the ends of the last two slow calls, older first. A third within
    // contendedHold_ of the older one starts a hold: with a hold of 1000, ends at 100, 400 and 900
    // give 800 < 1000 and CPU use until 1900.
    if (end - previousSlowCalls_.first < contendedHold_) cpuUntil_ = end + contendedHold_;
    previousSlowCalls_ = {previousSlowCalls_.second, end};
  }
  // The model writes the new normalization state to separate arrays, so it must be carried to the
  // inputs by hand. Without this the next frame would run with stale values; the leaves need no
  // such copy, being kept in state_.
  std::memcpy(erbNormState_.dataPointer(), erbNormStateOut_.dataPointer(),
              static_cast<std::size_t>(erbNormState_.count()) * sizeof(float));
  std::memcpy(specNormState_.dataPointer(), specNormStateOut_.dataPointer(),
              static_cast<std::size_t>(specNormState_.count()) * sizeof(float));
  std::memcpy(specEScratch_.data(), specE_.dataPointer(), specEScratch_.size() * sizeof(float));
  // The span views specEScratch_, which the next call on the stateful model overwrites, so callers
  // must use or copy it before then.
  return specEScratch_;
}

void DPDFNetStatefulEngine::resetState() noexcept {
  // Also clears stateIsOnCPU_. A running hold and the slow-call record are untouched, so the next
  // predict may still go to the CPU and then copies the fresh state over.
  loadState(initialState_.data());
  catchUp_->resetState();
}

// ---------------------------------------------------------------------------
// Admission

bool DPDFNetStatefulEngine::hasNeuralEngine() { return platform::coreml::hasNeuralEngine(); }

std::uint64_t DPDFNetStatefulEngine::parityTestRunCount() noexcept {
  return gParityRuns.load(std::memory_order_relaxed);
}

std::optional<std::filesystem::path> DPDFNetStatefulEngine::statefulModelURL(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    bool neuralEnginePresent) {
  if (backend != core::ComputeBackend::ane || !neuralEnginePresent) return std::nullopt;
  const auto location = statefulResourceURL(variant);
  if (!location) return std::nullopt;
  const auto verdict = cachedVerdict(cacheKey(*location, backend, strategy));
  // Only a stored refusal rules the model out here. An unchecked one is returned, and admit
  // decides later.
  if (verdict && !*verdict) return std::nullopt;
  return location;
}

namespace {

// The stateful model's admission with its progress: nothing, unreported, when there
// is no model to try; else `specializing`, then the admission, whose error is
// reported as failed and thrown.
std::optional<Admitted> admitReporting(DPDFNetVariant variant, core::ComputeBackend backend,
                                       core::SpecializationStrategy strategy,
                                       const core::ModelLoadingProgress& progress) {
  const auto location = DPDFNetStatefulEngine::statefulModelURL(
      variant, backend, strategy, DPDFNetStatefulEngine::hasNeuralEngine());
  // Callers must tell three results apart: nothing when there is no model to try, an empty pair
  // when the check refuses it, and a full pair when it is admitted.
  if (!location) return std::nullopt;
  report(progress, core::ModelLoadingState::specializing());
  try {
    return admit(variant, backend, strategy, *location);
  } catch (...) {
    core::reportFailureAndThrow(progress, std::current_exception());
  }
}

// The stateful model to try, found on the worker pool: nothing, unreported,
// when there is none; else `specializing` is reported.
platform::concurrency::Task<std::optional<std::filesystem::path>> findReportingAsync(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    core::ModelLoadingProgress progress) {
  // The step captures the coroutine's parameters by reference. They are taken by value and live in
  // the frame, which outlasts the awaited step.
  auto findStep = [&](const platform::concurrency::CancellationToken&) {
    return DPDFNetStatefulEngine::statefulModelURL(variant, backend, strategy,
                                                   DPDFNetStatefulEngine::hasNeuralEngine());
  };
  auto find = core::onWorkerPool(findStep);
  auto found = co_await find;
  if (found.error) std::rethrow_exception(found.error);
  // Two layers: value holds the result of the step, and the optional inside it tells whether there
  // is a model.
  if (*found.value) report(progress, core::ModelLoadingState::specializing());
  co_return std::move(*found.value);
}

}  // namespace

std::shared_ptr<DPDFNetStatefulEngine> DPDFNetStatefulEngine::makeIfAdmitted(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    const core::ModelLoadingProgress& progress) {
  auto admitted = admitReporting(variant, backend, strategy, progress);
  // A missing model and a refused one both end as nullptr, without an exception. After a refusal
  // `specializing` is the last state reported from here.
  if (!admitted || !admitted->model) return nullptr;
  report(progress, core::ModelLoadingState::loading());
  std::shared_ptr<DPDFNetStatefulEngine> engine;
  try {
    // The constructor checks the layout again and resets both sides, so nothing of the parity
    // signal remains in the state.
    engine = std::make_shared<DPDFNetStatefulEngine>(variant, std::move(admitted->model),
                                                     std::move(admitted->catchUp),
                                                     kProductionContendedHold);
  } catch (...) {
    core::reportFailureAndThrow(progress, std::current_exception());
  }
  report(progress, core::ModelLoadingState::ready());
  return engine;
}

bool DPDFNetStatefulEngine::prewarmIfAdmitted(DPDFNetVariant variant, core::ComputeBackend backend,
                                              core::SpecializationStrategy strategy,
                                              const core::ModelLoadingProgress& progress) {
  // The admitted pair is scoped to this if statement, so it is released before `specialized` is
  // reported. What remains is the stored verdict and whatever the load left in caches.
  if (auto admitted = admitReporting(variant, backend, strategy, progress);
      !admitted || !admitted->model)
    return false;
  report(progress, core::ModelLoadingState::specialized());
  return true;
}

platform::concurrency::Task<std::shared_ptr<DPDFNetStatefulEngine>>
DPDFNetStatefulEngine::makeIfAdmittedAsync(DPDFNetVariant variant, core::ComputeBackend backend,
                                           core::SpecializationStrategy strategy,
                                           core::ModelLoadingProgress progress) {
  auto finding = findReportingAsync(variant, backend, strategy, progress);
  const std::optional<std::filesystem::path> found = co_await std::move(finding);
  if (!found) co_return nullptr;
  // Refers into found, which lives in the coroutine frame, so the steps below may capture it by
  // reference.
  const std::filesystem::path& location = *found;
  auto admitStep = [&](const platform::concurrency::CancellationToken&) {
    return admit(variant, backend, strategy, location);
  };
  auto admission = core::onWorkerPool(admitStep);
  auto admitted = co_await admission;
  // The error has to be handled before value is touched, since a failed step leaves no pair to
  // read.
  if (admitted.error) core::reportFailureAndThrow(progress, admitted.error);
  if (!admitted.value->model) co_return nullptr;
  report(progress, core::ModelLoadingState::loading());
  auto buildStep = [&](const platform::concurrency::CancellationToken&) {
    // Moves the pair out of admitted, so this step can run only once.
    return std::make_shared<DPDFNetStatefulEngine>(variant, std::move(admitted.value->model),
                                                   std::move(admitted.value->catchUp),
                                                   kProductionContendedHold);
  };
  auto build = core::onWorkerPool(buildStep);
  auto built = co_await build;
  if (built.error) core::reportFailureAndThrow(progress, built.error);
  report(progress, core::ModelLoadingState::ready());
  co_return std::move(*built.value);
}

platform::concurrency::Task<bool> DPDFNetStatefulEngine::prewarmIfAdmittedAsync(
    DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
    core::ModelLoadingProgress progress) {
  auto finding = findReportingAsync(variant, backend, strategy, progress);
  const std::optional<std::filesystem::path> found = co_await std::move(finding);
  if (!found) co_return false;
  const std::filesystem::path& location = *found;
  // Admitted or not, the loaded models are released on the pool.
  auto admitStep = [&](const platform::concurrency::CancellationToken&) {
    return admit(variant, backend, strategy, location).model != nullptr;
  };
  auto admission = core::onWorkerPool(admitStep);
  auto admitted = co_await admission;
  if (admitted.error) core::reportFailureAndThrow(progress, admitted.error);
  // The dereference matters: it reads the step's verdict, where a bare admitted.value would only
  // test that a result is present.
  if (!*admitted.value) co_return false;
  report(progress, core::ModelLoadingState::specialized());
  co_return true;
}

std::vector<std::vector<float>> DPDFNetStatefulEngine::makeParitySignal(
    std::int64_t blockCount, const DPDFNetVariantSchema& schema) {
  std::vector<std::vector<float>> blocks;
  // A fixed start value makes the signal identical on each call, so a parity result does not vary
  // with the noise.
  std::uint64_t state = 2654435769ull;
  const auto rate = static_cast<float>(schema.sampleRate);
  for (std::int64_t i = 0; i < blockCount; ++i) {
    std::vector<float> block(static_cast<std::size_t>(schema.hopSize));
    for (std::int64_t j = 0; j < schema.hopSize; ++j) {
      // Counted across blocks, so the tones run on without a jump at block borders: with a hop of
      // 160, sample 5 of block 2 is 325.
      const std::int64_t k = i * schema.hopSize + j;
      const float t = static_cast<float>(k) / rate;
      // Tones at about 220 and 660 Hz, whose shared loudness swings between 0.2 and 1.0 about
      // three times a second, so the engines are compared on a changing level.
      const float tone = (0.2f * std::sin(1382.3007f * t) + 0.08f * std::sin(4146.9023f * t)) *
                         (0.6f + 0.4f * std::sin(18.849556f * t));
      // Linear congruential step that relies on unsigned wraparound modulo 2^64.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits divided by 2^24 fit a float exactly and give u in [0, 1), so the added
      // noise stays within 0.025 of zero.
      const float u = static_cast<float>(state >> 40) / 16777216.0f;
      block[static_cast<std::size_t>(j)] = tone + 0.05f * (u - 0.5f);
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace sonarel::dpdfnet
