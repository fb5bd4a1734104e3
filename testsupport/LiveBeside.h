// An application's leg beside plain PipeWire clients on the same input, in the
// private session of scripts/with-pipewire.sh: a pw-loopback from the leg's
// source to a source of its own, and a chain of two (the source, a first
// pw-loopback, a second one from the first: two client hops, as the leg's
// output crosses the application and the audio host). One recorder records
// the source, the leg's outputs and the loopbacks' in one stream, so that a
// cycle it misses, it misses on every channel; each channel is mapped sample
// by sample against what was played. What the graph loses, the plain clients
// lose too; what only the leg loses is the leg's. Shared by the application's
// live test and the live benchmark (live_leg beside).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "testsupport/LivePath.h"
#include "testsupport/SampleMap.h"

namespace testsupport::live {

/// A node whose output is recorded: its mono or front-left output port.
struct BesideNode {
  std::string name;  ///< node.name
  /// Of several nodes of that name, the one that plays into this node (empty:
  /// the first): every playback stream of the application's device layer
  /// into the audio host has one name, and which one is the leg's tells its target.
  std::string playsInto;
};

struct BesideSetup {
  std::uint32_t rate = kRate;  ///< the graph's
  /// What is played, at the graph's rate, with where its phrases lie (48 kHz samples).
  std::vector<float> played;
  std::vector<std::pair<std::size_t, std::size_t>> phrases;
  /// Where the played speech goes in (the test microphone's feed), and the
  /// node the leg and the plain clients all take it from (the test
  /// microphone), which is recorded too: what the graph handed them.
  std::string feedTarget = kTestMicFeed;
  std::string source = kTestMic;
  /// The source's channels, which the loopbacks take as they are (each
  /// recording takes the first).
  std::uint32_t sourceChannels = 1;
  /// The leg's output as its listeners get it ("Veyra Audio"), and, when
  /// given, the application's own playback stream before the host.
  BesideNode leg;
  std::optional<BesideNode> legStream;
  /// Also the chain of two plain loopbacks.
  bool chain = true;
  /// Further clients' outputs recorded beside them (a plain client built as
  /// the application's device layer is, say), each judged as the loopback is.
  std::vector<BesideNode> others;
  /// The processor every data thread (the application's, the audio host's,
  /// the loopbacks') is pinned to; none: every thread left where the system
  /// places it, as on a desktop. Either way the loopbacks' data threads run at
  /// the application's real-time priority (a desktop's loopbacks run in the
  /// server, at its priority).
  std::optional<int> cpu;
  /// The audio host the leg's output crosses, pinned with the application when pinning.
  std::optional<pid_t> host;
  /// Where the loopbacks' logs go.
  std::filesystem::path logFolder;
  /// Input the graph never delivers, to every client alike: the feeder, on a
  /// session of its own, is held up `holdLength` every `holdEvery` of the
  /// speech (from `holdEvery` on); each hold counts as a pause. Zero: no holds.
  std::chrono::milliseconds holdEvery{0}, holdLength{0};
};

/// Everything on the graph timeline from the first sample played on, at the graph's rate.
struct BesideRun {
  std::uint32_t rate = kRate;
  std::uint64_t origin = 0;  ///< the graph position of the first sample played
  std::vector<float> played;
  /// The recordings: the source (what the graph handed every client), the
  /// leg's output, the application's own stream (empty when not recorded),
  /// the loopback's and the chain's (empty when not recorded).
  std::vector<float> microphone, leg, legStream, loopback, chain;
  std::vector<std::vector<float>> others;  ///< as the setup's `others`
  std::vector<std::string> otherNames;
  /// What fed the source and the loopback's capture as the speech ended, by
  /// node name (for a reference that carried something else).
  std::string feeding;
  /// The cycles the recorder missed: left out of every map alike.
  std::vector<std::uint8_t> unobserved;
  std::vector<TimelineStall>
      pauses;                     ///< the probe's (5 ms or more late), any processor, and the holds
  std::size_t holds = 0;          ///< the feeder's holds, among the pauses
  std::string pausesByProcessor;  ///< how many on each, and the longest
  std::vector<std::pair<std::size_t, std::size_t>> phrases;  ///< at the graph's rate
  std::string pinned;   ///< what was pinned where, and the priorities, for the report
  std::string load;     ///< the load average before and after
  std::string failure;  ///< why no run was made; empty when it was
};

/// Plays `setup.played` into the feed while the application `app` runs its
/// leg, beside the plain clients, and records them all.
BesideRun recordBeside(pw::Session& session, pid_t app, const BesideSetup& setup);

/// What one client's recording holds, mapped against what was played.
struct BesideClient {
  bool recorded = false;
  SampleMap map;
  /// Its own lost quanta: steps over input with sound that the source carried.
  std::size_t lost = 0;
  /// Input with sound (-50 dBFS or above) it played again, 64 samples or more
  /// (by windows: a delay step back of a quantum in speech).
  std::size_t repeats = 0;
  /// Foreign stretches (by windows: garbled ones that another client played cleanly).
  std::size_t foreign = 0;
  /// How far it stood behind the source 10 s into the speech and where the
  /// input ends (ms; none where it played nothing): the source's own missed
  /// cycles move every client alike.
  std::optional<double> delayAt10s, delayAtEnd;
};

/// The maps of the leg, the application's own stream and the plain clients,
/// each against what was played. A client's own loss is input it never
/// played that the source carried; the cycles the recorder missed count for no one.
struct BesideVerdict {
  bool byWindows = false;
  BesideClient leg, legStream, loopback, chain;
  std::vector<BesideClient> others;  ///< the run's `others`, by their names
  std::vector<std::string> otherNames;
  /// The leg's garbled stretches that fit what its engine makes of the input
  /// at the leg's own delay (not in `leg.foreign`).
  std::size_t legForeignTheEngines = 0;
  std::int64_t legDelay = 0;  ///< the leg's usual lag behind the source (graph samples)
  /// How much of the played speech (1 ms windows at -40 dBFS or above) the
  /// source's own recording and the loopback's carry unaltered, and their
  /// level against what was played (dB).
  double microphoneCarried = 0, loopbackCarried = 0;
  double microphoneLevel = 0, loopbackLevel = 0;
  std::string feeding;  ///< the run's `feeding`
  /// Why the run holds nothing to judge the leg against: the source did not
  /// hand on what was played, or the loopback did not carry it (a plain
  /// client keeps nine tenths of it even with the feeder held up). Empty when
  /// the reference stands.
  std::string referenceFault() const;
  /// The leg's zero stretches in speech the loopback does not share, each
  /// with the end of the probe pause before it (none: no pause before it).
  struct Zero {
    SampleMap::Stretch stretch;
    std::optional<std::size_t> pauseEnd;
    bool afterPause(std::int64_t delay) const {
      return pauseEnd &&
             static_cast<std::int64_t>(stretch.at) <= static_cast<std::int64_t>(*pauseEnd) + delay;
    }
  };
  std::vector<Zero> zeros;
  /// Zero stretches not within one leg delay of a pause, or a second one for a pause.
  std::size_t unexplainedZeros() const;
  /// The same the other way round: the loopback's zero stretches the leg does
  /// not share, and those of them that no pause explains (with the same
  /// allowance of one leg delay). Only reported: a machine that holds up a
  /// data thread without the probe seeing it costs the plain client as many.
  std::vector<Zero> loopbackZeros;
  std::size_t unexplainedLoopbackZeros() const;
  /// The plain reference for lost quanta: the chain of two hops when it was
  /// recorded (the leg crosses two clients too), else the loopback.
  const BesideClient& reference() const { return chain.recorded ? chain : loopback; }
  /// The leg keeps what the plain clients keep of the input: its own lost
  /// quanta at most the reference's plus `lostAllowance`, its foreign (or
  /// garbled) stretches at most the loopback's plus 2, and no more repeats
  /// than the loopback.
  bool keepsItsInput(std::size_t lostAllowance) const;
  /// That with an allowance of 2, and every zero stretch of its own right
  /// after a pause of the machine.
  bool keepsWhatTheLoopbackKeeps() const;
  std::string report() const;
};

/// How the recordings are mapped: sample by sample (passthrough at the graph's
/// own rate), or, for a leg that is not sample-exact (an engine, a rate the
/// leg converts from), by 5 ms windows of correlation, all alike.
struct BesideJudging {
  float legGain = 1.25f;
  bool byWindows = false;
  std::size_t quantum = 1024;  ///< the graph's: a delay step of it is a lost quantum
  /// The leg runs a denoiser: by windows, a speech window it holds 10 dB or
  /// more below the input is its work, not garbling (every map alike).
  /// (It takes a breath or a hiss for noise; where its mask falls from one
  /// hop to the next, a window that is partly held down fits nowhere.)
  bool denoised = false;
  /// What the leg's engine makes of the played input, run by itself from a
  /// few hop phases (`engineReferences`), each aligned with it: where the
  /// leg's output fits one of them throughout at the leg's own delay, a
  /// window garbled against the input is the engine's doing, not the leg's.
  /// Empty: none.
  std::vector<std::vector<float>> engineReferences;
};

/// What `engine` makes of `played` (at `rate`), run by itself at its own rate
/// from four hop phases, each on its own thread and engine, at the leg's
/// gain and aligned with `played`. A denoiser rebuilds speech: a window of
/// its own may correlate poorly with what it was given, and which ones
/// depends on where its hops fall, which a leg's lost input moves.
std::vector<std::vector<float>> engineReferences(
    const veyra::pipeline::UnifiedPipelineConfig::Engine& engine, const std::vector<float>& played,
    std::uint32_t rate, float gain);

BesideVerdict judgeBeside(const BesideRun& run, const BesideJudging& judging);

}  // namespace testsupport::live
