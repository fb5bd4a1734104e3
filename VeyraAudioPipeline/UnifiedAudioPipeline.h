// The leg from a microphone through an engine to an output: audio threads and a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"
#include "VeyraAudioPipeline/EngineAdapter.h"
#include "VeyraAudioPipeline/PipelineReports.h"
#include "VeyraAudioPipeline/PipelineVADGateFactory.h"
#include "VeyraAudioPipeline/Ring.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "VeyraAudioPipeline/VADOnsetDetector.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/WakeSignal.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"

namespace veyra::pipeline {

/// How a leg reads a playback device's rate.
struct OutputRateResolver {
  std::function<double(std::uint32_t)> actualSampleRate;
  std::function<double(std::uint32_t)> nominalSampleRate;

  /// Through DeviceDiscovery (actual rate 0 when unreadable, nominal 48000).
  static OutputRateResolver coreAudio();
  static constexpr double validMinimum = 8000;
  static constexpr double validMaximum = 384000;
  /// Actual when positive, else nominal when positive, else `fallback`;
  /// throws `outputRateMismatch` outside 8000 ... 384000 Hz.
  double resolve(std::uint32_t deviceID, double fallback) const;
};

/// Converts the capture rate to 48 kHz for the worker, one chunk at a time.
class InputRateConverter {
 public:
  virtual ~InputRateConverter() = default;
  /// Converts all `count` input frames; writes at most `capacity` frames and
  /// answers how many. Nothing when the converter produced no float data.
  /// May throw; the message is reported.
  virtual std::optional<std::size_t> convert(const float* input, std::size_t count, float* output,
                                             std::size_t capacity) = 0;
};

/// Inputs that only tests give a leg.
struct UnifiedAudioPipelineTestHooks {
  /// Used instead of a gate built from the configuration.
  std::shared_ptr<PipelineVADGating> vadGate;
  /// Builds no audio units.
  bool skipAudioUnits = false;
  /// `start` creates no worker thread; the test runs the worker with `runWorkerUntilIdle`.
  bool manualWorker = false;
  /// Worker thread creation fails.
  bool failThreadCreation = false;
  /// Uptime in nanoseconds (callback times, stall rule); default the monotonic clock.
  std::function<std::uint64_t()> uptimeNanoseconds;
  /// The input converter for a capture rate; default libsoxr without priming.
  std::function<std::unique_ptr<InputRateConverter>(double nativeRate)> makeInputConverter;
};
/// One duplex leg: a hardware input unit rendering a capture device into a
/// ring, a worker thread turning 480-sample hops at 48 kHz into output hops
/// through the gate and the engine, and an optional hardware output unit
/// playing the output ring on a playback device.
class UnifiedAudioPipeline final : public std::enable_shared_from_this<UnifiedAudioPipeline> {
 public:
  static constexpr double hostSampleRate = 48000.0;
  static constexpr std::int64_t hopSize = 480;
  static constexpr std::int64_t ringCapacity = 16384;

  using TestHooks = UnifiedAudioPipelineTestHooks;

  /// Builds a leg and sets up its units. Throws `PipelineError`,
  /// `PipelineSetupError`, the adapter's or the gate factory's errors.
  static std::shared_ptr<UnifiedAudioPipeline> create(
      const UnifiedPipelineConfig& config,
      std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer = nullptr,
      std::shared_ptr<EngineAdapter> engineAdapter = nullptr,
      std::shared_ptr<AsyncNoiseCancellationRuntime> asyncRuntime = nullptr,
      PipelineObserver observer = {},
      OutputRateResolver outputRateResolver = OutputRateResolver::coreAudio(),
      TestHooks hooks = {});

  ~UnifiedAudioPipeline();
  UnifiedAudioPipeline(const UnifiedAudioPipeline&) = delete;
  UnifiedAudioPipeline& operator=(const UnifiedAudioPipeline&) = delete;

  /// The synchronous engine for an engine choice (see `makeEngine` of EngineFactories.h).
  static platform::concurrency::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>> makeEngine(
      UnifiedPipelineConfig::Engine engine, sonarel::core::ModelLoadingProgress progress = {});

  /// Starts the output unit, the input unit, then the worker. A unit failure
  /// throws `deviceNotFound` and leaves the leg for the caller to stop.
  void start();
  /// Stops the worker (joined), the runtime (on the teardown queue), both units
  /// and the listener, and empties the rings. Returns only when no callback
  /// and no worker pass can run; safe to call again and after a failed start.
  void stop(bool deferred = false);
  /// Returns once every runtime stop queued before the call has run.
  static platform::concurrency::Task<void> drainDeferredStops();

  PipelineStatusSnapshot statusSnapshot() const;
  bool hasAsyncRuntime() const noexcept { return asyncEnhancer_ != nullptr; }
  /// Throws `formatMismatch` unless rate, channel count and sample format agree.
  static void requireMatchingFormats(const platform::coreaudio::AudioStreamBasicDescription& a,
                                     const platform::coreaudio::AudioStreamBasicDescription& b);
  /// Replaces the synchronous engine between hops (see the header comment of the .cpp).
  void swapEngine(std::shared_ptr<sonarel::core::StreamingEnhancer> engine, std::string description,
                  std::int64_t timeoutMs);

  /// Tests with `manualWorker`: runs worker passes on the caller's thread
  /// until the worker would wait for input; answers the hops processed.
  std::int64_t runWorkerUntilIdle();

  // Read-only views for tests and the status.
  std::int64_t renderDelayHops() const noexcept { return renderDelayHops_; }
  /// Hops the worker holds a source hop back before writing its processed copy
  /// out: the render delay, less the whole hops the device buffers on the way
  /// already take, never below what the engine needs to complete a hop. The
  /// render delay without an output unit.
  std::int64_t outputDelayHops() const noexcept { return outputDelayHops_; }
  bool hasVADGate() const noexcept { return vad_ != nullptr; }
  bool hasInputUnit() const noexcept { return inputUnit_ != nullptr; }
  bool hasOutputUnit() const noexcept { return outputUnit_ != nullptr; }
  bool needsResample() const noexcept { return needsResample_; }
  double inputNativeSampleRate() const noexcept { return inputNativeSampleRate_; }
  double outputSampleRate() const noexcept { return outputSampleRate_; }
  double outputResamplerRatio() const noexcept { return outputResamplerRatio_; }
  bool hasOutputResampler() const noexcept { return outputResampler_ != nullptr; }
  /// Frames of silence played ahead of the first output hop: fitted to the
  /// devices' cadences once the output has begun (the worker's `beginOutput`),
  /// else the fixed cushion of a leg that converts rates.
  std::int64_t outputCushionFrames() const noexcept {
    return outputCushionFrames_.load(std::memory_order_relaxed);
  }
  /// Whether the output ring's start cushion is fitted to the devices' cadences.
  bool fitsOutputStart() const noexcept { return fitOutputStart_; }
  /// Hops the worker measures the output device's demand before its first
  /// output hop: one beat of the two devices' buffers against the hop (16 to 128).
  std::int64_t outputStartObservedHops() const noexcept { return outputStartObservedHops_; }
  /// Frames the fitted cushion keeps beyond the tightest moment it measured.
  static constexpr std::int64_t outputStartMarginFrames = 192;
  std::optional<std::uint32_t> inputDeviceID() const noexcept { return inDevID_; }
  const std::string& engineDescription() const noexcept { return engineDescription_; }
  const std::string& engineContractDescription() const noexcept {
    return engineContractDescription_;
  }
  bool isProcessedOnly() const noexcept {
    return outputContentPolicy_ == OutputContentPolicy::processedOnly;
  }
  const Ring& inputRing() const noexcept { return inRing_; }
  const Ring& outputRing() const noexcept { return outRing_; }
  /// Tests: the output ring as the worker's producer side sees it.
  Ring& outputRingForTesting() noexcept { return outRing_; }
  /// The worker's input hop size before the fractional carry (480 without conversion).
  std::int64_t nominalInputHopSize() const noexcept;

  // The real-time callbacks (the audio server's IO threads).
  static platform::coreaudio::OSStatus inputCallback(
      void* refCon, platform::coreaudio::AudioUnitRenderActionFlags* flags,
      const platform::coreaudio::AudioTimeStamp* timeStamp, std::uint32_t bus, std::uint32_t frames,
      platform::coreaudio::AudioBufferList* ioData);
  static platform::coreaudio::OSStatus renderCallback(
      void* refCon, platform::coreaudio::AudioUnitRenderActionFlags* flags,
      const platform::coreaudio::AudioTimeStamp* timeStamp, std::uint32_t bus, std::uint32_t frames,
      platform::coreaudio::AudioBufferList* ioData);

  /// Throws `deviceNotFound` with "<call> failed (OSStatus=<n>)" for a non-zero status.
  static void checkOSStatus(platform::coreaudio::OSStatus status, std::string_view call);

 private:
  enum class OutputContentPolicy : std::uint8_t { explicitPassthrough, processedOnly };
  /// The worker thread's state and its hop steps (PipelineWorker.cpp).
  struct Worker;

  UnifiedAudioPipeline(const UnifiedPipelineConfig& config,
                       std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer,
                       std::shared_ptr<EngineAdapter> engineAdapter,
                       std::shared_ptr<AsyncNoiseCancellationRuntime> asyncRuntime,
                       PipelineObserver observer, OutputRateResolver outputRateResolver,
                       TestHooks hooks);

  void setUpInputUnit(std::optional<std::uint32_t> deviceID);
  void setUpOutputUnit(std::uint32_t deviceID);
  void configureOutputRate(double rate);
  void verifyBoundDevice(platform::coreaudio::AudioUnit unit, std::uint32_t expected,
                         const std::string& label);
  void outputRateDidChange();
  void disposeUnits() noexcept;

  bool isRunning() const;
  void workerMain();
  void raiseNotice(const PipelineNotice& notice);
  void reportError(const PipelineError& error);
  void raiseEngineFailedOnce(const std::string& reason);
  void handleEngineError(std::exception_ptr error);
  std::uint64_t uptimeNanoseconds() const noexcept;
  void publishTelemetry();

  PipelineStatus pipelineStatus_;
  platform::coreaudio::AudioUnit inputUnit_ = nullptr;
  std::vector<std::uint64_t> inputBufferListStorage_;
  platform::coreaudio::AudioBufferList* inputBufferList_ = nullptr;
  std::vector<float> inputBufferData_;
  std::int64_t inputMaxFrames_ = 0;
  double inputNativeSampleRate_ = hostSampleRate;
  bool needsResample_ = false;
  std::unique_ptr<InputRateConverter> inputResampler_;
  platform::coreaudio::AudioUnit outputUnit_ = nullptr;
  Ring inRing_{ringCapacity};
  Ring outRing_{ringCapacity};
  /// The input callback wakes the worker through it once the input ring holds
  /// `inputWakeThreshold_` samples (what the worker's next hop takes).
  platform::concurrency::WakeSignal inputWake_;
  std::atomic<std::int64_t> inputWakeThreshold_{hopSize};
  std::thread thread_;
  mutable std::mutex runLock_;
  bool running_ = false;
  std::atomic<bool> swapInProgress_{false};
  std::atomic<bool> workerPausedForSwap_{false};
  std::shared_ptr<PipelineVADGating> vad_;
  std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer_;
  std::shared_ptr<EngineAdapter> engineAdapter_;
  std::shared_ptr<AsyncNoiseCancellationRuntime> asyncEnhancer_;
  std::string engineDescription_;
  std::string engineContractDescription_;
  std::optional<std::uint32_t> inDevID_;
  float outputGain_ = 1.0f;
  UnifiedPipelineConfig::InputLatencyProfile latencyProfile_;
  std::int64_t renderDelayHops_ = 0;
  std::int64_t outputDelayHops_ = 0;
  /// Hops after which the engine's processed copy of a source hop is complete.
  std::int64_t engineCompletionHops_ = 0;
  UnifiedPipelineConfig::VADOnsetEnergyTrigger vadOnsetEnergyTrigger_;
  OutputContentPolicy outputContentPolicy_ = OutputContentPolicy::processedOnly;
  std::atomic<std::uint64_t> sourceCallbackTime_{0};
  std::atomic<std::uint64_t> sinkCallbackTime_{0};
  double outputSampleRate_ = hostSampleRate;
  std::unique_ptr<LinearResampler> outputResampler_;
  double outputResamplerRatio_ = 1.0;
  /// Frames the output device's render callback has asked for so far.
  std::atomic<std::int64_t> outputFramesRequested_{0};
  /// Silence the worker put ahead of its first output hop.
  std::atomic<std::int64_t> outputCushionFrames_{0};
  std::int64_t fixedCushionFrames_ = 0;
  bool fitOutputStart_ = false;
  std::int64_t outputStartObservedHops_ = 0;
  /// The capture device's buffer, in frames (0 when it does not say).
  std::int64_t inputBufferFrames_ = 0;
  /// The output device's buffer, in frames (0 when it does not say).
  std::int64_t outputBufferFrames_ = 0;
  /// Samples by which a synchronous engine's output trails its input.
  std::int64_t alignedEngineLatency_ = 0;
  std::int64_t ncErrorCount_ = 0;
  bool ncOutputFailed_ = false;
  bool ncFailureNoticeEmitted_ = false;
  PipelineObserver observer_;
  std::atomic<bool> invalidated_{false};
  std::optional<std::uint32_t> outputDeviceIDForListener_;
  platform::coreaudio::AudioObjectPropertyListenerBlock rateListener_;
  OutputRateResolver outputRateResolver_;
  std::function<void(const PipelineNotice&)> onPipelineNotice_;
  TestHooks hooks_;
  struct WorkerDeleter {
    void operator()(Worker* worker) const noexcept;
  };
  std::unique_ptr<Worker, WorkerDeleter>
      worker_;  ///< worker-local state, made when the worker starts
  mutable std::mutex telemetryLock_;
  std::optional<AdapterTelemetrySnapshot> telemetry_;  ///< published by the worker after each hop
  std::int64_t adapterLatencySamples_ = 0;
  std::mutex stopLock_;
};

}  // namespace veyra::pipeline
