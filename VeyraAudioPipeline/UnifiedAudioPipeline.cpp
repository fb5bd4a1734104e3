// The leg: rings fed on the audio threads, engine and gate on the worker thread.
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

#include "SonarelCore/SonarelError.h"
#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/PipelineNotifications.h"
#include "platform/concurrency/Thread.h"
#include "platform/coreaudio/SampleRateConverter.h"

namespace veyra::pipeline {

namespace ca = platform::coreaudio;

namespace {

std::string contractText(const sonarel::core::NCStreamContract& c) {
  return std::to_string(c.streamSampleRate) + "/" + std::to_string(c.streamHopSize) + "/lat" +
         std::to_string(c.latencyInSamples);
}

bool containsVeyra(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("veyra") != std::string::npos;
}

// libsoxr without priming: every call answers what its input is worth at 48 kHz.
class SoxrInputConverter final : public InputRateConverter {
 public:
  explicit SoxrInputConverter(std::unique_ptr<ca::SampleRateConverter> converter)
      : converter_(std::move(converter)) {}
  std::optional<std::size_t> convert(const float* input, std::size_t count, float* output,
                                     std::size_t capacity) override {
    return converter_->convert(input, count, output, capacity);
  }

 private:
  std::unique_ptr<ca::SampleRateConverter> converter_;
};

}  // namespace

// ---- output rate ----------------------------------------------------------------

OutputRateResolver OutputRateResolver::coreAudio() {
  return {[](std::uint32_t id) { return DeviceDiscovery::actualSampleRate(id); },
          [](std::uint32_t id) { return DeviceDiscovery::nominalSampleRate(id); }};
}

double OutputRateResolver::resolve(std::uint32_t deviceID, double fallback) const {
  double rate = actualSampleRate ? actualSampleRate(deviceID) : 0.0;
  if (!(rate > 0)) rate = nominalSampleRate ? nominalSampleRate(deviceID) : 0.0;
  if (!(rate > 0)) rate = fallback;
  if (!(rate >= validMinimum && rate <= validMaximum))
    throw PipelineError::outputRateMismatch(rate, fallback, deviceID);
  return rate;
}

// ---- construction ------------------------------------------------------------------

std::shared_ptr<UnifiedAudioPipeline> UnifiedAudioPipeline::create(
    const UnifiedPipelineConfig& config, std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer,
    std::shared_ptr<EngineAdapter> engineAdapter,
    std::shared_ptr<AsyncNoiseCancellationRuntime> asyncRuntime, PipelineObserver observer,
    OutputRateResolver outputRateResolver, TestHooks hooks) {
  const bool skipUnits = hooks.skipAudioUnits;
  std::shared_ptr<UnifiedAudioPipeline> leg(new UnifiedAudioPipeline(
      config, std::move(enhancer), std::move(engineAdapter), std::move(asyncRuntime),
      std::move(observer), std::move(outputRateResolver), std::move(hooks)));
  if (!skipUnits) {
    try {
      leg->setUpInputUnit(config.inputDeviceID);
      if (config.outputDeviceID) leg->setUpOutputUnit(*config.outputDeviceID);
    } catch (...) {
      leg->stop();
      throw;
    }
  }
  return leg;
}

UnifiedAudioPipeline::UnifiedAudioPipeline(
    const UnifiedPipelineConfig& config, std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer,
    std::shared_ptr<EngineAdapter> engineAdapter,
    std::shared_ptr<AsyncNoiseCancellationRuntime> asyncRuntime, PipelineObserver observer,
    OutputRateResolver outputRateResolver, TestHooks hooks)
    : enhancer_(std::move(enhancer)),
      engineAdapter_(std::move(engineAdapter)),
      asyncEnhancer_(std::move(asyncRuntime)),
      inDevID_(config.inputDeviceID),
      outputGain_(config.outputGain),
      latencyProfile_(config.latencyProfile),
      vadOnsetEnergyTrigger_(config.vadOnsetEnergyTrigger),
      observer_(std::move(observer)),
      outputRateResolver_(std::move(outputRateResolver)),
      hooks_(std::move(hooks)) {
  if (!engineAdapter_ && enhancer_)
    engineAdapter_ = std::make_shared<EngineAdapter>(
        enhancer_, static_cast<std::int64_t>(hostSampleRate), hopSize);
  onPipelineNotice_ = observer_.onNotice;
  engineDescription_ = config.engine.description();
  if (engineAdapter_)
    engineContractDescription_ = contractText(engineAdapter_->engineStreamContract());
  else if (asyncEnhancer_)
    engineContractDescription_ = contractText(asyncEnhancer_->streamContract());
  else
    engineContractDescription_ = "none";

  std::int64_t latency = 0;
  if (asyncEnhancer_)
    latency = asyncEnhancer_->outputAvailabilityContract().p99ExactSourceAvailabilitySamples;
  else if (engineAdapter_)
    latency = engineAdapter_->latencySamples();
  adapterLatencySamples_ = engineAdapter_ ? engineAdapter_->latencySamples() : 0;
  // A runtime hands back each source hop aligned; a synchronous engine's
  // output trails its input by the engine's latency.
  alignedEngineLatency_ = asyncEnhancer_ ? 0 : adapterLatencySamples_;
  renderDelayHops_ = std::max(latencyProfile_.lookaheadHops(),
                              (std::max<std::int64_t>(latency, 0) + hopSize - 1) / hopSize);
  outputDelayHops_ = renderDelayHops_;
  // A synchronous engine has completed a hop once its adapter's latency has
  // passed; a runtime within its availability contract. A runtime that says
  // which later input completes a hop's copy has run that batch one hop after
  // the input went in: the hops normally come 10 ms apart, and when two come
  // in one pass the worker waits for the batch under way (its `awaitRuntimeHop`).
  const auto hopsOf = [](std::int64_t samples) {
    return (std::max<std::int64_t>(samples, 0) + hopSize - 1) / hopSize;
  };
  engineCompletionHops_ = hopsOf(latency);
  if (asyncEnhancer_)
    if (const auto completing = asyncEnhancer_->completingInputSamples())
      engineCompletionHops_ = std::min(engineCompletionHops_, hopsOf(*completing) + 1);

  outputContentPolicy_ = config.engine.kind() == UnifiedPipelineConfig::Engine::Kind::passthrough &&
                                 !asyncEnhancer_ && !engineAdapter_
                             ? OutputContentPolicy::explicitPassthrough
                             : OutputContentPolicy::processedOnly;

  if (hooks_.vadGate) {
    vad_ = hooks_.vadGate;
  } else if (config.vad.isEnabled() && (asyncEnhancer_ || engineAdapter_)) {
    vad_ = PipelineVADGateFactory::make(config.vad.enabledValue->variant,
                                        config.vad.enabledValue->hangoverMs)
               .gate;
  }
  if (engineAdapter_) telemetry_ = engineAdapter_->telemetry();
}

UnifiedAudioPipeline::~UnifiedAudioPipeline() { stop(); }

platform::concurrency::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>>
UnifiedAudioPipeline::makeEngine(UnifiedPipelineConfig::Engine engine,
                                 sonarel::core::ModelLoadingProgress progress) {
  return pipeline::makeEngine(std::move(engine), std::move(progress));
}

platform::concurrency::Task<void> UnifiedAudioPipeline::drainDeferredStops() {
  return pipeline::drainDeferredStops();
}

std::uint64_t UnifiedAudioPipeline::uptimeNanoseconds() const noexcept {
  if (hooks_.uptimeNanoseconds) return hooks_.uptimeNanoseconds();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void UnifiedAudioPipeline::checkOSStatus(ca::OSStatus status, std::string_view call) {
  if (status != 0) throw PipelineError::deviceNotFound(ca::osStatusFailureText(call, status));
}

void UnifiedAudioPipeline::requireMatchingFormats(const ca::AudioStreamBasicDescription& a,
                                                  const ca::AudioStreamBasicDescription& b) {
  if (a.mSampleRate != b.mSampleRate || a.mChannelsPerFrame != b.mChannelsPerFrame ||
      a.mFormatID != b.mFormatID || a.mFormatFlags != b.mFormatFlags ||
      a.mBitsPerChannel != b.mBitsPerChannel)
    throw PipelineSetupError(PipelineSetupError::Kind::formatMismatch);
}

std::int64_t UnifiedAudioPipeline::nominalInputHopSize() const noexcept {
  if (!needsResample_) return hopSize;
  return static_cast<std::int64_t>(std::llround(inputNativeSampleRate_ * hopSize / hostSampleRate));
}

// ---- units -------------------------------------------------------------------------

namespace {

ca::AudioComponent findHALOutput() {
  ca::AudioComponentDescription description{ca::kAudioUnitType_Output,
                                            ca::kAudioUnitSubType_HALOutput,
                                            ca::kAudioUnitManufacturer_Apple, 0, 0};
  return ca::AudioComponentFindNext(nullptr, &description);
}

ca::AudioUnit newUnit(const char* failureText) {
  const auto component = findHALOutput();
  if (!component) throw PipelineError::deviceNotFound("HAL Output AudioComponent not found");
  ca::AudioUnit unit = nullptr;
  if (ca::AudioComponentInstanceNew(component, &unit) != 0 || !unit) {
    if (unit) ca::AudioComponentInstanceDispose(unit);
    throw PipelineError::deviceNotFound(failureText);
  }
  return unit;
}

void setUInt32(ca::AudioUnit unit, ca::AudioUnitPropertyID id, ca::AudioUnitScope scope,
               ca::AudioUnitElement element, std::uint32_t value, std::string_view call) {
  UnifiedAudioPipeline::checkOSStatus(
      ca::AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value), call);
}

}  // namespace

void UnifiedAudioPipeline::verifyBoundDevice(ca::AudioUnit unit, std::uint32_t expected,
                                             const std::string& label) {
  std::uint32_t actual = 0;
  std::uint32_t size = sizeof actual;
  checkOSStatus(ca::AudioUnitGetProperty(unit, ca::kAudioOutputUnitProperty_CurrentDevice,
                                         ca::kAudioUnitScope_Global, 0, &actual, &size),
                "AudioUnitGetProperty(CurrentDevice, " + label + ")");
  if (actual != expected)
    throw PipelineError::deviceNotFound(
        label + " bound unexpected device (expected=" + std::to_string(expected) +
        " actual=" + std::to_string(actual) + ")");
}

void UnifiedAudioPipeline::setUpInputUnit(std::optional<std::uint32_t> deviceID) {
  std::uint32_t device = 0;
  if (deviceID) {
    device = *deviceID;
  } else {
    const auto fallback = DeviceDiscovery::defaultInputDevice();
    if (!fallback) throw PipelineError::deviceNotFound("No input device available");
    device = *fallback;
    // Never record the product's own virtual device: that would loop its output back in.
    const auto name = DeviceDiscovery::deviceName(device);
    if (name && containsVeyra(*name)) {
      std::optional<std::uint32_t> other;
      for (const auto& d : DeviceDiscovery::allDevices())
        if (d.hasInput && !containsVeyra(d.name)) {
          other = d.id;
          break;
        }
      if (!other) throw PipelineError::deviceNotFound("No input device available");
      device = *other;
    }
  }
  inDevID_ = device;

  ca::AudioUnit unit = newUnit("Failed to create input AudioUnit");
  try {
    setUInt32(unit, ca::kAudioOutputUnitProperty_EnableIO, ca::kAudioUnitScope_Input, 1, 1,
              "AudioUnitSetProperty(EnableIO input)");
    setUInt32(unit, ca::kAudioOutputUnitProperty_EnableIO, ca::kAudioUnitScope_Output, 0, 0,
              "AudioUnitSetProperty(DisableIO output)");
    setUInt32(unit, ca::kAudioOutputUnitProperty_CurrentDevice, ca::kAudioUnitScope_Global, 0,
              device, "AudioUnitSetProperty(CurrentDevice input)");
    verifyBoundDevice(unit, device, "input unit");

    ca::AudioStreamBasicDescription deviceFormat{};
    std::uint32_t size = sizeof deviceFormat;
    checkOSStatus(ca::AudioUnitGetProperty(unit, ca::kAudioUnitProperty_StreamFormat,
                                           ca::kAudioUnitScope_Input, 1, &deviceFormat, &size),
                  "AudioUnitGetProperty(StreamFormat input)");
    inputNativeSampleRate_ =
        deviceFormat.mSampleRate > 0 ? deviceFormat.mSampleRate : hostSampleRate;
    needsResample_ = std::abs(inputNativeSampleRate_ - hostSampleRate) > 1.0;

    const auto clientFormat = ca::makeFloatFormat(inputNativeSampleRate_, 1, false);
    checkOSStatus(
        ca::AudioUnitSetProperty(unit, ca::kAudioUnitProperty_StreamFormat,
                                 ca::kAudioUnitScope_Output, 1, &clientFormat, sizeof clientFormat),
        "AudioUnitSetProperty(StreamFormat input client)");

    std::uint32_t maxFrames = 4096;
    size = sizeof maxFrames;
    checkOSStatus(ca::AudioUnitGetProperty(unit, ca::kAudioUnitProperty_MaximumFramesPerSlice,
                                           ca::kAudioUnitScope_Global, 0, &maxFrames, &size),
                  "AudioUnitGetProperty(MaximumFramesPerSlice input)");
    if (maxFrames == 0) maxFrames = 4096;
    inputMaxFrames_ = maxFrames;
    inputBufferData_.assign(maxFrames, 0.0f);
    inputBufferListStorage_.assign((ca::audioBufferListSize(1) + 7) / 8, 0);
    inputBufferList_ = reinterpret_cast<ca::AudioBufferList*>(inputBufferListStorage_.data());
    inputBufferList_->mNumberBuffers = 1;
    inputBufferList_->mBuffers[0] = {1, static_cast<std::uint32_t>(maxFrames * sizeof(float)),
                                     inputBufferData_.data()};

    if (needsResample_) {
      if (hooks_.makeInputConverter) {
        inputResampler_ = hooks_.makeInputConverter(inputNativeSampleRate_);
      } else if (auto converter = ca::SampleRateConverter::create(
                     inputNativeSampleRate_, hostSampleRate, ca::ConverterPrimeMethod::none)) {
        inputResampler_ = std::make_unique<SoxrInputConverter>(std::move(converter));
      }
      if (!inputResampler_) throw PipelineSetupError(PipelineSetupError::Kind::formatMismatch);
    }

    ca::AURenderCallbackStruct callback{&UnifiedAudioPipeline::inputCallback, this};
    checkOSStatus(
        ca::AudioUnitSetProperty(unit, ca::kAudioOutputUnitProperty_SetInputCallback,
                                 ca::kAudioUnitScope_Global, 0, &callback, sizeof callback),
        "AudioUnitSetProperty(SetInputCallback)");
  } catch (...) {
    ca::AudioComponentInstanceDispose(unit);
    throw;
  }
  inputUnit_ = unit;
  inputBufferFrames_ = DeviceDiscovery::bufferFrameSize(device);
}

void UnifiedAudioPipeline::configureOutputRate(double rate) {
  outputSampleRate_ = rate;
  if (rate != hostSampleRate) {
    outputResamplerRatio_ = rate / hostSampleRate;
    outputResampler_ =
        std::make_unique<LinearResampler>(std::llround(rate / hostSampleRate * hopSize) + 8);
  } else {
    outputResamplerRatio_ = 1.0;
    outputResampler_.reset();
  }
}

void UnifiedAudioPipeline::setUpOutputUnit(std::uint32_t deviceID) {
  const auto channels = DeviceDiscovery::channelCount(deviceID, false);
  configureOutputRate(outputRateResolver_.resolve(deviceID, hostSampleRate));

  ca::AudioUnit unit = newUnit("Failed to create output AudioUnit");
  try {
    setUInt32(unit, ca::kAudioOutputUnitProperty_EnableIO, ca::kAudioUnitScope_Output, 0, 1,
              "AudioUnitSetProperty(EnableIO output)");
    setUInt32(unit, ca::kAudioOutputUnitProperty_EnableIO, ca::kAudioUnitScope_Input, 1, 0,
              "AudioUnitSetProperty(DisableIO output-input)");
    setUInt32(unit, ca::kAudioOutputUnitProperty_CurrentDevice, ca::kAudioUnitScope_Global, 0,
              deviceID, "AudioUnitSetProperty(CurrentDevice output)");
    verifyBoundDevice(unit, deviceID, "output unit");
    const auto format = ca::makeFloatFormat(outputSampleRate_, channels, false);
    checkOSStatus(ca::AudioUnitSetProperty(unit, ca::kAudioUnitProperty_StreamFormat,
                                           ca::kAudioUnitScope_Input, 0, &format, sizeof format),
                  "AudioUnitSetProperty(StreamFormat output)");
    ca::AURenderCallbackStruct callback{&UnifiedAudioPipeline::renderCallback, this};
    checkOSStatus(
        ca::AudioUnitSetProperty(unit, ca::kAudioUnitProperty_SetRenderCallback,
                                 ca::kAudioUnitScope_Input, 0, &callback, sizeof callback),
        "AudioUnitSetProperty(SetRenderCallback)");
  } catch (...) {
    ca::AudioComponentInstanceDispose(unit);
    throw;
  }
  outputUnit_ = unit;
  // The output cycles and the worker's hops keep different cadences (a
  // 512-frame device against 480-sample hops; 441 samples a hop at 44.1 kHz),
  // so how full the ring is when a cycle comes round swings with their phase.
  // Started empty, the ring would find that margin only through underruns.
  // At the host rate the worker measures the swing before its first output
  // hop and puts just that much silence ahead of it (the worker's
  // beginOutput); a leg that converts rates starts with one buffer and one
  // hop of silence instead.
  const auto deviceBufferFrames =
      static_cast<std::int64_t>(DeviceDiscovery::bufferFrameSize(deviceID));
  outputBufferFrames_ = deviceBufferFrames;
  const auto hopFrames = std::llround(outputResamplerRatio_ * static_cast<double>(hopSize));
  fixedCushionFrames_ = std::max<std::int64_t>(deviceBufferFrames, hopSize) + hopFrames;
  fitOutputStart_ = !needsResample_ && !outputResampler_;
  // The swing repeats once both buffers and the hop line up again (16 hops
  // for 512 frames against 480); a device that does not say its buffer gets
  // the longest measurement.
  outputStartObservedHops_ = 128;
  if (inputBufferFrames_ > 0 && deviceBufferFrames > 0)
    outputStartObservedHops_ = std::clamp<std::int64_t>(
        std::lcm(std::lcm(inputBufferFrames_, deviceBufferFrames), hopSize) / hopSize, 16, 128);
  // The device buffers on the way (the capture buffer, the hop filling up, the
  // playback buffer ahead of its cycle, a synchronous engine's own latency)
  // stand in for as many whole hops of the render delay's own: the processed
  // copy of a source hop goes out that much sooner and still reaches the
  // device about the render delay after the source. With the fixed cushion
  // only that silence counts.
  const auto standInHops =
      fitOutputStart_
          ? (hopSize + inputBufferFrames_ + deviceBufferFrames + alignedEngineLatency_) / hopSize
          : static_cast<std::int64_t>(std::floor(
                static_cast<double>(fixedCushionFrames_) / outputResamplerRatio_ / hopSize + 1e-9));
  outputDelayHops_ =
      std::min(renderDelayHops_, std::max(renderDelayHops_ - standInHops, engineCompletionHops_));

  // The listener holds the leg weakly: a notification that arrives while the
  // leg goes away does nothing.
  std::weak_ptr<UnifiedAudioPipeline> weak = weak_from_this();
  rateListener_ =
      ca::makePropertyListener([weak](std::uint32_t, const ca::AudioObjectPropertyAddress*) {
        if (auto leg = weak.lock()) leg->outputRateDidChange();
      });
  const auto address = ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate);
  if (ca::AudioObjectAddPropertyListenerBlock(deviceID, &address, nullptr, rateListener_) == 0)
    outputDeviceIDForListener_ = deviceID;
  else
    rateListener_.reset();
}

void UnifiedAudioPipeline::outputRateDidChange() {
  NotificationCenter::defaultCenter().postOnMainQueue(
      std::string(kOutputDeviceRateChangedNotification));
}

// ---- callbacks -------------------------------------------------------------------------

ca::OSStatus UnifiedAudioPipeline::inputCallback(void* refCon,
                                                 ca::AudioUnitRenderActionFlags* flags,
                                                 const ca::AudioTimeStamp* timeStamp, std::uint32_t,
                                                 std::uint32_t frames, ca::AudioBufferList*) {
  auto* leg = static_cast<UnifiedAudioPipeline*>(refCon);
  const auto now = leg->uptimeNanoseconds();
  leg->sourceCallbackTime_.store(now, std::memory_order_relaxed);
  if (leg->observer_.sourceCallbackTime)
    leg->observer_.sourceCallbackTime->store(now, std::memory_order_relaxed);
  if (!leg->inputUnit_ || !leg->inputBufferList_ || frames == 0 ||
      static_cast<std::int64_t>(frames) > leg->inputMaxFrames_)
    return 0;
  auto& buffer = leg->inputBufferList_->mBuffers[0];
  buffer.mData = leg->inputBufferData_.data();
  buffer.mDataByteSize = frames * static_cast<std::uint32_t>(sizeof(float));
  const auto status =
      ca::AudioUnitRender(leg->inputUnit_, flags, timeStamp, 1, frames, leg->inputBufferList_);
  if (status != 0) return status;
  leg->inRing_.write(static_cast<const float*>(buffer.mData), frames);
  // Wake the worker once its next hop's input is in (see workerMain for the
  // fence pairing); the wake makes a system call only when the worker sleeps.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (leg->inRing_.tail(std::memory_order_relaxed) - leg->inRing_.head(std::memory_order_relaxed) >=
      leg->inputWakeThreshold_.load(std::memory_order_relaxed))
    leg->inputWake_.notify();
  return 0;
}

ca::OSStatus UnifiedAudioPipeline::renderCallback(void* refCon, ca::AudioUnitRenderActionFlags*,
                                                  const ca::AudioTimeStamp*, std::uint32_t,
                                                  std::uint32_t frames,
                                                  ca::AudioBufferList* ioData) {
  auto* leg = static_cast<UnifiedAudioPipeline*>(refCon);
  if (!ioData) return 0;
  const auto now = leg->uptimeNanoseconds();
  leg->sinkCallbackTime_.store(now, std::memory_order_relaxed);
  if (leg->observer_.sinkCallbackTime)
    leg->observer_.sinkCallbackTime->store(now, std::memory_order_relaxed);
  if (ioData->mNumberBuffers == 0) return 0;
  auto& first = ioData->mBuffers[0];
  if (!first.mData) return 0;
  // Never write past what the buffer holds.
  const std::uint32_t room = first.mDataByteSize / sizeof(float);
  const std::uint32_t count = std::min(frames, room);
  auto* data = static_cast<float*>(first.mData);
  leg->outputFramesRequested_.store(
      leg->outputFramesRequested_.load(std::memory_order_relaxed) + count,
      std::memory_order_release);
  // Before the worker's first output there is nothing to run dry: silence,
  // and no underrun counted.
  const auto got = leg->outRing_.tail() > 0 ? leg->outRing_.read(data, count) : 0;
  std::fill(data + got, data + count, 0.0f);
  for (std::uint32_t b = 1; b < ioData->mNumberBuffers; ++b) {
    auto& other = ioData->mBuffers[b];
    if (!other.mData) continue;
    const std::uint32_t n =
        std::min(count, other.mDataByteSize / static_cast<std::uint32_t>(sizeof(float)));
    std::memcpy(other.mData, data, n * sizeof(float));
  }
  return 0;
}

// ---- start and stop ----------------------------------------------------------------------

bool UnifiedAudioPipeline::isRunning() const {
  std::lock_guard lock(runLock_);
  return running_;
}

void UnifiedAudioPipeline::start() {
  {
    std::lock_guard lock(runLock_);
    running_ = true;
  }
  if (outputUnit_) {
    if (ca::AudioUnitInitialize(outputUnit_) != 0)
      throw PipelineError::deviceNotFound("AudioUnitInitialize(output) failed");
    if (ca::AudioOutputUnitStart(outputUnit_) != 0)
      throw PipelineError::deviceNotFound("AudioOutputUnitStart(output) failed");
  }
  if (!inputUnit_ && !hooks_.skipAudioUnits)
    throw PipelineError::deviceNotFound("No AUHAL input unit");
  if (inputUnit_) {
    if (ca::AudioUnitInitialize(inputUnit_) != 0)
      throw PipelineError::deviceNotFound("AudioUnitInitialize(input) failed");
    if (ca::AudioOutputUnitStart(inputUnit_) != 0)
      throw PipelineError::deviceNotFound("AudioOutputUnitStart(input) failed");
  }
  if (hooks_.manualWorker) return;
  try {
    if (hooks_.failThreadCreation)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    auto self = shared_from_this();
    thread_ = std::thread([self]() mutable {
      platform::concurrency::setCurrentThreadName("veyra-leg");
      self->workerMain();
      self.reset();
    });
  } catch (const std::system_error&) {
    stop();
    throw PipelineError::threadCreationFailed();
  }
}

void UnifiedAudioPipeline::disposeUnits() noexcept {
  if (inputUnit_) {
    ca::AudioOutputUnitStop(inputUnit_);
    ca::AudioUnitUninitialize(inputUnit_);
    ca::AudioComponentInstanceDispose(inputUnit_);
    inputUnit_ = nullptr;
  }
  if (outputDeviceIDForListener_ && rateListener_) {
    const auto address = ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate);
    ca::AudioObjectRemovePropertyListenerBlock(*outputDeviceIDForListener_, &address, nullptr,
                                               rateListener_);
  }
  outputDeviceIDForListener_.reset();
  rateListener_.reset();
  if (outputUnit_) {
    ca::AudioOutputUnitStop(outputUnit_);
    ca::AudioUnitUninitialize(outputUnit_);
    ca::AudioComponentInstanceDispose(outputUnit_);
    outputUnit_ = nullptr;
  }
}

void UnifiedAudioPipeline::stop(bool deferred) {
  std::lock_guard stopping(stopLock_);
  invalidated_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(runLock_);
    running_ = false;
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the worker dropped the last reference: it is ending anyway
    else
      thread_.join();
  }
  stopAsyncRuntime(std::exchange(asyncEnhancer_, nullptr), deferred);
  disposeUnits();
  inRing_.reset();
  outRing_.reset();
}

// ---- status ---------------------------------------------------------------------------------

void UnifiedAudioPipeline::publishTelemetry() {
  std::optional<AdapterTelemetrySnapshot> telemetry;
  std::int64_t latency = 0;
  if (engineAdapter_) {
    telemetry = engineAdapter_->telemetry();
    latency = engineAdapter_->latencySamples();
  }
  std::lock_guard lock(telemetryLock_);
  telemetry_ = std::move(telemetry);
  adapterLatencySamples_ = latency;
}

PipelineStatusSnapshot UnifiedAudioPipeline::statusSnapshot() const {
  PipelineStatusSources sources;
  sources.status = &pipelineStatus_;
  sources.inputRing = &inRing_;
  sources.outputRing = &outRing_;
  sources.sourceCallbackTimeNs = sourceCallbackTime_.load(std::memory_order_relaxed);
  sources.sinkCallbackTimeNs = sinkCallbackTime_.load(std::memory_order_relaxed);
  sources.outputSampleRate = outputSampleRate_;
  {
    std::lock_guard lock(telemetryLock_);
    sources.adapterTelemetry = telemetry_;
    if (telemetry_) sources.engineLatencySamples = adapterLatencySamples_;
  }
  if (asyncEnhancer_)
    sources.engineLatencySamples = asyncEnhancer_->streamContract().latencyInSamples;
  sources.renderDelayHops = isProcessedOnly() ? renderDelayHops_ : 0;
  return makePipelineStatusSnapshot(sources);
}

// ---- notices and errors -------------------------------------------------------------------

void UnifiedAudioPipeline::raiseNotice(const PipelineNotice& notice) {
  if (onPipelineNotice_) onPipelineNotice_(notice);
}

void UnifiedAudioPipeline::reportError(const PipelineError& error) {
  if (observer_.onError) observer_.onError(error);
}

void UnifiedAudioPipeline::raiseEngineFailedOnce(const std::string& reason) {
  ncOutputFailed_ = true;
  if (!ncFailureNoticeEmitted_) {
    ncFailureNoticeEmitted_ = true;
    raiseNotice(PipelineNotice::ncEngineFailed(reason));
  }
}

void UnifiedAudioPipeline::handleEngineError(std::exception_ptr error) {
  ncErrorCount_ += 1;
  if (auto adapter = std::exchange(engineAdapter_, nullptr)) {
    try {
      adapter->reset();
    } catch (...) {
      reportError(PipelineError::modelInferenceFailed(
          "EngineAdapter reset failure: " + sonarel::core::describe(std::current_exception())));
    }
  }
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const sonarel::core::SonarelError& e) {
    using K = sonarel::core::SonarelError::Kind;
    reason = e.kind() == K::modelLoadFailed || e.kind() == K::predictionFailed ||
                     e.kind() == K::invalidAudio
                 ? e.message()
                 : std::string(e.what());
  } catch (const PipelineError& e) {
    reason = e.message().empty() ? std::string(e.what()) : e.message();
  } catch (...) {
    reason = sonarel::core::describe(std::current_exception());
  }
  ncOutputFailed_ = true;
  if (!ncFailureNoticeEmitted_) {
    ncFailureNoticeEmitted_ = true;
    raiseNotice(PipelineNotice::ncEngineFailed(reason));
  }
  reportError(PipelineError::modelInferenceFailed("EngineAdapter failure: " + reason));
}

}  // namespace veyra::pipeline

namespace veyra::pipeline {

// Replaces the synchronous engine between hops: pauses the worker, flushes the
// current adapter and installs a new one over `engine`. Nothing in the
// application calls it.
void UnifiedAudioPipeline::swapEngine(std::shared_ptr<sonarel::core::StreamingEnhancer> engine,
                                      std::string description, std::int64_t timeoutMs) {
  const auto newContract = engine->streamContract();
  if (engineAdapter_) {
    const auto old = engineAdapter_->engineStreamContract();
    if (old.streamSampleRate != newContract.streamSampleRate ||
        old.streamHopSize != newContract.streamHopSize ||
        old.latencyInSamples != newContract.latencyInSamples)
      throw PipelineError::contractMismatch("old=" + contractText(old) +
                                            " new=" + contractText(newContract));
  }
  workerPausedForSwap_.store(false, std::memory_order_release);
  swapInProgress_.store(true, std::memory_order_release);
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false, std::memory_order_release); }
  } clear{swapInProgress_};
  auto fail = [&](const std::string& reason) {
    raiseNotice(PipelineNotice::engineSwapFailed(reason));
    const auto error = PipelineError::modelInferenceFailed(reason);
    reportError(error);
    throw error;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool threaded = thread_.joinable();
  while (threaded && isRunning() && !workerPausedForSwap_.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) fail("worker pause timeout");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto flushStart = std::chrono::steady_clock::now();
  if (engineAdapter_) engineAdapter_->flush();
  const auto flushMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - flushStart)
                           .count();
  if (flushMs > timeoutMs) fail("flush timeout");
  enhancer_ = engine;
  engineAdapter_ = std::make_shared<EngineAdapter>(
      std::move(engine), static_cast<std::int64_t>(hostSampleRate), hopSize);
  ncOutputFailed_ = false;
  engineDescription_ = std::move(description);
  engineContractDescription_ = contractText(newContract);
}

}  // namespace veyra::pipeline
