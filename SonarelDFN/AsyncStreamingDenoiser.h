// The DeepFilterNet asynchronous runtime: a denoiser on a worker thread behind lock-free rings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SonarelCore/AsyncEngineRuntime.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelDFN/AsyncDenoising.h"
#include "SonarelDFN/StreamingDenoiser.h"

namespace sonarel::dfn {

/// Runs a DeepFilterNet denoiser on a worker thread of its own. The caller
/// pushes samples into an input ring and pulls denoised samples from an
/// output ring; `enqueue` and `dequeue` never block, lock or allocate.
/// Flush and reset are commands that the worker executes between hops.
class AsyncStreamingDenoiser final : private core::AsyncEngineRuntime {
 public:
  enum class State : std::int64_t {
    running = 0,
    flushRequested = 1,
    flushed = 2,
    resetRequested = 3,
    stopping = 4,
    stopped = 5,
    failed = 6,
  };

  struct DiagnosticsSnapshot {
    State state = State::stopped;
    bool isAcceptingInput = false;
    std::int64_t pendingInputSamples = 0;
    std::int64_t availableOutputSamples = 0;
    std::int64_t inputCapacity = 0;
    std::int64_t outputCapacity = 0;
    std::int64_t inputHighWaterMark = 0;
    std::int64_t outputHighWaterMark = 0;
    std::array<std::uint64_t, 10> inputRingFillHistogram{};
    std::array<std::uint64_t, 10> outputRingFillHistogram{};
    std::uint64_t rejectedEnqueueCount = 0;
    std::uint64_t droppedOutputSampleCount = 0;
    std::uint64_t processedInputSampleCount = 0;
    std::uint64_t producedOutputSampleCount = 0;
    std::uint64_t processedHopCount = 0;
    std::uint64_t requestedCommandGeneration = 0;
    std::uint64_t completedCommandGeneration = 0;
    double lastWorkerProcessTimeMs = 0;
    double maxWorkerProcessTimeMs = 0;
    std::optional<std::string> lastErrorDescription;
    std::uint64_t workerWakeSignaledCount = 0;
    std::uint64_t workerWakeTimeoutCount = 0;

    friend bool operator==(const DiagnosticsSnapshot&, const DiagnosticsSnapshot&) = default;
  };

  /// Creates the denoiser for `config` and wraps it in a running runtime.
  static platform::concurrency::Task<std::shared_ptr<AsyncStreamingDenoiser>> create(
      StreamingDenoiser::Config config, std::int64_t inputCapacity, std::int64_t outputCapacity,
      core::ModelLoadingProgress progress = {});
  /// `create` on the calling thread.
  static std::shared_ptr<AsyncStreamingDenoiser> createSynchronously(
      const StreamingDenoiser::Config& config, std::int64_t inputCapacity,
      std::int64_t outputCapacity, const core::ModelLoadingProgress& progress = {});

  /// Starts the worker; on return the state is `running`.
  AsyncStreamingDenoiser(std::shared_ptr<AsyncDenoising> denoiser, std::int64_t inputCapacity,
                         std::int64_t outputCapacity);
  /// Stops the worker first.
  ~AsyncStreamingDenoiser();
  AsyncStreamingDenoiser(const AsyncStreamingDenoiser&) = delete;
  AsyncStreamingDenoiser& operator=(const AsyncStreamingDenoiser&) = delete;

  using AsyncEngineRuntime::availableOutputSamples;
  using AsyncEngineRuntime::dequeue;
  using AsyncEngineRuntime::enqueue;
  using AsyncEngineRuntime::isCaughtUp;
  using AsyncEngineRuntime::pendingInputSamples;
  using AsyncEngineRuntime::requestFlush;
  using AsyncEngineRuntime::requestReset;
  using AsyncEngineRuntime::stop;
  using AsyncEngineRuntime::workerWaitLimit;
  DiagnosticsSnapshot diagnostics() const;

  State state() const noexcept { return static_cast<State>(runtimeState()); }

  static constexpr const char* workerThreadName = "Sonarel.AsyncStreamingDenoiser";

 private:
  void consumeInput(std::span<const float> samples) override;
  void processRemainder() override;
  void flushEngine() override;
  void resetEngine() override;
  void clearWorkerBuffers() override;
  std::int64_t inputWakeThreshold() const override;

  std::shared_ptr<AsyncDenoising> denoiser_;
  // Worker thread only.
  std::vector<float> pendingInputScratch_;
  std::vector<float> hopScratch_;
  std::vector<float> outputScratch_;  // the engine's output of one hop
};

std::string_view rawValueName(AsyncStreamingDenoiser::State state) noexcept;

}  // namespace sonarel::dfn
