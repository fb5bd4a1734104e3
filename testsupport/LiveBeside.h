// An application's outgoing leg beside a plain PipeWire client on the same
// microphone, in the private session of scripts/with-pipewire.sh: a
// pw-loopback from the test microphone to a source of its own, both recorded
// from outside while speech is played into the microphone, both mapped
// sample by sample against what was played. What the graph loses, the
// loopback loses too; what only the leg loses is the leg's. Shared by the
// application's live test and the live benchmark (live_leg beside).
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

struct BesideSetup {
  std::uint32_t rate = kRate;  ///< the graph's
  /// What is played into the test microphone, at the graph's rate, with where
  /// its phrases lie (48 kHz samples).
  std::vector<float> played;
  std::vector<std::pair<std::size_t, std::size_t>> phrases;
  /// The leg's node whose output is recorded ("Veyra Audio" or the
  /// application's own playback stream) and its channels.
  std::string legNode;
  std::uint32_t legChannels = 2;
  /// The processor both data threads (the application's and the loopback's)
  /// are pinned to, at the application's real-time priority; none: left alone.
  std::optional<int> cpu;
  /// The audio host the leg's output crosses, whose data thread is pinned with
  /// the application's: both carry the leg, as the loopback's one thread carries it.
  std::optional<pid_t> host;
  /// Where the loopback's log goes.
  std::filesystem::path logFolder;
  /// Input the graph never delivers, to the leg and the loopback alike: the
  /// feeder, on a session of its own, is held up `holdLength` every
  /// `holdEvery` of the speech (from `holdEvery` on); each hold counts as a
  /// pause. Zero: no holds.
  std::chrono::milliseconds holdEvery{0}, holdLength{0};
};

/// Everything on the graph timeline from the first sample played on, at the graph's rate.
struct BesideRun {
  std::uint32_t rate = kRate;
  std::vector<float> played, leg, loopback;
  /// The test microphone's own output, recorded beside them: what the graph
  /// handed both clients.
  std::vector<float> microphone;
  /// What fed the microphone's sink and the loopback's capture as the speech
  /// ended, by node name (for a reference that carried something else).
  std::string feeding;
  /// The cycles both recorders missed (the recording thread's own), left out
  /// of both maps; a cycle only one missed counts as that client's silence.
  std::vector<std::uint8_t> legUnobserved, loopbackUnobserved;
  std::vector<TimelineStall>
      pauses;                     ///< the probe's (5 ms or more late), any processor, and the holds
  std::size_t holds = 0;          ///< the feeder's holds, among the pauses
  std::string pausesByProcessor;  ///< how many on each, and the longest
  std::vector<std::pair<std::size_t, std::size_t>> phrases;  ///< at the graph's rate
  std::string pinned;   ///< what was pinned where, for the report
  std::string load;     ///< the load average before and after
  std::string failure;  ///< why no run was made; empty when it was
};

/// Plays `setup.played` into the test microphone of `session` while the
/// application `app` runs its leg, and records its node and a pw-loopback's.
BesideRun recordBeside(pw::Session& session, pid_t app, const BesideSetup& setup);

/// What the two maps found, the leg's and the loopback's, each against what
/// was played (the leg at its output gain). A lost quantum counts for one of
/// them only when the other carried that input: input the graph never handed
/// to either is the graph's loss.
struct BesideVerdict {
  bool byWindows = false;
  SampleMap leg, loopback;
  std::int64_t legDelay = 0;  ///< the leg's usual lag (graph samples)
  /// How far the leg's output stood behind the loopback's 10 s into the speech
  /// and where the input ends (ms; none where one of them played nothing): the
  /// microphone's own missed cycles move both alike.
  std::optional<double> legDelayAt10s, legDelayAtEnd;
  std::size_t legLost = 0, loopbackLost = 0;
  std::size_t legForeign = 0, loopbackForeign = 0;
  /// The leg's garbled stretches that fit what its engine makes of the input
  /// (not in `legForeign`).
  std::size_t legForeignTheEngines = 0;
  /// How much of the played speech (1 ms windows at -40 dBFS or above) the
  /// microphone's own recording and the loopback's carry unaltered, and their
  /// level against what was played (dB).
  double microphoneCarried = 0, loopbackCarried = 0;
  double microphoneLevel = 0, loopbackLevel = 0;
  std::string feeding;  ///< the run's `feeding`
  /// Why the run holds nothing to judge the leg against: the microphone did
  /// not hand on what was played, or the loopback did not carry it (a plain
  /// client keeps nine tenths of it even with the feeder held up). Empty when
  /// the reference stands.
  std::string referenceFault() const;
  /// The leg's zero stretches the loopback does not share, each with the end
  /// of the probe pause before it (none: no pause before it).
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
  /// The leg keeps what the plain client keeps: its lost quanta and its
  /// foreign (or garbled) stretches each at most the loopback's plus 2, and
  /// every zero stretch of its own right after a pause of the machine.
  bool keepsWhatTheLoopbackKeeps() const;
  std::string report() const;
};

/// How the recordings are mapped: sample by sample (passthrough at the graph's
/// own rate), or, for a leg that is not sample-exact (an engine, a rate the
/// leg converts from), by 5 ms windows of correlation, both alike.
struct BesideJudging {
  float legGain = 1.25f;
  bool byWindows = false;
  std::size_t quantum = 1024;  ///< the graph's: a delay step of it is a lost quantum
  /// The leg runs a denoiser: by windows, a speech window it holds 10 dB or
  /// more below the microphone is its work, not garbling (both maps alike).
  /// (It takes a breath or a hiss for noise; where its mask falls from one
  /// hop to the next, a window that is partly held down fits nowhere.)
  bool denoised = false;
  /// What the leg's engine makes of the played input, run by itself from a
  /// few hop phases (`engineReferences`), each aligned with it: where the
  /// leg's output fits one of them throughout, a window garbled against the
  /// microphone is the engine's doing, not the leg's. Empty: none.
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
/// the leg is not asked to play those windows cleanly. Runs the engine to
/// the end of `played` once per phase, on as many threads.
std::vector<std::uint8_t> whereTheEngineGarbles(
    const veyra::pipeline::UnifiedPipelineConfig::Engine& engine, const std::vector<float>& played,
    std::uint32_t rate, const BesideJudging& judging);

BesideVerdict judgeBeside(const BesideRun& run, const BesideJudging& judging);

}  // namespace testsupport::live
