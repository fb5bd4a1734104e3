// The DeepFilterNet asynchronous runtime: a denoiser on a worker thread behind lock-free rings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SonarelCore/AsyncEngineRuntime.h"
#include "SonarelCore/AsyncRuntimeDiagnostics.h"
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
  using State = core::AsyncRuntimeState;
  using DiagnosticsSnapshot = core::AsyncRuntimeDiagnostics;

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
  using AsyncEngineRuntime::waitForOutput;
  using AsyncEngineRuntime::workerWaitLimit;
  DiagnosticsSnapshot diagnostics() const;

  State state() const noexcept { return runtimeState(); }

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

}  // namespace sonarel::dfn
