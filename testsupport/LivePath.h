// The live path on the private PipeWire session of scripts/with-pipewire.sh,
// measured from outside: speech played into the test microphone, an outside
// client recording "Veyra Audio" (or any node), both placed on the graph's
// timeline (each cycle notes its graph position), and the measures taken on
// them: the delay of every second with speech, gaps of exact zeros inside
// speech, SI-SDR. Also the pieces of the session a live run needs: the
// veyra-audio-host service on a folder with the built driver, a forced graph
// quantum, and the latency goals of scripts/bench-goals.tsv. Shared by the
// end-to-end tests, the latency benchmark and the soak run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/coreaudio/pipewire/PipeWireSession.h"

namespace testsupport::live {

namespace pw = platform::coreaudio::pipewire;

inline constexpr std::size_t kRate = 48000;
inline constexpr std::size_t kHop = 480;
// The test microphone of the private session: what is played into the feed
// comes out of the microphone.
inline constexpr const char* kTestMicFeed = "test-mic-feed";
inline constexpr const char* kTestMic = "test-mic";

inline double ms(double samples) { return samples * 1000.0 / static_cast<double>(kRate); }

// A stall placed on a run's timeline (48 kHz samples from the first speech sample).
struct TimelineStall {
  std::size_t at = 0;      // where it began
  std::size_t length = 0;  // how long it lasted
};

// Per graph cycle of one stream: the index of the cycle's first sample, the
// cycle's graph position and when the stream's callback ran
// (CLOCK_MONOTONIC), so that a sample's place in the graph, and the graph
// position of a moment, can be told afterwards.
class GraphTimeline {
 public:
  struct Cycle {
    std::size_t firstSample = 0;
    std::uint64_t position = 0;
    std::int64_t monotonicNs = 0;
  };

  // `rate`: the graph's sample rate, which its positions count.
  explicit GraphTimeline(std::size_t capacity, std::uint32_t rate = kRate)
      : cycles_(capacity), rate_(rate) {}
  // Data thread: allocation-free; a full log drops further cycles.
  void note(std::size_t firstSample, const pw::StreamCycle& cycle) noexcept;
  std::size_t count() const noexcept { return count_.load(std::memory_order_acquire); }
  const Cycle& operator[](std::size_t k) const { return cycles_[k]; }

  // Places `samples` (the first `used` of them) on the graph timeline from
  // `origin` on, `length` long; positions never handed over stay 0.
  std::vector<float> onTimeline(const std::vector<float>& samples, std::size_t used,
                                std::uint64_t origin, std::size_t length) const;
  // The graph position at a CLOCK_MONOTONIC moment, counted on from the last
  // cycle that began before it; nothing before the first cycle.
  std::optional<std::uint64_t> positionAt(std::int64_t monotonicNs) const;
  // The stretches from `origin` on that fell between two of the stream's
  // cycles (graph cycles it missed, or ran too late for): they stay 0 on the
  // timeline, a stall of the machine as the stream saw it.
  std::vector<TimelineStall> missed(std::uint64_t origin) const;
  std::uint32_t rate() const noexcept { return rate_; }

 private:
  std::vector<Cycle> cycles_;
  std::uint32_t rate_;
  std::atomic<std::size_t> count_{0};
};

// Plays a buffer once into a node (the test microphone's feed) from the
// cycle after arm() on; silence before and after. `rate`: the samples' rate,
// which must be the graph's unless it is 48 kHz (PipeWire converts a 48 kHz
// stream, but then its samples no longer fall on graph positions one to one).
class MicrophoneFeeder {
 public:
  explicit MicrophoneFeeder(const std::vector<float>& samples, std::uint32_t rate = kRate);
  void start(pw::Session& session, const std::string& target = kTestMicFeed);
  void arm() { armed_.store(true, std::memory_order_release); }
  std::size_t played() const { return played_.load(std::memory_order_acquire); }
  bool done() const { return played() >= samples_.size(); }
  const std::vector<float>& samples() const { return samples_; }
  const GraphTimeline& timeline() const { return timeline_; }
  // The graph position of the first sample played (once the feeder has played).
  std::optional<std::uint64_t> origin() const;
  pw::Stream& stream() { return *stream_; }
  // Disconnects; afterwards the timeline is complete.
  void stop() { stream_.reset(); }
  // Holds the feeder's data thread up for `length` in its next cycle: for
  // that long the graph hands the microphone's clients nothing new, input
  // that never comes (a session of the feeder's own keeps the hold from
  // anyone else's streams).
  void holdUp(std::chrono::microseconds length) {
    hold_.store(length.count(), std::memory_order_release);
  }
  // The holds made so far: when each began and ended (CLOCK_MONOTONIC ns).
  std::vector<std::pair<std::int64_t, std::int64_t>> holds() const;

 private:
  static void process(void* ctx, float* out, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept;

  static constexpr std::size_t kMaxHolds = 256;
  const std::vector<float>& samples_;
  std::uint32_t rate_;
  std::atomic<bool> armed_{false};
  std::atomic<std::size_t> played_{0};
  std::atomic<std::int64_t> hold_{0};  // µs, taken by the next cycle
  std::array<std::pair<std::int64_t, std::int64_t>, kMaxHolds> holds_{};
  std::atomic<std::size_t> holdCount_{0};
  GraphTimeline timeline_;
  std::unique_ptr<pw::Stream> stream_;
};

// An outside client recording the first channel of a node ("Veyra Audio",
// the test microphone), up to `capacity` samples, at `rate` (as the feeder's).
class NodeRecorder {
 public:
  explicit NodeRecorder(std::size_t capacity, std::uint32_t rate = kRate);
  void start(pw::Session& session, const std::string& target, std::uint32_t channels,
             const std::string& nodeName = "veyra-test-call-recorder");
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  const std::vector<float>& samples() const { return samples_; }
  const GraphTimeline& timeline() const { return timeline_; }
  pw::Stream& stream() { return *stream_; }
  void stop() { stream_.reset(); }
  // What was recorded, on the graph timeline from `origin` on, `length` long.
  std::vector<float> onTimeline(std::uint64_t origin, std::size_t length) const {
    return timeline_.onTimeline(samples_, count(), origin, length);
  }

 private:
  static void process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept;

  std::vector<float> samples_;
  std::uint32_t rate_;
  std::atomic<std::size_t> count_{0};
  GraphTimeline timeline_;
  std::unique_ptr<pw::Stream> stream_;
};

// An outside client recording several nodes in one stream, a channel each,
// up to `capacity` frames at `rate`: a cycle it misses, it misses on every
// channel alike. It links nothing itself: each channel is linked to a node's
// output port (`link`).
class ChannelRecorder {
 public:
  ChannelRecorder(std::size_t capacity, std::uint32_t channels, std::uint32_t rate = kRate);
  void start(pw::Session& session, const std::string& nodeName);
  // Links the output port `port` (registry id) to channel `channel`; false
  // when the recorder's port is not there yet or the session refused.
  bool link(pw::Session& session, std::uint32_t channel, std::uint32_t port);
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  const GraphTimeline& timeline() const { return timeline_; }
  pw::Stream& stream() { return *stream_; }
  void stop() { stream_.reset(); }
  // Channel `channel` of what was recorded, on the graph timeline from `origin` on.
  std::vector<float> onTimeline(std::uint32_t channel, std::uint64_t origin,
                                std::size_t length) const;

 private:
  static void process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept;

  std::uint32_t channels_;
  std::vector<float> frames_;  // interleaved
  std::uint32_t rate_;
  std::atomic<std::size_t> count_{0};
  GraphTimeline timeline_;
  std::unique_ptr<pw::Stream> stream_;
};

// The output port of node `nodeID` that carries its mono or front-left
// channel (else its first output port), not a monitor; nothing when it has none.
std::optional<std::uint32_t> firstOutputPort(const pw::SessionState& state, std::uint32_t nodeID);

// A signal at `from` Hz at `to` Hz (libsoxr, aligned: no added delay), as
// long as it is worth there. A recording made at the graph's rate and the
// speech played at it convert back to 48 kHz alike, so the delay between
// them keeps its length.
std::vector<float> atRate(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to);

// Speech made of espeak-ng phrases, and where each phrase is.
struct Speech {
  std::vector<float> clean;
  std::vector<std::pair<std::size_t, std::size_t>> phrases;  // [begin, end)
};

// `lead` seconds of silence, then four phrases in turn, each followed by
// `pause` seconds of silence, at least `seconds` long.
Speech phrases(double seconds, double pause = 1.0, double lead = 0.5);

// SI-SDR of `estimate` from `lag` on against `reference` over [from, to);
// -1e9 when the estimate is too short.
double siSdrAt(const std::vector<float>& estimate, const std::vector<float>& reference,
               std::size_t lag, std::size_t from, std::size_t to);

// The lag in [lo, hi] at which `estimate` best matches `reference` over
// [from, to): every `step`th lag, then each lag around the best.
std::size_t bestLag(const std::vector<float>& estimate, const std::vector<float>& reference,
                    std::size_t lo, std::size_t hi, std::size_t from, std::size_t to,
                    std::size_t step);

// The seconds of a run that hold speech, each aligned on its own: the delay
// (in graph samples) at which the recording best matches the clean speech.
// The first second is searched from 0 to half a second; every later one
// within `around` samples of the first second's delay (or, tracking, of the
// second before it, so that a delay that wanders far is still followed). A
// lost, repeated or shifted stretch anywhere on the way moves the delay of
// the seconds after it. A voiced second can match nearly as well one pitch
// period off (about 10 ms) as at its delay (up to 4.3 dB better, seen at the
// end of a phrase): a second counts as moved only when the first second's
// delay matches it more than 8 dB worse than its own (a stretch really
// shifted by a millisecond or a hop matched it 11 dB worse or more in every
// second).
struct Seconds {
  static constexpr double kMovedMarginDb = 8.0;
  std::size_t firstLag = 0;
  std::vector<std::size_t> starts;             // per second with speech: where it begins
  std::vector<std::size_t> lags;               // its delay
  std::vector<double> lostAtFirstLag;          // dB its own delay matches better than the first's
  std::vector<float> recorded, clean, played;  // those seconds, aligned, end to end
  // Per sample of `recorded`: inside a phrase, past the phrase's first
  // `attack` samples (only with the phrases given).
  std::vector<std::uint8_t> inSpeech;

  // Whether second k really is at another delay than the first second.
  bool movedAt(std::size_t k) const {
    return lags[k] != firstLag && lostAtFirstLag[k] > kMovedMarginDb;
  }
  // The delay of second k: its own where it really moved, else the first second's.
  std::size_t delayAt(std::size_t k) const { return movedAt(k) ? lags[k] : firstLag; }
  std::size_t moved() const;
  std::size_t medianLag() const;
};

struct AlignOptions {
  std::size_t around = 4096;
  bool track = false;
  // The phrases of the clean speech, for Seconds::inSpeech.
  const std::vector<std::pair<std::size_t, std::size_t>>* phrases = nullptr;
  // A gate's attack at each phrase's start: not counted as inside speech.
  std::size_t attack = kRate / 4;
};

Seconds alignSeconds(const std::vector<float>& recorded, const std::vector<float>& clean,
                     const std::vector<float>& played, std::size_t length,
                     const AlignOptions& options = {});

// The stretches of exact zeros at least `minLength` long in `samples` where
// `mask` is set (a stretch ends where the mask does). Speech under any noise
// is never exactly 0 for a millisecond; a lost or never-written buffer is.
struct Stretch {
  std::size_t begin = 0, length = 0;
};
std::vector<Stretch> zeroStretches(const std::vector<float>& samples,
                                   const std::vector<std::uint8_t>& mask,
                                   std::size_t minLength = kRate / 1000);
std::size_t longest(const std::vector<Stretch>& stretches);

// The goal, in ms, of benchmark `name` in the goals table
// (scripts/bench-goals.tsv, a goal written "34.3 ms"); nothing when the
// table has no such row or the row's goal is not in ms.
std::optional<double> goalMs(const std::filesystem::path& table, const std::string& name);

// The name of the latency benchmark of an engine at a quantum, as the goals
// table has it: BM_MicToVeyraAudio/<engine>/<quantum>.
std::string latencyBenchmarkName(const std::string& engine, std::uint32_t quantum);

// Forces the graph's quantum (clock.force-quantum, and clock.min-quantum so
// that a quantum below the session's minimum applies; 0 clears both) and
// waits until the session runs at it. False when that did not happen in 5 s.
bool forceQuantum(pw::Session& session, std::uint32_t frames);
// Keeps the graph at `rate` (clock.force-rate; 0 lets it go) and waits until
// it runs at it. The timelines count 48 kHz samples in graph positions: a
// 44.1 kHz client (espeak-ng's own audio output among them) may otherwise
// move an idle graph to 44.1 kHz.
bool forceRate(pw::Session& session, std::uint32_t rate);

// A program run with some environment variables replaced, its standard output and error in a
// log file (the program is looked up on PATH unless named with a folder); killed and reaped
// when it goes.
class Program {
 public:
  Program(std::vector<std::string> args, const std::vector<std::string>& environment,
          const std::filesystem::path& log);
  ~Program() { stop(SIGKILL); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // Asks it to end and reaps it (killed after 10 s); answers its wait status.
  int stop(int signal = SIGTERM);
  // Runs to its end; answers its wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// The last `lines` lines of a log file, for a failure's message.
std::string fileTail(const std::filesystem::path& file, std::size_t lines = 40);

// Whether an application's outgoing leg runs: another client's stream records
// the test microphone and another client's stream plays into the service's
// companion.
bool applicationLegRunning(const pw::SessionState& state);

// The veyra-audio-host service as a child process, on a folder of its own
// that holds a copy of the built driver bundle; its standard error in a
// log file. Stopped (SIGKILL) when it goes.
class AudioHostProcess {
 public:
  // `more`: arguments after the folders (such as a second plug-in folder).
  AudioHostProcess(std::filesystem::path executable, std::filesystem::path plugIns,
                   std::filesystem::path state, std::filesystem::path log,
                   std::vector<std::string> more = {});
  ~AudioHostProcess();
  AudioHostProcess(const AudioHostProcess&) = delete;
  AudioHostProcess& operator=(const AudioHostProcess&) = delete;

  // Starts the service; false when it could not be started.
  bool start();
  // Starts it and waits until its nodes ("Veyra Audio" and the sink) are in
  // the session; false when they did not come within `timeout`.
  bool startAndWait(pw::Session& session,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sends the signal and reaps the process; answers its wait status.
  int stop(int signal);
  // Reaps the process once it has ended by itself, within `timeout`;
  // answers its wait status (nothing while it still runs).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string log() const;

 private:
  std::filesystem::path executable_, plugIns_, state_, log_;
  std::vector<std::string> more_;
  pid_t pid_ = -1;
};

// Copies the driver bundle `bundle` to `target` with another Info.plist version.
void stageDriver(const std::filesystem::path& bundle, const std::filesystem::path& target,
                 const std::string& version);

}  // namespace testsupport::live
