#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/SPSCFloatRing.h"
#include "SonarelDFN/AsyncDenoising.h"
#include "SonarelDFN/StreamingDenoiser.h"

namespace sonarel::dfn {

/// Runs a DeepFilterNet denoiser on a worker thread of its own. The caller
/// pushes samples into an input ring and pulls denoised samples from an
/// output ring; `enqueue` and `dequeue` never block, lock or allocate.
/// Flush and reset are commands that the worker executes between hops.
class AsyncStreamingDenoiser final {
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

  /// Producer side: queues all `count` samples (true) or none (false).
  bool enqueue(const float* samples, std::int64_t count) noexcept;
  /// Consumer side: copies up to `capacity` denoised samples out.
  std::int64_t dequeue(float* destination, std::int64_t capacity) noexcept;
  std::int64_t pendingInputSamples() const noexcept { return inputRing_.fill(); }
  std::int64_t availableOutputSamples() const noexcept { return outputRing_.fill(); }

  /// Processes everything queued, the final partial hop included, then
  /// flushes the engine. Only in `running`.
  void requestFlush();
  /// Discards queued input and output and resets the engine. In every state
  /// but `resetRequested`, `stopping` and `stopped`.
  void requestReset();
  /// Ends the worker; may be called more than once, from any thread.
  void stop();
  DiagnosticsSnapshot diagnostics() const;

  State state() const noexcept {
    return static_cast<State>(state_.load(std::memory_order_acquire));
  }

  static constexpr const char* workerThreadName = "Sonarel.AsyncStreamingDenoiser";

 private:
  enum class CommandKind : std::uint8_t { flush, reset };
  struct Command {
    std::uint64_t generation;
    CommandKind kind;
  };

  void workerLoop();
  bool drainInputRing();
  void processQueuedHop();
  void processRemainder();
  void writeOutput(std::span<const float> samples);
  void recordFailure(const std::string& description);
  void recordDuration(double milliseconds);
  void handleFlushCommand();
  void handleResetCommand();
  std::uint64_t enqueueCommand(CommandKind kind);
  bool engineFailed() const noexcept;

  std::shared_ptr<AsyncDenoising> denoiser_;
  std::atomic<std::int64_t> state_{static_cast<std::int64_t>(State::stopped)};
  core::SPSCFloatRing inputRing_;
  core::SPSCFloatRing outputRing_;
  std::thread workerThread_;
  std::atomic<std::thread::id> workerThreadId_{};
  std::mutex groupMutex_;
  std::condition_variable groupDone_;
  bool workerActive_ = false;
  std::counting_semaphore<> workerWakeSignal_{0};
  std::mutex commandLock_;
  mutable std::mutex diagnosticLock_;
  std::deque<Command> commands_;
  std::uint64_t nextCommandGeneration_ = 0;
  std::optional<std::string> lastErrorDescriptionStorage_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<std::uint64_t> activeEnqueueCount_{0};
  std::atomic<std::uint64_t> activeDequeueCount_{0};
  std::atomic<std::uint64_t> processedHopCount_{0};
  std::atomic<std::uint64_t> processedInputSampleCount_{0};
  std::atomic<std::uint64_t> producedOutputSampleCount_{0};
  std::atomic<std::uint64_t> droppedOutputSampleCount_{0};
  std::atomic<std::uint64_t> rejectedEnqueueCount_{0};
  std::atomic<std::uint64_t> requestedCommandGeneration_{0};
  std::atomic<std::uint64_t> completedCommandGeneration_{0};
  std::atomic<std::int64_t> inputHighWaterMark_{0};
  std::atomic<std::int64_t> outputHighWaterMark_{0};
  core::RingFillHistogramCounters inputRingFillHistogram_;
  core::RingFillHistogramCounters outputRingFillHistogram_;
  std::atomic<std::uint64_t> lastWorkerProcessTimeMsBits_{0};
  std::atomic<std::uint64_t> maxWorkerProcessTimeMsBits_{0};
  std::atomic<std::uint64_t> workerWakeSignaledCountAtomic_{0};
  std::atomic<std::uint64_t> workerWakeTimeoutCountAtomic_{0};
  // Worker thread only.
  std::vector<float> pendingInputScratch_;
  std::vector<float> drainScratch_;
  std::vector<float> hopScratch_;
  std::vector<float> outputScratch_;  // the engine's output of one hop
  // Generation of the newest command the worker has taken: while it equals
  // requestedCommandGeneration_ nothing is queued and the worker does not
  // take commandLock_.
  std::uint64_t takenCommandGeneration_ = 0;
  // Set by the worker when the engine threw and no reset has cleared it yet;
  // stops the worker from feeding a failed engine while a queued reset keeps
  // the state at `resetRequested`.
  bool workerEngineFailed_ = false;
};

std::string_view rawValueName(AsyncStreamingDenoiser::State state) noexcept;

}  // namespace sonarel::dfn
