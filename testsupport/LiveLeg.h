// The application's outgoing leg run in this process on the private PipeWire
// session (the PipeWire-backed audio server, the test microphone in, the
// running veyra-audio-host's companion out) while speech is played into the
// test microphone and "Veyra Audio" is recorded from outside; everything
// placed on the graph's timeline. Shared by the end-to-end test, the latency
// benchmark and the soak run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/LegEngine.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "VeyraNC/EngineControl/EngineChoice.h"
#include "testsupport/LivePath.h"
#include "testsupport/StallProbe.h"
#include "testsupport/StallWindows.h"
#include "testsupport/TempDir.h"

namespace sonarel::core {
class StreamingEnhancer;
}
namespace veyra::pipeline {
class AsyncNoiseCancellationRuntime;
}

namespace testsupport::live {

using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;

// The engines the live measurements name, as the goals table names them.
struct NamedEngine {
  std::string name;  // passthrough, RNNoise, FastEnhancerS, DFN3
  Engine engine;
};
NamedEngine passthrough();
NamedEngine rnnoise();
NamedEngine fastEnhancerS();
NamedEngine deepFilterNet3();

using LegEngine = veyra::pipeline::LegEngine;
// What a leg runs, made as the application makes it: the engine's
// asynchronous runtime where it has one (DeepFilterNet, DPDFNet), else a
// synchronous engine, nothing for passthrough. Load errors are rethrown.
LegEngine loadEngine(const Engine& engine);

// The outgoing leg's configuration as the application builds it for a wired
// microphone: the voice gate at `level` (the settings' default when none:
// relaxed, Silero 32 ms, 4500 ms hangover), the standard latency profile,
// the voice leveling (when the settings' default has it on), the outgoing
// gain, no onset trigger.
veyra::pipeline::UnifiedPipelineConfig applicationLegConfig(
    const Engine& engine, std::uint32_t microphone, std::uint32_t companion,
    std::optional<veyra::nc::VADAggressiveness> level = std::nullopt);

// The audio server of this process on the session's PipeWire backend, made
// the current one while it lives, and the devices a leg runs between.
class LiveAudioServer {
 public:
  LiveAudioServer();
  ~LiveAudioServer();
  LiveAudioServer(const LiveAudioServer&) = delete;
  LiveAudioServer& operator=(const LiveAudioServer&) = delete;
  // The test microphone; 0 when the session has none.
  std::uint32_t microphone() const;
  // The companion of the running service's driver (waits up to 5 s); 0 when there is none.
  std::uint32_t companion() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a measurement of the live path runs on: the veyra-audio-host service
// on a temporary folder that holds the built driver, the graph kept at a
// forced rate (48 kHz unless told) and quantum, and this process's audio
// server on the session with the test microphone and the driver's companion.
class LiveRig {
 public:
  LiveRig(std::filesystem::path hostExecutable, std::filesystem::path driverBundle);
  ~LiveRig();
  LiveRig(const LiveRig&) = delete;
  LiveRig& operator=(const LiveRig&) = delete;

  // Runs at `quantum` and `rate`, (re)starting the service and the audio
  // server when either changes (they size themselves at start). False, with
  // error() telling why, when that did not work.
  bool at(std::uint32_t quantum, std::uint32_t rate = kRate);
  std::uint32_t rate() const { return rate_; }
  const std::string& error() const { return error_; }
  pw::Session& session() { return *session_; }
  std::uint32_t microphone() const { return microphone_; }
  std::uint32_t companion() const { return companion_; }
  std::string serviceLog() const;

 private:
  void stop();

  std::filesystem::path hostExecutable_, driverBundle_;
  TempDir dir_{"veyra-live"};
  std::shared_ptr<pw::Session> session_;
  std::unique_ptr<AudioHostProcess> service_;
  std::unique_ptr<LiveAudioServer> server_;
  std::uint32_t quantum_ = 0, rate_ = 0, microphone_ = 0, companion_ = 0;
  std::string error_;
};

struct LegRunOptions {
  // From the leg's start to the first speech sample: its first output and the engine's warm-up.
  std::chrono::milliseconds warmUp{1000};
  // After the last speech sample: the tail through the leg.
  std::chrono::milliseconds tail{700};
  // A probe wake-up this late counts as a stall of the machine.
  std::int64_t stallThresholdNs = StallProbe::kStallNs;
  StallProbe::Threads probeThreads = StallProbe::Threads::everyProcessor;
  // Stalls of the leg's worker made on purpose, this many seconds into the
  // speech (each moved to 0.4 s into the phrase that holds or follows it):
  // a busy wait in the worker's pass (a test hook of the leg), or, with
  // `hogCpu`, a real-time busy loop on that processor, to which the leg's
  // own threads are pinned.
  std::vector<double> stallsAt;
  std::chrono::microseconds stallLength{150'000};
  std::optional<int> hogCpu;
  // Where the phrases of the speech lie (for placing the stalls).
  const Phrases* phrases = nullptr;
  // Called on the test's thread this many seconds into the speech (a change
  // of the graph, say).
  std::function<void()> midway;
  double midwayAt = 0;
};

// One run of a leg, everything on the graph timeline from the first speech sample on.
struct LegRun {
  std::vector<float> recorded;   // "Veyra Audio"
  std::vector<float> reference;  // the clean speech
  std::vector<float> played;     // what the microphone played
  std::int64_t quantum = 0;
  std::int64_t renderDelayHops = 0;
  std::int64_t outputDelayHops = 0;
  std::int64_t cushionFrames = 0;
  std::int64_t engineLatency = 0;
  // The latency a recorder of "Veyra Audio" is told of, in 48 kHz samples at
  // the run's quantum (nothing when the graph told it none), and as it stood
  // from each position of the timeline on (every 10 ms, at the quantum of
  // that moment; -1 while none was told).
  std::optional<std::int64_t> reportedLatency;
  std::vector<std::pair<std::size_t, std::int64_t>> toldFrom;
  std::uint64_t underrunsAfterStart = 0;  // the leg's output underruns once the speech began
  std::uint64_t skippedCycles = 0;
  std::uint32_t graphRate = kRate;
  // Stalls of the machine from the leg's start on (the probe's, and each
  // graph cycle the recorder or the test microphone saw skipped, a quantum
  // long), where each began on the timeline (before the speech: at 0) and
  // how long it was, in time order.
  int stalls = 0;
  double worstStallMs = 0;
  bool probeRealtime = true;  // false: the probe got no real-time priority and saw nothing
  std::vector<TimelineStall> machineStalls;
  // The stalls made on purpose (LegRunOptions::stallsAt), as they landed.
  std::vector<TimelineStall> stallsMade;
  // Where on the timeline the output ran dry (one entry per look, every
  // 10 ms, that found the leg's underrun count higher), and the keeper's
  // margin excess (48 kHz samples) as it stood from each position on.
  std::vector<std::size_t> underrunsAt;
  std::vector<std::pair<std::size_t, std::int64_t>> excessFrom;
  int errors = 0;
  bool playedAll = false;  // the whole input was played in time
  // Nothing outside the system disturbed the run.
  bool quiet() const { return stalls == 0; }
  // The margin excess at a timeline position.
  std::int64_t excessAt(std::size_t at) const;
  // The latency the recorder was told at a timeline position.
  std::optional<std::int64_t> toldAt(std::size_t at) const;
};

// Plays `input` (whose clean form is `clean`) through a leg made from
// `config` and `engine`, recording "Veyra Audio" from outside meanwhile.
LegRun playThroughLeg(pw::Session& session, const veyra::pipeline::UnifiedPipelineConfig& config,
                      LegEngine engine, const std::vector<float>& input,
                      const std::vector<float>& clean, const LegRunOptions& options = {});

}  // namespace testsupport::live
