// The DeepFilterNet model engine over a compiled BNNS graph.
#include "SonarelDFN/BNNSEngine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SonarelCore/SonarelError.h"
#include "platform/foundation/System.h"

namespace sonarel::dfn {

using core::SonarelError;
using platform::foundation::Half;

namespace {

// The constructor looks these names up in the graph and skips a name the graph lacks, so a variant
// without one of the states still loads.
const char* const kInputNames[] = {"feat_erbs",     "feat_specs",    "state_enc",
                                   "state_erb",     "state_df",      "state_erb_conv",
                                   "state_df_conv", "state_df_convp"};
const char* const kOutputNames[] = {"masks",
                                    "df_coefs",
                                    "state_enc_next",
                                    "state_erb_next",
                                    "state_df_next",
                                    "state_erb_conv_next",
                                    "state_df_conv_next",
                                    "state_df_convp_next"};
// Stems that tie a state input to its output: "enc" stands for state_enc, which the graph reads,
// and state_enc_next, which is copied over it after a successful run.
const char* const kStateNames[] = {"enc", "erb", "df", "erb_conv", "df_conv", "df_convp"};

}  // namespace

// With a count of zero `values` is not read, so it may be null then.
std::vector<float> floatArrayFromHalf(const Half* values, std::size_t count) {
  std::vector<float> out(count);
  if (count > 0) platform::foundation::convertHalfToFloat(values, out.data(), count);
  return out;
}

// Memory from calloc and from aligned_alloc is both released by free, so one deleter serves the
// argument buffers and the workspace.
void BNNSEngine::Buffer::operator()(void* p) const noexcept { std::free(p); }

// The standard variant skips the path lookup, because the constructor this delegates to rejects
// that variant before it looks at the path.
BNNSEngine::BNNSEngine(ModelVariant variant)
    : BNNSEngine(variant, variant == ModelVariant::standard ? std::nullopt : modelURL(variant)) {}

// Builds everything a prediction needs, so that predictBatchInto only fills buffers, runs the
// graph and copies results. The order matters: names are bound to positions first, the remaining
// positions are filled next, and the sizes are checked before any pointer is kept for later use.
BNNSEngine::BNNSEngine(ModelVariant variant, const std::optional<std::filesystem::path>& url) {
  const std::string raw(rawValue(variant));
  if (variant == ModelVariant::standard) {
    throw SonarelError::modelLoadFailed("BNNS Graph backend does not support variant '" + raw +
                                        "' because the model requires `specs` input");
  }
  contract_ = CoreMLModelContract{framesPerCall(variant), false, DFConstants::convLookahead,
                                  DFConstants::dfLookahead};
  if (!url) throw SonarelError::resourceNotFound(std::string(resourceName(variant)));

  platform::bnns::CompileOptions options;
  options.targetSingleThread = true;
  graph_ = platform::bnns::compileFromFile(*url, options);
  if (!graph_) throw SonarelError::modelLoadFailed("BNNS graph compilation failed for " + raw);
  context_ = platform::bnns::Context::make(graph_->graph());
  if (!context_) throw SonarelError::modelLoadFailed("BNNS context creation failed for " + raw);
  // Must agree with how `arguments_` is filled below: each entry is a raw data pointer with its
  // size in bytes.
  context_->setArgumentType(platform::bnns::ArgumentType::pointer);

  // calloc zeroes the memory, so the recurrent states start at zero without a call to resetState.
  const auto allocate = [] {
    RawBuffer buffer(std::calloc(1, bufBytes));
    if (!buffer) throw std::bad_alloc();
    return buffer;
  };
  // Starts at -1 so that `highest + 1` is a count of zero when no name is bound.
  std::int64_t highest = -1;
  const auto bind = [&](const char* name) {
    const std::int64_t pos = context_->argumentPosition(name);
    // A negative position means the graph has no such argument. No slot is made, and slotData
    // later returns null for the name.
    if (pos < 0) return;
    slots_.emplace(name, ArgSlot{pos, allocate()});
    highest = std::max(highest, pos);
  };
  for (const char* name : kInputNames) bind(name);
  for (const char* name : kOutputNames) bind(name);
  if (slots_.empty())
    throw SonarelError::modelLoadFailed("No BNNS arguments discovered for " + raw);
  // The streaming pipeline needs N masks and N coefficient sets from every
  // call; a graph without them cannot serve it.
  for (const char* required : {"masks", "df_coefs"}) {
    if (!slots_.contains(required)) {
      throw SonarelError::modelLoadFailed("BNNS graph for " + raw + " has no '" + required +
                                          "' argument");
    }
  }

  // Every position gets a buffer; the graph's own count wins when it holds
  // arguments beyond the known names.
  const auto count =
      std::max<std::size_t>(static_cast<std::size_t>(highest + 1), context_->argumentCount());
  for (std::size_t pos = 0; pos < count; ++pos) {
    // The check covers unnamed positions too, because the graph reads and writes through all these
    // buffers and a larger argument would run past the end of one.
    const std::size_t needed = context_->argumentByteSize(pos);
    if (needed > bufBytes) {
      throw SonarelError::modelLoadFailed(
          "BNNS argument '" + std::string(context_->argumentName(pos)) + "' of " + raw + " needs " +
          std::to_string(needed) + " bytes, more than the " + std::to_string(bufBytes) +
          "-byte buffer");
    }
  }
  arguments_.assign(count, platform::bnns::Argument{});
  // The map is ordered by name, while the graph expects its arguments by position, so each buffer
  // goes to its slot's own index.
  for (auto& [name, slot] : slots_)
    arguments_[static_cast<std::size_t>(slot.pos)] = {slot.rawBuffer.get(), bufBytes};
  for (std::size_t pos = 0; pos < count; ++pos) {
    // A null pointer marks a position that no known name claimed. Its buffer is owned by
    // `gapBuffers_`, and growing that vector moves the owners but not the memory, so the pointers
    // stored here stay valid.
    if (arguments_[pos].data != nullptr) continue;
    gapBuffers_.push_back(allocate());
    arguments_[pos] = {gapBuffers_.back().get(), bufBytes};
  }
  // The feature inputs must be half precision, and must fit the buffers.
  const auto n = static_cast<std::size_t>(contract_.batchFrames);
  // The engine writes the features and reads the masks and coefficients as
  // half floats: an argument of another element type (a 32-bit model) would
  // give garbage silently, so its size must be that of N half-float frames.
  for (const auto& [name, width] : {std::pair<const char*, std::size_t>{"feat_erbs", 32},
                                    {"feat_specs", 192},
                                    {"masks", 32},
                                    {"df_coefs", 960}}) {
    const auto it = slots_.find(name);
    if (it == slots_.end()) continue;
    const std::size_t bytes = context_->argumentByteSize(static_cast<std::size_t>(it->second.pos));
    // For example, with 4 frames feat_specs must take 4 * 192 * 2 = 1536 bytes; the same tensor in
    // 32-bit floats takes 3072 and is refused.
    if (bytes != n * width * sizeof(Half)) {
      throw SonarelError::invalidResource("BNNS argument '" + std::string(name) + "' of " + raw +
                                          " holds " + std::to_string(bytes) + " bytes, not " +
                                          std::to_string(n) + " × " + std::to_string(width) +
                                          " half floats");
    }
  }
  // The coefficients set the limit: at 2 bytes a value, 68 frames need 130560 bytes and fit in
  // 131072, while 69 need 132480 and do not.
  if (n * 192 * sizeof(Half) > bufBytes || n * 960 * sizeof(Half) > bufBytes) {
    throw SonarelError::modelLoadFailed("BNNS buffers cannot hold " + std::to_string(n) +
                                        " frames for " + raw);
  }

  const std::size_t page = platform::foundation::pageSize();
  workspaceSize_ = std::max(context_->workspaceSize() + page, page);
  // aligned_alloc wants a size that is a multiple of the alignment. With a 4096-byte page, a
  // workspace of 5000 becomes 9096 with the spare page and is rounded up to 12288.
  workspaceSize_ = (workspaceSize_ + page - 1) / page * page;
  workspace_.reset(std::aligned_alloc(page, workspaceSize_));
  if (!workspace_) throw std::bad_alloc();

  // Sized for feat_specs, the wider of the two feature inputs; feat_erbs needs 32 values a frame
  // and reuses the same space.
  floatScratch_.resize(n * 192);
  // These pointers stay valid because `slots_` is not changed after construction and owns the
  // buffers. A null one means the graph lacks that argument.
  featErbs_ = slotData("feat_erbs");
  featSpecs_ = slotData("feat_specs");
  masks_ = slotData("masks");
  coefs_ = slotData("df_coefs");
  for (const char* stem : kStateNames) {
    const void* next = slotData(std::string("state_") + stem + "_next");
    void* state = slotData(std::string("state_") + stem);
    // A state is carried over when the graph has both ends of the pair; half a pair is left out.
    if (next != nullptr && state != nullptr) stateCarries_.emplace_back(next, state);
  }
}

BNNSEngine::~BNNSEngine() = default;

void* BNNSEngine::slotData(const std::string& name) const {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : it->second.rawBuffer.get();
}

// Clears the states together with the old features and outputs, so the next batch starts as the
// first one did. Gap buffers and the workspace are left as they are.
void BNNSEngine::resetState() {
  for (auto& [name, slot] : slots_) std::memset(slot.rawBuffer.get(), 0, bufBytes);
}

// Allocates a new result on each call; a caller that streams can keep one and pass it to
// predictBatchInto instead.
DFBatchPrediction BNNSEngine::predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                           FrameList featReal, FrameList featImag) {
  DFBatchPrediction result;
  predictBatchInto(specReal, specImag, erb, featReal, featImag, result);
  return result;
}

// The two spectrum lists are ignored, since the constructor refuses the variant that needs them.
// The steps are check, pack, execute, carry the states, unpack; a bad frame is refused before any
// buffer is touched.
void BNNSEngine::predictBatchInto(FrameList, FrameList, FrameList erb, FrameList featReal,
                                  FrameList featImag, DFBatchPrediction& result) {
  const auto n = static_cast<std::size_t>(contract_.batchFrames);
  const auto framesOK = [n](FrameList list, std::size_t width) {
    // Extra frames and extra values in a frame are accepted and ignored; too few of either would
    // be read out of bounds below.
    if (list.size() < n) return false;
    return std::all_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n),
                       [width](std::span<const float> f) { return f.size() >= width; });
  };
  if (!framesOK(erb, 32) || !framesOK(featReal, 96) || !framesOK(featImag, 96)) {
    throw SonarelError::predictionFailed("Expected " + std::to_string(n) +
                                         " frames of 32, 96 and 96 values");
  }

  if (void* data = featErbs_) {
    for (std::size_t i = 0; i < n; ++i)
      std::copy_n(erb[i].begin(), 32, floatScratch_.begin() + static_cast<std::ptrdiff_t>(i * 32));
    platform::foundation::convertFloatToHalf(floatScratch_.data(), static_cast<Half*>(data),
                                             n * 32);
  }
  if (void* data = featSpecs_) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 96; ++k) {
        // Real and imaginary parts alternate. Bin 2 of frame 1 goes to 192 + 4 = 196, and its
        // imaginary part to 197.
        floatScratch_[i * 192 + 2 * k] = featReal[i][k];
        floatScratch_[i * 192 + 2 * k + 1] = featImag[i][k];
      }
    }
    platform::foundation::convertFloatToHalf(floatScratch_.data(), static_cast<Half*>(data),
                                             n * 192);
  }

  const int status =
      context_->execute(arguments_.size(), arguments_.data(), workspaceSize_, workspace_.get());
  // Throwing here skips the state carry, so outputs of a failed run do not become the next input
  // states.
  if (status != 0)
    throw SonarelError::predictionFailed("BNNS execute returned " + std::to_string(status));

  // Copies whole buffers, which is possible because all of them have the same size, whatever the
  // state's real length.
  for (const auto& [next, state] : stateCarries_) std::memcpy(state, next, bufBytes);

  // An output the graph lacks leaves its list empty.
  const auto unpack = [n](const void* data, std::size_t width,
                          std::vector<std::vector<float>>& frames) {
    if (data == nullptr) {
      frames.clear();
      return;
    }
    // Resizing keeps the storage of a result that is passed in again, so repeated calls of the
    // same batch size need no new vectors.
    frames.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      frames[i].resize(width);
      platform::foundation::convertHalfToFloat(static_cast<const Half*>(data) + i * width,
                                               frames[i].data(), width);
    }
  };
  unpack(masks_, 32, result.masks);
  unpack(coefs_, 960, result.coefs);
}

}  // namespace sonarel::dfn
