/*
 * Plays speech through a noise-cancelling leg on a live PipeWire graph and gathers what is needed
 * to judge the result. A rig first forces the graph's rate and quantum, stages and starts the
 * audio host, and installs an audio server in which the microphone and companion devices are
 * looked up. One run then feeds the input and records the output while separate threads probe for
 * stalls and sample the leg's counters. Once everything has stopped, recordings, stalls and
 * counter changes are brought onto one 48 kHz timeline that begins at the first speech sample.
 */
#include "testsupport/LiveLeg.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/ServiceNames.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "testsupport/StallHog.h"

namespace testsupport::live {

namespace ca = platform::coreaudio;
namespace vp = veyra::pipeline;
using namespace std::chrono_literals;

namespace {

// Polls on the calling thread. The condition is tested before the clock, so it gets one try even
// with a zero timeout, and a false return can come up to one 5 ms sleep late.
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

// Blocks until the engine is ready. The asynchronous runtime is asked for first; only when the
// factory gives none does the kind decide between no engine at all (passthrough) and a synchronous
// one.
LegEngine loadEngine(const Engine& engine) {
  auto runtime =
      platform::concurrency::syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make({}, engine));
  if (runtime) return LegEngine::runtime(std::move(runtime));
  if (engine.kind() == Engine::Kind::passthrough) return LegEngine::none();
  return LegEngine::sync(platform::concurrency::syncWait(vp::makeEngine(engine, {})));
}

vp::UnifiedPipelineConfig applicationLegConfig(const Engine& engine, std::uint32_t microphone,
                                               std::uint32_t companion,
                                               std::optional<veyra::nc::VADAggressiveness> level) {
  // The settings' defaults (those of a store that holds nothing), turned into a leg as the
  // controller's outgoing configuration turns them (its hangover per voice-detection level).
  const veyra::nc::NCSettings defaults(std::make_shared<platform::foundation::UserDefaults>(""));
  vp::UnifiedPipelineConfig config;
  config.engine = engine;
  // A given level overrides the settings' default. The stricter the level, the shorter the
  // hangover: 4500, 2400, then 1500.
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

// Keeps the server that was current before, so that the destructor can put it back.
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

// Restores the server found at construction, so nested instances must end in reverse order of
// their creation.
LiveAudioServer::~LiveAudioServer() { ca::AudioServer::setCurrent(impl_->previous); }

// Looks once, without waiting; 0 means not found, which the rig takes as a failed set-up.
std::uint32_t LiveAudioServer::microphone() const {
  return ca::translateUIDToDevice(ca::kAudioObjectSystemObject, kTestMic).value_or(0);
}

// Waits up to 5 s for the device to appear. The wait's own result is not needed: the lookup after
// it gives 0 if the device is still absent.
std::uint32_t LiveAudioServer::companion() const {
  waitUntil([] { return veyra::nc::companionDeviceObject().has_value(); }, 5000ms);
  return veyra::nc::companionDeviceObject().value_or(0);
}

LiveRig::LiveRig(std::filesystem::path hostExecutable, std::filesystem::path driverBundle)
    : hostExecutable_(std::move(hostExecutable)), driverBundle_(std::move(driverBundle)) {}

// The service and server go first, while the graph still runs as forced; then the forced quantum
// and rate are lifted with 0. Without a session nothing was ever forced.
LiveRig::~LiveRig() {
  stop();
  if (session_) {
    forceQuantum(*session_, 0);
    forceRate(*session_, 0);
  }
}

// The server is a client of the nodes the service provides, so it is dropped before the service is
// terminated. Zeroing the quantum and rate makes the next `at` build everything anew. The
// service's log can't be had from here on.
void LiveRig::stop() {
  server_.reset();
  if (service_) service_->stop(SIGTERM);
  service_.reset();
  quantum_ = rate_ = microphone_ = companion_ = 0;
}

std::string LiveRig::serviceLog() const { return service_ ? service_->log() : std::string(); }

// Returns true with both devices found, or false with the reason in `error_`. When the service's
// nodes don't appear, the service object is kept, so its log can still be read until the next
// `stop`.
bool LiveRig::at(std::uint32_t quantum, std::uint32_t rate) {
  // The same quantum and rate with a live server reuse the running set-up; any other pair restarts
  // the service and server but keeps the session.
  if (quantum == quantum_ && rate == rate_ && server_) return true;
  stop();
  error_.clear();
  try {
    if (!session_) session_ = pw::Session::connect();
  } catch (const std::exception& e) {
    error_ = std::string("no PipeWire session: ") + e.what();
    return false;
  }
  if (!forceRate(*session_, rate)) {
    error_ = "the graph did not run at " + std::to_string(rate) + " Hz";
    return false;
  }
  if (!forceQuantum(*session_, quantum)) {
    error_ = "the graph did not take the quantum " + std::to_string(quantum);
    return false;
  }
  // The driver is staged once per folder; later calls find the bundle there and only start a new
  // host process.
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
  // Made only after the service's nodes are up, since the microphone lookup that follows does not
  // wait.
  server_ = std::make_unique<LiveAudioServer>();
  microphone_ = server_->microphone();
  companion_ = server_->companion();
  if (microphone_ == 0 || companion_ == 0) {
    error_ = microphone_ == 0 ? "no test microphone" : "no companion device";
    stop();
    return false;
  }
  // Set last, so that a set-up that failed halfway is not taken for a reusable one.
  quantum_ = quantum;
  rate_ = rate;
  return true;
}

namespace {

// The value a series of (position, value from there on) holds at `at`.
std::int64_t valueAt(const std::vector<std::pair<std::size_t, std::int64_t>>& series,
                     std::size_t at, std::int64_t before) {
  // Needs the series in ascending order of position. With (0, 0) and (480, 96), position 300 gives
  // 0 and 500 gives 96; a position ahead of the first entry gives `before`. Of entries at one
  // position, the last counts.
  for (const auto& [from, value] : series) {
    if (from > at) break;
    before = value;
  }
  return before;
}

}  // namespace

std::int64_t LegRun::excessAt(std::size_t at) const { return valueAt(excessFrom, at, 0); }

// -1 stands for no latency told, both ahead of the first entry and where the looker stored it.
std::optional<std::int64_t> LegRun::toldAt(std::size_t at) const {
  const auto told = valueAt(toldFrom, at, -1);
  if (told < 0) return std::nullopt;
  return told;
}

namespace {

// The moments, on the run's monotonic clock, at which to stall the worker:
// `stallsAt` seconds into the speech, each 0.4 s into the phrase that holds
// or follows it.
std::vector<std::chrono::steady_clock::duration> stallMoments(const LegRunOptions& options) {
  std::vector<std::chrono::steady_clock::duration> out;
  for (const double t : options.stallsAt) {
    auto at = static_cast<std::size_t>(t * kRate);
    if (options.phrases != nullptr)
      for (const auto& [begin, end] : *options.phrases)
        if (end > at) {
          // Moves the stall forward, never back. At 2 s `at` is 96000; if the phrase begins at
          // 100000 it becomes 119200 (19200 samples in), about 2.48 s. A moment already deeper in
          // its phrase stays. The first phrase ending after `at` is taken, so phrases must be in
          // order.
          at = std::max(at, begin + 2 * kRate / 5);
          break;
        }
    out.push_back(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(at) / kRate)));
  }
  return out;
}

// Runs `job` on the control thread's loop and waits for it; its exception is rethrown here.
void onControlThread(platform::concurrency::RealRunLoop& loop, const std::function<void()>& job) {
  // The job and promise are captured by reference, which holds because this call does not return
  // before the job has finished. Called from the loop's own thread it would wait for itself
  // forever.
  std::promise<void> done;
  auto finished = done.get_future();
  loop.post([&] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

// Spins instead of sleeping, so that the thread keeps its processor busy as an overrunning pass
// would.
void busyWait(std::chrono::microseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

// Recorder, feeder and probe start before the leg, so its start is observed too; the speech begins
// only with `arm`, after the warm-up. Counters are read while the leg still runs, and the timeline
// work is done after everything has stopped.
LegRun playThroughLeg(pw::Session& session, const vp::UnifiedPipelineConfig& config,
                      LegEngine engine, const std::vector<float>& input,
                      const std::vector<float>& clean, const LegRunOptions& options) {
  std::atomic<int> errors{0};
  vp::PipelineObserver observer;
  observer.onError = [&](const vp::PipelineError&) { errors.fetch_add(1); };
  // A stall asked of the worker: it busy-waits once at the start of its next pass.
  std::atomic<bool> stallAsked{false};
  // Both times are stored before `stallsDone` is raised, so whoever sees the new count reads the
  // times of that stall.
  std::atomic<std::int64_t> stallBegan{0}, stallEnded{0};
  std::atomic<std::size_t> stallsDone{0};
  vp::UnifiedAudioPipeline::TestHooks hooks;
  hooks.beforePass = [&] {
    // The exchange takes the request and clears it in one step, so one request stalls one pass.
    if (!stallAsked.exchange(false)) return;
    stallBegan.store(monotonicNs());
    busyWait(options.stallLength);
    stallEnded.store(monotonicNs());
    stallsDone.fetch_add(1);
  };
  // The leg is built, started and stopped on a control thread's run loop, as
  // the application's engine control does on its main loop: the leg follows
  // the devices' changes and its settled delay there.
  platform::concurrency::RealRunLoop control;
  control.start("veyra-control");
  std::shared_ptr<vp::UnifiedAudioPipeline> leg;
  onControlThread(control, [&] {
    leg = vp::UnifiedAudioPipeline::create(config, std::move(engine), observer,
                                           vp::OutputRateResolver::coreAudio(), hooks);
  });
  // The graph's rate: the speech is played and "Veyra Audio" recorded at it,
  // and both are brought back to 48 kHz alike afterwards.
  const auto rate = static_cast<std::uint32_t>(std::lround(session.state().graphRate()));
  // A graph that reports no rate is taken to run at 48 kHz, which also keeps the divisions below
  // from dividing by zero.
  const auto graphRate = rate > 0 ? rate : static_cast<std::uint32_t>(kRate);
  const auto atGraph = atRate(input, kRate, graphRate);
  const auto cleanAtGraph = atRate(clean, kRate, graphRate);
  // Room for the speech, the warm-up and 3 s more: at 48 kHz with a 500 ms warm-up, 168000 frames
  // beyond the speech.
  NodeRecorder recorder(atGraph.size() + 3 * graphRate +
                            static_cast<std::size_t>(options.warmUp.count()) * graphRate / 1000,
                        graphRate);
  MicrophoneFeeder feeder(atGraph, graphRate);
  recorder.start(session, veyra::audiohost::kSourceNodeName, 2);
  feeder.start(session);
  // A stall while the leg starts shifts its output for the whole run.
  StallProbe probe(options.stallThresholdNs, options.probeThreads);
  probe.start();
  onControlThread(control, [&] { leg->start(); });
  std::this_thread::sleep_for(options.warmUp);
  // Pinned after the warm-up, when the leg's threads exist, to the processor the hog will occupy.
  if (options.hogCpu) pinThreads(getpid(), isLegThread, *options.hogCpu);
  // Baselines taken after the warm-up, so that underruns and skipped cycles of the start don't
  // count against the run.
  const auto underruns = leg->statusSnapshot().outputUnderrunCount;
  const auto skipped = recorder.stream().skippedCycles() + feeder.stream().skippedCycles();
  // The latency the recorder is told, in 48 kHz samples at the graph's quantum now.
  const auto told = [&]() -> std::optional<std::int64_t> {
    const auto latency = recorder.stream().upstreamLatency();
    if (!latency) return std::nullopt;
    // The latency comes in three parts: graph cycles, frames at the graph's rate, and nanoseconds.
    // Two cycles of 1024 frames at 96 kHz make 1024 samples at 48 kHz, and 5,000,000 ns add 240,
    // so 1264 in all.
    return std::llround(
        (latency->quantum * static_cast<double>(recorder.stream().lastFrames()) + latency->frames) *
            kRate / graphRate +
        static_cast<double>(latency->ns) * kRate / 1e9);
  };
  // Every 10 ms: the leg's underruns, its keeper's margin excess, the graph
  // cycles the recorder and the test microphone saw skipped, and the latency
  // the recorder is told.
  struct Look {
    std::int64_t ns;
    std::uint64_t underruns;
    std::int64_t excess;
    std::uint64_t skipped;
    std::int64_t told;
  };
  std::vector<Look> looks;
  // One look per 10 ms of speech (480 samples) and 1000 to spare, about 10 s, so the looker seldom
  // if ever has to reallocate. Only the looker touches the vector until it is joined.
  looks.reserve(input.size() / 480 + 1000);
  std::atomic<bool> looking{true};
  std::thread looker([&] {
    while (looking.load()) {
      looks.push_back({monotonicNs(), leg->statusSnapshot().outputUnderrunCount,
                       leg->outputMarginExcessFrames(),
                       recorder.stream().skippedCycles() + feeder.stream().skippedCycles(),
                       told().value_or(-1)});
      std::this_thread::sleep_for(10ms);
    }
  });
  // The speech begins from here; `armed` is the zero for the midway action and the stall moments.
  feeder.arm();
  const auto armed = std::chrono::steady_clock::now();
  std::thread midway;
  if (options.midway)
    midway = std::thread([&] {
      std::this_thread::sleep_until(armed + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(options.midwayAt)));
      options.midway();
    });
  std::vector<StallHog::Stall> made;
  for (const auto moment : stallMoments(options)) {
    std::this_thread::sleep_until(armed + moment);
    // The hog takes the processor from outside the leg; without one, the worker is asked to stall
    // itself.
    if (options.hogCpu) {
      made.push_back(StallHog(*options.hogCpu).stall(options.stallLength));
      continue;
    }
    stallAsked.store(true);
    // Taken at the worker's next pass (a hop at most after now).
    if (waitUntil(
            [&] { return stallsDone.load() > made.size(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(options.stallLength) + 1000ms))
      made.push_back({stallBegan.load(), stallEnded.load(), true});
  }
  const auto seconds = std::chrono::milliseconds(input.size() * 1000 / kRate);
  // Ten seconds of input get 15 s to play. A timeout doesn't end the run: it goes on and reports
  // `playedAll` as false.
  const bool playedAll = waitUntil([&] { return feeder.done(); }, seconds + 5000ms);
  // Lets the last of the speech come through the leg's delay before anything is stopped.
  std::this_thread::sleep_for(options.tail);
  // Joined while the leg still runs, since the action may act on it; the looker, which reads the
  // leg and fills `looks`, is joined next for the same reason.
  if (midway.joinable()) midway.join();
  looking.store(false);
  looker.join();
  probe.stop();
  LegRun run;
  run.playedAll = playedAll;
  run.graphRate = graphRate;
  run.quantum = recorder.stream().lastFrames();
  run.renderDelayHops = leg->renderDelayHops();
  run.outputDelayHops = leg->outputDelayHops();
  run.cushionFrames = leg->outputCushionFrames();
  run.engineLatency = leg->statusSnapshot().totalAlgorithmicLatencySamples;
  run.reportedLatency = told();
  run.underrunsAfterStart = leg->statusSnapshot().outputUnderrunCount - underruns;
  run.skippedCycles = recorder.stream().skippedCycles() + feeder.stream().skippedCycles() - skipped;
  run.stalls = probe.stalls();
  run.worstStallMs = probe.worstMs();
  run.probeRealtime = probe.realtime();
  onControlThread(control, [&] { leg->stop(); });
  feeder.stop();
  recorder.stop();
  // Read after the leg has stopped, so errors raised while stopping count too.
  run.errors = errors.load();
  const auto origin = feeder.origin();
  // Without a first speech sample there is no timeline: the counters are returned, the recordings
  // stay empty.
  if (!origin) return run;
  // A moment of the run on the timeline, in 48 kHz samples from the first speech sample.
  const auto onTimeline = [&](std::int64_t ns) -> std::size_t {
    // Moments before the first speech sample, or that the timeline can't place, fall on 0.
    const auto at = feeder.timeline().positionAt(ns);
    if (!at || *at <= *origin) return 0;
    return static_cast<std::size_t>(static_cast<double>(*at - *origin) * kRate / graphRate);
  };
  // 5 ms (5,000,000 ns) gives 240; a negative length gives 0. The product is taken in 64 bits
  // before dividing, which holds for lengths up to about 53 hours.
  const auto samplesOf = [](std::int64_t ns) {
    return static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) *
                                    static_cast<std::int64_t>(kRate) / 1'000'000'000);
  };
  auto stalls = probe.stallTimes();
  std::sort(
      stalls.begin(), stalls.end(),
      [](const StallProbe::Stall& a, const StallProbe::Stall& b) { return a.wokeNs < b.wokeNs; });
  for (const auto& stall : stalls)
    run.machineStalls.push_back({onTimeline(stall.wokeNs - stall.lateNs), samplesOf(stall.lateNs)});
  for (const auto& stall : made)
    run.stallsMade.push_back({onTimeline(stall.beganNs), samplesOf(stall.endedNs - stall.beganNs)});
  std::uint64_t seen = underruns;
  std::uint64_t seenSkipped = skipped;
  // Starts at -1 so that a first excess of 0 is recorded as an entry as well.
  std::int64_t excess = -1;
  // The quantum in 48 kHz samples, rounded down: 1024 frames at 44.1 kHz make 1114.
  const auto quantumAt48k =
      static_cast<std::size_t>(run.quantum) * static_cast<std::size_t>(kRate) / graphRate;
  for (const auto& look : looks) {
    const auto at = onTimeline(look.ns);
    // Several underruns between two looks give one entry, placed at the look that noticed them, so
    // up to a look's interval late.
    if (look.underruns > seen) run.underrunsAt.push_back(at);
    seen = std::max(seen, look.underruns);
    // Only changes are kept. As looks are in order of time, the series comes out ascending, as
    // `valueAt` needs it.
    if (look.excess != excess) run.excessFrom.emplace_back(at, look.excess);
    excess = look.excess;
    if (run.toldFrom.empty() || look.told != run.toldFrom.back().second)
      run.toldFrom.emplace_back(at, look.told);
    // A cycle the graph skipped is the machine's stall too (its driver came
    // late), whether or not the probe saw it: quanta go missing around it.
    if (look.skipped > seenSkipped)
      run.machineStalls.push_back(
          {at > quantumAt48k ? at - quantumAt48k : 0, (look.skipped - seenSkipped) * quantumAt48k});
    seenSkipped = std::max(seenSkipped, look.skipped);
  }
  // The skipped cycles were appended behind the probe's stalls, so the list is put in order again.
  std::sort(run.machineStalls.begin(), run.machineStalls.end(),
            [](const TimelineStall& a, const TimelineStall& b) { return a.at < b.at; });
  // One second beyond the speech, so that output the leg delays is still inside. All three signals
  // below share this length and origin, so one index means one moment in each.
  const std::size_t lengthAtGraph = atGraph.size() + graphRate;
  run.recorded = atRate(recorder.onTimeline(*origin, lengthAtGraph), graphRate, kRate);
  run.reference =
      atRate(feeder.timeline().onTimeline(cleanAtGraph, feeder.played(), *origin, lengthAtGraph),
             graphRate, kRate);
  run.played =
      atRate(feeder.timeline().onTimeline(atGraph, feeder.played(), *origin, lengthAtGraph),
             graphRate, kRate);
  return run;
}

}  // namespace testsupport::live
