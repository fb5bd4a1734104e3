// veyra-audio-host against the private PipeWire session of
// scripts/with-pipewire.sh: the service runs as a child process on a
// temporary plug-in folder holding the built driver bundle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <set>

#include "HostTestSupport.h"
#include "testsupport/StallHog.h"
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"

namespace veyra::audiohost::testing {
namespace {

using pw::testing::waitUntil;

TEST_F(AudioHostService, ListsVeyraAudioAsSourceAndSinkButNeverTheCompanionNorAsADefault) {
  const auto s = session_->state();
  for (const char* name : {kSourceNodeName, kSinkNodeName}) {
    const auto* node = nodeNamed(s, name);
    ASSERT_NE(node, nullptr) << name;
    EXPECT_EQ(node->description, "Veyra Audio");
    EXPECT_EQ(node->source, std::string(name) == kSourceNodeName);
  }
  EXPECT_EQ(nodeNamed(s, kCompanionInNodeName), nullptr);
  EXPECT_EQ(nodeNamed(s, kCompanionOutNodeName), nullptr);
  EXPECT_EQ(s.defaultSource, "test-mic");
  EXPECT_EQ(s.defaultSink, "test-speaker");

  // Over the Pulse protocol too.
  ASSERT_FALSE(run("command -v pactl").empty()) << "pactl (pulseaudio-utils) is not installed";
  const std::string sources = run("pactl list short sources 2>&1");
  const std::string sinks = run("pactl list short sinks 2>&1");
  EXPECT_NE(sources.find(kSourceNodeName), std::string::npos) << sources;
  EXPECT_NE(sinks.find(kSinkNodeName), std::string::npos) << sinks;
  for (const std::string& list : {sources, sinks})
    EXPECT_EQ(list.find("veyra-companion"), std::string::npos) << list;
}

// The companion's input takes what the application's leg plays: the
// service's data thread runs one step above the clients', so that it takes
// each quantum before the leg renders the next.
TEST_F(AudioHostService, ItsDataThreadRunsOneStepAboveTheClients) {
  const int clients = session_->dataThreadPriority();
  if (clients == 0) GTEST_SKIP() << "clients get no real-time priority here";
  std::vector<int> priorities;
  for (const auto& [tid, name] : testsupport::threadsOf(service_.pid()))
    if (sched_param p{}; name == "veyra-pw-data" && sched_getparam(tid, &p) == 0)
      priorities.push_back(p.sched_priority);
  EXPECT_EQ(priorities, std::vector<int>{clients + 1}) << service_.log();
  EXPECT_NE(service_.log().find("data thread at real-time priority " + std::to_string(clients + 1)),
            std::string::npos)
      << service_.log();
}

// The application's stream into the companion, recorded from "Veyra Audio";
// and a call application's playback into the "Veyra Audio" sink, recorded
// from the companion: each cycle's frames cross in that cycle, at the
// session's quantum of 1024 and at 256.
TEST_F(AudioHostService, ImpulsesCrossTheDriverIntactInTheirOwnCycleBothWays) {
  struct Restore {
    pw::Session& session;
    ~Restore() {
      session.setSetting("clock.force-quantum", "0");
      session.setSetting("clock.min-quantum", "1024");
    }
  } restore{*session_};
  struct Path {
    const char* what;
    const char* into;
    const char* from;
  };
  for (const std::uint32_t quantum : {1024u, 256u})
    for (const Path& path :
         {Path{"companion to Veyra Audio", kCompanionInNodeName, kSourceNodeName},
          Path{"Veyra Audio sink to companion", kSinkNodeName, kCompanionOutNodeName}}) {
      SCOPED_TRACE(std::string(path.what) + " at quantum " + std::to_string(quantum));
      ASSERT_TRUE(session_->setSetting("clock.min-quantum", std::to_string(quantum)));
      ASSERT_TRUE(session_->setSetting("clock.force-quantum", std::to_string(quantum)));
      ImpulseRecorder recorder;
      recorder.start(*session_, path.from);
      ImpulseWriter writer;
      writer.start(*session_, path.into);
      ASSERT_TRUE(waitUntil([&] { return recorder.found.load() >= 10; }, 5000ms))
          << "written " << writer.written.load() << ", recorded " << recorder.found.load();
      const auto got = recorder.snapshot();
      EXPECT_EQ(recorder.unequalChannels.load(), 0u);
      const auto delays = impulseDelays(writer, got);
      ASSERT_EQ(delays.frames.size(), got.size())
          << "a recorded impulse was never written (old audio?)";
      // No delay in graph positions (each reader runs right after its writer,
      // in the writer's cycle) for most impulses: on a loaded shared machine
      // the graph skips a cycle of the test's own streams now and then, which
      // shifts the impulses after it (seen: a few in ten in bad runs).
      std::int64_t common = delays.graph[0];
      for (auto d : delays.graph)
        if (std::count(delays.graph.begin(), delays.graph.end(), d) >
            std::count(delays.graph.begin(), delays.graph.end(), common))
          common = d;
      EXPECT_EQ(recorder.stream->lastFrames(), quantum);
      EXPECT_EQ(common, 0) << ::testing::PrintToString(delays.graph) << " frames "
                           << ::testing::PrintToString(delays.frames);
      EXPECT_FALSE(recorder.stream->ended());
    }
}

// The graph's rate changes while the service runs: its nodes take the new
// rate themselves and stay the same nodes, so a cycle's duration is again
// what every node hands over and impulses cross intact, in their own cycle
// (nodes left at 48 kHz would be converted, which smears the impulses and
// sets the sample times apart), at 48 kHz, then 44.1 kHz, then 48 kHz again.
TEST_F(AudioHostService, ImpulsesCrossIntactAtEachRateTheGraphChangesTo) {
  struct Restore {
    pw::Session& session;
    ~Restore() { session.setSetting("clock.force-rate", "0"); }
  } restore{*session_};
  const auto sourceSerial = nodeNamed(session_->state(), kSourceNodeName)->serial;
  for (const std::uint32_t rate : {48000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    // The graph changes its rate only while nothing of it runs.
    ASSERT_TRUE(session_->setSetting("clock.force-rate", std::to_string(rate)));
    ASSERT_TRUE(waitUntil([&] { return session_->state().graphRate() == rate; }, 2000ms));
    ImpulseRecorder recorder;
    recorder.rate = rate;
    recorder.start(*session_, kSourceNodeName);
    ImpulseWriter writer;
    writer.rate = rate;
    writer.spacing = rate / 10 + 1;
    writer.start(*session_, kCompanionInNodeName);
    ASSERT_TRUE(waitUntil([&] { return recorder.found.load() >= 8; }, 5000ms))
        << "written " << writer.written.load() << ", recorded " << recorder.found.load() << "\n"
        << service_.log();
    const auto got = recorder.snapshot();
    const auto delays = impulseDelays(writer, got);
    ASSERT_EQ(delays.graph.size(), got.size()) << "a recorded value was never written (smeared?)";
    const auto constant = std::count(delays.graph.begin(), delays.graph.end(), 0);
    EXPECT_GE(constant + 1, static_cast<std::ptrdiff_t>(delays.graph.size()))
        << ::testing::PrintToString(delays.graph);
    EXPECT_EQ(nodeNamed(session_->state(), kSourceNodeName)->serial, sourceSerial)
        << "the same node";
  }
}

TEST_F(AudioHostService, ParecRecordsTheImpulsesIntact) {
  ASSERT_FALSE(run("command -v parec").empty()) << "parec (pulseaudio-utils) is not installed";
  ImpulseWriter writer;
  writer.start(*session_, kCompanionInNodeName);
  const auto file = dir_ / "parec.raw";
  const std::string command =
      "timeout -s INT 1.5 parec --latency-msec=20 --device=" + std::string(kSourceNodeName) +
      " --format=float32le --rate=48000 --channels=2 --raw > " + file.string() + " 2>&1";
  std::system(command.c_str());
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float pair[2];
  std::size_t mismatched = 0;
  std::vector<std::pair<std::size_t, float>> hits;
  while (in.read(reinterpret_cast<char*>(pair), sizeof pair)) {
    if (pair[0] != pair[1]) ++mismatched;
    if (pair[0] != 0.0f) hits.emplace_back(samples.size(), pair[0]);
    samples.push_back(pair[0]);
  }
  ASSERT_GE(hits.size(), 5u) << samples.size() << " frames recorded";
  EXPECT_EQ(mismatched, 0u);
  const auto n = writer.written.load();
  std::set<float> written;
  for (std::uint64_t i = 0; i < n; ++i) written.insert(writer.impulses[i].value);
  std::size_t exact = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_TRUE(written.count(hits[i].second))
        << "value " << hits[i].second << " was never written";
    if (i > 0 && hits[i].first - hits[i - 1].first == writer.spacing &&
        hits[i].second ==
            ImpulseWriter::valueOf(static_cast<std::uint64_t>(hits[i - 1].second * 128.0f) % 100))
      ++exact;
  }
  // The next impulse in order at the writer's spacing, but for one glitch of
  // the Pulse server on a loaded machine.
  EXPECT_GE(exact + 1, hits.size() - 1) << exact << " of " << hits.size() - 1 << " in order";
}

TEST_F(AudioHostService, ARecorderGetsSilenceWhenNothingWritesAndAfterTheApplicationQuits) {
  ImpulseRecorder recorder;
  recorder.start(*session_, kSourceNodeName);
  recordFor(recorder, 48000 / 2);
  EXPECT_EQ(recorder.found.load(), 0u) << "nothing writes yet";
  {
    ImpulseWriter app;
    app.start(*session_, kCompanionInNodeName);
    ASSERT_TRUE(waitUntil([&] { return recorder.found.load() >= 3; }, 5000ms));
  }                           // the application quits
  recordFor(recorder, 4096);  // what was in flight
  const auto before = recorder.found.load();
  recordFor(recorder, 48000);
  EXPECT_EQ(recorder.found.load(), before) << "old audio after the writer quit";
  EXPECT_FALSE(recorder.stream->ended()) << "the recorder stays on Veyra Audio";
}

// A playback stream into the companion whose every sample is 0.5: any frame
// of it that a later recorder gets is old audio.
struct SteadyWriter {
  std::unique_ptr<pw::Stream> stream;
  static void process(void*, float* out, std::uint32_t frames, std::uint32_t channels) noexcept {
    std::fill(out, out + static_cast<std::size_t>(frames) * channels, 0.5f);
  }
  explicit SteadyWriter(pw::Session& session) {
    pw::StreamOptions o;
    o.capture = false;
    o.nodeName = "veyra-test-app-out";
    o.target = kCompanionInNodeName;
    o.channels = 2;
    o.process = &SteadyWriter::process;
    stream = session.createStream(std::move(o));
  }
};

// The same through the application's own backend: an IO procedure on the
// companion, as the application's leg writes it (its streams also record
// the companion's input).
class SteadyApplication {
 public:
  SteadyApplication() {
    namespace ca = platform::coreaudio;
    ca::AudioServerOptions options;
    options.backends = {ca::pipeWireDeviceBackend(pw::Session::connect(), driverServiceNames())};
    server_ = ca::AudioServer::create(std::move(options));
    previous_ = ca::AudioServer::setCurrent(server_);
    EXPECT_TRUE(waitUntil([] { return veyra::nc::companionDeviceObject().has_value(); }, 5000ms));
    companion_ = veyra::nc::companionDeviceObject().value_or(0);
    EXPECT_EQ(
        ca::AudioDeviceCreateIOProcIDWithBlock(
            &proc_, companion_, nullptr,
            [](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
               ca::AudioBufferList* out, const ca::AudioTimeStamp*) {
              auto* samples = static_cast<float*>(out->mBuffers[0].mData);
              std::fill(samples, samples + out->mBuffers[0].mDataByteSize / 4, 0.5f);
            }),
        0);
    EXPECT_EQ(ca::AudioDeviceStart(companion_, proc_), 0);
  }
  ~SteadyApplication() {
    namespace ca = platform::coreaudio;
    ca::AudioDeviceStop(companion_, proc_);
    ca::AudioDeviceDestroyIOProcID(companion_, proc_);
    ca::AudioServer::setCurrent(previous_);
  }

 private:
  std::shared_ptr<platform::coreaudio::AudioServer> server_, previous_;
  platform::coreaudio::AudioObjectID companion_ = 0;
  platform::coreaudio::AudioDeviceIOProcID proc_ = nullptr;
};

// Privacy: once the companion's writer (the application's leg) and the
// recorder of "Veyra Audio" have stopped, in any order, the next recorder
// gets silence while nothing writes, never the last audio left in the
// driver's ring (the graph's clock does not run while the nodes are idle, so
// that audio sits right at the next sample times). Before the host left the
// ring behind on an idle graph, a quantum of it (1024 samples) came through
// when both stopped together.
TEST_F(AudioHostService, ARecorderStartedWhileNothingWritesGetsNoOldAudioWhateverStoppedFirst) {
  enum class Order { writerFirst, recorderFirst, together };
  struct Case {
    const char* what;
    Order order;
  };
  for (const bool application : {false, true})
    for (const Case& c :
         {Case{"writer first", Order::writerFirst}, Case{"recorder first", Order::recorderFirst},
          Case{"together", Order::together}}) {
      const std::string what =
          std::string(application ? "application's leg, " : "test writer, ") + c.what;
      SCOPED_TRACE(what);
      {
        auto recorder = std::make_unique<ImpulseRecorder>();
        recorder->start(*session_, kSourceNodeName);
        std::unique_ptr<SteadyWriter> writer;
        std::unique_ptr<SteadyApplication> app;
        if (application)
          app = std::make_unique<SteadyApplication>();
        else
          writer = std::make_unique<SteadyWriter>(*session_);
        ASSERT_TRUE(waitUntil([&] { return recorder->found.load() >= 4096; }, 5000ms))
            << "the recorder hears the writer";
        const auto stopWriter = [&] { writer.reset(), app.reset(); };
        switch (c.order) {
          case Order::writerFirst:
            stopWriter();
            std::this_thread::sleep_for(100ms);
            recorder.reset();
            break;
          case Order::recorderFirst:
            recorder.reset();
            std::this_thread::sleep_for(100ms);
            stopWriter();
            break;
          case Order::together:
            recorder.reset();
            stopWriter();
            break;
        }
      }
      std::this_thread::sleep_for(500ms);  // the graph idles
      ImpulseRecorder next;
      next.start(*session_, kSourceNodeName);
      recordFor(next, 48000 / 2);
      EXPECT_EQ(next.found.load(), 0u) << "old samples reached a new recorder";
      std::printf("%s: %llu old samples reached the next recorder\n", what.c_str(),
                  static_cast<unsigned long long>(next.found.load()));
    }
}

// One service per user: a second one started while one runs says so and
// exits with success (a service manager then leaves it be), and "Veyra
// Audio" stays listed once.
TEST_F(AudioHostService, ASecondServiceSaysOneRunsAndExitsWithSuccess) {
  ServiceProcess second{dir_ / "HAL", dir_ / "state-2", dir_ / "second.log"};
  second.start();
  const auto status = second.waitForExit(5000ms);
  ASSERT_TRUE(status.has_value()) << "the second service still runs\n" << second.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(second.log().find("another veyra-audio-host runs for this user"), std::string::npos)
      << second.log();
  const auto s = session_->state();
  for (const char* name : {kSourceNodeName, kSinkNodeName})
    EXPECT_EQ(std::count_if(s.nodes.begin(), s.nodes.end(),
                            [&](const pw::PipeWireNode& n) { return n.name == name; }),
              1)
        << name;
  // Once the first has gone (killed: the kernel drops its lock), another starts.
  ASSERT_NE(service_.stop(SIGKILL), 0);
  second.start();
  EXPECT_TRUE(waitUntil([&] { return nodeNamed(session_->state(), kSourceNodeName); }, 5000ms))
      << second.log();
  EXPECT_FALSE(second.waitForExit(300ms).has_value()) << second.log();
  EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
}

// Failures that leave the service running but lose something are logged:
// an unusable state folder, a driver bundle that does not load, and a list
// of recorders that cannot be written.
TEST_F(AudioHostService, FailuresThatLoseSomethingAreLogged) {
  ASSERT_EQ(service_.stop(SIGTERM), 0);  // one service at a time: each case starts its own
  struct Case {
    const char* what;
    std::function<void(const fs::path& hal, const fs::path& state)> setUp;
    bool records;  // a recorder of "Veyra Audio" runs
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a file where the state folder should be",
       [](const fs::path&, const fs::path& state) { std::ofstream(state) << "x"; }, false,
       "is unusable"},
      {"a broken driver bundle",
       [](const fs::path& hal, const fs::path&) {
         std::ofstream(hal / "VeyraAudio.driver/Contents/MacOS/VeyraAudio.so", std::ios::trunc)
             << "not a shared object";
       },
       false, "no driver: "},
      {"a folder where the recorders' file should be",
       [](const fs::path&, const fs::path& state) { fs::create_directories(state / "recorders"); },
       true, "could not be written"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir_ / ("case-" + std::to_string(k++));
    fs::create_directories(root / "HAL");
    stageDriver(root / "HAL/VeyraAudio.driver", "1.0.0");
    c.setUp(root / "HAL", root / "state");
    ServiceProcess service{root / "HAL", root / "state", root / "service.log"};
    service.start();
    std::unique_ptr<ImpulseRecorder> recorder;
    if (c.records) {
      ASSERT_TRUE(waitUntil([&] { return nodeNamed(session_->state(), kSourceNodeName); }, 5000ms));
      recorder = std::make_unique<ImpulseRecorder>();
      recorder->start(*session_, kSourceNodeName);
    }
    // The recorders are written 2 s after the start at the earliest.
    EXPECT_TRUE(
        waitUntil([&] { return service.log().find(c.logged) != std::string::npos; }, 5000ms))
        << service.log();
    recorder.reset();
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
  }
}

// The node properties of every object pw-dump lists whose node.name is
// `name` (pw-dump's JSON, one object at two spaces' indent).
std::vector<std::string> dumpedNodes(const std::string& dump, const std::string& name) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = dump.find("\n  {", at)) != std::string::npos) {
    const std::size_t end = dump.find("\n  }", at);
    const std::string object = dump.substr(at, end == std::string::npos ? end : end - at);
    if (object.find("\"node.name\": \"" + name + "\"") != std::string::npos)
      found.push_back(object);
    at = end == std::string::npos ? dump.size() : end;
  }
  return found;
}

// Mixers name every stream the service and the application make "Veyra",
// and the helper streams that only link the application to the service are
// never moved to another device and are virtual; "Veyra Audio" itself is a
// device, never a helper. Over the Pulse protocol a virtual stream has no
// client, which is how pavucontrol (its default view lists only streams of a
// client) and GNOME's sound settings (they leave out streams without one)
// tell it from an application's: each helper is listed without a client,
// while an ordinary recorder of "Veyra Audio" keeps its client.
TEST_F(AudioHostService, HelperStreamsCarryTheApplicationsNameAndTheHelperFlags) {
  namespace ca = platform::coreaudio;
  ca::AudioServerOptions options;
  options.backends = {ca::pipeWireDeviceBackend(pw::Session::connect(), driverServiceNames())};
  auto server = ca::AudioServer::create(std::move(options));
  auto previous = ca::AudioServer::setCurrent(server);
  struct Restore {
    std::shared_ptr<ca::AudioServer> previous;
    ~Restore() { ca::AudioServer::setCurrent(previous); }
  } restore{previous};
  ASSERT_TRUE(waitUntil([] { return veyra::nc::companionDeviceObject().has_value(); }, 5000ms));
  const auto companion = *veyra::nc::companionDeviceObject();
  ca::AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(ca::AudioDeviceCreateIOProcIDWithBlock(
                &proc, companion, nullptr,
                [](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
                   ca::AudioBufferList*, const ca::AudioTimeStamp*) {}),
            0);
  ASSERT_EQ(ca::AudioDeviceStart(companion, proc), 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto s = session_->state();
        return std::count_if(s.streams.begin(), s.streams.end(), [](const auto& n) {
                 return n.name.rfind("veyra-driver-", 0) == 0;
               }) == 2;
      },
      5000ms));
  const std::string dump = run("pw-dump 2>&1");
  struct Case {
    const char* node;
    bool helper;
  };
  for (const Case& c : {Case{kCompanionInNodeName, true}, Case{kCompanionOutNodeName, true},
                        Case{"veyra-driver-input", true}, Case{"veyra-driver-output", true},
                        Case{kSourceNodeName, false}, Case{kSinkNodeName, false}}) {
    SCOPED_TRACE(c.node);
    const auto found = dumpedNodes(dump, c.node);
    ASSERT_EQ(found.size(), 1u) << dump.size() << " characters of pw-dump";
    const std::string& props = found.front();
    EXPECT_NE(props.find("\"application.name\": \"Veyra\""), std::string::npos) << props;
    EXPECT_EQ(props.find("\"node.dont-reconnect\": true") != std::string::npos, c.helper) << props;
    EXPECT_EQ(props.find("\"node.virtual\": true") != std::string::npos, c.helper) << props;
  }

  ImpulseRecorder recorder;
  recorder.start(*session_, kSourceNodeName, true, "veyra-test-pulse-view");
  recordFor(recorder, 4800);
  ASSERT_FALSE(run("command -v pactl").empty()) << "pactl (pulseaudio-utils) is not installed";
  // `pactl list` prints a stream's client as "Client: <index>", or "Client: n/a" for none.
  const auto clientOf = [](const std::string& list, const std::string& node) -> std::string {
    const std::size_t at = list.find("node.name = \"" + node + "\"");
    if (at == std::string::npos) return "absent";
    const std::size_t begin = list.rfind("Client: ", at);
    const std::size_t section = list.rfind("\n\n", at);
    if (begin == std::string::npos || (section != std::string::npos && begin < section))
      return "absent";
    return list.substr(begin + 8, list.find('\n', begin) - begin - 8);
  };
  const std::string outputs = run("pactl list source-outputs 2>&1");
  const std::string inputs = run("pactl list sink-inputs 2>&1");
  struct Listed {
    const char* node;
    const std::string* list;
    bool helper;
  };
  for (const Listed& l :
       {Listed{kCompanionInNodeName, &outputs, true}, Listed{"veyra-driver-input", &outputs, true},
        Listed{kCompanionOutNodeName, &inputs, true}, Listed{"veyra-driver-output", &inputs, true},
        Listed{"veyra-test-pulse-view", &outputs, false}}) {
    SCOPED_TRACE(l.node);
    const std::string client = clientOf(*l.list, l.node);
    ASSERT_NE(client, "absent") << *l.list;
    EXPECT_EQ(client == "n/a", l.helper) << "client " << client;
  }
  ASSERT_EQ(ca::AudioDeviceStop(companion, proc), 0);
  ca::AudioDeviceDestroyIOProcID(companion, proc);
}

// "Veyra Audio" reports the latency of what reaches it: the application's
// leg reports its own delay on its stream into the companion (here a writer
// that says 2400 frames, 50 ms), a frame crosses the driver in the cycle
// it was written, and the source passes that latency on, so a recorder
// sees the real figure instead of none. The same holds the other way, from
// "Veyra Audio" as a sink to the companion's input.
TEST_F(AudioHostService, VeyraAudioReportsTheLatencyOfWhatReachesIt) {
  struct Path {
    const char* what;
    const char* into;
    const char* reader;
  };
  for (const Path& path :
       {Path{"companion to Veyra Audio", kCompanionInNodeName, kSourceNodeName},
        Path{"Veyra Audio sink to companion", kSinkNodeName, kCompanionOutNodeName}}) {
    SCOPED_TRACE(path.what);
    ImpulseWriter writer;
    writer.start(*session_, path.into);
    ASSERT_TRUE(
        waitUntil([&] { return writer.stream->state() == pw::StreamState::streaming; }, 5000ms));
    ASSERT_TRUE(writer.stream->setProcessLatency({0, 2400, 0}));
    // What a recorder of the reader node is told: the latency at its port.
    ImpulseRecorder recorder;
    recorder.start(*session_, path.reader);
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto l = recorder.stream->upstreamLatency();
          return l && l->frames >= 2400;
        },
        3000ms))
        << "reported: " << recorder.stream->upstreamLatency().value_or(pw::Stream::Latency{}).frames
        << " frames";
  }
}

// A service manager stops the service with SIGTERM while audio crosses the
// driver both ways (the application's writer into the companion and its
// recorder of the companion, a call application's player into "Veyra Audio"
// and its recorder of it): the service ends with status 0, neither killed
// by a signal nor dumping core, and its nodes leave the graph at once, so
// recorders that never reconnect see "Veyra Audio" and the companion go.
TEST_F(AudioHostService, SigtermWhileAudioCrossesEndsWithSuccessAndTheNodesLeave) {
  ImpulseWriter app, caller;
  app.start(*session_, kCompanionInNodeName);
  caller.start(*session_, kSinkNodeName, "veyra-test-caller-out");
  ImpulseRecorder callRecorder, appRecorder;
  callRecorder.start(*session_, kSourceNodeName);
  appRecorder.start(*session_, kCompanionOutNodeName, true, "veyra-test-app-in");
  recordFor(callRecorder, 24000);
  recordFor(appRecorder, 24000);
  ASSERT_TRUE(waitUntil(
      [&] { return !callRecorder.snapshot().empty() && !appRecorder.snapshot().empty(); }, 3000ms))
      << "no impulse crossed the driver";
  const int status = service_.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) +
                                    (WCOREDUMP(status) ? " (core dumped)" : "")
                              : "exit status " + std::to_string(WEXITSTATUS(status)))
      << "\n"
      << service_.log();
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto s = session_->state();
        return !nodeNamed(s, kSourceNodeName) && !nodeNamed(s, kSinkNodeName) &&
               std::none_of(s.streams.begin(), s.streams.end(), [](const auto& n) {
                 return n.name == kCompanionInNodeName || n.name == kCompanionOutNodeName;
               });
      },
      2000ms));
  EXPECT_TRUE(waitUntil([&] { return callRecorder.stream->ended() && appRecorder.stream->ended(); },
                        2000ms));
}

TEST_F(AudioHostService, AReplacedBundleIsReloadedBehindTheSameNodes) {
  const auto serial = [&](const char* name) {
    const auto* n = nodeNamed(session_->state(), name);
    return n ? n->serial : 0;
  };
  const auto sourceSerial = serial(kSourceNodeName);
  ImpulseRecorder recorder;
  recorder.start(*session_, kSourceNodeName);
  ImpulseWriter app;
  app.start(*session_, kCompanionInNodeName);
  ASSERT_TRUE(waitUntil([&] { return recorder.found.load() >= 3; }, 5000ms));

  const fs::path staged = dir_ / "HAL/.VeyraAudio.driver.new-1";
  stageDriver(staged, "2.0.0");
  ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD,
                        (dir_ / "HAL/VeyraAudio.driver").c_str(), RENAME_EXCHANGE),
            0);
  fs::remove_all(staged);
  ASSERT_TRUE(waitUntil(
      [&] { return service_.log().find("driver attached (2)") != std::string::npos; }, 5000ms))
      << service_.log();
  const auto afterReload = recorder.found.load();
  ASSERT_TRUE(waitUntil([&] { return recorder.found.load() >= afterReload + 3; }, 5000ms))
      << "audio flows through the new driver";
  EXPECT_EQ(serial(kSourceNodeName), sourceSerial) << "the same node";
  EXPECT_FALSE(recorder.stream->ended());
  EXPECT_FALSE(app.stream->ended());
  const auto got = recorder.snapshot();
  EXPECT_EQ(impulseDelays(app, got).frames.size(), got.size())
      << "every recorded impulse was written";
}

// A driver removed from the folder (not replaced): the four nodes go, so that clients see
// "Veyra Audio" and its companion leave instead of staying silent; a driver back in the
// folder publishes them again and audio crosses it.
TEST_F(AudioHostService, ARemovedDriverWithdrawsTheNodesUntilADriverIsBack) {
  const auto present = [&](const char* name) {
    const auto state = session_->state();
    return nodeNamed(state, name) != nullptr ||
           std::any_of(state.streams.begin(), state.streams.end(),
                       [&](const pw::PipeWireStreamNode& n) { return n.name == name; });
  };
  const char* const all[] = {kSourceNodeName, kSinkNodeName, kCompanionInNodeName,
                             kCompanionOutNodeName};
  fs::remove_all(dir_ / "HAL/VeyraAudio.driver");
  EXPECT_TRUE(
      waitUntil([&] { return std::none_of(std::begin(all), std::end(all), present); }, 5000ms))
      << service_.log();
  EXPECT_TRUE(waitUntil(
      [&] {
        return service_.log().find("the driver is gone; the nodes are withdrawn") !=
               std::string::npos;
      },
      3000ms))
      << service_.log();

  const fs::path staged = dir_ / "HAL/.VeyraAudio.driver.new-1";
  stageDriver(staged, "2.0.0");
  fs::rename(staged, dir_ / "HAL/VeyraAudio.driver");
  ASSERT_TRUE(
      waitUntil([&] { return std::all_of(std::begin(all), std::end(all), present); }, 5000ms))
      << service_.log();
  ImpulseRecorder recorder;
  recorder.start(*session_, kSourceNodeName);
  ImpulseWriter app;
  app.start(*session_, kCompanionInNodeName);
  EXPECT_TRUE(waitUntil([&] { return recorder.found.load() >= 3; }, 5000ms))
      << "audio crosses the driver that came back";
}

// Killed and started again, the service comes back with the same nodes. The
// session manager moved the outside recorders of "Veyra Audio" to the default
// microphone meanwhile (and made them follow the default); the new service
// moves them back, and audio from the companion reaches them again.
TEST_F(AudioHostService, AfterAKillAndARestartTheRecordersAreBackOnVeyraAudio) {
  ASSERT_FALSE(run("command -v parec").empty()) << "parec (pulseaudio-utils) is not installed";
  ImpulseRecorder recorder;  // follows the session manager: no DONT_RECONNECT
  recorder.start(*session_, kSourceNodeName, false, "veyra-test-call-app");
  // At the graph's rate: parec's default, 44.1 kHz, would move the idle graph
  // to 44.1 kHz while it records the test microphone, which then keeps that
  // format (converted) for the tests after this one.
  ChildProgram parec({"parec", "--device=" + std::string(kSourceNodeName), "--raw", "--rate=48000",
                      "--format=float32le", "--channels=2"});
  ASSERT_TRUE(parec.started());
  struct Client {
    const char* what;
    std::function<std::uint32_t(const pw::SessionState&)> id;
  };
  const std::vector<Client> clients = {
      {"own recorder", [&](const pw::SessionState&) { return recorder.stream->nodeID(); }},
      {"parec", [](const pw::SessionState& s) { return streamOfApplication(s, "parec"); }},
  };
  const auto allOn = [&](const char* device) {
    const auto s = session_->state();
    return std::all_of(clients.begin(), clients.end(),
                       [&](const Client& c) { return linkedFrom(s, device, c.id(s)); });
  };
  ASSERT_TRUE(waitUntil([&] { return allOn(kSourceNodeName); }, 5000ms));
  // The service has noted both (it writes its list a moment after its start).
  const auto remembered = dir_ / "state/recorders";
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream in(remembered);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("veyra-test-call-app") != std::string::npos &&
               text.find("parec") != std::string::npos;
      },
      6000ms))
      << service_.log();

  const auto before = session_->state();
  const auto oldSerial = nodeNamed(before, kSourceNodeName)->serial;
  service_.stop(SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return allOn("test-mic"); }, 5000ms))
      << "the session manager moves them to the default microphone";

  service_.start();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto s = session_->state();
        return nodeNamed(s, kSourceNodeName) && nodeNamed(s, kSinkNodeName);
      },
      5000ms))
      << service_.log();
  const auto appeared = std::chrono::steady_clock::now();
  const auto s = session_->state();
  EXPECT_NE(nodeNamed(s, kSourceNodeName)->serial, oldSerial) << "a new node";
  for (const char* name : {kSourceNodeName, kSinkNodeName})
    EXPECT_EQ(nodeNamed(s, name)->description, "Veyra Audio") << name;
  EXPECT_EQ(s.defaultSource, "test-mic");
  for (const Client& c : clients) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto now = session_->state();
          return linkedFrom(now, kSourceNodeName, c.id(now));
        },
        1000ms))
        << service_.log();
  }
  std::printf("recorders back on Veyra Audio %.0f ms after its nodes appeared\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - appeared)
                  .count());
  EXPECT_TRUE(waitUntil(
      [&] { return service_.log().find("moved 2 recorder(s) back") != std::string::npos; }, 3000ms))
      << service_.log();
  EXPECT_FALSE(allOn("test-mic"));

  const auto heard = recorder.found.load();
  ImpulseWriter app;
  app.start(*session_, kCompanionInNodeName);
  EXPECT_TRUE(waitUntil([&] { return recorder.found.load() >= heard + 3; }, 5000ms))
      << "the recorder hears the companion again";
}

// The application's PipeWire backend presents the service as the driver: the
// lookup of engine control finds the plug-in and the companion, the
// application's IO procedure on the companion is recorded from "Veyra Audio"
// by an outside client, and that client is counted as talking.
TEST_F(AudioHostService, TheApplicationsBackendPresentsTheServiceAsTheDriver) {
  namespace ca = platform::coreaudio;
  ca::AudioServerOptions options;
  options.backends = {ca::pipeWireDeviceBackend(pw::Session::connect(), driverServiceNames())};
  auto server = ca::AudioServer::create(std::move(options));
  auto previous = ca::AudioServer::setCurrent(server);
  struct Restore {
    std::shared_ptr<ca::AudioServer> previous;
    ~Restore() { ca::AudioServer::setCurrent(previous); }
  } restore{previous};

  ASSERT_TRUE(waitUntil([] { return veyra::nc::companionDeviceObject().has_value(); }, 5000ms));
  const auto plugIn = veyra::nc::driverPlugInObject();
  const auto companion = veyra::nc::companionDeviceObject();
  ASSERT_TRUE(plugIn && companion);
  const auto main = ca::translateUIDToDevice(*plugIn, kMainDeviceUID);
  ASSERT_TRUE(main);
  EXPECT_EQ(ca::readStringProperty(*main, ca::globalAddress(ca::kAudioObjectPropertyName)),
            "Veyra Audio");
  const auto listed = *ca::readObjectListProperty(
      ca::kAudioObjectSystemObject, ca::globalAddress(ca::kAudioHardwarePropertyDevices));
  EXPECT_NE(std::find(listed.begin(), listed.end(), *main), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), *companion), listed.end()) << "hidden";
  for (ca::AudioObjectID d : listed) {
    EXPECT_NE(ca::readStringProperty(d, ca::globalAddress(ca::kAudioDevicePropertyDeviceUID)),
              std::string(kSourceNodeName))
        << "the service's source is the driver's main device, not a device of its own";
  }

  // The application writes impulses into the companion through an IO procedure.
  std::atomic<std::uint64_t> frame{0};
  ca::AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(
      ca::AudioDeviceCreateIOProcIDWithBlock(
          &proc, *companion, nullptr,
          [&](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
              ca::AudioBufferList* out, const ca::AudioTimeStamp*) {
            auto* samples = static_cast<float*>(out->mBuffers[0].mData);
            const std::uint32_t frames = out->mBuffers[0].mDataByteSize / 8;
            std::uint64_t f = frame.load(std::memory_order_relaxed);
            for (std::uint32_t i = 0; i < frames; ++i, ++f)
              if (f % 4801 == 0) samples[2 * i] = samples[2 * i + 1] = 0.25f;
            frame.store(f, std::memory_order_relaxed);
          }),
      0);
  ImpulseRecorder outside;
  outside.start(*session_, kSourceNodeName);
  ASSERT_EQ(ca::AudioDeviceStart(*companion, proc), 0);
  EXPECT_TRUE(waitUntil([&] { return outside.found.load() >= 5; }, 5000ms))
      << "the outside recorder heard " << outside.found.load() << " impulses";
  // Intact, at the application's spacing but for the odd cycle a loaded
  // machine's graph skips (each skip shifts one interval).
  const auto hits = outside.snapshot();
  std::size_t exact = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].value, 0.25f);
    if (i > 0 && hits[i].frame - hits[i - 1].frame == 4801u) ++exact;
  }
  EXPECT_GE(exact * 10, (hits.size() - 1) * 7) << exact << " of " << hits.size() - 1;
  // The outside recorder is another client doing IO on "Veyra Audio".
  const auto toci = ca::globalAddress(ca::fourCC("toci"));
  EXPECT_TRUE(waitUntil([&] { return ca::readUInt32Property(*main, toci) == 1u; }, 3000ms));
  outside.stream.reset();
  EXPECT_TRUE(waitUntil([&] { return ca::readUInt32Property(*main, toci) == 0u; }, 3000ms));
  ASSERT_EQ(ca::AudioDeviceStop(*companion, proc), 0);
  ca::AudioDeviceDestroyIOProcID(*companion, proc);
}

}  // namespace
}  // namespace veyra::audiohost::testing

namespace veyra::audiohost::testing {
namespace {

using pw::testing::waitUntil;

// Sets the text of `key` in a bundle's Info.plist.
void setInfoPlistString(const fs::path& bundle, const std::string& key, const std::string& value) {
  const fs::path plist = bundle / "Contents/Info.plist";
  std::ifstream in(plist);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("<key>" + key + "</key>");
  ASSERT_NE(at, std::string::npos) << key;
  const auto open = text.find("<string>", at) + 8;
  text.replace(open, text.find("</string>", open) - open, value);
  std::ofstream(plist, std::ios::trunc) << text;
}

// The built driver bundle staged with the version the host compares
// (CFBundleShortVersionString) set as well.
void stageVersion(const fs::path& target, const std::string& version) {
  stageDriver(target, version);
  setInfoPlistString(target, "CFBundleShortVersionString", version);
}

// The installer's folder and the package's both hold a driver: the service loads the
// higher version, takes a newer one installed in the other folder behind the same
// nodes (audio crosses it), and goes back to the first when the one it runs is removed.
TEST(AudioHostTwoFolders, RunsTheHigherBundleVersionAndFollowsBothFolders) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  testsupport::TempDir dir("veyra-audio-host-two");
  const fs::path local = dir / "local", packaged = dir / "packaged";
  fs::create_directories(local);
  fs::create_directories(packaged);
  stageVersion(local / "VeyraAudio.driver", "1.0.0");
  stageVersion(packaged / "VeyraAudio.driver", "2.0.0");
  auto session = pw::Session::connect();
  testsupport::live::AudioHostProcess service(VEYRA_AUDIO_HOST_EXE, local, dir / "state",
                                              dir / "service.log",
                                              {"--package-plug-in-folder", packaged.string()});
  ASSERT_TRUE(service.startAndWait(*session)) << service.log();
  const auto attachedFrom = [&](const std::string& version, const fs::path& folder) {
    return "version " + version + " from " + folder.string() + "\n";
  };
  // The nodes can be up before the line that names the bundle reaches the log.
  EXPECT_TRUE(waitUntil(
      [&] {
        return service.log().find("driver attached (1): " + attachedFrom("2.0.0", packaged)) !=
               std::string::npos;
      },
      3000ms))
      << service.log();
  const auto sourceSerial = [&] {
    const auto* n = nodeNamed(session->state(), kSourceNodeName);
    return n ? n->serial : 0;
  };
  const auto serial = sourceSerial();

  // A newer driver from the application's installer: staged, then swapped in.
  const fs::path staged = local / ".VeyraAudio.driver.new-1";
  stageVersion(staged, "3.0.0");
  ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, (local / "VeyraAudio.driver").c_str(),
                        RENAME_EXCHANGE),
            0);
  fs::remove_all(staged);
  ASSERT_TRUE(waitUntil(
      [&] {
        return service.log().find("driver attached (2): " + attachedFrom("3.0.0", local)) !=
               std::string::npos;
      },
      5000ms))
      << service.log();
  EXPECT_EQ(sourceSerial(), serial) << "the same nodes";
  ImpulseRecorder recorder;
  recorder.start(*session, kSourceNodeName);
  ImpulseWriter app;
  app.start(*session, kCompanionInNodeName);
  EXPECT_TRUE(waitUntil([&] { return recorder.found.load() >= 3; }, 5000ms))
      << "audio crosses the newer driver";

  // Removed: the package's driver runs again.
  fs::remove_all(local / "VeyraAudio.driver");
  EXPECT_TRUE(waitUntil(
      [&] {
        return service.log().find("driver attached (3): " + attachedFrom("2.0.0", packaged)) !=
               std::string::npos;
      },
      5000ms))
      << service.log();
  EXPECT_EQ(sourceSerial(), serial) << "the same nodes";
  EXPECT_EQ(service.log().find("the nodes are withdrawn"), std::string::npos) << service.log();
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

// A higher-version bundle in the installer's folder that fails a check or
// does not load never takes "Veyra Audio" away: it is logged once with the
// reason, the package's driver runs instead and the nodes are published.
TEST(AudioHostTwoFolders, ABundleThatFailsACheckOrToLoadLeavesThePackagesDriverRunning) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // on the bundle
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"an executable outside Contents/MacOS",
       [](const fs::path& bundle) {
         setInfoPlistString(bundle, "CFBundleExecutable", "../VeyraAudio");
         fs::rename(bundle / "Contents/MacOS/VeyraAudio.so", bundle / "Contents/VeyraAudio.so");
       },
       "CFBundleExecutable is not a plain file name"},
      {"a shared object its group may write",
       [](const fs::path& bundle) {
         fs::permissions(bundle / "Contents/MacOS/VeyraAudio.so", fs::perms::group_write,
                         fs::perm_options::add);
       },
       "is writable by its group"},
      {"a shared object that does not load",
       [](const fs::path& bundle) {
         std::ofstream(bundle / "Contents/MacOS/VeyraAudio.so", std::ios::trunc) << "not code";
       },
       "it did not load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("veyra-audio-host-spoiled");
    const fs::path local = dir / "local", packaged = dir / "packaged";
    fs::create_directories(local);
    fs::create_directories(packaged);
    stageVersion(local / "VeyraAudio.driver", "9.0.0");
    c.spoil(local / "VeyraAudio.driver");
    stageVersion(packaged / "VeyraAudio.driver", "1.0.0");
    auto session = pw::Session::connect();
    testsupport::live::AudioHostProcess service(VEYRA_AUDIO_HOST_EXE, local, dir / "state",
                                                dir / "service.log",
                                                {"--package-plug-in-folder", packaged.string()});
    ASSERT_TRUE(service.startAndWait(*session)) << service.log();
    EXPECT_TRUE(waitUntil(
        [&] {
          return service.log().find("driver attached (1): version 1.0.0 from " +
                                    packaged.string()) != std::string::npos;
        },
        3000ms))
        << service.log();
    // Something else changes in the folder: looked at again, not logged again.
    std::ofstream(local / "notes.txt") << "x";
    std::this_thread::sleep_for(1s);
    const std::string log = service.log();
    const std::string unused = (local / "VeyraAudio.driver").string() + " is not used: ";
    const auto first = log.find(unused);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(c.reason, first), std::string::npos) << log;
    EXPECT_EQ(log.find(unused, first + 1), std::string::npos) << "logged twice:\n" << log;
    EXPECT_NE(nodeNamed(session->state(), kSourceNodeName), nullptr) << "Veyra Audio is gone";
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
  }
}

}  // namespace
}  // namespace veyra::audiohost::testing
