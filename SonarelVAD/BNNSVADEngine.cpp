// The Silero VAD network compiled to a graph and run on the CPU.
#include "SonarelVAD/BNNSVADEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/detail/Chunk.h"
#include "SonarelVAD/detail/Errors.h"
#include "platform/foundation/System.h"

namespace sonarel::vad {

namespace bnns = platform::bnns;

namespace {
// Throws resourceNotFound when no model is found for the variant, so the delegating constructor
// fails here, before any graph or buffer exists.
std::filesystem::path bundleModel(VADModelVariant v) {
  auto url = modelURL(v);
  if (!url)
    detail::throwError(detail::ErrorKind::resourceNotFound,
                       "Model not found: " + std::string(resourceName(v)) + ".mlmodelc");
  return *url;
}
}  // namespace

// Size for each of the six tensor buffers: the audio input in bytes, but at least 4096. The
// 512-byte states and the 4-byte output fit well within that floor. reset() computes the same size
// again, so the two must change together.
size_t BNNSVADEngine::allocationSize(VADModelVariant v) {
  return std::max<size_t>(size_t(inputSamples(v)) * sizeof(float), 4096);
}

BNNSVADEngine::BNNSVADEngine(VADModelVariant variant)
    : BNNSVADEngine(variant, bundleModel(variant)) {}

BNNSVADEngine::BNNSVADEngine(VADModelVariant variant, const std::filesystem::path& model)
    : variant_(variant) {
  bnns::CompileOptions options;
  options.targetSingleThread = true;
  graph_ = bnns::compileFromFile(model, options);
  if (!graph_)
    detail::throwError(
        detail::ErrorKind::modelLoadFailed,
        "BNNS graph compilation failed for silero_vad_v6 (" + std::string(rawValue(variant)) + ")");
  context_ = bnns::Context::make(graph_->graph());
  if (!context_)
    detail::throwError(detail::ErrorKind::modelLoadFailed, "BNNS context creation failed");
  context_->setArgumentType(bnns::ArgumentType::pointer);

  static const char* const kNames[6] = {"audio_input", "hidden_state",     "cell_state",
                                        "vad_output",  "new_hidden_state", "new_cell_state"};
  // Argument positions come from the compiled graph and are looked up by name, so the code assumes
  // no order. A negative position means the name is unknown, and loading stops.
  int64_t positions[6];
  int64_t largest = -1;
  for (int i = 0; i < 6; ++i) {
    positions[i] = context_->argumentPosition(kNames[i]);
    if (positions[i] < 0)
      detail::throwError(detail::ErrorKind::modelLoadFailed,
                         std::string("BNNS argument '") + kNames[i] + "' not found");
    largest = std::max(largest, positions[i]);
  }

  // One block holds the six buffers, each of the same allocation size.
  const size_t alloc = allocationSize(variant);
  std::byte** buffers[6] = {&audioBuf_,  &hiddenInBuf_,  &cellInBuf_,
                            &vadOutBuf_, &hiddenOutBuf_, &cellOutBuf_};
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 64.
  // Zeroing gives the first prediction an empty recurrent state.
  for (auto* b : buffers) {
    *b = static_cast<std::byte*>(std::aligned_alloc(64, (alloc + 63) / 64 * 64));
    if (!*b) throw std::bad_alloc();
    std::memset(*b, 0, alloc);
  }
  audioBufBytes_ = size_t(inputSamples(variant)) * sizeof(float);

  // The table is indexed by graph position, so it needs largest + 1 entries: positions 0 to 5 give
  // six. A slot that none of the six names claims keeps the output buffer as a valid pointer.
  arguments_.assign(size_t(largest + 1), bnns::Argument{vadOutBuf_, alloc});
  for (int i = 0; i < 6; ++i) arguments_[size_t(positions[i])] = bnns::Argument{*buffers[i], alloc};

  const size_t page = platform::foundation::pageSize();
  // One spare page is added to what the context asks for, and the allocation is then rounded up to
  // whole pages. With 4096-byte pages and a need of 10000, workspaceSize_ is 14096 and the block
  // is 16384 bytes.
  workspaceSize_ = std::max(context_->workspaceSize() + page, page);
  workspace_ = std::aligned_alloc(page, (workspaceSize_ + page - 1) / page * page);
  if (!workspace_) throw std::bad_alloc();
  contextBuffer_.fill(0.0f);
}

BNNSVADEngine::~BNNSVADEngine() {
  std::free(workspace_);
  for (auto* b : {audioBuf_, hiddenInBuf_, cellInBuf_, vadOutBuf_, hiddenOutBuf_, cellOutBuf_})
    std::free(b);
}

// The network sees the last 64 samples of the previous chunk followed by this one. The context,
// hidden and cell state carry over between calls, so chunks must arrive in stream order.
float BNNSVADEngine::predict(std::span<const float> chunk) {
  detail::checkChunk(variant_, chunk);
  const float* last = chunk.data() + chunk.size() - kContextSize;
  // Silence skips the network and leaves the recurrent state as it was. The context still moves
  // on, so the next chunk is joined to the samples that really came before it.
  if (detail::isSilent(chunk)) {
    std::copy(last, last + kContextSize, contextBuffer_.begin());
    return 0.0f;
  }
  auto* audio = reinterpret_cast<float*>(audioBuf_);
  std::copy(contextBuffer_.begin(), contextBuffer_.end(), audio);
  std::copy(chunk.begin(), chunk.end(), audio + kContextSize);
  // Saved before the run, so a non-zero status leaves the context already advanced while the
  // hidden and cell inputs still hold the previous state.
  std::copy(last, last + kContextSize, contextBuffer_.begin());

  const int status =
      context_->execute(arguments_.size(), arguments_.data(), workspaceSize_, workspace_);
  if (status != 0)
    detail::throwError(detail::ErrorKind::predictionFailed,
                       "BNNS VAD execute returned " + std::to_string(status));
  float probability;
  std::memcpy(&probability, vadOutBuf_, sizeof probability);
  const auto finite = [](const void* buffer, size_t bytes) {
    const auto* values = static_cast<const float*>(buffer);
    return std::all_of(values, values + bytes / sizeof(float),
                       [](float v) { return std::isfinite(v); });
  };
  if (!std::isfinite(probability) || !finite(hiddenOutBuf_, stateBufBytes_) ||
      !finite(cellOutBuf_, stateBufBytes_)) {
    // Huge samples overflow inside the model; a NaN kept in the state
    // would make every later probability NaN.
    reset();
    detail::throwError(detail::ErrorKind::predictionFailed,
                       "Model produced a non-finite value; its state was reset");
  }
  // The outputs become the next call's inputs only after every value has passed the finite check.
  std::memcpy(hiddenInBuf_, hiddenOutBuf_, stateBufBytes_);
  std::memcpy(cellInBuf_, cellOutBuf_, stateBufBytes_);
  return probability;
}

// Leaves the audio buffer alone, because predict() writes it before each run.
void BNNSVADEngine::reset() noexcept {
  const size_t n = std::max<size_t>(audioBufBytes_, 4096);
  for (auto* b : {hiddenInBuf_, cellInBuf_, vadOutBuf_, hiddenOutBuf_, cellOutBuf_})
    std::memset(b, 0, n);
  contextBuffer_.fill(0.0f);
}

}  // namespace sonarel::vad
