// veyra-nc itself on the private PipeWire session (inside scripts/with-pipewire.sh), as a user
// runs it: the built veyra-audio-host serves the built driver, the application starts on Qt's
// offscreen platform with noise cancellation started from its stored settings (on launch, the
// engine chosen by hand, the test microphone), noisy speech is played into the test
// microphone, and outside clients record "Veyra Audio" and the test microphone. What the
// microphone gave is then cleaned offline by `veyra denoise` with the same engine, and the
// live recording is held against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "VeyraAudioHost/AudioHost.h"
#include "platform/coreaudio/pipewire/PipeWireSession.h"
#include "platform/coreaudio/pipewire/tests/PipeWireTestSupport.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/LiveBeside.h"
#include "testsupport/LivePath.h"
#include "testsupport/StallProbe.h"
#include "testsupport/StallWindows.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;
namespace live = testsupport::live;
namespace pw = platform::coreaudio::pipewire;
using namespace std::chrono_literals;
using pw::testing::waitUntil;

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One engine's runs through the application, and the same microphone input cleaned offline:
// the seconds with speech that the machine's stalls left alone, gathered over the runs.
struct Measured {
  live::KeptSpeech live, offline;   // offline: the same seconds of `veyra denoise`'s output
  std::vector<std::size_t> delays;  // of the kept seconds
  std::string load, stalls;         // of the last run
  std::size_t micOffset = 0;        // test-mic-feed → test-mic, graph samples

  double noisy() const { return testsupport::siSdr(live.played, live.clean); }
  double liveSdr() const { return testsupport::siSdr(live.recorded, live.clean); }
  double offlineSdr() const { return testsupport::siSdr(offline.recorded, offline.clean); }
  std::vector<live::Stretch> liveGaps() const {
    return live::zeroStretches(live.recorded, live.inSpeech);
  }
  std::size_t offlineGaps() const {
    return live::zeroStretches(offline.recorded, offline.inSpeech).size();
  }
  std::size_t latency() const {
    if (delays.empty()) return 0;
    auto sorted = delays;
    std::nth_element(sorted.begin(), sorted.begin() + std::ssize(sorted) / 2, sorted.end());
    return sorted[sorted.size() / 2];
  }
};

class ApplicationOnPipeWire : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kQuantum = 1024;

  void SetUp() override {
    REQUIRE_PRIVATE_PIPEWIRE_SESSION();
    session_ = pw::Session::connect();
    ASSERT_TRUE(live::forceRate(*session_, 48000));
    ASSERT_TRUE(live::forceQuantum(*session_, kQuantum));
    fs::create_directories(dir_ / "HAL");
    live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, dir_ / "HAL/VeyraAudio.driver", "1.0.0");
    ASSERT_TRUE(service_.startAndWait(*session_)) << service_.log();
  }
  void TearDown() override {
    if (!session_) return;
    EXPECT_EQ(service_.stop(SIGTERM), 0) << service_.log();
    live::forceQuantum(*session_, 0);
    live::forceRate(*session_, 0);
  }

  // A home of its own for veyra-nc, its settings stored as a user leaves them: onboarding
  // seen, noise cancellation started on launch with `engineID` chosen by hand on the test
  // microphone, voice detection off, and `extra` ("\"key\": value, " each).
  fs::path homeWithSettings(const std::string& name, const std::string& engineID,
                            const std::string& extra = "") const {
    const fs::path home = dir_ / name;
    const fs::path config = home / "config/app.marovel.veyra";
    fs::create_directories(config);
    std::ofstream(config / "defaults.json")
        << "{\"nc.seenOnboarding\": true, \"nc.startOnLaunch\": true, \"nc.mode\": \"manual\", "
           "\"nc.vad.level\": \"off\", "
        << extra << "\"nc.engine\": \"" << engineID << "\", \"nc.device.input.uid\": \""
        << live::kTestMic << "\"}";
    return home;
  }
  // veyra-nc's environment for `home`: its folders there, Qt offscreen, the PipeWire backend.
  static std::vector<std::string> environmentFor(const fs::path& home) {
    return {"XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(), "QT_QPA_PLATFORM=offscreen",
            "VEYRA_AUDIO_BACKEND=pipewire"};
  }

  // veyra-nc started noise cancellation from its stored settings: its leg runs from the test
  // microphone into the companion within a minute (the model is prepared first on a busy
  // machine), and veyra-nc still runs.
  ::testing::AssertionResult legStarted(live::Program& app, const fs::path& log) const {
    if (app.started() &&
        waitUntil([&] { return !app.running() || live::applicationLegRunning(session_->state()); },
                  60s) &&
        app.running())
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "noise cancellation did not start from the stored settings\n"
           << live::fileTail(log);
  }

  // Runs veyra-nc with `engineID` stored as its manual choice and voice detection off (as
  // `veyra denoise` has none, and the latency goals are the transport's and the engine's: the
  // gate's look-ahead is latency a user opts into), output leveling off (`veyra denoise` has
  // none either: at the outgoing gain these phrases peak above the limiter's -1 dBFS ceiling,
  // and limiting them costs 0.46 dB SI-SDR, nearly all of the 0.5 dB by which the live path may
  // trail the offline one before a lost or repeated hop counts; the gain control costs nothing
  // here; LegLevelingQuality measures both), plays `noisy` into the test microphone once its
  // leg records it, and adds the seconds of the recording of "Veyra Audio" that the machine's
  // stalls left alone to `m`; false when the run could not be made.
  bool runApplication(const std::string& engineID, const std::string& cliEngine,
                      const std::vector<float>& noisy, const live::Speech& speech, Measured& m) {
    const fs::path home = homeWithSettings(engineID, engineID, "\"nc.dynamics\": false, ");
    const fs::path log = home / "veyra-nc.log";
    const std::size_t length = noisy.size() + live::kRate;
    live::NodeRecorder veyraAudio(length + 30 * live::kRate);
    live::NodeRecorder microphone(length + 30 * live::kRate);
    live::MicrophoneFeeder feeder(noisy);
    std::vector<testsupport::StallProbe::Stall> stallTimes;
    {
      live::Program app({VEYRA_NC_EXE}, environmentFor(home), log);
      EXPECT_TRUE(app.started());
      // Started from its settings: the leg runs from the test microphone into the companion
      // (up to a minute: the model is prepared first on a busy machine).
      const bool running = waitUntil(
          [&] { return !app.running() || live::applicationLegRunning(session_->state()); }, 60s);
      if (!running || !app.running()) {
        ADD_FAILURE() << "noise cancellation did not start from the stored settings\n"
                      << live::fileTail(log);
        return false;
      }
      veyraAudio.start(*session_, veyra::audiohost::kSourceNodeName, 2);
      microphone.start(*session_, live::kTestMic, 1, "veyra-test-mic-recorder");
      feeder.start(*session_);
      testsupport::StallProbe probe;
      probe.start();
      std::this_thread::sleep_for(1500ms);  // the leg's first output, the recorders linked
      std::ifstream("/proc/loadavg") >> m.load;
      feeder.arm();
      EXPECT_TRUE(waitUntil([&] { return feeder.done(); },
                            std::chrono::milliseconds(noisy.size() * 1000 / live::kRate) + 5s));
      std::this_thread::sleep_for(1000ms);  // the tail through the leg
      probe.stop();
      stallTimes = probe.stallTimes();
      feeder.stop();
      veyraAudio.stop();
      microphone.stop();
      EXPECT_TRUE(app.running()) << "veyra-nc ended during the run\n" << live::fileTail(log);
    }
    const auto origin = feeder.origin();
    if (!origin) {
      ADD_FAILURE() << "the speech was never played";
      return false;
    }
    // The machine's stalls on the timeline.
    std::vector<live::TimelineStall> stalls;
    for (const auto& stall : stallTimes) {
      const auto at = feeder.timeline().positionAt(stall.wokeNs - stall.lateNs);
      stalls.push_back({at && *at > *origin ? static_cast<std::size_t>(*at - *origin) : 0,
                        static_cast<std::size_t>(stall.lateNs * 48 / 1'000'000)});
    }
    // And the graph cycles the recorders or the feeder missed: they stay
    // silent on the timeline with no probe ever seeing a stall.
    for (const auto* timeline :
         {&veyraAudio.timeline(), &microphone.timeline(), &feeder.timeline()})
      for (const auto& gap : timeline->missed(*origin)) stalls.push_back(gap);
    const auto recorded = veyraAudio.onTimeline(*origin, length);
    const auto heard = microphone.onTimeline(*origin, length);
    const auto reference =
        feeder.timeline().onTimeline(speech.clean, feeder.played(), *origin, length);
    const auto played = feeder.timeline().onTimeline(noisy, feeder.played(), *origin, length);
    m.micOffset = live::bestLag(heard, played, 0, 2 * kQuantum, 0, length - 2 * kQuantum, 8);

    // The microphone's recording cleaned offline, sample for sample aligned with it.
    const fs::path input = home / "microphone.wav", output = home / "offline.wav";
    testsupport::writeWav(input, heard, static_cast<int>(live::kRate));
    live::Program offline(
        {VEYRA_CLI_EXE, "denoise", "--engine", cliEngine, input.string(), output.string()}, {},
        home / "veyra.log");
    EXPECT_EQ(offline.wait(), 0) << live::fileTail(home / "veyra.log");
    const auto cleaned = testsupport::readWav(output).samples;

    // VEYRA_APP_TEST_KEEP names a folder that keeps the recordings, for listening.
    if (const char* keep = std::getenv("VEYRA_APP_TEST_KEEP")) {
      const fs::path to(keep);
      fs::create_directories(to);
      const auto rate = static_cast<int>(live::kRate);
      testsupport::writeWav(to / (engineID + "-veyra-audio.wav"), recorded, rate);
      testsupport::writeWav(to / (engineID + "-microphone.wav"), heard, rate);
      testsupport::writeWav(to / (engineID + "-offline.wav"), cleaned, rate);
      testsupport::writeWav(to / (engineID + "-clean.wav"), reference, rate);
      fs::copy_file(log, to / (engineID + "-veyra-nc.log"), fs::copy_options::overwrite_existing);
    }
    live::AlignOptions align;
    align.phrases = &speech.phrases;
    const auto liveSeconds = live::alignSeconds(recorded, reference, played, length, align);
    const auto offlineSeconds = live::alignSeconds(cleaned, reference, played, length, align);
    if (liveSeconds.lags.empty() || offlineSeconds.lags.empty() ||
        liveSeconds.starts != offlineSeconds.starts) {
      ADD_FAILURE() << "no second with speech came through";
      return false;
    }
    // The same seconds of both: those the stalls' windows leave alone.
    for (const auto k : m.live.add(liveSeconds, stalls, speech.phrases))
      m.delays.push_back(liveSeconds.delayAt(k));
    m.offline.add(offlineSeconds, stalls, speech.phrases);
    m.stalls = live::describeStalls(stalls);
    return true;
  }

  testsupport::TempDir dir_{"veyra-nc-pipewire"};
  std::shared_ptr<pw::Session> session_;
  live::AudioHostProcess service_{VEYRA_AUDIO_HOST_EXE, dir_ / "HAL", dir_ / "state",
                                  dir_ / "service.log"};
};

// Per engine, about 16 s of phrases under pink noise at 5 dB SNR at quantum 1024, recorded
// from "Veyra Audio" while veyra-nc runs noise cancellation as stored in its settings:
//  - its SI-SDR gain is no more than 0.5 dB below `veyra denoise` on the microphone's own
//    recording (a live path that loses or repeats hops, or runs something else, falls further
//    behind);
//  - it has no more stretches of exact zeros (1 ms or longer) inside the phrases, past each
//    phrase's first 250 ms where the gate opens, than the offline output (a lost hop is one);
//  - the delay from the microphone to the recording (the median over the seconds with speech)
//    is within the engine's latency goal (scripts/bench-goals.tsv) plus one quantum.
// Each stall of the machine during a run (a real-time probe woke 15 ms late) is left out, from
// 1 s before it to 2 s after the first pause that follows it; an engine is judged on the
// seconds with speech that remain, over up to three runs, once there are ten, and the case is
// skipped (saying which engine lost what to which stalls) when an engine keeps fewer. The
// machine can also hold the leg up for a moment the probe does not see: the output runs dry
// inside a phrase, and the backlog its zeros left is cut a few samples a hop in the speech
// that follows, which moves the delay within a second (RNNoise once fell from +5.9 to -3.0 dB
// that way, with two such stretches and no stall seen). A run whose recording holds a zero
// stretch inside speech that the offline output does not is played again, and the last of
// the three is judged whatever it holds, so a leg that loses hops still fails.
TEST_F(ApplicationOnPipeWire, NoiseCancellationStartedOnLaunchKeepsTheOfflineQualityAndLatency) {
  // VEYRA_APP_TEST_SECONDS (and VEYRA_APP_TEST_ENGINE, a goals-table name) make it a longer
  // listening session by hand (VEYRA_APP_TEST_KEEP keeps the recordings); the suite runs 15 s
  // of each engine.
  const char* seconds = std::getenv("VEYRA_APP_TEST_SECONDS");
  const char* only = std::getenv("VEYRA_APP_TEST_ENGINE");
  const auto speech = live::phrases(seconds ? std::clamp(std::atof(seconds), 5.0, 1800.0) : 15.0);
  const auto noisy =
      testsupport::mixAtSnr(speech.clean, testsupport::pinkNoise(speech.clean.size(), 23), 5.0);
  struct Case {
    const char* name;       // as the goals table names it
    const char* engineID;   // the application's stored choice
    const char* cliEngine;  // `veyra denoise --engine`
  };
  const Case cases[] = {
      {"DFN3", "dfn-cpu", "dfn-cpu"},
      {"FastEnhancerS", "fe-small", "fe-small"},
      {"RNNoise", "rnnoise", "rnnoise"},
  };
  std::string unjudged;
  for (const Case& c : cases) {
    if (only && std::string_view(only) != c.name) continue;
    SCOPED_TRACE(c.name);
    const auto benchmark = live::latencyBenchmarkName(c.name, kQuantum);
    const auto goal = live::goalMs(VEYRA_BENCH_GOALS, benchmark);
    ASSERT_TRUE(goal) << benchmark << " has no goal in ms in " << VEYRA_BENCH_GOALS;
    Measured m;
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts && !m.live.enough(); ++attempt) {
      const Measured before = m;
      if (!runApplication(c.engineID, c.cliEngine, noisy, speech, m)) return;
      const auto gaps = m.liveGaps();
      std::printf(
          "veyra-nc %-13s (run %d): over %zu s with speech outside the stalls' windows: SI-SDR "
          "gain live %+.2f dB, offline %+.2f dB (noisy %.2f dB); zero stretches inside speech "
          "live %zu (longest %.1f ms), offline %zu; latency %.1f ms (goal %.1f + 1 quantum %.1f "
          "ms); microphone feed to test-mic %zu samples; %s, load %s\n",
          c.name, attempt, m.live.seconds, m.liveSdr() - m.noisy(), m.offlineSdr() - m.noisy(),
          m.noisy(), gaps.size(), live::ms(live::longest(gaps)), m.offlineGaps(),
          live::ms(m.latency()), *goal, live::ms(kQuantum), m.micOffset, m.stalls.c_str(),
          m.load.c_str());
      std::fflush(stdout);
      // The output ran dry inside a phrase where no stall the probe saw explains it (the
      // machine held the leg up for less than the probe's 15 ms, or took a cycle from the
      // leg's own microphone stream): the run is played again, and the last is judged
      // whatever it holds.
      const auto dry = gaps.size() - before.liveGaps().size();
      if (dry > m.offlineGaps() - before.offlineGaps() && attempt < kAttempts) {
        std::printf(
            "veyra-nc %-13s (run %d): %zu zero stretches inside speech, no stall seen; "
            "again\n",
            c.name, attempt, dry);
        m = before;
      }
    }
    if (!m.live.enough()) {
      unjudged += std::string(" ") + c.name + ": " + m.live.why() + ".";
      continue;
    }
    EXPECT_GE(m.liveSdr() - m.noisy(), m.offlineSdr() - m.noisy() - 0.5)
        << "live SI-SDR gain " << m.liveSdr() - m.noisy() << " dB against "
        << m.offlineSdr() - m.noisy() << " dB offline";
    const auto gaps = m.liveGaps();
    EXPECT_LE(gaps.size(), m.offlineGaps())
        << "zero stretches inside speech: live " << gaps.size() << " (longest "
        << live::ms(live::longest(gaps)) << " ms), offline " << m.offlineGaps();
    EXPECT_LE(live::ms(m.latency()), *goal + live::ms(kQuantum))
        << "latency " << live::ms(m.latency()) << " ms against the goal " << *goal
        << " ms + one quantum";
  }
  if (!unjudged.empty()) GTEST_SKIP() << "not judged:" << unjudged;
}

// veyra-nc's passthrough leg beside plain PipeWire clients on the same test microphone: a
// pw-loopback, and a chain of two (the microphone, a first pw-loopback, a second from it: two
// client hops, as the leg crosses veyra-nc and the audio host). Every data thread is left where
// the system places it, as on a desktop (the loopbacks' at veyra-nc's real-time priority, as a
// desktop's loopbacks run in the server); VEYRA_BESIDE_CPU=N pins them all to processor N
// instead. One recorder records the microphone, "Veyra Audio", veyra-nc's own playback stream
// into the host and the loopbacks, each mapped sample by sample against 40 s of phrases played
// into the microphone; a cycle the recorder missed counts for no one. Every 3 s the
// microphone's feeder is held up for 40 ms (about two cycles): input the graph never
// delivers, to every client alike. The leg keeps what the plain clients keep:
//  - its own lost quanta (input with sound the microphone carried that it never played) at
//    most the chain's plus 2, and its foreign stretches at most the loopback's plus 2;
//  - no more speech played twice (64 samples or more at -50 dBFS or above) than the loopback;
//  - each zero stretch inside speech that the loopback does not share begins within one leg
//    delay after a hold or a pause of the machine (a real-time probe on every processor woke
//    5 ms late), at most one for each: input that never came is one gap, not a train;
//  - its delay at the end lies within 1 ms of its delay at 10 s, plus the output margin it
//    logged as widened for a late worker: input that never came widens nothing.
// A leg that widened its margin for lost input and then padded its ring hop by hop played
// 64-sample zero runs in every cycle after each hold (up to six for one hold).
TEST_F(ApplicationOnPipeWire, TheLegKeepsWhatAPlainLoopbackBesideItKeeps) {
  std::optional<int> cpu;
  if (const char* pinned = std::getenv("VEYRA_BESIDE_CPU")) cpu = std::atoi(pinned);

  const fs::path home = homeWithSettings("beside", "passthrough", "\"nc.dynamics\": false, ");
  const fs::path log = home / "veyra-nc.log";
  // Phrases with 1 s pauses over a -70 dBFS floor: every sample of the leg's output maps.
  const auto speech = live::phrases(40.0, 1.0);
  std::vector<float> played = speech.clean;
  const auto floor = testsupport::whiteNoise(played.size(), 5, 0.0003f);
  for (std::size_t k = 0; k < played.size(); ++k) played[k] += floor[k];

  // A run in which the reference could not be made says nothing of the leg: pw-loopback did
  // not take the microphone, ended or recorded no sound, or the microphone's own recording or
  // the loopback's does not carry nine tenths of the played speech unaltered (a plain client
  // keeps that much with the feeder held up). It is made once more, and a second such run
  // leaves the leg unjudged, saying why.
  live::BesideRun run;
  live::BesideVerdict verdict;
  std::string noReference;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    live::Program app({VEYRA_NC_EXE}, environmentFor(home), log);
    ASSERT_TRUE(legStarted(app, log));
    live::BesideSetup setup;
    setup.played = played;
    setup.phrases = speech.phrases;
    setup.leg = {veyra::audiohost::kSourceNodeName, ""};
    setup.legStream =
        live::BesideNode{"veyra-driver-output", veyra::audiohost::kCompanionInNodeName};
    setup.cpu = cpu;
    setup.host = service_.pid();
    setup.logFolder = home;
    setup.holdEvery = 3000ms;
    setup.holdLength = 40ms;
    run = live::recordBeside(*session_, app.pid(), setup);
    ASSERT_TRUE(app.running()) << "veyra-nc ended during the run\n" << live::fileTail(log);
    if (run.failure.find("could not be placed") != std::string::npos &&
        run.pinned.find("SCHED_FIFO 0") != std::string::npos)
      GTEST_SKIP() << "the clients get no real-time priority here: " << run.pinned;
    if (run.failure.empty()) {
      verdict = live::judgeBeside(run, live::BesideJudging{});
      noReference = verdict.referenceFault();
      if (noReference.empty()) break;
    } else {
      noReference = run.failure;
    }
    std::printf("leg beside a pw-loopback (run %d): no reference made: %s\n  %s\n", attempt,
                noReference.c_str(), run.failure.empty() ? verdict.report().c_str() : "");
    std::fflush(stdout);
  }
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  if (!noReference.empty())
    GTEST_SKIP() << "the leg is not judged: twice there was no reference to judge it against ("
                 << noReference << ")";
  EXPECT_GE(run.holds, 10u) << "the feeder was held up " << run.holds << " times";

  std::string zeros;
  for (const auto& z : verdict.zeros) {
    char item[128];
    std::snprintf(item, sizeof item, "\n  zero stretch at %.3f s, %zu samples, %s",
                  static_cast<double>(z.stretch.at) / live::kRate, z.stretch.length,
                  z.pauseEnd
                      ? ("after a pause ending at " +
                         std::to_string(static_cast<double>(*z.pauseEnd) / live::kRate) + " s")
                            .c_str()
                      : "no pause before it");
    zeros += item;
  }
  std::printf("leg beside a pw-loopback: %s; probe pauses and holds %zu (%s); load %s\n  %s%s\n",
              run.pinned.c_str(), run.pauses.size(), run.pausesByProcessor.c_str(),
              run.load.c_str(), verdict.report().c_str(), zeros.c_str());
  std::fflush(stdout);
  EXPECT_TRUE(verdict.keepsWhatTheLoopbackKeeps()) << verdict.report() << zeros;

  // The margin the leg widened for a late worker, as it logged it.
  double widened = 0.0;
  const std::string text = contents(log);
  const std::regex step("output margin now ([0-9]+) frames");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), step); it != std::sregex_iterator();
       ++it)
    widened = std::max(widened, live::ms(static_cast<double>(std::stoull((*it)[1].str()))));
  const auto& leg = verdict.leg;
  ASSERT_TRUE(leg.delayAt10s && leg.delayAtEnd) << verdict.report();
  EXPECT_GE(*leg.delayAtEnd, *leg.delayAt10s - 1.0)
      << "the leg's delay fell from " << *leg.delayAt10s << " ms at 10 s to " << *leg.delayAtEnd
      << " ms at the end";
  EXPECT_LE(*leg.delayAtEnd, *leg.delayAt10s + 1.0 + widened)
      << "the leg's delay grew from " << *leg.delayAt10s << " ms at 10 s to " << *leg.delayAtEnd
      << " ms at the end; its logged margin steps explain " << widened << " ms";
}

// The session's logout (and a service manager) ends veyra-nc with SIGTERM while noise
// cancellation runs: it quits as its Quit command does and ends with status 0, neither killed
// by the signal nor crashing in its teardown; its legs stop and its streams leave the graph
// (the microphone and the companion are no longer linked to it), while the service and
// "Veyra Audio" stay for the next start.
TEST_F(ApplicationOnPipeWire, SigtermStopsTheLegsAndEndsWithSuccess) {
  const fs::path home = homeWithSettings("sigterm", "rnnoise");
  const fs::path log = home / "veyra-nc.log";
  live::Program app({VEYRA_NC_EXE}, environmentFor(home), log);
  ASSERT_TRUE(legStarted(app, log));
  const auto ownStreams = [&] {
    const auto state = session_->state();
    return std::count_if(state.streams.begin(), state.streams.end(), [](const auto& s) {
      return !s.own && (s.name.rfind("veyra-driver-", 0) == 0 || s.name == "veyra-input" ||
                        s.name == "veyra-output");
    });
  };
  ASSERT_GT(ownStreams(), 0);
  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status)))
      << "\n"
      << live::fileTail(log);
  EXPECT_TRUE(waitUntil(
      [&] { return !live::applicationLegRunning(session_->state()) && ownStreams() == 0; }, 2s))
      << ownStreams() << " of its streams are still in the graph";
  EXPECT_NE(pw::testing::findNode(session_->state(), veyra::audiohost::kSourceNodeName), nullptr);
}

// veyra-nc where no user service manager runs (the private session has none),
// the driver installed (VEYRA_DRIVER_FOLDER names its folder; the user's unit
// names the built host on it) and its host not running: veyra-nc starts the
// host itself. Its log tells the run states, the host's start and the quit.
class ApplicationWithoutItsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_PIPEWIRE_SESSION();
    if (fs::exists("/run/systemd/journal/socket"))
      GTEST_SKIP() << "the journal takes veyra-nc's log lines here, and the test reads them";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    ASSERT_FALSE(fs::exists(fs::path(runtime) / "systemd/private")) << "a service manager runs";
    lock_ = fs::path(runtime) / "veyra-audio-host.lock";
    ASSERT_FALSE(hostPid()) << "a host runs already";
    session_ = pw::Session::connect();
    fs::create_directories(dir_ / "HAL");
    fs::create_directories(dir_ / "no-driver");
    live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, dir_ / "HAL/VeyraAudio.driver", "1.0.0");
  }
  void TearDown() override { stopHost(); }

  // The running host: the holder of the one-per-user lock.
  std::optional<pid_t> hostPid() const {
    pid_t pid = 0;
    std::ifstream(lock_) >> pid;
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
      return std::nullopt;
    if (contents("/proc/" + std::to_string(pid) + "/cmdline").find("veyra-audio-host") ==
        std::string::npos)
      return std::nullopt;
    return pid;
  }
  void stopHost() {
    const auto pid = hostPid();
    if (!pid) return;
    ::kill(*pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !hostPid(); }, 5s));
  }
  // veyra-nc with "Start cancellation on launch" on (RNNoise, nothing to prepare), on a home
  // of its own, the driver folder named.
  std::unique_ptr<live::Program> launch(const std::string& name, const fs::path& driverFolder) {
    const fs::path home = dir_ / name;
    fs::create_directories(home / "config/app.marovel.veyra");
    fs::create_directories(home / "config/systemd/user");
    std::ofstream(home / "config/app.marovel.veyra/defaults.json")
        << "{\"nc.seenOnboarding\": true, \"nc.startOnLaunch\": true, \"nc.mode\": \"manual\", "
           "\"nc.vad.level\": \"off\", \"nc.engine\": \"rnnoise\", \"nc.device.input.uid\": \""
        << live::kTestMic << "\"}";
    std::ofstream(home / "config/systemd/user/veyra-audio-host.service")
        << "[Service]\nExecStart=" << VEYRA_AUDIO_HOST_EXE << " --plug-in-folder "
        << (dir_ / "HAL").string() << " --state-folder " << (home / "host").string() << "\n";
    log_ = home / "veyra-nc.log";
    return std::make_unique<live::Program>(
        std::vector<std::string>{VEYRA_NC_EXE},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_STATE_HOME=" + (home / "state").string(),
                                 "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                                 "QT_QPA_PLATFORM=offscreen", "VEYRA_AUDIO_BACKEND=pipewire",
                                 "VEYRA_DRIVER_FOLDER=" + driverFolder.string()},
        log_);
  }
  // The log's first line holding `text` (0-based), or nothing.
  std::optional<std::size_t> lineWith(const std::string& text) const {
    std::ifstream in(log_);
    std::string line;
    for (std::size_t n = 0; std::getline(in, line); ++n)
      if (line.find(text) != std::string::npos) return n;
    return std::nullopt;
  }

  testsupport::TempDir dir_{"veyra-nc-no-host"};
  std::shared_ptr<pw::Session> session_;
  fs::path lock_, log_;
};

// Each launch with its host not running reaches `running`, the leg recording the test
// microphone into "Veyra Audio": the start waits while the host it started publishes
// the device. Before, every such launch ended "Stopped after an error" with "driver is
// missing or outdated" a second before the device came. A launch with no driver
// installed fails at once with that text: within 5 s, where waiting for a host takes 10.
TEST_F(ApplicationWithoutItsHost, AStartOnLaunchWaitsForTheHostItStartedAndNoDriverFailsAtOnce) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("launch " + std::to_string(run));
    const auto began = std::chrono::steady_clock::now();
    auto app = launch("launch-" + std::to_string(run), dir_ / "HAL");
    ASSERT_TRUE(app->started());
    const bool running = waitUntil(
        [&] {
          return !app->running() || lineWith("-> failed") ||
                 (lineWith("run state starting -> running") &&
                  live::applicationLegRunning(session_->state()));
        },
        30s);
    ASSERT_TRUE(running && app->running()) << live::fileTail(log_);
    std::printf("launch %d: running after %.2f s, its host started by veyra-nc\n", run,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    EXPECT_FALSE(lineWith("-> failed")) << live::fileTail(log_);
    // The user's own unit, in folders only root and the user can change, names the host run.
    EXPECT_TRUE(lineWith(std::string("host service started directly: ") + VEYRA_AUDIO_HOST_EXE +
                         " --plug-in-folder"))
        << live::fileTail(log_);
    EXPECT_TRUE(hostPid());
    EXPECT_EQ(app->stop(SIGTERM), 0);
    stopHost();
  }
  const auto began = std::chrono::steady_clock::now();
  auto app = launch("no-driver", dir_ / "no-driver");
  ASSERT_TRUE(waitUntil([&] { return !app->running() || lineWith("-> failed"); }, 5s))
      << "no failure within 5 s\n"
      << live::fileTail(log_);
  std::printf("no driver: failed after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  EXPECT_TRUE(
      lineWith("-> failed(\"Veyra Audio driver is missing or outdated — install/update "
               "the driver first\")"))
      << live::fileTail(log_);
  EXPECT_FALSE(lineWith("host service")) << "a host start was tried";
  EXPECT_EQ(app->stop(SIGTERM), 0);
  EXPECT_FALSE(hostPid());
}

// Whether the process has its quit handlers in: it catches SIGTERM (/proc/PID/status).
bool catchesSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0)
      return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
  return false;
}

// SIGTERM as soon as veyra-nc has its quit handlers in, and 0.05 to 1 s later, while the
// launch starts the host. In every run the quit is logged and the process ends with success,
// no host start follows the quit in the log, and 2 s later a host runs only when its start
// came before the quit. The signal sent as the handlers come in is there before the launch
// starts anything: no host is started at all. Before, a process quitting 0.2 s after launch
// logged "signal 15: quitting" and then started the host; and a signal sent by the clock
// from exec could come before the handlers, ending the process with nothing checked.
TEST_F(ApplicationWithoutItsHost, AQuittingProcessStartsNoHost) {
  for (const double delay : {0.0, 0.05, 0.1, 0.2, 0.5, 1.0}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " s after the handlers are in");
    // The signal at once is tried again (twice at most) when the host start was logged
    // before it was sent: a machine that stalled the test between the two.
    for (int attempt = 1;; ++attempt) {
      auto app = launch("sigterm-" + std::to_string(static_cast<int>(delay * 1000)) + "-" +
                            std::to_string(attempt),
                        dir_ / "HAL");
      ASSERT_TRUE(app->started());
      ASSERT_TRUE(waitUntil([&] { return !app->running() || catchesSigterm(app->pid()); }, 30s))
          << "no quit handlers after 30 s\n"
          << live::fileTail(log_);
      ASSERT_TRUE(app->running()) << "ended before its quit handlers were in\n"
                                  << live::fileTail(log_);
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      const bool startedFirst = lineWith("host service").has_value();
      const int status = app->stop(SIGTERM);
      std::this_thread::sleep_for(2s);
      const auto quit = lineWith("signal 15: quitting");
      const auto started = lineWith("host service started");
      const bool host = hostPid().has_value();
      std::printf(
          "SIGTERM %.2f s after the handlers (try %d): host start %s, host running 2 s later: "
          "%s\n",
          delay, attempt,
          started ? (quit && *started > *quit ? "after the quit" : "before the quit") : "none",
          host ? "yes" : "no");
      stopHost();
      if (delay == 0.0 && startedFirst && attempt < 3) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      ASSERT_TRUE(quit) << "the quit is not logged\n" << live::fileTail(log_);
      if (started) EXPECT_LT(*started, *quit) << live::fileTail(log_);
      if (host) EXPECT_TRUE(started && *started < *quit) << live::fileTail(log_);
      if (delay == 0.0) {
        EXPECT_FALSE(startedFirst) << "the host start was logged before the signal in 3 tries";
        EXPECT_FALSE(started) << "a host was started after the quit signal\n"
                              << live::fileTail(log_);
        EXPECT_FALSE(host);
      }
      break;
    }
  }
}

}  // namespace
}  // namespace veyra::nc::testing
