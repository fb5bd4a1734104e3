// The DPDFNet asynchronous runtime: resampling, catch-up and workgroup over the shared runtime.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SonarelCore/AsyncEngineRuntime.h"
#include "SonarelCore/AsyncRuntimeDiagnostics.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/SPSCFloatRing.h"
#include "SonarelCore/StreamingPolyphaseResampler.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "platform/concurrency/Realtime.h"

namespace sonarel::dpdfnet {

/// The lock-free ring family under this module's names.
using DPDFSPSCFloatRing = core::SPSCFloatRing;
using DPDFCachePaddedAtomicInt = core::CachePaddedAtomicInt;
using RingFillHistogramCounters = core::RingFillHistogramCounters;

/// A workgroup membership of the worker thread: the work interval, the join
/// token, the absolute-time base, and whether the thread holds real-time
/// scheduling (where the system refuses it, the thread runs on under ordinary
/// scheduling; the refusal is logged once, when the worker starts).
struct RealtimeWorkgroupMembership {
  std::shared_ptr<platform::concurrency::Workgroup> workgroup;
  platform::concurrency::Workgroup::JoinToken token;
  std::uint32_t timebaseNumer = 1;
  std::uint32_t timebaseDenom = 1;
  bool policySet = false;
};

/// Takes real-time scheduling (platform::concurrency::requestRealtimePriority,
/// real-time only; kept when the thread holds it already) for a feasible
/// constraint, creates the named audio work interval and joins it. Nothing when
/// the interval cannot be made or joined; a policy already set is then reverted.
std::unique_ptr<RealtimeWorkgroupMembership> joinRealtimeWorkgroup(const std::string& name,
                                                                   std::uint64_t periodNs,
                                                                   std::uint64_t computationNs,
                                                                   std::uint64_t constraintNs);
/// Opens an interval from now to now + one period; 0 when opened.
int startWorkgroupInterval(RealtimeWorkgroupMembership& membership, std::uint64_t periodNs);
void finishWorkgroupInterval(RealtimeWorkgroupMembership& membership);
/// Leaves, releases the work interval and reverts the thread's policy.
void leaveRealtimeWorkgroup(std::unique_ptr<RealtimeWorkgroupMembership> membership);
void revertThreadPolicy();

/// Runs a DPDFNet enhancer on a worker thread of its own behind two rings at
/// the host rate, converting 48 kHz ↔ 16 kHz when the engine runs at another
/// rate. Same states, commands and counters as the DeepFilterNet runtime;
/// `enqueue` and `dequeue` never block, lock or allocate.
class AsyncDPDFNetEnhancer final : private core::AsyncEngineRuntime {
 public:
  using State = core::AsyncRuntimeState;

  /// The shared statistics, and the rates, the resampler and the catch-up.
  struct DiagnosticsSnapshot : core::AsyncRuntimeDiagnostics {
    std::int64_t hostSampleRate = 0;
    std::int64_t engineSampleRate = 0;
    std::uint64_t resamplerInputSamples = 0;
    std::uint64_t resamplerOutputSamples = 0;
    std::uint64_t outputRingOverrunCount = 0;
    std::uint64_t catchUpHopCount = 0;

    friend bool operator==(const DiagnosticsSnapshot&, const DiagnosticsSnapshot&) = default;
  };

  /// Validates the backend and the host rate, builds the predictor and the
  /// enhancer, and starts the runtime.
  static std::shared_ptr<AsyncDPDFNetEnhancer> create(
      const DPDFNetEnhancer::Config& config, std::optional<std::int64_t> hostSampleRate,
      std::int64_t inputCapacity, std::int64_t outputCapacity, bool realtime = false,
      const core::ModelLoadingProgress& progress = {});
  /// `create` as a task: the validations on the caller, the predictor through
  /// `DPDFNetEnhancer::makePredictorAsync` (loads on the worker pool, progress
  /// on the awaiting executor, cancellation honoured).
  static platform::concurrency::Task<std::shared_ptr<AsyncDPDFNetEnhancer>> createAsync(
      DPDFNetEnhancer::Config config, std::optional<std::int64_t> hostSampleRate,
      std::int64_t inputCapacity, std::int64_t outputCapacity, bool realtime = false,
      core::ModelLoadingProgress progress = {});

  /// Starts the worker; on return the state is `running`.
  AsyncDPDFNetEnhancer(std::shared_ptr<DPDFNetAsyncEnhancing> enhancer,
                       std::optional<std::int64_t> hostSampleRate, std::int64_t inputCapacity,
                       std::int64_t outputCapacity, bool realtime);
  ~AsyncDPDFNetEnhancer();
  AsyncDPDFNetEnhancer(const AsyncDPDFNetEnhancer&) = delete;
  AsyncDPDFNetEnhancer& operator=(const AsyncDPDFNetEnhancer&) = delete;

  using AsyncEngineRuntime::availableOutputSamples;
  using AsyncEngineRuntime::dequeue;
  using AsyncEngineRuntime::enqueue;
  using AsyncEngineRuntime::isCaughtUp;
  using AsyncEngineRuntime::pendingInputSamples;
  using AsyncEngineRuntime::requestFlush;
  using AsyncEngineRuntime::requestReset;
  using AsyncEngineRuntime::stop;
  using AsyncEngineRuntime::waitForOutput;
  DiagnosticsSnapshot diagnostics() const;

  State state() const noexcept { return runtimeState(); }
  std::int64_t hopSize() const noexcept { return hopSize_; }
  std::int64_t hostSampleRate() const noexcept { return hostSampleRate_; }
  std::int64_t engineSampleRate() const noexcept { return engineSampleRate_; }
  std::int64_t resamplerInputChunkSize() const noexcept { return resamplerInputChunkSize_; }
  const core::StreamingPolyphaseResampler* inputResampler() const noexcept {
    return inputResampler_.get();
  }
  const core::StreamingPolyphaseResampler* outputResampler() const noexcept {
    return outputResampler_.get();
  }
  /// The worker's period: hopSize × 1e9 / engineSampleRate nanoseconds.
  std::uint64_t periodNanoseconds() const noexcept { return periodNs_; }
  /// Whether the worker is a workgroup member right now, and how often it joined.
  bool isWorkgroupMember() const noexcept {
    return workgroupMember_.load(std::memory_order_acquire);
  }
  std::uint64_t workgroupJoinCount() const noexcept {
    return workgroupJoinCount_.load(std::memory_order_acquire);
  }
  std::uint64_t workgroupLeaveCount() const noexcept {
    return workgroupLeaveCount_.load(std::memory_order_acquire);
  }
  /// Uptimes (ns) of the worker's latest join and leave, 0 before the first.
  std::uint64_t lastWorkgroupJoinUptime() const noexcept {
    return lastJoinUptime_.load(std::memory_order_acquire);
  }
  std::uint64_t lastWorkgroupLeaveUptime() const noexcept {
    return lastLeaveUptime_.load(std::memory_order_acquire);
  }

  static constexpr const char* workerThreadName = "Sonarel.AsyncDPDFNetEnhancer";
  static constexpr const char* workgroupName = "Sonarel.DPDFNet";

 private:
  void consumeInput(std::span<const float> samples) override;
  void processRemainder() override;
  void flushEngine() override;
  void resetEngine() override;
  void beforeRingReset() override;
  void clearWorkerBuffers() override;
  void onWorkerStart() override;
  void onPassBegin() override;
  void onCommandStart() override;
  void onPassEnd() override;
  void onIdle(bool commandWaiting) override;
  void onWorkerExit() override;

  void runPendingHops();
  void processQueuedHop(bool catchUp);
  void resamplePendingInput();
  void writeEngineOutput(std::span<const float> samples);
  void appendToEngineFifo(const float* samples, std::int64_t count);
  // Real-time membership (worker thread only).
  void joinWorkgroup();
  void leaveWorkgroup(std::uint64_t now);

  std::shared_ptr<DPDFNetAsyncEnhancing> enhancer_;
  std::int64_t hopSize_;
  std::int64_t hostSampleRate_;
  std::int64_t engineSampleRate_;
  std::atomic<std::uint64_t> catchUpHopCount_{0};
  std::atomic<std::uint64_t> liveResamplerInputSamples_{0};
  std::atomic<std::uint64_t> liveResamplerOutputSamples_{0};
  std::unique_ptr<core::StreamingPolyphaseResampler> inputResampler_;
  std::unique_ptr<core::StreamingPolyphaseResampler> outputResampler_;
  std::int64_t resamplerInputChunkSize_;
  // Worker thread only.
  std::vector<float> pendingInputScratch_;
  std::vector<float> engineFifo_;
  std::vector<float> hopScratch_;
  std::vector<float> downSampleScratch_;
  std::vector<float> upSampleScratch_;
  std::vector<float> outputScratch_;  // the engine's output of one hop
  // Real-time worker state (worker thread only, except the observers).
  bool realtime_;
  std::uint64_t periodNs_;
  std::unique_ptr<RealtimeWorkgroupMembership> membership_;
  bool intervalOpen_ = false;
  std::uint64_t windowStartUptime_ = 0;
  std::uint64_t windowStartCPU_ = 0;
  std::uint64_t earliestRejoin_ = 0;
  std::atomic<bool> workgroupMember_{false};
  std::atomic<std::uint64_t> workgroupJoinCount_{0};
  std::atomic<std::uint64_t> workgroupLeaveCount_{0};
  std::atomic<std::uint64_t> lastJoinUptime_{0};
  std::atomic<std::uint64_t> lastLeaveUptime_{0};
};

}  // namespace sonarel::dpdfnet
