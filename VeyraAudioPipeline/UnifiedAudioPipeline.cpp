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
#include "VeyraAudioPipeline/OutputBacklog.h"
#include "VeyraAudioPipeline/PipelineNotifications.h"
#include "platform/concurrency/FloatingPoint.h"
#include "platform/concurrency/Thread.h"
#include "platform/coreaudio/SampleRateConverter.h"
#include "platform/foundation/Log.h"

namespace veyra::pipeline {

namespace ca = platform::coreaudio;

namespace {

const platform::foundation::Logger& legLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "pipeline");
  return log;
}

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
  std::int64_t latencySamples() const override {
    return static_cast<std::int64_t>(converter_->latencyFrames());
  }

 private:
  std::unique_ptr<ca::SampleRateConverter> converter_;
};

// Hops between admitting a source hop to a synchronous engine's adapter and
// its processed copy being whole: the adapter re-blocks host hops into engine
// hops and hands back a host hop only once it holds one, so with an engine
// hop other than 480 a copy lags its admission by the re-blocking. Counted
// over one beat of the two hop sizes; an adapter that converts rates answers
// its whole latency in hops.
std::int64_t adapterCompletionHops(const EngineAdapter& adapter) {
  const auto hostHop = UnifiedAudioPipeline::hopSize;
  const auto engineHop = adapter.engineHopSize();
  const auto rate = adapter.engineStreamContract().streamSampleRate;
  if (rate != static_cast<std::int64_t>(UnifiedAudioPipeline::hostSampleRate) || engineHop <= 0)
    return (std::max<std::int64_t>(adapter.latencySamples(), 0) + hostHop - 1) / hostHop;
  std::int64_t in = 0, out = 0, completed = 0, lag = 0;
  const auto calls = std::lcm(engineHop, hostHop) / hostHop + engineHop / hostHop + 2;
  for (std::int64_t call = 0; call < calls; ++call) {
    in += hostHop;
    while (in >= engineHop) {
      in -= engineHop;
      out += engineHop;
    }
    if (out >= hostHop) {
      out -= hostHop;
      lag = std::max(lag, call - completed);  // the copy of source `completed` is whole now
      ++completed;
    }
  }
  return lag;
}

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
    const UnifiedPipelineConfig& config, LegEngine engine, PipelineObserver observer,
    OutputRateResolver outputRateResolver, TestHooks hooks) {
  const bool skipUnits = hooks.skipAudioUnits;
  // A synchronous engine is driven through an adapter at the leg's rate and hop.
  auto enhancer = engine.syncEngine();
  std::shared_ptr<EngineAdapter> engineAdapter;
  if (enhancer)
    engineAdapter = std::make_shared<EngineAdapter>(
        enhancer, static_cast<std::int64_t>(hostSampleRate), hopSize);
  std::shared_ptr<UnifiedAudioPipeline> leg(new UnifiedAudioPipeline(
      config, std::move(enhancer), std::move(engineAdapter), engine.asyncRuntime(),
      std::move(observer), std::move(outputRateResolver), std::move(hooks)));
  // The control thread's run loop, when the leg is built on one: the
  // declared delay follows the leg there.
  leg->control_.runLoop =
      dynamic_cast<platform::concurrency::RunLoop*>(platform::concurrency::Executor::current());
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

UnifiedAudioPipeline::Constants::Constants(
    const UnifiedPipelineConfig& config, const std::shared_ptr<EngineAdapter>& adapter,
    const std::shared_ptr<AsyncNoiseCancellationRuntime>& runtime, PipelineObserver legObserver,
    OutputRateResolver rateResolver, TestHooks testHooks)
    : observer(std::move(legObserver)),
      hooks(std::move(testHooks)),
      outputRateResolver(std::move(rateResolver)),
      outputGain(config.outputGain),
      dynamics(config.dynamics),
      latencyProfile(config.latencyProfile),
      vadOnsetEnergyTrigger(config.vadOnsetEnergyTrigger) {
  if (hooks.vadGate) {
    vad = hooks.vadGate;
  } else if (config.vad.isEnabled() && (runtime || adapter)) {
    vad = PipelineVADGateFactory::make(config.vad.enabledValue->variant,
                                       config.vad.enabledValue->hangoverMs)
              .gate;
  }

  std::int64_t latency = 0;
  if (runtime)
    latency = runtime->outputAvailabilityContract().p99ExactSourceAvailabilitySamples;
  else if (adapter)
    latency = adapter->latencySamples();
  // A runtime hands back each source hop aligned; a synchronous engine's
  // output trails its input by the engine's latency.
  alignedEngineLatency = runtime ? 0 : adapter ? adapter->latencySamples() : 0;
  engineStreamLatency = runtime ? 0 : adapter ? adapter->engineLatencySamples() : 0;
  const auto hopsOf = [](std::int64_t samples) {
    return (std::max<std::int64_t>(samples, 0) + hopSize - 1) / hopSize;
  };
  // The look-ahead lets the gate decide on a phrase's first hops before they
  // are played (the engine is fed the hops before the onset); a leg without
  // a gate holds its hops back only as long as its engine needs.
  renderDelayHops =
      vad ? std::max(latencyProfile.lookaheadHops(), hopsOf(latency)) : hopsOf(latency);
  // A synchronous engine has completed a hop once its adapter has handed back
  // a whole host hop for it (adapterCompletionHops); a runtime within its
  // availability contract. A runtime that says which later input completes a
  // hop's copy has run that batch one hop after the input went in: the hops
  // normally come 10 ms apart, and when two come in one pass the worker waits
  // for the batch under way (its `awaitRuntimeHop`). Behind a gate a
  // synchronous engine's copy counts as complete only once its latency has
  // passed: the hops that keeps back are the gate's look-ahead, which the
  // devices' buffers cannot stand in for (the gate must open before a
  // phrase's first hops are played).
  engineCompletionHops = adapter && !vad ? adapterCompletionHops(*adapter) : hopsOf(latency);
  if (runtime)
    if (const auto completing = runtime->completingInputSamples())
      engineCompletionHops = std::min(engineCompletionHops, hopsOf(*completing) + 1);

  outputContentPolicy = config.engine.kind() == UnifiedPipelineConfig::Engine::Kind::passthrough &&
                                !runtime && !adapter
                            ? OutputContentPolicy::explicitPassthrough
                            : OutputContentPolicy::processedOnly;
}

UnifiedAudioPipeline::UnifiedAudioPipeline(
    const UnifiedPipelineConfig& config, std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer,
    std::shared_ptr<EngineAdapter> engineAdapter,
    std::shared_ptr<AsyncNoiseCancellationRuntime> asyncRuntime, PipelineObserver observer,
    OutputRateResolver outputRateResolver, TestHooks hooks)
    : constants_(config, engineAdapter, asyncRuntime, std::move(observer),
                 std::move(outputRateResolver), std::move(hooks)) {
  engine_.enhancer = std::move(enhancer);
  engine_.adapter = std::move(engineAdapter);
  engine_.runtime = std::move(asyncRuntime);
  engineDescription_ = config.engine.description();
  if (engine_.adapter)
    engineContractDescription_ = contractText(engine_.adapter->engineStreamContract());
  else if (engine_.runtime)
    engineContractDescription_ = contractText(engine_.runtime->streamContract());
  else
    engineContractDescription_ = "none";
  devices_.inputDeviceID = config.inputDeviceID;
  devices_.outputDelayHops = constants_.renderDelayHops;
  if (engine_.adapter) {
    published_.adapterLatencySamples = engine_.adapter->latencySamples();
    published_.telemetry = engine_.adapter->telemetry();
  }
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
  if (constants_.hooks.uptimeNanoseconds) return constants_.hooks.uptimeNanoseconds();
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

std::int64_t UnifiedAudioPipeline::rateConversionLatencySamples() const noexcept {
  std::int64_t samples = devices_.inputResampler ? devices_.inputResampler->latencySamples() : 0;
  if (devices_.outputResampler)
    samples += std::llround(static_cast<double>(devices_.outputResampler->latencyFrames()) /
                            devices_.outputResamplerRatio);
  return samples;
}

namespace {

// `frames` at `rate` in 48 kHz samples.
std::int64_t hostFrames(std::int64_t frames, double rate) {
  if (frames <= 0 || !(rate > 0)) return 0;
  return std::llround(static_cast<double>(frames) * UnifiedAudioPipeline::hostSampleRate / rate);
}

}  // namespace

UnifiedAudioPipeline::CadenceShape UnifiedAudioPipeline::cadenceShape() const noexcept {
  const auto& cadence = callbacks_.cadence;
  const auto in = cadence.inputBufferFrames.load(std::memory_order_relaxed);
  const auto out = cadence.outputBufferFrames.load(std::memory_order_relaxed);
  const auto inHost = hostFrames(in, inputRate());
  const auto outHost = hostFrames(out, devices_.outputSampleRate);
  CadenceShape shape;
  shape.beatHops = cadence.beatHops.load(std::memory_order_relaxed);
  // Devices that keep one cadence (the graph's quantum for both, at one rate)
  // let the fill swing by less than a hop over a beat; others by up to a buffer.
  const bool oneCadence = in > 0 && in == out && inputRate() == devices_.outputSampleRate;
  shape.swingFrames = oneCadence ? hopSize : std::max({hopSize, outHost, inHost});
  shape.marginFrames = outHost > 0 && outHost < hopSize ? std::max(outputStartMarginFrames, outHost)
                                                        : outputStartMarginFrames;
  shape.earlyHops = (std::max(inHost, hopSize) + hopSize - 1) / hopSize + 1;
  return shape;
}

void UnifiedAudioPipeline::storeCadence(std::int64_t inputBufferFrames,
                                        std::int64_t outputBufferFrames) noexcept {
  auto& cadence = callbacks_.cadence;
  // The swing repeats once both devices' cycles and the hops line up again:
  // the least common multiple of the three periods (16 hops for 512 frames
  // against 480 at 48 kHz, 32 for 1024, 512 for 512 frames at 48 kHz in and
  // 44.1 kHz out). Devices that keep one cadence (one buffer at one rate) see
  // every phase of the hop against it, closely enough, within 128 hops
  // (1024 frames at 44.1 kHz repeat only after 1024). Devices that do not say
  // their buffers get the longest measurement.
  std::int64_t beat = kLongestBeatHops;
  const bool oneCadence = inputBufferFrames > 0 && inputBufferFrames == outputBufferFrames &&
                          inputRate() == devices_.outputSampleRate;
  const auto inRate = std::llround(inputRate());
  const auto outRate = std::llround(devices_.outputSampleRate);
  if (inputBufferFrames > 0 && outputBufferFrames > 0 && inRate > 0 && outRate > 0) {
    // A period of p/q seconds, reduced.
    const auto reduced = [](std::int64_t p, std::int64_t q) {
      const auto g = std::gcd(p, q);
      return std::pair{p / g, q / g};
    };
    const auto [a, b] = reduced(inputBufferFrames, inRate);
    const auto [c, d] = reduced(outputBufferFrames, outRate);
    // The hop: 1/100 s. The common multiple of p1/q1, p2/q2, 1/100 is
    // lcm(p1, p2)/gcd(q1, q2, 100): a whole number of hops.
    const auto numerator = std::lcm(a, c);
    const auto denominator = std::gcd(std::gcd(b, d), std::int64_t{100});
    if (numerator * 100 <= kLongestBeatHops * denominator)
      beat = std::max<std::int64_t>(numerator * 100 / denominator, 16);
  }
  if (oneCadence) beat = std::min<std::int64_t>(beat, 128);
  cadence.inputBufferFrames.store(inputBufferFrames, std::memory_order_relaxed);
  cadence.outputBufferFrames.store(outputBufferFrames, std::memory_order_relaxed);
  cadence.beatHops.store(beat, std::memory_order_relaxed);
  cadence.generation.fetch_add(1, std::memory_order_release);
}

std::int64_t UnifiedAudioPipeline::startCushionFrames() const noexcept {
  if (!devices_.outputUnit) return 0;
  const auto shape = cadenceShape();
  return std::llround(static_cast<double>(shape.swingFrames + shape.marginFrames) *
                      devices_.outputResamplerRatio);
}

std::int64_t UnifiedAudioPipeline::outputCushionFrames() const noexcept {
  const auto written = published_.startCushionFrames.load(std::memory_order_relaxed);
  const auto start = written > 0 ? written : startCushionFrames();
  const auto trimmed =
      std::llround(static_cast<double>(published_.trimmedFrames.load(std::memory_order_relaxed)) *
                   devices_.outputResamplerRatio);
  return start - trimmed + callbacks_.outputSilenceFrames.load(std::memory_order_relaxed);
}

double UnifiedAudioPipeline::outputLatencySeconds() const noexcept {
  if (!devices_.outputUnit || devices_.outputSampleRate <= 0) return 0;
  // The copy of a source hop goes out `outputDelayHops` after it, and a
  // synchronous engine's output trails its input by the part of the engine's
  // latency the hold-back does not take in whole hops: up to a hop (measured:
  // RNNoise's 10 ms and FastEnhancer's 21 ms both add one hop here).
  const auto held = isProcessedOnly() ? devices_.outputDelayHops * hopSize +
                                            std::min(constants_.engineStreamLatency, hopSize)
                                      : 0;
  const auto hostSamples = held + rateConversionLatencySamples();
  if (const auto inFlight = published_.inFlightFrames.load(std::memory_order_relaxed); inFlight > 0)
    return static_cast<double>(hostSamples + inFlight) / hostSampleRate;
  const auto buffer = callbacks_.cadence.outputBufferFrames.load(std::memory_order_relaxed);
  const auto outputFrames = startCushionFrames() + std::max<std::int64_t>(buffer, 0);
  return static_cast<double>(hostSamples) / hostSampleRate +
         static_cast<double>(outputFrames) / devices_.outputSampleRate;
}

void UnifiedAudioPipeline::declareOutputLatency() noexcept {
  if (!devices_.outputUnit || !devices_.outputDeviceID) return;
  const ca::AudioObjectID device = *devices_.outputDeviceID;
  const ca::AudioObjectPropertyAddress address{ca::kAudioDevicePropertyClientLatency,
                                               ca::kAudioObjectPropertyScopeOutput,
                                               ca::kAudioObjectPropertyElementMain};
  bool settable = false;
  if (ca::AudioObjectIsPropertySettable(device, &address, &settable) != 0 || !settable) return;
  const double seconds = outputLatencySeconds();
  if (ca::AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof seconds, &seconds) != 0)
    return;
  control_.declaredLatency.store(seconds, std::memory_order_relaxed);
  control_.lastDeclared = controlNow();
}

std::chrono::steady_clock::time_point UnifiedAudioPipeline::controlNow() const noexcept {
  return control_.runLoop ? control_.runLoop->now() : std::chrono::steady_clock::now();
}

void UnifiedAudioPipeline::onControlThread(std::function<void(UnifiedAudioPipeline&)> job) {
  auto* loop = control_.runLoop;
  if (loop == nullptr) return;
  loop->post([weak = weak_from_this(), job = std::move(job)] {
    if (auto leg = weak.lock()) job(*leg);
  });
}

void UnifiedAudioPipeline::followDeviceCadence() {
  if (!devices_.outputDeviceID) return;
  const auto in =
      devices_.inputDeviceID ? DeviceDiscovery::bufferFrameSize(*devices_.inputDeviceID) : 0;
  storeCadence(
      static_cast<std::int64_t>(in),
      static_cast<std::int64_t>(DeviceDiscovery::bufferFrameSize(*devices_.outputDeviceID)));
  // Until the worker has measured the new buffers, the delay they make by design.
  published_.inFlightFrames.store(0, std::memory_order_relaxed);
  if (isRunning()) declareOutputLatency();
}

void UnifiedAudioPipeline::housekeep() {
  if (!isRunning()) return;
  const auto now = controlNow();
  // The delay the backlog keeper has settled at, declared when it has moved.
  if (devices_.outputUnit && published_.backlogSettled.load(std::memory_order_acquire) &&
      now - control_.lastDeclared >= std::chrono::seconds(1) &&
      std::abs(outputLatencySeconds() - control_.declaredLatency.load(std::memory_order_relaxed)) >=
          0.001)
    declareOutputLatency();
  logOutputKeeping();
  // Microphone samples the worker had to replace: one line at most a minute.
  const auto unusable = published_.unusableInputSamples.load(std::memory_order_relaxed);
  if (unusable > control_.unusableLogged &&
      (!control_.lastUnusableLog || now - *control_.lastUnusableLog >= std::chrono::minutes(1))) {
    legLog().errorf(
        "input device %u gave %lld unusable samples (not finite, or beyond 4 times full scale); "
        "the leg replaced them by silence",
        static_cast<unsigned>(devices_.inputDeviceID.value_or(0)),
        static_cast<long long>(unusable - control_.unusableLogged));
    control_.unusableLogged = unusable;
    control_.lastUnusableLog = now;
  }
}

// Each step of the output margin, with how long the hop the output lacked had
// waited by then (the worker was late), and each half of its excess given
// back; and, at most every ten seconds, what the backlog keeper cut and
// stretched and the gaps played for lost input since the last such line.
void UnifiedAudioPipeline::logOutputKeeping() {
  auto& published = published_;
  const auto written = published.marginStepsWritten.load(std::memory_order_acquire);
  if (written - control_.marginStepsLogged > Published::kMarginSteps)
    control_.marginStepsLogged = written - Published::kMarginSteps;
  for (; control_.marginStepsLogged < written; ++control_.marginStepsLogged) {
    const auto& step = published.marginSteps[control_.marginStepsLogged % Published::kMarginSteps];
    if (step.givenBack.load(std::memory_order_relaxed)) {
      legLog().noticef(
          "output did not run dry with a late worker for %.0f s: half the margin's excess given "
          "back; output margin now %lld frames",
          static_cast<double>(OutputBacklogKeeper::Config{}.relaxHops * hopSize) / hostSampleRate,
          static_cast<long long>(step.marginFrames.load(std::memory_order_relaxed)));
      continue;
    }
    const auto waited = step.waitedNs.load(std::memory_order_relaxed);
    legLog().noticef(
        "output ran dry %.1f ms after the hop it lacked had come in (%s): the worker was late; "
        "output margin now %lld frames",
        static_cast<double>(waited < 0 ? -waited : waited) / 1e6,
        waited < 0 ? "waiting in the input ring" : "with the worker",
        static_cast<long long>(step.marginFrames.load(std::memory_order_relaxed)));
  }
  const auto padded = published.paddedFrames.load(std::memory_order_relaxed);
  const auto trimmed = published.trimmedFrames.load(std::memory_order_relaxed) + padded;
  const auto silence = callbacks_.outputSilenceFrames.load(std::memory_order_relaxed);
  const auto lost = callbacks_.lostDryCycles.load(std::memory_order_relaxed);
  if (trimmed == control_.trimmedLogged && padded == control_.paddedLogged &&
      lost == control_.lostDryLogged && silence == control_.silenceLogged)
    return;
  const auto now = controlNow();
  if (control_.lastKeepingLog && now - *control_.lastKeepingLog < std::chrono::seconds(10)) return;
  control_.lastKeepingLog = now;
  legLog().infof(
      "output backlog: %lld frames cut, %lld frames stretched in pauses, %llu gaps for lost input, "
      "%lld frames of silence played (since the last line)",
      static_cast<long long>(trimmed - control_.trimmedLogged),
      static_cast<long long>(padded - control_.paddedLogged),
      static_cast<unsigned long long>(lost - control_.lostDryLogged),
      static_cast<long long>(silence - control_.silenceLogged));
  control_.trimmedLogged = trimmed;
  control_.paddedLogged = padded;
  control_.lostDryLogged = lost;
  control_.silenceLogged = silence;
}

std::int64_t UnifiedAudioPipeline::nominalInputHopSize() const noexcept {
  if (!devices_.needsResample) return hopSize;
  return static_cast<std::int64_t>(
      std::llround(devices_.inputNativeSampleRate * hopSize / hostSampleRate));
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
  devices_.inputDeviceID = device;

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
    devices_.inputNativeSampleRate =
        deviceFormat.mSampleRate > 0 ? deviceFormat.mSampleRate : hostSampleRate;
    devices_.needsResample = std::abs(devices_.inputNativeSampleRate - hostSampleRate) > 1.0;

    const auto clientFormat = ca::makeFloatFormat(devices_.inputNativeSampleRate, 1, false);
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
    devices_.inputMaxFrames = maxFrames;
    devices_.inputBufferData.assign(maxFrames, 0.0f);
    devices_.inputBufferListStorage.assign((ca::audioBufferListSize(1) + 7) / 8, 0);
    devices_.inputBufferList =
        reinterpret_cast<ca::AudioBufferList*>(devices_.inputBufferListStorage.data());
    devices_.inputBufferList->mNumberBuffers = 1;
    devices_.inputBufferList->mBuffers[0] = {
        1, static_cast<std::uint32_t>(maxFrames * sizeof(float)), devices_.inputBufferData.data()};

    if (devices_.needsResample) {
      if (constants_.hooks.makeInputConverter) {
        devices_.inputResampler =
            constants_.hooks.makeInputConverter(devices_.inputNativeSampleRate);
      } else if (auto converter =
                     ca::SampleRateConverter::create(devices_.inputNativeSampleRate, hostSampleRate,
                                                     ca::ConverterPrimeMethod::none)) {
        // Made ready for the worker's chunks (10 ms of the capture rate) here,
        // so that converting allocates nothing on the worker.
        converter->prepare(
            static_cast<std::size_t>(std::ceil(devices_.inputNativeSampleRate / 100.0)) + 2);
        devices_.inputResampler = std::make_unique<SoxrInputConverter>(std::move(converter));
      }
      if (!devices_.inputResampler)
        throw PipelineSetupError(PipelineSetupError::Kind::formatMismatch);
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
  devices_.inputUnit = unit;
  devices_.inputBufferFrames = DeviceDiscovery::bufferFrameSize(device);
}

// A playback device at another rate than the host's gets a band-limited
// converter that keeps its filter state from hop to hop, made ready for
// 480-sample hops here so that the worker allocates nothing when it converts.
void UnifiedAudioPipeline::configureOutputRate(double rate) {
  devices_.outputSampleRate = rate;
  if (rate != hostSampleRate) {
    devices_.outputResamplerRatio = rate / hostSampleRate;
    devices_.outputResampler =
        ca::SampleRateConverter::create(hostSampleRate, rate, ca::ConverterPrimeMethod::none);
    if (!devices_.outputResampler)
      throw PipelineSetupError(PipelineSetupError::Kind::formatMismatch);
    devices_.outputResampler->prepare(hopSize);
  } else {
    devices_.outputResamplerRatio = 1.0;
    devices_.outputResampler.reset();
  }
}

void UnifiedAudioPipeline::setUpOutputUnit(std::uint32_t deviceID) {
  const auto channels = DeviceDiscovery::channelCount(deviceID, false);
  configureOutputRate(constants_.outputRateResolver.resolve(deviceID, hostSampleRate));

  ca::AudioUnit unit = newUnit("Failed to create output AudioUnit");
  try {
    setUInt32(unit, ca::kAudioOutputUnitProperty_EnableIO, ca::kAudioUnitScope_Output, 0, 1,
              "AudioUnitSetProperty(EnableIO output)");
    setUInt32(unit, ca::kAudioOutputUnitProperty_EnableIO, ca::kAudioUnitScope_Input, 1, 0,
              "AudioUnitSetProperty(DisableIO output-input)");
    setUInt32(unit, ca::kAudioOutputUnitProperty_CurrentDevice, ca::kAudioUnitScope_Global, 0,
              deviceID, "AudioUnitSetProperty(CurrentDevice output)");
    verifyBoundDevice(unit, deviceID, "output unit");
    const auto format = ca::makeFloatFormat(devices_.outputSampleRate, channels, false);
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
  devices_.outputUnit = unit;
  devices_.outputDeviceID = deviceID;
  // The output cycles and the worker's hops keep different cadences (a
  // 512-frame device against 480-sample hops; 441 samples a hop at 44.1 kHz),
  // so how full the ring is when a cycle comes round swings with their phase.
  // Started empty, the ring would find that margin only through underruns.
  // The worker puts the largest swing the cadences can ask for (and the
  // margin) ahead of its first output hop (its beginOutput), and its backlog
  // keeper then holds the ring to what the beats show it needs, at every
  // rate (see OutputBacklogKeeper).
  const auto deviceBufferFrames =
      static_cast<std::int64_t>(DeviceDiscovery::bufferFrameSize(deviceID));
  devices_.outputBufferFrames = deviceBufferFrames;
  devices_.fitOutputStart = true;
  storeCadence(devices_.inputBufferFrames, deviceBufferFrames);
  // The device buffers on the way (the capture buffer, the hop filling up, the
  // playback buffer ahead of its cycle, a synchronous engine's own latency)
  // stand in for as many whole hops of the render delay's own: the processed
  // copy of a source hop goes out that much sooner and still reaches the
  // device about the render delay after the source.
  const auto framesOnTheWay = hopSize + hostFrames(devices_.inputBufferFrames, inputRate()) +
                              hostFrames(deviceBufferFrames, devices_.outputSampleRate) +
                              constants_.alignedEngineLatency;
  const auto standInHops = framesOnTheWay / hopSize;
  const auto renderDelay = constants_.renderDelayHops;
  devices_.outputDelayHops =
      std::min(renderDelay, std::max(renderDelay - standInHops, constants_.engineCompletionHops));

  // The listeners hold the leg weakly: a notification that arrives while the
  // leg goes away does nothing. A change of the device's rate is posted as
  // the notification the system knows; a change of its rate or its buffer
  // (PipeWire's quantum) makes the control thread follow the new cadence and
  // declare the delay anew.
  std::weak_ptr<UnifiedAudioPipeline> weak = weak_from_this();
  devices_.rateListener =
      ca::makePropertyListener([weak](std::uint32_t, const ca::AudioObjectPropertyAddress*) {
        if (auto leg = weak.lock()) {
          leg->outputRateDidChange();
          leg->onControlThread([](UnifiedAudioPipeline& l) { l.followDeviceCadence(); });
        }
      });
  const auto address = ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate);
  if (ca::AudioObjectAddPropertyListenerBlock(deviceID, &address, nullptr, devices_.rateListener) ==
      0)
    devices_.outputDeviceIDForListener = deviceID;
  else
    devices_.rateListener.reset();
  devices_.bufferListener =
      ca::makePropertyListener([weak](std::uint32_t, const ca::AudioObjectPropertyAddress*) {
        if (auto leg = weak.lock())
          leg->onControlThread([](UnifiedAudioPipeline& l) { l.followDeviceCadence(); });
      });
  const auto buffer = ca::globalAddress(ca::kAudioDevicePropertyBufferFrameSize);
  if (ca::AudioObjectAddPropertyListenerBlock(deviceID, &buffer, nullptr,
                                              devices_.bufferListener) != 0)
    devices_.bufferListener.reset();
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
  auto& shared = leg->callbacks_;
  auto& devices = leg->devices_;
  const auto now = leg->uptimeNanoseconds();
  shared.sourceCallbackTime.store(now, std::memory_order_relaxed);
  if (leg->constants_.observer.sourceCallbackTime)
    leg->constants_.observer.sourceCallbackTime->store(now, std::memory_order_relaxed);
  if (!devices.inputUnit || !devices.inputBufferList || frames == 0 ||
      static_cast<std::int64_t>(frames) > devices.inputMaxFrames)
    return 0;
  auto& buffer = devices.inputBufferList->mBuffers[0];
  buffer.mData = devices.inputBufferData.data();
  buffer.mDataByteSize = frames * static_cast<std::uint32_t>(sizeof(float));
  const auto status =
      ca::AudioUnitRender(devices.inputUnit, flags, timeStamp, 1, frames, devices.inputBufferList);
  if (status != 0) return status;
  // Wake the worker once its next hop's input is in. The write index is
  // published and the threshold read in one total order with the worker's
  // store of the threshold and read of the index (see workerMain), so input
  // that lands while the worker goes to sleep wakes it or is found by it.
  // The wake makes a system call only when the worker sleeps.
  const auto before =
      shared.inRing.tail(std::memory_order_relaxed) - shared.inRing.head(std::memory_order_relaxed);
  shared.inRing.write(static_cast<const float*>(buffer.mData), frames, std::memory_order_seq_cst);
  const auto after =
      shared.inRing.tail(std::memory_order_relaxed) - shared.inRing.head(std::memory_order_relaxed);
  // When the hop the worker takes next became complete (how long it waited
  // tells a late worker, should the output run dry).
  if (const auto next = shared.nextHopInputFrames.load(std::memory_order_relaxed);
      before < next && after >= next)
    shared.hopReadyNs.store(now, std::memory_order_relaxed);
  if (after >= shared.inputWakeThreshold.load(std::memory_order_seq_cst)) shared.inputWake.notify();
  leg->noteInputCycle(now, timeStamp ? timeStamp->mHostTime : 0, frames);
  return 0;
}

ca::OSStatus UnifiedAudioPipeline::renderCallback(void* refCon, ca::AudioUnitRenderActionFlags*,
                                                  const ca::AudioTimeStamp* timeStamp,
                                                  std::uint32_t, std::uint32_t frames,
                                                  ca::AudioBufferList* ioData) {
  auto* leg = static_cast<UnifiedAudioPipeline*>(refCon);
  if (!ioData) return 0;
  auto& shared = leg->callbacks_;
  const auto now = leg->uptimeNanoseconds();
  const std::uint64_t cycle = timeStamp ? timeStamp->mHostTime : 0;
  shared.sinkCallbackTime.store(now, std::memory_order_relaxed);
  if (leg->constants_.observer.sinkCallbackTime)
    leg->constants_.observer.sinkCallbackTime->store(now, std::memory_order_relaxed);
  if (ioData->mNumberBuffers == 0) return 0;
  auto& first = ioData->mBuffers[0];
  if (!first.mData) return 0;
  // Never write past what the buffer holds.
  const std::uint32_t room = first.mDataByteSize / sizeof(float);
  const std::uint32_t count = std::min(frames, room);
  auto* data = static_cast<float*>(first.mData);
  shared.outputFramesRequested.store(
      shared.outputFramesRequested.load(std::memory_order_relaxed) + count,
      std::memory_order_release);
  shared.cyclesSinceInput.fetch_add(1, std::memory_order_relaxed);
  shared.framesSinceInput.fetch_add(count, std::memory_order_relaxed);
  // Before the worker's first output there is nothing to run dry: silence,
  // and no underrun counted.
  const bool begun = shared.outRing.tail() > 0;
  std::int64_t got = 0;  // samples from the ring, after `quiet` samples of a gap
  std::int64_t quiet = 0;
  if (begun && shared.inGap.load(std::memory_order_relaxed)) {
    // A gap for lost input goes on until what the leg was handed and has not
    // played is back, after this cycle's read, where it stood before the
    // input went missing: its silence is then as long as the input that
    // never came (whatever the phase of the devices' cycles), and it ends
    // within the cycle that brings the input after it.
    const double owed = leg->heldBeforeLoss() - leg->heldFrames() - leg->inputToCome(cycle);
    quiet = std::clamp<std::int64_t>(count + std::llround(owed), 0, count);
    if (quiet < count) shared.inGap.store(false, std::memory_order_relaxed);
    std::fill(data, data + quiet, 0.0f);
  }
  if (begun && quiet < count) {
    got = shared.outRing.read(data + quiet, count - quiet);
    if (quiet + got < count) {
      leg->noteDryCycle(now, count);
    } else if (quiet == 0) {
      leg->noteWholeCycle(count, leg->inputToCome(cycle));
    }
  }
  std::fill(data + quiet + got, data + count, 0.0f);
  // The ring ran dry, or a gap plays: what comes next plays that much later.
  if (begun && got < count)
    shared.outputSilenceFrames.fetch_add(static_cast<std::int64_t>(count) - got,
                                         std::memory_order_relaxed);
  for (std::uint32_t b = 1; b < ioData->mNumberBuffers; ++b) {
    auto& other = ioData->mBuffers[b];
    if (!other.mData) continue;
    const std::uint32_t n =
        std::min(count, other.mDataByteSize / static_cast<std::uint32_t>(sizeof(float)));
    std::memcpy(other.mData, data, n * sizeof(float));
  }
  return 0;
}

// The render callback found the output ring dry for a request of `frames`:
// had the input it lacked come in (in the input ring, or with the worker)
// for at least half of the output's cycle, so that a worker on time would have
// written it? Then the worker was late. If not, the input is missing (the
// graph never delivered it, or it came only now, after input that never
// came): a gap begins. Real-time rules: atomics only.
void UnifiedAudioPipeline::noteDryCycle(std::uint64_t now, std::uint32_t frames) noexcept {
  auto& shared = callbacks_;
  const auto rate = callbackOutputRate();
  const auto halfCycle = static_cast<std::uint64_t>(static_cast<double>(frames) / rate * 0.5e9);
  // The worker marks its pass before it takes the hop from the input ring:
  // loaded after the ring's read index, a hop taken is seen in flight.
  const auto head = shared.inRing.head(std::memory_order_acquire);
  const auto inFlight = shared.passHopReadyNs.load(std::memory_order_acquire);
  const auto waiting = shared.inRing.tail(std::memory_order_acquire) - head;
  const auto age = [now](std::uint64_t since) { return now - std::min(now, since); };
  std::int64_t waited = 0;
  bool late = false;
  if (inFlight != 0 && age(inFlight) >= halfCycle) {
    waited = static_cast<std::int64_t>(age(inFlight));
    late = true;
  } else if (waiting >= shared.nextHopInputFrames.load(std::memory_order_relaxed) &&
             age(shared.hopReadyNs.load(std::memory_order_relaxed)) >= halfCycle) {
    waited = -static_cast<std::int64_t>(age(shared.hopReadyNs.load(std::memory_order_relaxed)));
    late = true;
  }
  if (late) {
    shared.lateDryWaitNs.store(waited, std::memory_order_relaxed);
    shared.lateDryCycles.fetch_add(1, std::memory_order_release);
    return;
  }
  shared.lostDryCycles.fetch_add(1, std::memory_order_release);
  // A leg whose backlog is kept plays one gap for it, once it knows what it held before.
  if (devices_.fitOutputStart && shared.heldStretchFrames.load(std::memory_order_relaxed) >= 0)
    shared.inGap.store(true, std::memory_order_relaxed);
}

void UnifiedAudioPipeline::noteInputCycle(std::uint64_t now, std::uint64_t cycle,
                                          std::uint32_t frames) noexcept {
  auto& shared = callbacks_;
  const auto previous = shared.inputCycleNs.exchange(now, std::memory_order_relaxed);
  const auto previousCycle = shared.inputCycleStamp.exchange(cycle, std::memory_order_relaxed);
  shared.inputCycleFrames.store(frames, std::memory_order_relaxed);
  const auto cycles = shared.cyclesSinceInput.exchange(0, std::memory_order_relaxed);
  const auto played = shared.framesSinceInput.exchange(0, std::memory_order_relaxed);
  const auto dry = shared.lateDryCycles.load(std::memory_order_acquire) +
                   shared.lostDryCycles.load(std::memory_order_acquire);
  const bool ranDry = shared.dryCyclesAtInput.exchange(dry, std::memory_order_relaxed) != dry;
  if (previous == 0 || cycles < 2 || ranDry || frames == 0) return;
  if (!devices_.fitOutputStart || shared.heldStretchFrames.load(std::memory_order_relaxed) < 0 ||
      shared.inGap.load(std::memory_order_relaxed))
    return;
  // The cycles' own times where the devices give them (a late callback
  // is no lost one), else when the callbacks ran.
  const double since = cycle != 0 && previousCycle != 0
                           ? static_cast<double>(cycle - std::min(cycle, previousCycle)) / 1e9
                           : static_cast<double>(now - std::min(now, previous)) / 1e9;
  if (since < 1.5 * frames / callbackInputRate()) return;
  // What the output played beyond this input's length (output frames).
  const double toOutput = callbackOutputRate() / callbackInputRate();
  const double beyond = static_cast<double>(played) - frames * toOutput;
  if (beyond < frames * toOutput / 2) return;
  // The ring keeps its margin beyond its tightest moment, and a surplus the
  // keeper has yet to cut: a loss they cover never runs it dry, and the
  // keeper cuts that much less.
  const double lost = beyond * (hostSampleRate / callbackOutputRate());
  if (lost <= static_cast<double>(shared.absorbFrames.load(std::memory_order_relaxed))) {
    shared.absorbedFrames.fetch_add(std::llround(lost), std::memory_order_relaxed);
    return;
  }
  shared.inGap.store(true, std::memory_order_relaxed);
  shared.lostDryCycles.fetch_add(1, std::memory_order_release);
  shared.dryCyclesAtInput.fetch_add(1, std::memory_order_relaxed);
}

double UnifiedAudioPipeline::inputToCome(std::uint64_t cycle) const noexcept {
  const auto& shared = callbacks_;
  if (cycle != 0 && cycle == shared.inputCycleStamp.load(std::memory_order_relaxed)) return 0;
  return static_cast<double>(shared.inputCycleFrames.load(std::memory_order_relaxed)) *
         (callbackOutputRate() / callbackInputRate());
}

void UnifiedAudioPipeline::noteWholeCycle(std::uint32_t frames, double toCome) noexcept {
  auto& shared = callbacks_;
  const double held = heldFrames() + toCome;
  auto stretch = shared.heldStretchFrames.load(std::memory_order_relaxed);
  const double rate = callbackOutputRate();
  if (stretch < 0) {
    shared.heldMostBefore.store(held, std::memory_order_relaxed);
    shared.heldMost.store(held, std::memory_order_relaxed);
    stretch = 0;
  } else if (static_cast<double>(stretch) >= rate / 2) {
    // A new stretch: what the leg held slowly drifts where the devices'
    // clocks differ, and an old most would make a gap too long.
    shared.heldMostBefore.store(shared.heldMost.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
    shared.heldMost.store(held, std::memory_order_relaxed);
    stretch = 0;
  } else if (held > shared.heldMost.load(std::memory_order_relaxed)) {
    shared.heldMost.store(held, std::memory_order_relaxed);
  }
  shared.heldStretchFrames.store(stretch + frames, std::memory_order_relaxed);
}

double UnifiedAudioPipeline::heldBeforeLoss() const noexcept {
  return std::max(callbacks_.heldMost.load(std::memory_order_relaxed),
                  callbacks_.heldMostBefore.load(std::memory_order_relaxed));
}

double UnifiedAudioPipeline::heldFrames() const noexcept {
  const auto& shared = callbacks_;
  const double handed = static_cast<double>(shared.inRing.tail(std::memory_order_acquire)) *
                        (callbackOutputRate() / callbackInputRate());
  return handed - static_cast<double>(shared.outRing.head(std::memory_order_relaxed));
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
  if (auto* loop = control_.runLoop)
    control_.housekeeping =
        loop->scheduleRepeating(std::chrono::seconds(1), [weak = weak_from_this()] {
          if (auto leg = weak.lock()) leg->housekeep();
        });
  if (devices_.outputUnit) {
    declareOutputLatency();
    if (ca::AudioUnitInitialize(devices_.outputUnit) != 0)
      throw PipelineError::deviceNotFound("AudioUnitInitialize(output) failed");
    if (ca::AudioOutputUnitStart(devices_.outputUnit) != 0)
      throw PipelineError::deviceNotFound("AudioOutputUnitStart(output) failed");
  }
  if (!devices_.inputUnit && !constants_.hooks.skipAudioUnits)
    throw PipelineError::deviceNotFound("No AUHAL input unit");
  if (devices_.inputUnit) {
    if (ca::AudioUnitInitialize(devices_.inputUnit) != 0)
      throw PipelineError::deviceNotFound("AudioUnitInitialize(input) failed");
    if (ca::AudioOutputUnitStart(devices_.inputUnit) != 0)
      throw PipelineError::deviceNotFound("AudioOutputUnitStart(input) failed");
  }
  if (constants_.hooks.manualWorker) return;
  try {
    if (constants_.hooks.failThreadCreation)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    auto self = shared_from_this();
    thread_ = std::thread([self]() mutable {
      platform::concurrency::setCurrentThreadName("veyra-leg");
      platform::concurrency::flushDenormalsOnThisThread();
      requestWorkerPriority(self->published_.status);
      self->workerMain();
      self.reset();
    });
  } catch (const std::system_error&) {
    stop();
    throw PipelineError::threadCreationFailed();
  }
}

void UnifiedAudioPipeline::fadeOut(std::chrono::milliseconds limit) {
  if (!isRunning() || !devices_.outputUnit) return;
  published_.fadeOutRequested.store(true, std::memory_order_release);
  if (!thread_.joinable()) return;  // a test runs the worker itself
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Played through: the render callback has read past where the silence begins.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto silentFrom = published_.silentFrom.load(std::memory_order_acquire);
    if (silentFrom >= 0 && callbacks_.outRing.head(std::memory_order_acquire) >= silentFrom) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void UnifiedAudioPipeline::disposeUnits() noexcept {
  if (devices_.inputUnit) {
    ca::AudioOutputUnitStop(devices_.inputUnit);
    ca::AudioUnitUninitialize(devices_.inputUnit);
    ca::AudioComponentInstanceDispose(devices_.inputUnit);
    devices_.inputUnit = nullptr;
  }
  if (devices_.outputDeviceIDForListener && devices_.rateListener) {
    const auto address = ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate);
    ca::AudioObjectRemovePropertyListenerBlock(*devices_.outputDeviceIDForListener, &address,
                                               nullptr, devices_.rateListener);
  }
  devices_.outputDeviceIDForListener.reset();
  devices_.rateListener.reset();
  if (devices_.outputDeviceID && devices_.bufferListener) {
    const auto address = ca::globalAddress(ca::kAudioDevicePropertyBufferFrameSize);
    ca::AudioObjectRemovePropertyListenerBlock(*devices_.outputDeviceID, &address, nullptr,
                                               devices_.bufferListener);
  }
  devices_.bufferListener.reset();
  if (devices_.outputUnit) {
    ca::AudioOutputUnitStop(devices_.outputUnit);
    ca::AudioUnitUninitialize(devices_.outputUnit);
    ca::AudioComponentInstanceDispose(devices_.outputUnit);
    devices_.outputUnit = nullptr;
  }
}

void UnifiedAudioPipeline::stop(bool deferred) {
  std::lock_guard stopping(stopLock_);
  invalidated_.store(true, std::memory_order_release);
  control_.housekeeping.cancel();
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
  stopAsyncRuntime(std::exchange(engine_.runtime, nullptr), deferred);
  disposeUnits();
  callbacks_.inRing.reset();
  callbacks_.outRing.reset();
}

// ---- status ---------------------------------------------------------------------------------

void UnifiedAudioPipeline::publishTelemetry() {
  std::optional<AdapterTelemetrySnapshot> telemetry;
  std::int64_t latency = 0;
  if (engine_.adapter) {
    telemetry = engine_.adapter->telemetry();
    latency = engine_.adapter->latencySamples();
  }
  std::lock_guard lock(telemetryLock_);
  published_.telemetry = std::move(telemetry);
  published_.adapterLatencySamples = latency;
}

PipelineStatusSnapshot UnifiedAudioPipeline::statusSnapshot() const {
  PipelineStatusSources sources;
  sources.status = &published_.status;
  sources.inputRing = &callbacks_.inRing;
  sources.outputRing = &callbacks_.outRing;
  sources.sourceCallbackTimeNs = callbacks_.sourceCallbackTime.load(std::memory_order_relaxed);
  sources.sinkCallbackTimeNs = callbacks_.sinkCallbackTime.load(std::memory_order_relaxed);
  sources.outputSampleRate = devices_.outputSampleRate;
  {
    std::lock_guard lock(telemetryLock_);
    sources.adapterTelemetry = published_.telemetry;
    if (published_.telemetry) sources.engineLatencySamples = published_.adapterLatencySamples;
  }
  if (engine_.runtime)
    sources.engineLatencySamples = engine_.runtime->streamContract().latencyInSamples;
  sources.renderDelayHops = isProcessedOnly() ? constants_.renderDelayHops : 0;
  sources.rateConversionLatencySamples = rateConversionLatencySamples();
  return makePipelineStatusSnapshot(sources);
}

// ---- notices and errors -------------------------------------------------------------------

void UnifiedAudioPipeline::raiseNotice(const PipelineNotice& notice) {
  if (constants_.observer.onNotice) constants_.observer.onNotice(notice);
}

void UnifiedAudioPipeline::reportError(const PipelineError& error) {
  if (constants_.observer.onError) constants_.observer.onError(error);
}

void UnifiedAudioPipeline::raiseEngineFailedOnce(const std::string& reason) {
  engine_.outputFailed = true;
  if (!engine_.failureNoticeRaised) {
    engine_.failureNoticeRaised = true;
    raiseNotice(PipelineNotice::ncEngineFailed(reason));
  }
}

void UnifiedAudioPipeline::handleEngineError(std::exception_ptr error) {
  engine_.errorCount += 1;
  if (auto adapter = std::exchange(engine_.adapter, nullptr)) {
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
  engine_.outputFailed = true;
  if (!engine_.failureNoticeRaised) {
    engine_.failureNoticeRaised = true;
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
  if (engine_.adapter) {
    const auto old = engine_.adapter->engineStreamContract();
    if (old.streamSampleRate != newContract.streamSampleRate ||
        old.streamHopSize != newContract.streamHopSize ||
        old.latencyInSamples != newContract.latencyInSamples)
      throw PipelineError::contractMismatch("old=" + contractText(old) +
                                            " new=" + contractText(newContract));
  }
  engine_.workerPausedForSwap.store(false, std::memory_order_release);
  engine_.swapInProgress.store(true, std::memory_order_release);
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false, std::memory_order_release); }
  } clear{engine_.swapInProgress};
  auto fail = [&](const std::string& reason) {
    raiseNotice(PipelineNotice::engineSwapFailed(reason));
    const auto error = PipelineError::modelInferenceFailed(reason);
    reportError(error);
    throw error;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool threaded = thread_.joinable();
  while (threaded && isRunning() && !engine_.workerPausedForSwap.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) fail("worker pause timeout");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto flushStart = std::chrono::steady_clock::now();
  if (engine_.adapter) engine_.adapter->flush();
  const auto flushMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - flushStart)
                           .count();
  if (flushMs > timeoutMs) fail("flush timeout");
  engine_.enhancer = engine;
  engine_.adapter = std::make_shared<EngineAdapter>(
      std::move(engine), static_cast<std::int64_t>(hostSampleRate), hopSize);
  engine_.outputFailed = false;
  engineDescription_ = std::move(description);
  engineContractDescription_ = contractText(newContract);
}

}  // namespace veyra::pipeline
