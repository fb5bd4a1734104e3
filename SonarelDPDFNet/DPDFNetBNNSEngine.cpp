// The DPDFNet frame predictor over a compiled BNNS graph.
#include "SonarelDPDFNet/DPDFNetBNNSEngine.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "SonarelCore/SonarelError.h"
#include "SonarelCore/LoadSteps.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "platform/coreml/Program.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/HalfFloat.h"
#include "platform/foundation/System.h"

namespace sonarel::dpdfnet {

using core::SonarelError;

namespace {

using core::report;

// Builds the value from the highest byte down, so p[0] ends up lowest whatever the host's byte
// order, and p needs no alignment. For example, bytes 01 02 followed by six zeros give 0x0201,
// which is 513.
std::uint64_t readU64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
  return v;
}

/// The declared inputs, outputs and states of a validated graph, read from the
/// program text the graph carries.
std::map<std::string, platform::coreml::TensorDecl, std::less<>> tensorDescriptions(
    platform::bnns::Graph graph, const std::string& label) {
  const auto* bytes = static_cast<const std::byte*>(graph.data);
  const std::uint64_t offset = readU64(bytes + 32);
  const std::uint64_t size = readU64(bytes + 40);
  // The offset counts from the start of the graph data. This is a view into the graph's own bytes,
  // not a copy, so the graph has to stay mapped while the text is parsed.
  const std::string_view text(reinterpret_cast<const char*>(bytes + offset), size);
  const platform::coreml::ProgramText program = platform::coreml::parseProgramText(text, label);
  std::map<std::string, platform::coreml::TensorDecl, std::less<>> byName;
  // emplace keeps the first entry for a name, so an input wins over an output or a state of the
  // same name.
  for (const auto* list : {&program.inputs, &program.outputs, &program.states}) {
    for (const auto& decl : *list) byName.emplace(decl.name, decl);
  }
  return byName;
}

}  // namespace

std::optional<std::filesystem::path> DPDFNetBNNSEngine::bundledGraphURL(DPDFNetVariant variant) {
  return dpdfnetResourceBundle()->url(resourceName(variant), "bnnsgraph");
}

std::shared_ptr<const core::BNNSMappedGraph> DPDFNetBNNSEngine::loadMappedGraph(
    DPDFNetVariant variant) {
  // The store fingerprints the model, so it is needed even beside a bundled graph.
  const auto model = modelURL(variant);
  if (!model) throw SonarelError::resourceNotFound(resourceName(variant) + ".mlmodelc");
  return core::BNNSGraphStore::loadGraph(resourceName(variant), *model, bundledGraphURL(variant));
}

std::shared_ptr<DPDFNetBNNSEngine> DPDFNetBNNSEngine::create(
    DPDFNetVariant variant, const core::ModelLoadingProgress& progress) {
  report(progress, core::ModelLoadingState::loading());
  try {
    auto engine = std::make_shared<DPDFNetBNNSEngine>(variant, loadMappedGraph(variant));
    report(progress, core::ModelLoadingState::ready());
    return engine;
  } catch (...) {
    core::reportFailureAndThrow(progress, std::current_exception());
  }
}

platform::concurrency::Task<std::shared_ptr<DPDFNetBNNSEngine>> DPDFNetBNNSEngine::createAsync(
    DPDFNetVariant variant, core::ModelLoadingProgress progress) {
  report(progress, core::ModelLoadingState::loading());
  // The step captures by reference. The variant and the step itself live in the coroutine frame,
  // which outlasts the suspension at co_await.
  auto buildStep = [&](const platform::concurrency::CancellationToken& token) {
    auto graph = loadMappedGraph(variant);
    // A cancellation that arrives during the load takes effect here, before the context and its
    // buffers are built.
    token.checkCancellation();
    return std::make_shared<DPDFNetBNNSEngine>(variant, std::move(graph));
  };
  auto build = core::onWorkerPool(buildStep);
  auto built = co_await build;
  // The worker's exception comes back as a value, so the failure is reported from this coroutine
  // after it resumes, not from inside the step.
  if (built.error) core::reportFailureAndThrow(progress, built.error);
  report(progress, core::ModelLoadingState::ready());
  co_return std::move(*built.value);
}

platform::concurrency::Task<std::shared_ptr<const core::BNNSMappedGraph>>
DPDFNetBNNSEngine::loadMappedGraphAsync(DPDFNetVariant variant) {
  auto loadStep = [&](const platform::concurrency::CancellationToken&) {
    return loadMappedGraph(variant);
  };
  auto load = core::onWorkerPool(loadStep);
  auto loaded = co_await load;
  // This form takes no progress callback, so the error is passed on without a report.
  if (loaded.error) std::rethrow_exception(loaded.error);
  co_return std::move(*loaded.value);
}

DPDFNetBNNSEngine::DPDFNetBNNSEngine(DPDFNetVariant variant,
                                     std::shared_ptr<const core::BNNSMappedGraph> graph)
    : variant_(variant), schema_(dpdfnet::schema(variant)), mappedGraph_(std::move(graph)) {
  // The destructor does not run for an object whose constructor throws, so the catch block below
  // has to free the raw buffers gathered so far.
  try {
    const std::string base = resourceName(variant_);
    initialState_ = DPDFNetCoreMLEngine::loadInitialState(variant_);
    specEScratch_.assign(static_cast<std::size_t>(2 * schema_.freqBins), 0.0f);
    context_ = platform::bnns::Context::make(mappedGraph_->graph());
    if (!context_)
      throw SonarelError::modelLoadFailed("BNNS could not create a context for " + base);
    context_->setArgumentType(platform::bnns::ArgumentType::pointer);
    const auto descriptions = tensorDescriptions(mappedGraph_->graph(), base);
    const std::size_t count = context_->argumentCount();
    // Sized once, so that each entry's index stays equal to the graph's argument position, which
    // is how execute receives them.
    arguments_.assign(count, platform::bnns::Argument{});
    std::map<std::string, ArgumentSlot, std::less<>> slots;
    for (std::size_t position = 0; position < count; ++position) {
      const std::string name(context_->argumentName(position));
      // An unnamed argument keeps its value-initialised entry and gets no buffer or slot, but
      // still counts towards the number passed to execute.
      if (name.empty()) continue;
      const auto it = descriptions.find(name);
      if (it == descriptions.end())
        throw SonarelError::modelLoadFailed("BNNS graph argument " + name + " has no tensor");
      const std::int64_t elements = it->second.count();
      const bool isHalf = it->second.type == platform::coreml::ElementType::float16;
      const std::size_t bytes = static_cast<std::size_t>(elements) * (isHalf ? 2 : 4);
      // The declared shape and the context must agree on the byte size. With 322 elements, that is
      // 644 bytes for half precision and 1288 otherwise.
      if (bytes != context_->argumentByteSize(position)) {
        throw SonarelError::modelLoadFailed("BNNS graph argument " + name + " is not fp16/fp32");
      }
      // Rounds up to a multiple of the 64-byte alignment, as aligned_alloc expects: 644 bytes
      // become 704, and an empty tensor still gets 64.
      const std::size_t allocation = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
      void* buffer = std::aligned_alloc(64, allocation);
      if (buffer == nullptr)
        throw SonarelError::modelLoadFailed("Could not allocate BNNS argument buffer");
      std::memset(buffer, 0, allocation);
      allocations_.push_back(buffer);
      // The graph is told the exact byte size, not the rounded allocation.
      arguments_[position] = {buffer, bytes};
      slots[name] = {buffer, elements, isHalf};
    }
    // Looks up an argument that predict and resetState access directly as floats. Those memcpy
    // calls do no conversion, so a half-precision tensor or another element count is refused here.
    auto requireFloat = [&](const std::string& name, std::int64_t expected) {
      const auto it = slots.find(name);
      if (it == slots.end() || it->second.isHalf || it->second.count != expected) {
        throw SonarelError::modelLoadFailed("BNNS graph has no fp32 " + name + " with " +
                                            std::to_string(expected) + " values");
      }
      return static_cast<float*>(it->second.pointer);
    };
    spec_ = requireFloat("spec", 2 * schema_.freqBins);
    stateIn_ = requireFloat("state_in", schema_.stateSize);
    specE_ = requireFloat("spec_e", 2 * schema_.freqBins);
    // State outputs may be half or single precision, so only the count is checked and the
    // precision is kept for predict. A segment with start 100 and size 50 later fills
    // stateIn_[100] to stateIn_[149].
    for (const DPDFNetStateSegment& segment : schema_.stateSegmentOutputs) {
      const std::string name = segment.outputName();
      const auto it = slots.find(name);
      if (it == slots.end() || it->second.count != segment.size) {
        throw SonarelError::modelLoadFailed("BNNS graph has no " + name + " with " +
                                            std::to_string(segment.size) + " values");
      }
      segments_.push_back({it->second.pointer, segment.size, it->second.isHalf, segment.start});
    }
    workspaceSize_ = static_cast<std::int64_t>(context_->workspaceSize());
    // A graph that needs no workspace leaves workspace_ null. Otherwise the size is rounded up to
    // whole pages: 20000 bytes with 16384-byte pages become 32768.
    if (workspaceSize_ >= 1) {
      const std::size_t page = platform::foundation::pageSize();
      const std::size_t size = (static_cast<std::size_t>(workspaceSize_) + page - 1) / page * page;
      workspace_ = std::aligned_alloc(page, size);
      if (workspace_ == nullptr)
        throw SonarelError::modelLoadFailed("Could not allocate BNNS argument buffer");
    }
    // Replaces the zeros in state_in, so the first frame starts from the same state that
    // resetState restores.
    std::memcpy(stateIn_, initialState_.data(), initialState_.size() * sizeof(float));
  } catch (...) {
    release();
    throw;
  }
}

DPDFNetBNNSEngine::~DPDFNetBNNSEngine() { release(); }

// Shared by the destructor and the constructor's catch block, so it copes with a half-built
// engine. The context goes first, while the buffers and the mapped graph still exist. Clearing the
// list and nulling workspace_ make a second call harmless.
void DPDFNetBNNSEngine::release() noexcept {
  context_.reset();
  for (void* buffer : allocations_) std::free(buffer);
  allocations_.clear();
  std::free(workspace_);
  workspace_ = nullptr;
}

// Runs one frame: copies the spectrum in, executes the graph, copies the result out and carries
// the state over to the next frame. The returned span points into specEScratch_, so the next call
// overwrites it. Calls share all buffers and must not overlap.
std::span<const float> DPDFNetBNNSEngine::predict(std::span<const float> spec, bool) {
  const std::int64_t expected = 2 * schema_.freqBins;
  if (static_cast<std::int64_t>(spec.size()) != expected) {
    throw SonarelError::invalidAudio("DPDFNet spectrum has " + std::to_string(spec.size()) +
                                     " values, expected " + std::to_string(expected));
  }
  std::memcpy(spec_, spec.data(), spec.size() * sizeof(float));
  const int status = context_->execute(arguments_.size(), arguments_.data(),
                                       static_cast<std::size_t>(workspaceSize_), workspace_);
  // Throwing before the copies below means that state_in takes nothing from the failed frame's
  // state outputs.
  if (status != 0) {
    throw SonarelError::predictionFailed("BNNS graph execution failed with status " +
                                         std::to_string(status));
  }
  std::memcpy(specEScratch_.data(), specE_, specEScratch_.size() * sizeof(float));
  for (const StateSegment& segment : segments_) {
    // state_in is single precision throughout, so half-precision segments are widened while the
    // others are copied as they are.
    if (segment.isHalf) {
      platform::foundation::convertHalfToFloat(
          static_cast<const platform::foundation::Half*>(segment.pointer),
          stateIn_ + segment.offset, static_cast<std::size_t>(segment.count));
    } else {
      std::memcpy(stateIn_ + segment.offset, segment.pointer,
                  static_cast<std::size_t>(segment.count) * sizeof(float));
    }
  }
  return specEScratch_;
}

// Rewinds only state_in. The span from the last predict keeps its values until the next call.
void DPDFNetBNNSEngine::resetState() noexcept {
  std::memcpy(stateIn_, initialState_.data(), initialState_.size() * sizeof(float));
}

}  // namespace sonarel::dpdfnet
