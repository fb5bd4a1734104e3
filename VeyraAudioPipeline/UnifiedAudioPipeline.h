// The leg from a microphone through an engine to an output: audio threads and a worker.
//
// The outgoing leg on PipeWire, from the microphone to a call application:
//
//   veyra-nc                                               veyra-audio-host
//
//   microphone capture stream, PipeWire data thread:
//     inputCallback --> [input ring] --.
//                                      v
//   worker thread "veyra-leg" (woken by inputCallback), hop by hop: take the
//     hop, gate, engine (synchronous, or the asynchronous runtime's own worker
//     thread), render delay, ramp --> [output ring] --.
//                                                     v
//   companion playback stream, data thread:   renderCallback
//                                                     |
//                                                     '--> companion node, data thread
//                                                          --> driver's loopback ring
//                                                          --> "Veyra Audio" source node,
//                                                              started by the companion
//                                                              node in the same cycle
//                                                          --> call applications
//
// The incoming leg runs the other way: a call application plays into the
// "Veyra Audio" sink node, and a second leg records the companion and plays
// to the speakers.
#pragma once

#include <array>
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
#include "VeyraAudioPipeline/LegEngine.h"
#include "VeyraAudioPipeline/PipelineReports.h"
#include "VeyraAudioPipeline/PipelineVADGateFactory.h"
#include "VeyraAudioPipeline/Ring.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "VeyraAudioPipeline/VADOnsetDetector.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/WakeSignal.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/SampleRateConverter.h"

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
  /// The delay the conversion adds, in 48 kHz samples.
  virtual std::int64_t latencySamples() const { return 0; }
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
  /// Called by the worker as each pass begins, before it takes a hop (a
  /// test stalls the worker here with a busy wait).
  std::function<void()> beforePass;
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

  /// Builds a leg and sets up its units: `engine` names what it runs (see
  /// LegEngine.h); a synchronous engine gets its `EngineAdapter` here. Throws
  /// `PipelineError`, `PipelineSetupError`, the adapter's or the gate factory's errors.
  static std::shared_ptr<UnifiedAudioPipeline> create(
      const UnifiedPipelineConfig& config, LegEngine engine, PipelineObserver observer = {},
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
  /// Before a stop that should not click: the worker fades the output to
  /// silence over the profile's fade-out time, and this returns once the
  /// output device has played the faded hops, or after `limit`. Does nothing
  /// for a leg that is not running or has no output unit; without a worker
  /// thread (tests) it only asks for the fade.
  void fadeOut(std::chrono::milliseconds limit);
  /// Returns once every runtime stop queued before the call has run.
  static platform::concurrency::Task<void> drainDeferredStops();

  PipelineStatusSnapshot statusSnapshot() const;
  bool hasAsyncRuntime() const noexcept { return engine_.runtime != nullptr; }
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
  std::int64_t renderDelayHops() const noexcept { return constants_.renderDelayHops; }
  /// Hops the worker holds a source hop back before writing its processed copy
  /// out: the render delay, less the whole hops the device buffers on the way
  /// already take, never below what the engine needs to complete a hop. The
  /// render delay without an output unit.
  std::int64_t outputDelayHops() const noexcept { return devices_.outputDelayHops; }
  bool hasVADGate() const noexcept { return constants_.vad != nullptr; }
  bool hasInputUnit() const noexcept { return devices_.inputUnit != nullptr; }
  bool hasOutputUnit() const noexcept { return devices_.outputUnit != nullptr; }
  bool needsResample() const noexcept { return devices_.needsResample; }
  double inputNativeSampleRate() const noexcept { return devices_.inputNativeSampleRate; }
  double outputSampleRate() const noexcept { return devices_.outputSampleRate; }
  double outputResamplerRatio() const noexcept { return devices_.outputResamplerRatio; }
  bool hasOutputResampler() const noexcept { return devices_.outputResampler != nullptr; }
  /// The delay both rate conversions add (capture rate to 48 kHz and 48 kHz
  /// to the playback rate), in 48 kHz samples; counted in the status's
  /// end-to-end latency.
  std::int64_t rateConversionLatencySamples() const noexcept;
  /// Frames at the output rate that the output ring holds ahead of the audio
  /// in it: the start cushion (the devices' swing and the margin), plus the
  /// silence the output device played when it found the ring dry, less what
  /// the backlog keeper has left out since (the worker's `beginOutput` and
  /// `writeOutput`).
  std::int64_t outputCushionFrames() const noexcept;
  /// The silence the worker puts ahead of its first output hop (see
  /// `outputCushionFrames`), in frames at the output rate.
  std::int64_t startCushionFrames() const noexcept;
  /// What the backlog keeper's margin holds beyond its base for a worker that
  /// came too late (the output ran dry while the hop it lacked was in), in 48
  /// kHz samples (1 ms for each such dry stretch, up to 10 ms, halved after
  /// every 30 s without one).
  std::int64_t outputMarginExcessFrames() const noexcept {
    return published_.marginExcessFrames.load(std::memory_order_relaxed);
  }
  /// The latency last declared to the output device, in seconds (0 before
  /// any); see `outputLatencySeconds`.
  double declaredOutputLatencySeconds() const noexcept {
    return control_.declaredLatency.load(std::memory_order_relaxed);
  }
  /// The delay from a sample's arrival at the input callback to its processed
  /// copy's leaving for the output device, as the leg stands: the hops the
  /// worker holds a source hop back, a synchronous engine's own latency, the
  /// rate conversions, and what the leg holds between its devices at its
  /// fullest (measured by the worker over the last beat; before that, the
  /// start cushion and one output buffer: the output device's cycle runs
  /// before the worker has that cycle's input). 0 without an output unit. It is declared to an
  /// output device that passes latency on
  /// (`kAudioDevicePropertyClientLatency`), so recorders downstream are told
  /// the leg's delay: by `start`, and, on the control thread's run loop that
  /// built the leg, whenever the device's rate or buffer changes and, at
  /// most once a second, whenever the settled delay has moved 1 ms or more
  /// from the declared one. Never from the worker.
  double outputLatencySeconds() const noexcept;
  /// Whether the output ring's backlog is kept to the devices' cadences (every
  /// leg with an output unit).
  bool fitsOutputStart() const noexcept { return devices_.fitOutputStart; }
  /// Hops over which the output ring's fill repeats: one beat of the two
  /// devices' buffers against the hop (16 to kLongestBeatHops).
  std::int64_t outputStartObservedHops() const noexcept {
    return callbacks_.cadence.beatHops.load(std::memory_order_relaxed);
  }
  /// Frames at the host rate the ring keeps beyond the tightest moment of a
  /// beat at first: 2 ms, or one output buffer where a buffer is shorter than
  /// a hop (a graph that runs such cycles back to back after a late one takes
  /// a buffer before the worker has written the hop the cycle before brought
  /// in). Each dry stretch of a late worker adds 1 ms, up to 10 ms more.
  static constexpr std::int64_t outputStartMarginFrames = 96;
  std::int64_t outputBaseMarginFrames() const noexcept { return cadenceShape().marginFrames; }
  static constexpr std::int64_t outputMarginStepFrames = 48;
  static constexpr std::int64_t outputMaxMarginExcessFrames = 480;
  /// The longest beat the backlog keeper measures (5.12 s).
  static constexpr std::int64_t kLongestBeatHops = 512;
  std::optional<std::uint32_t> inputDeviceID() const noexcept { return devices_.inputDeviceID; }
  const std::string& engineDescription() const noexcept { return engineDescription_; }
  const std::string& engineContractDescription() const noexcept {
    return engineContractDescription_;
  }
  bool isProcessedOnly() const noexcept {
    return constants_.outputContentPolicy == OutputContentPolicy::processedOnly;
  }
  const Ring& inputRing() const noexcept { return callbacks_.inRing; }
  const Ring& outputRing() const noexcept { return callbacks_.outRing; }
  /// Tests: the output ring as the worker's producer side sees it.
  Ring& outputRingForTesting() noexcept { return callbacks_.outRing; }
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

  /// The render callback found the output ring dry for a request of
  /// `frames` (see CallbackSide).
  void noteDryCycle(std::uint64_t now, std::uint32_t frames) noexcept;
  /// The input callback of `frames` at `now`: did input go missing since
  /// the last one while the output played on (see CallbackSide)?
  void noteInputCycle(std::uint64_t now, std::uint64_t cycle, std::uint32_t frames) noexcept;
  /// What the leg was handed and has not played, in output frames: the input
  /// it was handed, less what the output has taken from its ring. Constant
  /// while input and output keep pace, whatever the backlog keeper cuts or
  /// stretches (that changes what the ring holds, not what comes in or goes
  /// out); input that never came lowers it by its own length, silence played
  /// for a dry ring raises it by its own. Callbacks only.
  double heldFrames() const noexcept;
  /// Notes what the leg holds after a cycle of `frames` that played whole,
  /// and answers what it held at the most lately (see CallbackSide).
  void noteWholeCycle(std::uint32_t frames, double toCome) noexcept;
  /// At a render callback of the device cycle that began at host time
  /// `cycle`: the input of this cycle still to come, in output frames (see
  /// CallbackSide).
  double inputToCome(std::uint64_t cycle) const noexcept;
  double heldBeforeLoss() const noexcept;
  /// The rates the callbacks' frames count at (the host's until the devices tell theirs).
  double callbackOutputRate() const noexcept {
    return devices_.outputSampleRate > 0 ? devices_.outputSampleRate : hostSampleRate;
  }
  double callbackInputRate() const noexcept {
    return devices_.inputNativeSampleRate > 0 ? devices_.inputNativeSampleRate : hostSampleRate;
  }

  /// Throws `deviceNotFound` with "<call> failed (OSStatus=<n>)" for a non-zero status.
  static void checkOSStatus(platform::coreaudio::OSStatus status, std::string_view call);

 private:
  enum class OutputContentPolicy : std::uint8_t { explicitPassthrough, processedOnly };
  /// The worker thread's state and its hop steps (PipelineWorker.cpp).
  struct Worker;
  struct WorkerDeleter {
    void operator()(Worker* worker) const noexcept;
  };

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
  /// What the devices' current buffers ask of the output ring: the beat over
  /// which its fill repeats, how far the fill swings over it and the margin
  /// it keeps beyond its tightest moment (in 48 kHz samples), and the hops a
  /// partial beat must span before the backlog keeper trusts it (one input
  /// buffer's worth and one more).
  struct CadenceShape {
    std::int64_t beatHops = 128;
    std::int64_t swingFrames = hopSize;
    std::int64_t marginFrames = outputStartMarginFrames;
    std::int64_t earlyHops = 3;
  };
  CadenceShape cadenceShape() const noexcept;
  /// Publishes the devices' buffers (and the beat) for the worker.
  void storeCadence(std::int64_t inputBufferFrames, std::int64_t outputBufferFrames) noexcept;
  double inputRate() const noexcept { return devices_.inputNativeSampleRate; }
  /// Control thread: the devices' current buffers and what follows from them.
  void followDeviceCadence();
  /// Control thread, once a second while the leg runs (see `outputLatencySeconds`).
  void housekeep();
  /// Control thread: the output margin's steps, the keeper's cuts and stretches, the gaps.
  void logOutputKeeping();
  void declareOutputLatency() noexcept;
  /// Runs `job` on the control thread's run loop that built the leg (holding the leg weakly).
  void onControlThread(std::function<void(UnifiedAudioPipeline&)> job);
  /// The control thread's clock: its run loop's (virtual in tests), else the steady clock.
  std::chrono::steady_clock::time_point controlNow() const noexcept;
  void disposeUnits() noexcept;

  bool isRunning() const;
  void workerMain();
  void raiseNotice(const PipelineNotice& notice);
  void reportError(const PipelineError& error);
  void raiseEngineFailedOnce(const std::string& reason);
  void handleEngineError(std::exception_ptr error);
  std::uint64_t uptimeNanoseconds() const noexcept;
  void publishTelemetry();

  // The leg's state, grouped by the thread that owns it.

  /// Constants: fixed when the leg is built; every thread reads them.
  const struct Constants {
    Constants(const UnifiedPipelineConfig& config, const std::shared_ptr<EngineAdapter>& adapter,
              const std::shared_ptr<AsyncNoiseCancellationRuntime>& runtime,
              PipelineObserver legObserver, OutputRateResolver rateResolver, TestHooks testHooks);

    PipelineObserver observer;
    TestHooks hooks;
    OutputRateResolver outputRateResolver;
    float outputGain = 1.0f;
    /// The output leveling stages the worker builds for its finish step.
    DynamicsConfig dynamics;
    UnifiedPipelineConfig::InputLatencyProfile latencyProfile;
    UnifiedPipelineConfig::VADOnsetEnergyTrigger vadOnsetEnergyTrigger;
    OutputContentPolicy outputContentPolicy = OutputContentPolicy::processedOnly;
    /// The gate, null without one; only the worker runs it.
    std::shared_ptr<PipelineVADGating> vad;
    std::int64_t renderDelayHops = 0;
    /// Hops after which the engine's processed copy of a source hop is complete.
    std::int64_t engineCompletionHops = 0;
    /// Samples by which a synchronous engine's output trails its input.
    std::int64_t alignedEngineLatency = 0;
    /// A synchronous engine's declared stream latency (without its adapter's buffers).
    std::int64_t engineStreamLatency = 0;
  } constants_;

  /// Devices: the units, what the devices told the control thread while
  /// `create` set them up (before `start`), and the output timing taken from
  /// that. While the leg runs this is only read, except the input callback's
  /// render buffer (the input callback's alone) and the rate converters (the
  /// worker's alone). `stop` disposes the units once no callback runs.
  struct Devices {
    platform::coreaudio::AudioUnit inputUnit = nullptr;
    std::optional<std::uint32_t> inputDeviceID;
    std::vector<std::uint64_t> inputBufferListStorage;
    platform::coreaudio::AudioBufferList* inputBufferList = nullptr;
    std::vector<float> inputBufferData;
    std::int64_t inputMaxFrames = 0;
    double inputNativeSampleRate = hostSampleRate;
    bool needsResample = false;
    std::unique_ptr<InputRateConverter> inputResampler;
    /// The capture device's buffer, in frames (0 when it does not say).
    std::int64_t inputBufferFrames = 0;

    platform::coreaudio::AudioUnit outputUnit = nullptr;
    std::optional<std::uint32_t> outputDeviceID;
    double outputSampleRate = hostSampleRate;
    /// Band-limited and stateful over the leg's life (libsoxr, no priming:
    /// every hop answers exactly what it is worth at the output rate).
    std::unique_ptr<platform::coreaudio::SampleRateConverter> outputResampler;
    double outputResamplerRatio = 1.0;
    /// The output device's buffer when the leg was built, in frames (0 when
    /// it does not say); `callbacks_.cadence` follows later changes.
    std::int64_t outputBufferFrames = 0;
    /// The output ring's backlog is kept to the devices' cadences.
    bool fitOutputStart = false;
    std::int64_t outputDelayHops = 0;
    std::optional<std::uint32_t> outputDeviceIDForListener;
    platform::coreaudio::AudioObjectPropertyListenerBlock rateListener;
    platform::coreaudio::AudioObjectPropertyListenerBlock bufferListener;
  } devices_;

  /// Shared with the callbacks, which run on the audio server's data threads
  /// and take no lock: atomics and single-producer single-consumer rings
  /// only. Beside these the callbacks read only constants and devices.
  struct CallbackSide {
    Ring inRing{ringCapacity};   ///< input callback -> worker
    Ring outRing{ringCapacity};  ///< worker -> render callback
    /// The input callback wakes the worker through it once the input ring
    /// holds `inputWakeThreshold` samples (what the worker's next hop takes).
    platform::concurrency::WakeSignal inputWake;
    std::atomic<std::int64_t> inputWakeThreshold{hopSize};
    std::atomic<std::uint64_t> sourceCallbackTime{0};
    std::atomic<std::uint64_t> sinkCallbackTime{0};
    /// Frames the output device's render callback has asked for so far.
    std::atomic<std::int64_t> outputFramesRequested{0};
    /// Silence the render callback played in place of audio once the worker's
    /// output had begun (the ring was dry): each frame of it delays what follows.
    std::atomic<std::int64_t> outputSilenceFrames{0};
    /// Why the output ran dry, told apart by the render callback as it happens
    /// (the backlog keeper widens its margin only for a late worker, one that
    /// had the input it lacked for half an output cycle or more):
    /// - The input samples the worker's next hop takes (the worker keeps it
    ///   current), and when the input callback completed the hop the worker
    ///   has not taken yet (CLOCK_MONOTONIC ns).
    std::atomic<std::int64_t> nextHopInputFrames{hopSize};
    std::atomic<std::uint64_t> hopReadyNs{0};
    /// - When the hop the worker is working on had come in (0 between passes:
    ///   set before it takes the hop, cleared once it has written its output).
    std::atomic<std::uint64_t> passHopReadyNs{0};
    /// - Dry cycles whose hop had come in (the worker was late), and how long
    ///   its input had waited by then in the last of them (ns; negative: in
    ///   the input ring, positive: in flight with the worker).
    std::atomic<std::uint64_t> lateDryCycles{0};
    std::atomic<std::int64_t> lateDryWaitNs{0};
    /// - Dry cycles whose input had not come (the graph never delivered it):
    ///   each begins a gap, silence played until what the leg was handed and
    ///   has not played (`heldFrames`, output frames) is back where it stood
    ///   before (the most after any cycle that played whole within the last
    ///   half second or so: input lost before the ring ran dry had already
    ///   lowered it), so the missing input is one gap exactly as long as
    ///   itself, not a run of short ones, and what follows plays at the delay
    ///   it had. It is counted as it stands once a cycle has run whole, its
    ///   input included: in a cycle whose output runs before its input (the
    ///   last input came in another device cycle: its time stamp's host time
    ///   differs), that input is counted as come (`inputToCome`). The graph
    ///   runs the two in either order and changes it from time to time;
    ///   counted after the output alone, the most would stand a buffer higher
    ///   after a cycle in the other order, and the gap would play a buffer
    ///   too long. Render thread
    ///   only: the most of it in this stretch of whole cycles and in the one
    ///   before, the frames this stretch spans (-1 before the first), and
    ///   whether a gap is being played.
    std::atomic<std::uint64_t> lostDryCycles{0};
    std::atomic<double> heldMost{0};
    std::atomic<double> heldMostBefore{0};
    std::atomic<std::int64_t> heldStretchFrames{-1};
    std::atomic<bool> inGap{false};
    /// - Input that went missing while the ring still had more than its
    ///   margin to play (what it held beyond its tightest moment after a late
    ///   worker's silence, say): the output would play on and run dry only
    ///   at the next tightest moment, up to a beat later, inside what came
    ///   after the loss. The input callback tells it: the output played two
    ///   of its cycles or more since the last input came, at least half an
    ///   input buffer beyond what this input brings, and its cycle began one
    ///   and a half input cycles or more after the last input's (by the time
    ///   stamps' host times where the devices give them; the two callbacks
    ///   trading places in a cycle also puts two output cycles between two
    ///   inputs, but one cycle apart). A loss within the margin and the surplus the keeper has yet
    ///   to cut (`absorbFrames`, host frames, the worker keeps it current) is
    ///   taken by them: the ring never runs dry for it, and the keeper is told
    ///   to cut that much less (`absorbedFrames`, host frames so far); a
    ///   margin alone is filled up again in a pause. A larger one plays its
    ///   gap at once, counted with the lost dry cycles; not where the output
    ///   ran dry meanwhile (that began it already). When the last input came
    ///   (ns), its cycle's host time and its frames, the output cycles and frames played since, and
    ///   the dry cycles counted by then.
    std::atomic<std::uint64_t> inputCycleNs{0};
    std::atomic<std::uint64_t> inputCycleStamp{0};
    std::atomic<std::uint32_t> inputCycleFrames{0};
    std::atomic<std::int64_t> cyclesSinceInput{0};
    std::atomic<std::int64_t> framesSinceInput{0};
    std::atomic<std::int64_t> absorbFrames{0};
    std::atomic<std::int64_t> absorbedFrames{0};
    std::atomic<std::uint64_t> dryCyclesAtInput{0};
    /// The devices' buffers as they stand (the control thread follows their
    /// changes) and the keeper's beat that follows from them; the worker reads
    /// them when a beat begins.
    struct Cadence {
      std::atomic<std::int64_t> inputBufferFrames{0};
      std::atomic<std::int64_t> outputBufferFrames{0};
      std::atomic<std::int64_t> beatHops{kLongestBeatHops};
      /// Changes with every new set of values above.
      std::atomic<std::uint64_t> generation{0};
    } cadence;
  } callbacks_;

  /// The engine: the worker's while it runs. `swapEngine` (control thread)
  /// replaces it only while the worker is paused at the hand-over (the two
  /// flags), and `stop` takes the runtime once the worker has ended.
  struct EngineState {
    std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
    /// Dropped by the worker when it fails.
    std::shared_ptr<EngineAdapter> adapter;
    std::shared_ptr<AsyncNoiseCancellationRuntime> runtime;
    std::int64_t errorCount = 0;
    bool outputFailed = false;
    bool failureNoticeRaised = false;
    /// Raised by `swapEngine`; the worker answers with `workerPausedForSwap`
    /// and runs no pass until the swap has ended.
    std::atomic<bool> swapInProgress{false};
    std::atomic<bool> workerPausedForSwap{false};
  } engine_;

  /// Worker: the worker thread's own state, made at its first pass.
  std::unique_ptr<Worker, WorkerDeleter> worker_;

  /// Published by the worker for the control thread (the status and the
  /// accessors): the telemetry under `telemetryLock_`, the rest safe alone.
  mutable std::mutex telemetryLock_;
  struct Published {
    PipelineStatus status;  ///< locks itself
    /// Raised by `fadeOut`; once the output is silent the worker notes where
    /// the output ring's silence begins (-1 until then).
    std::atomic<bool> fadeOutRequested{false};
    std::atomic<std::int64_t> silentFrom{-1};
    /// Silence the worker put ahead of its first output hop (output frames).
    std::atomic<std::int64_t> startCushionFrames{0};
    /// What the backlog keeper has left out so far, less the silence it added,
    /// and what it still means to (negative: to add); its margin's excess (48
    /// kHz samples).
    std::atomic<std::int64_t> trimmedFrames{0};
    std::atomic<std::int64_t> pendingTrimFrames{0};
    std::atomic<std::int64_t> marginExcessFrames{0};
    /// Microphone samples the worker replaced by zeros (not finite, or beyond ±4).
    std::atomic<std::int64_t> unusableInputSamples{0};
    /// The keeper's last whole beat found nothing to cut: the delay has settled.
    std::atomic<bool> backlogSettled{false};
    /// What the leg held between its devices at its fullest over the last
    /// beat (48 kHz samples; 0 before the first): the worker's `noteInFlight`.
    std::atomic<std::int64_t> inFlightFrames{0};
    /// The margin's steps, each with how long the hop's input had waited when
    /// the output ran dry, and the halves of its excess given back after a
    /// stretch without a late worker: written by the worker, logged by the
    /// control thread (a few a minute at most; one that finds the log full is
    /// counted).
    struct MarginStep {
      std::atomic<bool> givenBack{false};     ///< else widened
      std::atomic<std::int64_t> waitedNs{0};  ///< negative: in the input ring; positive: in flight
      std::atomic<std::int64_t> marginFrames{0};
    };
    static constexpr std::size_t kMarginSteps = 16;
    std::array<MarginStep, kMarginSteps> marginSteps;
    std::atomic<std::uint64_t> marginStepsWritten{0};
    /// Frames the backlog keeper padded so far (the trims are in trimmedFrames' sum).
    std::atomic<std::int64_t> paddedFrames{0};
    std::optional<AdapterTelemetrySnapshot> telemetry;  ///< under telemetryLock_
    std::int64_t adapterLatencySamples = 0;             ///< under telemetryLock_
  } published_;

  /// Control: the thread that builds, starts, swaps and stops the leg, and
  /// the run loop it built the leg on (none in tests that build legs off one).
  struct ControlSide {
    platform::concurrency::RunLoop* runLoop = nullptr;
    platform::concurrency::TimerHandle housekeeping;
    std::atomic<double> declaredLatency{0};
    std::chrono::steady_clock::time_point lastDeclared{};
    /// Unusable microphone samples logged so far, and when the last line went out.
    std::int64_t unusableLogged = 0;
    std::optional<std::chrono::steady_clock::time_point> lastUnusableLog;
    /// The margin's steps logged so far; what the keeper and the gaps had
    /// done when the last summary went out.
    std::uint64_t marginStepsLogged = 0;
    std::int64_t trimmedLogged = 0, paddedLogged = 0, silenceLogged = 0;
    std::uint64_t lostDryLogged = 0;
    std::optional<std::chrono::steady_clock::time_point> lastKeepingLog;
  } control_;
  std::mutex stopLock_;  ///< one stop at a time
  std::thread thread_;   ///< the worker thread: `start` makes it, `stop` joins it
  mutable std::mutex runLock_;
  bool running_ = false;  ///< under runLock_; the worker looks at it between passes
  /// Set by `stop` before the join: the worker leaves its pass.
  std::atomic<bool> invalidated_{false};
  std::string engineDescription_;
  std::string engineContractDescription_;
};

}  // namespace veyra::pipeline
