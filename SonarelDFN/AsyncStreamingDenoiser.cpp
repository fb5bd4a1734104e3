// The DeepFilterNet asynchronous runtime; its engine runs on the runtime's worker thread.
#include "SonarelDFN/AsyncStreamingDenoiser.h"

#include <algorithm>

namespace sonarel::dfn {

namespace {

using State = AsyncStreamingDenoiser::State;

constexpr std::size_t kHop = 480;
constexpr std::size_t kDrainSamples = 1920;
constexpr std::size_t kPendingReserve = 2400;
// Room for one hop's output: an engine that runs its network on batches of
// frames returns a whole batch at once.
constexpr std::size_t kOutputReserve = 16 * kHop;

static_assert(static_cast<std::int64_t>(State::failed) ==
                  static_cast<std::int64_t>(core::AsyncRuntimeState::failed) &&
              static_cast<std::int64_t>(State::stopped) ==
                  static_cast<std::int64_t>(core::AsyncRuntimeState::stopped));

}  // namespace

platform::concurrency::Task<std::shared_ptr<AsyncStreamingDenoiser>> AsyncStreamingDenoiser::create(
    StreamingDenoiser::Config config, std::int64_t inputCapacity, std::int64_t outputCapacity,
    core::ModelLoadingProgress progress) {
  // A named task: GCC 12 destroys the temporaries of a throwing co_await
  // expression twice.
  auto load = StreamingDenoiser::create(config, std::move(progress));
  std::shared_ptr<StreamingDenoiser> engine = co_await std::move(load);
  co_return std::make_shared<AsyncStreamingDenoiser>(std::move(engine), inputCapacity,
                                                     outputCapacity);
}

std::shared_ptr<AsyncStreamingDenoiser> AsyncStreamingDenoiser::createSynchronously(
    const StreamingDenoiser::Config& config, std::int64_t inputCapacity,
    std::int64_t outputCapacity, const core::ModelLoadingProgress& progress) {
  std::shared_ptr<StreamingDenoiser> engine =
      StreamingDenoiser::createSynchronously(config, progress);
  return std::make_shared<AsyncStreamingDenoiser>(std::move(engine), inputCapacity, outputCapacity);
}

AsyncStreamingDenoiser::AsyncStreamingDenoiser(std::shared_ptr<AsyncDenoising> denoiser,
                                               std::int64_t inputCapacity,
                                               std::int64_t outputCapacity)
    : AsyncEngineRuntime(inputCapacity, outputCapacity, kDrainSamples, kDrainSamples),
      denoiser_(std::move(denoiser)),
      hopScratch_(kHop, 0.0f) {
  pendingInputScratch_.reserve(kPendingReserve);
  outputScratch_.reserve(kOutputReserve);
  startWorker(workerThreadName);
}

AsyncStreamingDenoiser::~AsyncStreamingDenoiser() { stopWorker(); }

AsyncStreamingDenoiser::DiagnosticsSnapshot AsyncStreamingDenoiser::diagnostics() const {
  DiagnosticsSnapshot d;
  fillDiagnostics(d, /*errorLocked=*/false);
  return d;
}

// ---------------------------------------------------------------------------
// Worker side

void AsyncStreamingDenoiser::consumeInput(std::span<const float> samples) {
  pendingInputScratch_.insert(pendingInputScratch_.end(), samples.begin(), samples.end());
  while (pendingInputScratch_.size() >= kHop) {
    std::copy_n(pendingInputScratch_.begin(), kHop, hopScratch_.begin());
    pendingInputScratch_.erase(pendingInputScratch_.begin(), pendingInputScratch_.begin() + kHop);
    runTimed([this] {
      denoiser_->processInto(hopScratch_, outputScratch_);
      writeOutput(outputScratch_);
      processedHopCount_.fetch_add(1, std::memory_order_relaxed);
    });
    if (engineFailed()) break;
  }
}

void AsyncStreamingDenoiser::processRemainder() {
  if (pendingInputScratch_.empty()) return;
  runTimed([this] {
    const std::vector<float> output = denoiser_->process(pendingInputScratch_);
    pendingInputScratch_.clear();
    writeOutput(output);
  });
}

void AsyncStreamingDenoiser::flushEngine() { writeOutput(denoiser_->flush()); }

void AsyncStreamingDenoiser::resetEngine() { denoiser_->reset(); }

void AsyncStreamingDenoiser::clearWorkerBuffers() { pendingInputScratch_.clear(); }

// The worker sleeps until the engine's next output can be made: a batching
// engine then wakes it once per batch instead of once per hop.
std::int64_t AsyncStreamingDenoiser::inputWakeThreshold() const {
  return denoiser_->samplesUntilNextOutput() -
         static_cast<std::int64_t>(pendingInputScratch_.size());
}

}  // namespace sonarel::dfn
