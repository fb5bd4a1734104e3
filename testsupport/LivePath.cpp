/*
 * Plays known samples into a PipeWire node, records from others, and lays both on the graph's own
 * sample positions so they can be compared sample by sample. The stream callbacks write into
 * buffers sized beforehand, note which sample met which graph position, and publish their counts
 * with release stores for the test's thread. The position of the first sample played can serve as
 * the origin for recordings, after which the alignment code finds the lag second by second. The
 * rest prepares the surroundings: the graph's quantum and rate, child processes with their logs, a
 * staged driver bundle and the table of goals.
 */
#include "testsupport/LivePath.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <thread>

#include "VeyraAudioHost/AudioHost.h"
#include "platform/coreaudio/SampleRateConverter.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"
#include "testsupport/StallHog.h"

// POSIX leaves it to the program to declare this; both spawns below read it.
extern char** environ;

namespace testsupport::live {

namespace fs = std::filesystem;

namespace {

// Nanoseconds on CLOCK_MONOTONIC. Moments handed to GraphTimeline::positionAt must come from this
// same clock, as it compares them with the stamps taken here.
std::int64_t monotonicNow() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Tests the condition before the clock, so something already true succeeds even with a zero
// timeout. A condition that talks to the session is asked again about every 5 ms.
bool waitUntil(const auto& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// ---- graph timeline ---------------------------------------------------------------------------

void GraphTimeline::note(std::size_t firstSample, const pw::StreamCycle& cycle) noexcept {
  // The relaxed load is enough because the count is changed only here, by the one thread that
  // writes.
  const std::size_t n = count_.load(std::memory_order_relaxed);
  // The table never grows, as this runs inside a stream callback. A cycle dropped here, for want
  // of room or of a valid clock, leaves its samples to be placed as a continuation of the last
  // noted one.
  if (n >= cycles_.size() || !cycle.valid) return;
  cycles_[n] = {firstSample, cycle.position, monotonicNow()};
  // The entry is written before the count is released, so a reader that acquires the count never
  // sees a half-written cycle.
  count_.store(n + 1, std::memory_order_release);
}

// Copies each cycle's samples to the graph position they were played or recorded at, counted from
// origin. Positions no cycle covered stay zero, so a skipped cycle shows as silence instead of
// pulling later samples forward. Samples before the first noted cycle are left out.
std::vector<float> GraphTimeline::onTimeline(const std::vector<float>& samples, std::size_t used,
                                             std::uint64_t origin, std::size_t length) const {
  std::vector<float> out(length, 0.0f);
  const std::size_t n = count();
  for (std::size_t c = 0; c < n; ++c) {
    // A cycle's samples end where the next one's begin; the last has no successor and runs to
    // `used`.
    const std::size_t end = c + 1 < n ? cycles_[c + 1].firstSample : used;
    for (std::size_t i = cycles_[c].firstSample; i < end && i < samples.size(); ++i) {
      const std::uint64_t at = cycles_[c].position + (i - cycles_[c].firstSample);
      // The first test must come before the subtraction: the positions are unsigned, and one
      // before origin would wrap to a huge value.
      if (at >= origin && at - origin < length) out[at - origin] = samples[i];
    }
  }
  return out;
}

// Finds gaps by comparing where a cycle's samples end with where the next cycle starts. With 256
// samples noted at position 1000 and the next cycle at 1512, the gap starts at 1256 and is 256
// long. A gap that starts before origin is left out whole.
std::vector<TimelineStall> GraphTimeline::missed(std::uint64_t origin) const {
  std::vector<TimelineStall> out;
  const std::size_t n = count();
  // The last cycle has no successor to compare with, and `c + 1 < n` also keeps an empty table
  // from wrapping below zero.
  for (std::size_t c = 0; c + 1 < n; ++c) {
    const std::uint64_t end =
        cycles_[c].position + (cycles_[c + 1].firstSample - cycles_[c].firstSample);
    const std::uint64_t next = cycles_[c + 1].position;
    if (next > end && end >= origin)
      out.push_back({static_cast<std::size_t>(end - origin), static_cast<std::size_t>(next - end)});
  }
  return out;
}

// Turns a moment into a graph position by taking the last cycle noted by then and adding the time
// since at the nominal rate: 10 ms after a cycle at 48 kHz adds 480 samples. A moment before the
// first cycle has no position.
std::optional<std::uint64_t> GraphTimeline::positionAt(std::int64_t monotonicNs) const {
  const std::size_t n = count();
  if (n == 0 || cycles_[0].monotonicNs > monotonicNs) return std::nullopt;
  // The last cycle that began at or before the moment.
  std::size_t lo = 0, hi = n;
  // Keeps cycle lo at or before the moment, and hi either past the end or a cycle after the
  // moment. The check above makes this true at the start, for lo = 0.
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (cycles_[mid].monotonicNs <= monotonicNs ? lo : hi) = mid;
  }
  const double since = static_cast<double>(monotonicNs - cycles_[lo].monotonicNs) * 1e-9;
  return cycles_[lo].position +
         static_cast<std::uint64_t>(std::llround(since * static_cast<double>(rate_)));
}

// ---- feeder and recorder ----------------------------------------------------------------------

// Up to one cycle per 128 samples (the smallest quantum a test runs at),
// and the silence before and after.
MicrophoneFeeder::MicrophoneFeeder(const std::vector<float>& samples, std::uint32_t rate)
    : samples_(samples), rate_(rate), timeline_(samples.size() / 128 + 4096, rate) {}

void MicrophoneFeeder::process(void* ctx, float* out, std::uint32_t frames, std::uint32_t channels,
                               const pw::StreamCycle& cycle) noexcept {
  auto* f = static_cast<MicrophoneFeeder*>(ctx);
  // A hold stalls this callback on purpose, by sleeping in it. The exchange takes the request and
  // clears it in one step, so each request delays one cycle only.
  if (const auto hold = f->hold_.exchange(0, std::memory_order_acq_rel); hold > 0) {
    const auto began = monotonicNs();
    std::this_thread::sleep_for(std::chrono::microseconds(hold));
    // Past kMaxHolds the sleep still happens but its times are not kept.
    if (const auto k = f->holdCount_.load(std::memory_order_relaxed); k < kMaxHolds) {
      f->holds_[k] = {began, monotonicNs()};
      f->holdCount_.store(k + 1, std::memory_order_release);
    }
  }
  // Silence goes out first, so the early return below and the unfilled rest of the last cycle are
  // both quiet.
  std::fill(out, out + static_cast<std::size_t>(frames) * channels, 0.0f);
  std::size_t n = f->played_.load(std::memory_order_relaxed);
  // Until armed, the stream runs on silence and notes nothing, which leaves the timeline empty and
  // origin() without a value.
  if (!f->armed_.load(std::memory_order_acquire) || n >= f->samples_.size()) return;
  f->timeline_.note(n, cycle);
  for (std::uint32_t i = 0; i < frames && n < f->samples_.size(); ++i, ++n)
    for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = f->samples_[n];
  f->played_.store(n, std::memory_order_release);
}

// The stream gets this object's address as its context, so the feeder must not move or go away
// while the stream runs.
void MicrophoneFeeder::start(pw::Session& session, const std::string& target) {
  pw::StreamOptions o;
  o.capture = false;
  o.nodeName = "veyra-test-speaker-voice";
  o.target = target;
  o.rate = rate_;
  o.processCycle = &MicrophoneFeeder::process;
  o.context = this;
  stream_ = session.createStream(std::move(o));
}

// Safe to call while the stream runs in the sense that the acquire load pairs with the release in
// process(): only holds whose begin and end are both written are copied.
std::vector<std::pair<std::int64_t, std::int64_t>> MicrophoneFeeder::holds() const {
  const auto n = holdCount_.load(std::memory_order_acquire);
  return {holds_.begin(), holds_.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The graph position of the first noted cycle, which is that of sample 0 when the clock was valid
// in the cycle that played it. Empty until then.
std::optional<std::uint64_t> MicrophoneFeeder::origin() const {
  if (timeline_.count() == 0) return std::nullopt;
  return timeline_[0].position;
}

NodeRecorder::NodeRecorder(std::size_t capacity, std::uint32_t rate)
    : samples_(capacity), rate_(rate), timeline_(capacity / 128 + 64, rate) {}

void NodeRecorder::process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels,
                           const pw::StreamCycle& cycle) noexcept {
  auto* r = static_cast<NodeRecorder*>(ctx);
  std::size_t n = r->count_.load(std::memory_order_relaxed);
  // Once the buffer is full, later cycles are dropped without being noted, so the timeline never
  // refers to samples that were not kept.
  if (n >= r->samples_.size()) return;
  r->timeline_.note(n, cycle);
  // Keeps the first channel only of the interleaved input.
  for (std::uint32_t i = 0; i < frames && n < r->samples_.size(); ++i)
    r->samples_[n++] = in[i * channels];
  r->count_.store(n, std::memory_order_release);
}

void NodeRecorder::start(pw::Session& session, const std::string& target, std::uint32_t channels,
                         const std::string& nodeName) {
  pw::StreamOptions o;
  o.capture = true;
  o.nodeName = nodeName;
  o.target = target;
  o.channels = channels;
  o.rate = rate_;
  o.processCycle = &NodeRecorder::process;
  o.context = this;
  stream_ = session.createStream(std::move(o));
}

ChannelRecorder::ChannelRecorder(std::size_t capacity, std::uint32_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      frames_(capacity * std::max<std::uint32_t>(channels, 1)),
      rate_(rate),
      timeline_(capacity / 128 + 64, rate) {}

void ChannelRecorder::process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels,
                              const pw::StreamCycle& cycle) noexcept {
  auto* r = static_cast<ChannelRecorder*>(ctx);
  // The buffer is laid out for channels_ per frame; a cycle with another count would shift every
  // later frame, so it is dropped whole.
  if (channels != r->channels_) return;
  const std::size_t capacity = r->frames_.size() / channels;
  std::size_t n = r->count_.load(std::memory_order_relaxed);
  if (n >= capacity) return;
  r->timeline_.note(n, cycle);
  // The count is in frames, not floats. The last cycle is cut to the frames that still fit.
  const std::size_t take = std::min<std::size_t>(frames, capacity - n);
  std::copy_n(in, take * channels, r->frames_.begin() + static_cast<std::ptrdiff_t>(n * channels));
  r->count_.store(n + take, std::memory_order_release);
}

void ChannelRecorder::start(pw::Session& session, const std::string& nodeName) {
  pw::StreamOptions o;
  o.capture = true;
  o.nodeName = nodeName;
  // Nothing is connected by itself: each channel records silence or nothing until link() gives it
  // a source.
  o.autoconnect = false;
  o.channels = channels_;
  o.rate = rate_;
  o.processCycle = &ChannelRecorder::process;
  o.context = this;
  stream_ = session.createStream(std::move(o));
}

// Looks up this recorder's input port for the channel in the session's current state and links the
// given output port to it. False also when the port is not listed there yet, so a caller may have
// to try again after start().
bool ChannelRecorder::link(pw::Session& session, std::uint32_t channel, std::uint32_t port) {
  if (!stream_ || channel >= channels_) return false;
  const std::uint32_t node = stream_->nodeID();
  const auto state = session.state();
  for (const auto& p : state.ports)
    if (p.node == node && !p.output && p.index == channel) return session.link(port, p.id);
  return false;
}

std::vector<float> ChannelRecorder::onTimeline(std::uint32_t channel, std::uint64_t origin,
                                               std::size_t length) const {
  // Picks one channel out of the interleaved frames, then places it as a mono recording. `channel`
  // must be below channels_, as the index is not checked.
  std::vector<float> samples(count());
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = frames_[k * channels_ + channel];
  return timeline_.onTimeline(samples, samples.size(), origin, length);
}

std::optional<std::uint32_t> firstOutputPort(const pw::SessionState& state, std::uint32_t nodeID) {
  std::optional<std::uint32_t> first;
  std::uint32_t firstIndex = 0;
  for (const auto& p : state.ports) {
    // Monitor ports are outputs too, but they carry a copy of what a sink plays, not a node's own
    // output.
    if (p.node != nodeID || !p.output || p.monitor) continue;
    if (p.channel == "MONO" || p.channel == "FL") return p.id;
    // With no port named MONO or FL the lowest index wins, whatever order the session lists them
    // in.
    if (!first || p.index < firstIndex) {
      first = p.id;
      firstIndex = p.index;
    }
  }
  return first;
}

std::vector<float> atRate(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to) {
  if (from == to) return samples;
  auto out = platform::coreaudio::resampleMono(samples, from, to);
  // Fixes the length to the rounded ratio, cutting or padding what the converter gave: 44100
  // samples at 44.1 kHz become exactly 48000 at 48 kHz.
  out.resize(
      static_cast<std::size_t>(std::llround(static_cast<double>(samples.size()) * to / from)),
      0.0f);
  return out;
}

// ---- speech and its measures ------------------------------------------------------------------

Speech phrases(double seconds, double pause, double lead) {
  static const char* texts[] = {
      "The quick brown fox jumps over the lazy dog",
      "Please call me back when you have a moment",
      "We will meet again at the station tomorrow morning",
      "Noise cancellation keeps the voice and removes the hum",
  };
  const auto rate = static_cast<double>(kRate);
  Speech out;
  out.clean.assign(static_cast<std::size_t>(lead * rate), 0.0f);
  // The length is tested before a phrase is added, so the result is at least `seconds` long and
  // may run over by one phrase and its pause.
  for (std::size_t k = 0; static_cast<double>(out.clean.size()) < seconds * rate; ++k) {
    const auto phrase = trimmed(speech(texts[k % 4], static_cast<int>(kRate)));
    const std::size_t begin = out.clean.size();
    out.clean.insert(out.clean.end(), phrase.begin(), phrase.end());
    // The span is half open and ends before the pause that follows.
    out.phrases.emplace_back(begin, out.clean.size());
    out.clean.resize(out.clean.size() + static_cast<std::size_t>(pause * rate), 0.0f);
  }
  return out;
}

double siSdrAt(const std::vector<float>& estimate, const std::vector<float>& reference,
               std::size_t lag, std::size_t from, std::size_t to) {
  to = std::min(to, reference.size());
  // A range that is empty or runs past the recording scores -1e9, the value bestLag starts from,
  // so such a lag can never win.
  if (from >= to || lag + to > estimate.size()) return -1e9;
  return siSdr(std::span<const float>(estimate.data() + lag + from, to - from),
               std::span<const float>(reference.data() + from, to - from));
}

std::size_t bestLag(const std::vector<float>& estimate, const std::vector<float>& reference,
                    std::size_t lo, std::size_t hi, std::size_t from, std::size_t to,
                    std::size_t step) {
  // Searches in two passes: every step-th lag from lo to hi, then every single lag within one step
  // of the coarse best. With step 8 and a coarse best of 960 the second pass tries 952 to 968. It
  // may go up to one step past hi. If nothing can be scored the answer is lo.
  std::size_t best = lo;
  double bestValue = -1e9;
  auto consider = [&](std::size_t lag) {
    if (const double v = siSdrAt(estimate, reference, lag, from, to); v > bestValue)
      bestValue = v, best = lag;
  };
  for (std::size_t lag = lo; lag <= hi; lag += step) consider(lag);
  const auto coarse = best;
  // The comparison avoids an unsigned wrap when the coarse best lies close to lo.
  for (std::size_t lag = coarse > lo + step ? coarse - step : lo; lag <= coarse + step; ++lag)
    consider(lag);
  return best;
}

std::size_t Seconds::moved() const {
  std::size_t n = 0;
  for (std::size_t k = 0; k < lags.size(); ++k) n += movedAt(k);
  return n;
}

std::size_t Seconds::medianLag() const {
  if (lags.empty()) return 0;
  // Sorts a copy, since the order of lags goes with that of starts. For an even count this is the
  // upper middle: 1, 5, 7, 9 gives 7.
  auto sorted = lags;
  std::nth_element(sorted.begin(), sorted.begin() + std::ssize(sorted) / 2, sorted.end());
  return sorted[sorted.size() / 2];
}

Seconds alignSeconds(const std::vector<float>& recorded, const std::vector<float>& clean,
                     const std::vector<float>& played, std::size_t length,
                     const AlignOptions& options) {
  Seconds out;
  bool first = true;
  std::size_t phrase = 0;  // the first phrase that may reach into the current second
  // Goes by whole seconds of the timeline; a last part shorter than a second is not measured.
  for (std::size_t from = 0; from + kRate <= length && from + kRate <= clean.size();
       from += kRate) {
    const std::size_t to = from + kRate;
    // A second with almost no speech gives no usable lag, so it is skipped in all the outputs.
    // Index k in lags is therefore not second k; starts[k] tells which second it was.
    if (rms(std::span<const float>(clean.data() + from, kRate)) < 0.01) continue;
    // With track the search follows a lag that drifts, centred on the last one found; otherwise it
    // stays around the first.
    const std::size_t centre = options.track && !out.lags.empty() ? out.lags.back() : out.firstLag;
    // The first second with speech is searched over half a second of lag, 0 to 24000 samples at 48
    // kHz; later ones only within options.around of the centre.
    const std::size_t lag =
        first ? bestLag(recorded, clean, 0, kRate / 2, from, to, 8)
              : bestLag(recorded, clean, centre > options.around ? centre - options.around : 0,
                        centre + options.around, from, to, 8);
    if (first) out.firstLag = lag;
    first = false;
    out.starts.push_back(from);
    out.lags.push_back(lag);
    // What this second gains in SI-SDR from its own lag over the first one; zero for the first
    // second itself.
    out.lostAtFirstLag.push_back(siSdrAt(recorded, clean, lag, from, to) -
                                 siSdrAt(recorded, clean, out.firstLag, from, to));
    const auto at = [](const std::vector<float>& v, std::size_t k) {
      return k < v.size() ? v[k] : 0.0f;
    };
    // The recording is shifted back by the lag, while the clean and played samples already share
    // the timeline, so index k means the same moment in all three.
    for (std::size_t k = from; k < to; ++k) {
      out.recorded.push_back(at(recorded, k + lag));
      out.clean.push_back(clean[k]);
      out.played.push_back(at(played, k));
    }
    if (options.phrases != nullptr) {
      // Phrases must be in time order: those that ended before this second are passed once and
      // never looked at again.
      const auto& spans = *options.phrases;
      while (phrase < spans.size() && spans[phrase].second <= from) ++phrase;
      // A sample counts as speech only from options.attack samples into its phrase, so the mask
      // leaves out each phrase's start as well as the pauses.
      for (std::size_t k = from; k < to; ++k) {
        bool inside = false;
        for (std::size_t p = phrase; p < spans.size() && spans[p].first <= k; ++p)
          inside = inside || (k >= spans[p].first + options.attack && k < spans[p].second);
        out.inSpeech.push_back(inside ? 1 : 0);
      }
    }
  }
  return out;
}

std::vector<Stretch> zeroStretches(const std::vector<float>& samples,
                                   const std::vector<std::uint8_t>& mask, std::size_t minLength) {
  // Counts runs of exact zeros inside the mask; a sample that is not zero or not masked ends the
  // run. For 1 0 0 0 1, all masked, with minLength 3, the run closes at index 4 and gives start 1,
  // length 3.
  std::vector<Stretch> out;
  std::size_t run = 0;
  const auto close = [&](std::size_t end) {
    if (run >= minLength) out.push_back({end - run, run});
    run = 0;
  };
  std::size_t k = 0;
  for (; k < samples.size() && k < mask.size(); ++k) {
    if (mask[k] && samples[k] == 0.0f) {
      ++run;
    } else {
      close(k);
    }
  }
  // Closes a run that reaches the end, which no later sample would do.
  close(k);
  return out;
}

std::size_t longest(const std::vector<Stretch>& stretches) {
  std::size_t n = 0;
  for (const auto& s : stretches) n = std::max(n, s.length);
  return n;
}

// ---- goals and the session --------------------------------------------------------------------

std::optional<double> goalMs(const fs::path& table, const std::string& name) {
  // Reads a tab-separated table in which the first field is the name and the third the goal. The
  // first row with the name decides, and a goal that does not end in "ms" gives no value: "25 ms"
  // gives 25, "3 dB" nothing.
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    if (fields.size() < 3 || fields[0] != name) continue;
    const std::string& goal = fields[2];
    if (goal.size() < 3 || goal.compare(goal.size() - 2, 2, "ms") != 0) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(goal.c_str(), &end);
    if (end == goal.c_str()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// For example BM_MicToVeyraAudio/RNNoise/256.
std::string latencyBenchmarkName(const std::string& engine, std::uint32_t quantum) {
  return "BM_MicToVeyraAudio/" + engine + "/" + std::to_string(quantum);
}

bool forceQuantum(pw::Session& session, std::uint32_t frames) {
  const std::string value = std::to_string(frames);
  // A smaller minimum first: the forced quantum is clamped to it.
  if (!session.setSetting("clock.min-quantum", frames == 0 ? "0" : value)) return false;
  if (!session.setSetting("clock.force-quantum", value)) return false;
  // Zero lifts the forcing, and there is then no particular quantum to wait for.
  if (frames == 0) return true;
  return waitUntil([&] { return session.quantum() == frames; }, std::chrono::milliseconds(5000));
}

// Succeeds only once the graph itself reports the rate, as the setting alone does not show that it
// took effect. Zero lifts the forcing without waiting.
bool forceRate(pw::Session& session, std::uint32_t rate) {
  if (!session.setSetting("clock.force-rate", std::to_string(rate))) return false;
  if (rate == 0) return true;
  return waitUntil([&] { return session.state().graphRate() == static_cast<double>(rate); },
                   std::chrono::milliseconds(2000));
}

// ---- the service ------------------------------------------------------------------------------

AudioHostProcess::AudioHostProcess(fs::path executable, fs::path plugIns, fs::path state,
                                   fs::path log, std::vector<std::string> more)
    : executable_(std::move(executable)),
      plugIns_(std::move(plugIns)),
      state_(std::move(state)),
      log_(std::move(log)),
      more_(std::move(more)) {}

// SIGKILL cannot be ignored, so the wait inside stop() ends and no service outlives its test.
AudioHostProcess::~AudioHostProcess() { stop(SIGKILL); }

bool AudioHostProcess::start() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error goes to the log, and it is appended, so a service started again keeps its
  // earlier lines.
  posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> args = {executable_.string(), "--plug-in-folder", plugIns_.string(),
                                   "--state-folder", state_.string()};
  args.insert(args.end(), more_.begin(), more_.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must be complete before this and live
  // until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Started means that both the source and the sink are in the graph, not merely that the process
// exists. On a timeout the process is left running for the caller to stop.
bool AudioHostProcess::startAndWait(pw::Session& session, std::chrono::milliseconds timeout) {
  if (!start()) return false;
  const auto present = [](const pw::SessionState& s, const char* name) {
    return std::any_of(s.nodes.begin(), s.nodes.end(),
                       [&](const pw::PipeWireNode& n) { return n.name == name; });
  };
  return waitUntil(
      [&] {
        const auto s = session.state();
        return present(s, veyra::audiohost::kSourceNodeName) &&
               present(s, veyra::audiohost::kSinkNodeName);
      },
      timeout);
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or 0 when nothing was
// running. The wait has no time limit, so the signal must be one that ends the service.
int AudioHostProcess::stop(int signal) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to another process; clearing it keeps a second stop()
  // from signalling that one.
  pid_ = -1;
  return status;
}

// No value means either that nothing was running or that it has not ended in time; in the second
// case the process is kept and can be waited for again.
std::optional<int> AudioHostProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string AudioHostProcess::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void stageDriver(const fs::path& bundle, const fs::path& target, const std::string& version) {
  // Throws when the copy fails, as it does for a file that already exists in the target.
  fs::copy(bundle, target, fs::copy_options::recursive);
  const auto plist = target / "Contents/Info.plist";
  std::ifstream in(plist);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("<key>CFBundleVersion</key>");
  // The 8 is the length of "<string>", so `open` is the first character of the value that follows
  // the key, and only that value is replaced.
  const auto open = text.find("<string>", at) + 8;
  text.replace(open, text.find("</string>", open) - open, version);
  std::ofstream(plist, std::ios::trunc) << text;
}

Program::Program(std::vector<std::string> args, const std::vector<std::string>& environment,
                 const std::filesystem::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so that an override of PATH does not also drop a variable whose name
    // merely starts with PATH.
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(environment.begin(), environment.end(),
                     [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
      env.push_back(entry);
  }
  // Overrides replace inherited entries instead of joining them, as a variable present twice may
  // be read either way.
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after the open above: standard error then shares the log's file and position with
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Also reaps the program when it has ended and keeps its status, which stop() and wait() return
// later.
bool Program::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  status_ = status;
  return false;
}

int Program::stop(int signal) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, signal);
  // Gives the program 10 s to end by itself, with running() reaping it in the loop, then kills it.
  // The status returned tells which of the two it was.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  return status_;
}

// Waits without a time limit; after the program was reaped it returns the kept status at once.
int Program::wait() {
  if (pid_ > 0) ::waitpid(pid_, &status_, 0);
  pid_ = -1;
  return status_;
}

std::string fileTail(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const auto text = s.str();
  if (text.empty()) return text;
  std::size_t at = text.size();
  // Steps back one newline per turn. The extra turn is for the newline that ends the last line: in
  // "a\nb\nc\n" with lines = 1 it finds 5, then 3, and the text from 4 on is "c\n".
  for (std::size_t n = 0; n <= lines && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

bool applicationLegRunning(const pw::SessionState& state) {
  // A stream that this process did not make itself, so the test's own recorders and feeders do not
  // count as the application.
  const auto foreignStream = [&](std::uint32_t id) {
    return std::any_of(state.streams.begin(), state.streams.end(),
                       [&](const pw::PipeWireStreamNode& s) { return s.id == id && !s.own; });
  };
  const auto mic = std::find_if(state.nodes.begin(), state.nodes.end(),
                                [](const pw::PipeWireNode& n) { return n.name == kTestMic; });
  const auto companion =
      std::find_if(state.streams.begin(), state.streams.end(), [](const pw::PipeWireStreamNode& s) {
        return s.name == veyra::audiohost::kCompanionInNodeName;
      });
  if (mic == state.nodes.end() || companion == state.streams.end()) return false;
  const auto linked = [&](auto fits) {
    return std::any_of(state.links.begin(), state.links.end(), fits);
  };
  // Both ends must be linked: the test microphone into a foreign stream, and a foreign stream into
  // the companion. They need not be the same stream, since capture and playback can be separate
  // nodes.
  return linked([&](const pw::PipeWireLink& l) {
           return l.outputNode == mic->id && foreignStream(l.inputNode);
         }) &&
         linked([&](const pw::PipeWireLink& l) {
           return l.inputNode == companion->id && foreignStream(l.outputNode);
         });
}

}  // namespace testsupport::live
