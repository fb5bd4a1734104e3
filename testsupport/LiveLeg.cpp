#include "testsupport/LiveLeg.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/ServiceNames.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"

namespace testsupport::live {

namespace ca = platform::coreaudio;
namespace vp = veyra::pipeline;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const auto& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

NamedEngine passthrough() { return {"passthrough", Engine::passthrough()}; }
NamedEngine rnnoise() { return {"RNNoise", Engine::rnnoise()}; }
NamedEngine fastEnhancerS() {
  return {"FastEnhancerS", Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)};
}
NamedEngine deepFilterNet3() {
  return {"DFN3",
          Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu)};
}

LegEngine loadEngine(const Engine& engine) {
  LegEngine out;
  out.runtime =
      platform::concurrency::syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make({}, engine));
  if (!out.runtime && engine.kind() != Engine::Kind::passthrough)
    out.enhancer = platform::concurrency::syncWait(vp::makeEngine(engine, {}));
  return out;
}

vp::UnifiedPipelineConfig applicationLegConfig(const Engine& engine, std::uint32_t microphone,
                                               std::uint32_t companion,
                                               std::optional<veyra::nc::VADAggressiveness> level) {
  // The settings' defaults (those of a store that holds nothing), turned into a leg as the
  // controller's outgoing configuration turns them (its hangover per voice-detection level).
  const veyra::nc::NCSettings defaults(std::make_shared<platform::foundation::UserDefaults>(""));
  vp::UnifiedPipelineConfig config;
  config.engine = engine;
  switch (level.value_or(defaults.vadAggressiveness())) {
    case veyra::nc::VADAggressiveness::off:
      config.vad = vp::UnifiedPipelineConfig::VADMode::disabled();
      break;
    case veyra::nc::VADAggressiveness::relaxed:
      config.vad = vp::UnifiedPipelineConfig::VADMode::enabled(defaults.vadVariant(), 4500);
      break;
    case veyra::nc::VADAggressiveness::balanced:
      config.vad = vp::UnifiedPipelineConfig::VADMode::enabled(defaults.vadVariant(), 2400);
      break;
    case veyra::nc::VADAggressiveness::strict:
      config.vad = vp::UnifiedPipelineConfig::VADMode::enabled(defaults.vadVariant(), 1500);
      break;
  }
  config.inputDeviceID = microphone;
  config.outputDeviceID = companion;
  config.outputGain = veyra::nc::NCController::kOutgoingGain;
  config.latencyProfile = vp::UnifiedPipelineConfig::InputLatencyProfile::standard();
  config.dynamics =
      defaults.dynamicsEnabled() ? vp::DynamicsConfig::voice() : vp::DynamicsConfig::disabled();
  config.vadOnsetEnergyTrigger = vp::UnifiedPipelineConfig::VADOnsetEnergyTrigger::disabled();
  return config;
}

struct LiveAudioServer::Impl {
  std::shared_ptr<ca::AudioServer> server, previous;
};

LiveAudioServer::LiveAudioServer() : impl_(std::make_unique<Impl>()) {
  ca::AudioServerOptions options;
  options.backends = {
      ca::pipeWireDeviceBackend(pw::Session::connect(), veyra::audiohost::driverServiceNames())};
  impl_->server = ca::AudioServer::create(std::move(options));
  impl_->previous = ca::AudioServer::setCurrent(impl_->server);
}

LiveAudioServer::~LiveAudioServer() { ca::AudioServer::setCurrent(impl_->previous); }

std::uint32_t LiveAudioServer::microphone() const {
  return ca::translateUIDToDevice(ca::kAudioObjectSystemObject, kTestMic).value_or(0);
}

std::uint32_t LiveAudioServer::companion() const {
  waitUntil([] { return veyra::nc::companionDeviceObject().has_value(); }, 5000ms);
  return veyra::nc::companionDeviceObject().value_or(0);
}

LiveRig::LiveRig(std::filesystem::path hostExecutable, std::filesystem::path driverBundle)
    : hostExecutable_(std::move(hostExecutable)), driverBundle_(std::move(driverBundle)) {}

LiveRig::~LiveRig() {
  stop();
  if (session_) {
    forceQuantum(*session_, 0);
    forceRate(*session_, 0);
  }
}

void LiveRig::stop() {
  server_.reset();
  if (service_) service_->stop(SIGTERM);
  service_.reset();
  quantum_ = microphone_ = companion_ = 0;
}

std::string LiveRig::serviceLog() const { return service_ ? service_->log() : std::string(); }

bool LiveRig::at(std::uint32_t quantum) {
  if (quantum == quantum_ && server_) return true;
  stop();
  error_.clear();
  try {
    if (!session_) session_ = pw::Session::connect();
  } catch (const std::exception& e) {
    error_ = std::string("no PipeWire session: ") + e.what();
    return false;
  }
  if (!forceRate(*session_, 48000)) {
    error_ = "the graph did not run at 48 kHz";
    return false;
  }
  if (!forceQuantum(*session_, quantum)) {
    error_ = "the graph did not take the quantum " + std::to_string(quantum);
    return false;
  }
  const auto plugIns = dir_ / "HAL";
  std::filesystem::create_directories(plugIns);
  if (!std::filesystem::exists(plugIns / "VeyraAudio.driver"))
    stageDriver(driverBundle_, plugIns / "VeyraAudio.driver", "1.0.0");
  service_ = std::make_unique<AudioHostProcess>(hostExecutable_, plugIns, dir_ / "state",
                                                dir_ / "service.log");
  if (!service_->startAndWait(*session_)) {
    error_ = "the service's nodes did not appear:\n" + service_->log();
    return false;
  }
  server_ = std::make_unique<LiveAudioServer>();
  microphone_ = server_->microphone();
  companion_ = server_->companion();
  if (microphone_ == 0 || companion_ == 0) {
    error_ = microphone_ == 0 ? "no test microphone" : "no companion device";
    stop();
    return false;
  }
  quantum_ = quantum;
  return true;
}

LegRun playThroughLeg(pw::Session& session, const vp::UnifiedPipelineConfig& config,
                      LegEngine engine, const std::vector<float>& input,
                      const std::vector<float>& clean, const LegRunOptions& options) {
  std::atomic<int> errors{0};
  vp::PipelineObserver observer;
  observer.onError = [&](const vp::PipelineError&) { errors.fetch_add(1); };
  auto leg = vp::UnifiedAudioPipeline::create(config, std::move(engine.enhancer), nullptr,
                                              std::move(engine.runtime), observer);
  NodeRecorder recorder(input.size() + 3 * kRate +
                        static_cast<std::size_t>(options.warmUp.count()) * kRate / 1000);
  MicrophoneFeeder feeder(input);
  recorder.start(session, veyra::audiohost::kSourceNodeName, 2);
  feeder.start(session);
  // A stall while the leg starts shifts its output for the whole run.
  StallProbe probe(options.stallThresholdNs, options.probeThreads);
  probe.start();
  leg->start();
  std::this_thread::sleep_for(options.warmUp);
  const auto underruns = leg->statusSnapshot().outputUnderrunCount;
  const auto skipped = recorder.stream().skippedCycles() + feeder.stream().skippedCycles();
  feeder.arm();
  const auto seconds = std::chrono::milliseconds(input.size() * 1000 / kRate);
  const bool playedAll = waitUntil([&] { return feeder.done(); }, seconds + 5000ms);
  std::this_thread::sleep_for(options.tail);
  probe.stop();
  LegRun run;
  run.playedAll = playedAll;
  run.quantum = recorder.stream().lastFrames();
  run.renderDelayHops = leg->renderDelayHops();
  run.outputDelayHops = leg->outputDelayHops();
  run.cushionFrames = leg->outputCushionFrames();
  run.engineLatency = leg->statusSnapshot().totalAlgorithmicLatencySamples;
  if (const auto told = recorder.stream().upstreamLatency())
    run.reportedLatency = std::llround(told->quantum * static_cast<double>(run.quantum) +
                                       told->frames + static_cast<double>(told->ns) * kRate / 1e9);
  run.underrunsAfterStart = leg->statusSnapshot().outputUnderrunCount - underruns;
  run.skippedCycles = recorder.stream().skippedCycles() + feeder.stream().skippedCycles() - skipped;
  run.stalls = probe.stalls();
  run.worstStallMs = probe.worstMs();
  run.probeRealtime = probe.realtime();
  leg->stop();
  feeder.stop();
  recorder.stop();
  run.errors = errors.load();
  const auto origin = feeder.origin();
  if (!origin) return run;
  auto stalls = probe.stallTimes();
  std::sort(
      stalls.begin(), stalls.end(),
      [](const StallProbe::Stall& a, const StallProbe::Stall& b) { return a.wokeNs < b.wokeNs; });
  for (const auto& stall : stalls) {
    const auto at = feeder.timeline().positionAt(stall.wokeNs);
    run.stallsOnTimeline.push_back(
        {at && *at > *origin ? static_cast<std::size_t>(*at - *origin) : 0,
         static_cast<double>(stall.lateNs) / 1e6});
  }
  const std::size_t length = input.size() + kRate;
  run.recorded = recorder.onTimeline(*origin, length);
  run.reference = feeder.timeline().onTimeline(clean, feeder.played(), *origin, length);
  run.played = feeder.timeline().onTimeline(input, feeder.played(), *origin, length);
  return run;
}

}  // namespace testsupport::live
