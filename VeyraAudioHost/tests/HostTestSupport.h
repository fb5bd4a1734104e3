// Helpers for the driver host service's tests in the private PipeWire
// session: the service as a child process with its own plug-in folder, and
// stereo impulse writers and recorders that note the graph position of
// every impulse.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VeyraAudioHost/AudioHost.h"
#include "platform/coreaudio/pipewire/PipeWireSession.h"
#include "VeyraAudioHost/ServiceNames.h"
#include "platform/coreaudio/pipewire/tests/PipeWireTestSupport.h"
#include "testsupport/LivePath.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace veyra::audiohost::testing {

namespace fs = std::filesystem;
namespace pw = platform::coreaudio::pipewire;
using namespace std::chrono_literals;

// Copies the built driver bundle to `target` with another Info.plist version.
inline void stageDriver(const fs::path& target, const std::string& version) {
  testsupport::live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, target, version);
}

// veyra-audio-host started directly, its standard error kept in a file.
class ServiceProcess : public testsupport::live::AudioHostProcess {
 public:
  ServiceProcess(fs::path plugIns, fs::path state, fs::path log)
      : AudioHostProcess(VEYRA_AUDIO_HOST_EXE, std::move(plugIns), std::move(state),
                         std::move(log)) {}
  void start() { ASSERT_TRUE(AudioHostProcess::start()) << "veyra-audio-host did not start"; }
};

// A program started with its output thrown away (an outside client such as
// parec), killed and reaped when it goes.
class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// One node of the session by node.name, from a fresh connection's view.
inline const pw::PipeWireNode* nodeNamed(const pw::SessionState& state, const std::string& name) {
  return pw::testing::findNode(state, name);
}

// Where an impulse was: the graph's position and the stream's own frame count.
struct Hit {
  std::uint64_t position = 0;
  std::uint64_t frame = 0;
  float value = 0;
};

// A stereo playback stream that writes an impulse (both channels, a value
// that names it) every `spacing` frames and remembers where.
struct ImpulseWriter {
  std::uint64_t spacing = 4801;
  std::uint32_t rate = 48000;
  std::uint64_t frame = 0;  // data thread
  std::atomic<std::uint64_t> written{0};
  std::vector<Hit> impulses = std::vector<Hit>(4096);
  std::unique_ptr<pw::Stream> stream;

  static float valueOf(std::uint64_t k) { return static_cast<float>(k % 100 + 1) / 128.0f; }
  static void process(void* ctx, float* out, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept {
    auto* w = static_cast<ImpulseWriter*>(ctx);
    std::fill(out, out + static_cast<std::size_t>(frames) * channels, 0.0f);
    if (!cycle.valid) return;
    std::uint64_t n = w->written.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < frames; ++i, ++w->frame) {
      if (w->frame % w->spacing != 0 || n >= w->impulses.size()) continue;
      const float v = valueOf(w->frame / w->spacing);
      for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
      w->impulses[n++] = {cycle.position + i, w->frame, v};
    }
    w->written.store(n, std::memory_order_release);
  }
  void start(pw::Session& session, std::string target, std::string name = "veyra-test-app-out") {
    pw::StreamOptions o;
    o.capture = false;
    o.nodeName = std::move(name);
    o.target = std::move(target);
    o.channels = 2;
    o.rate = rate;
    o.processCycle = &ImpulseWriter::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
};

// A stereo capture stream that notes every non-zero frame with its graph position.
struct ImpulseRecorder {
  std::uint32_t rate = 48000;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> found{0};
  std::atomic<std::uint64_t> unequalChannels{0};
  std::vector<Hit> hits = std::vector<Hit>(8192);
  std::unique_ptr<pw::Stream> stream;

  static void process(void* ctx, float* in, std::uint32_t n, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept {
    auto* r = static_cast<ImpulseRecorder*>(ctx);
    std::uint64_t k = r->found.load(std::memory_order_relaxed);
    const std::uint64_t first = r->frames.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < n; ++i) {
      const float v = in[i * channels];
      if (channels > 1 && in[i * channels + 1] != v)
        r->unequalChannels.fetch_add(1, std::memory_order_relaxed);
      if (v != 0.0f && k < r->hits.size()) r->hits[k++] = {cycle.position + i, first + i, v};
    }
    r->found.store(k, std::memory_order_release);
    r->frames.fetch_add(n, std::memory_order_release);
  }
  void start(pw::Session& session, std::string target, bool dontReconnect = true,
             std::string name = "veyra-test-recorder") {
    pw::StreamOptions o;
    o.capture = true;
    o.nodeName = std::move(name);
    o.target = std::move(target);
    o.dontReconnect = dontReconnect;
    o.channels = 2;
    o.rate = rate;
    o.processCycle = &ImpulseRecorder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
  std::vector<Hit> snapshot() const {
    const auto n = found.load(std::memory_order_acquire);
    return {hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n)};
  }
};

// Recorded impulses matched in order with the written ones by value: the
// delays in graph positions and in the two streams' own frames. Empty when a
// recorded value was never written (or not in that order).
struct Delays {
  std::vector<std::int64_t> graph, frames;
};
inline Delays impulseDelays(const ImpulseWriter& w, const std::vector<Hit>& got) {
  const auto n = w.written.load(std::memory_order_acquire);
  Delays d;
  std::size_t j = 0;
  for (const Hit& h : got) {
    while (j < n && w.impulses[j].value != h.value) ++j;
    if (j >= n) return {};
    d.graph.push_back(static_cast<std::int64_t>(h.position) -
                      static_cast<std::int64_t>(w.impulses[j].position));
    d.frames.push_back(static_cast<std::int64_t>(h.frame) -
                       static_cast<std::int64_t>(w.impulses[j].frame));
    ++j;
  }
  return d;
}

// Whether a link goes from the device node named `device` to the node `to`.
inline bool linkedFrom(const pw::SessionState& state, const std::string& device, std::uint32_t to) {
  const auto* node = nodeNamed(state, device);
  return node && to != 0 &&
         std::any_of(state.links.begin(), state.links.end(), [&](const pw::PipeWireLink& l) {
           return l.outputNode == node->id && l.inputNode == to;
         });
}

// The registry id of another client's stream by application.name (0 when absent).
inline std::uint32_t streamOfApplication(const pw::SessionState& state,
                                         const std::string& application) {
  for (const auto& s : state.streams)
    if (!s.own && s.application == application) return s.id;
  return 0;
}

// The service running on a temporary plug-in folder that holds the built
// driver bundle, and a session of the test's own; the service must stop
// cleanly on SIGTERM at the end.
class AudioHostService : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_PIPEWIRE_SESSION();
    using pw::testing::waitUntil;
    fs::create_directories(dir_ / "HAL");
    stageDriver(dir_ / "HAL/VeyraAudio.driver", "1.0.0");
    session_ = pw::Session::connect();
    service_.start();
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto s = session_->state();
          return nodeNamed(s, kSourceNodeName) && nodeNamed(s, kSinkNodeName);
        },
        5000ms))
        << "the service's nodes did not appear\n"
        << service_.log();
  }
  void TearDown() override {
    if (session_) {
      EXPECT_EQ(service_.stop(SIGTERM), 0) << "a clean stop on SIGTERM\n" << service_.log();
    }
  }
  // Waits until the recorder has taken at least `frames` more frames.
  void recordFor(ImpulseRecorder& r, std::uint64_t frames) {
    const auto until = r.frames.load() + frames;
    ASSERT_TRUE(pw::testing::waitUntil([&] { return r.frames.load() >= until; }, 5000ms))
        << "the recorder stalled";
  }

  testsupport::TempDir dir_{"veyra-audio-host"};
  std::shared_ptr<pw::Session> session_;
  ServiceProcess service_{dir_ / "HAL", dir_ / "state", dir_ / "service.log"};
};

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace veyra::audiohost::testing
