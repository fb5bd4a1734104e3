// `veyra bench` as a user runs it: the real executable on a corpus made by
// scripts/make-bench-corpus.sh, JSON read back field by field.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built executable through the shell and checks its exit status, JSON, plain text and
// error lines. The suite makes one corpus folder, and the tests share it through the static dir_.
// A test passes an argument string to bench, which sends both output streams to files and reads
// them back as an Outcome; benchJSON adds the checks for a successful run and parses the result.
// The expected numbers are worked out from each clip's reported sample count, so the tests hold no
// fixed clip length.
std::string quoted(const fs::path& path) {
  std::string text = "'";  // built by appending: GCC 12 warns falsely on "'" + s + "'"
  text.append(path.string());
  text.append("'");
  return text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status stays -1 unless the command exited by itself, so a crash cannot pass for one of the
// expected exit codes.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class BenchCommand : public ::testing::Test {
 protected:
  // The corpus is built once for the whole suite because the tests only read it. The script's
  // standard output is dropped, but its errors still reach the test log.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>("veyra-bench");
    const std::string make =
        "bash " + quoted(VEYRA_CORPUS_SCRIPT) + " " + quoted(corpus()) + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path corpus() { return *dir_ / "corpus"; }
  static fs::path clip(const char* relative) { return corpus() / "test_samples" / relative; }

  /// Runs `veyra bench <arguments>` with its own cache folder.
  static Outcome bench(const std::string& arguments) {
    // Each call overwrites the same two files, so they are read back before bench returns and
    // calls must not overlap.
    const fs::path out = *dir_ / "out.txt";
    const fs::path err = *dir_ / "err.txt";
    // The arguments go to the shell as they are, so a caller must wrap paths in quoted. The cache
    // folder lies in dir_ and is shared by all calls of the suite.
    const std::string command = "XDG_CACHE_HOME=" + quoted(*dir_ / "cache") + " " +
                                quoted(VEYRA_EXECUTABLE) + " bench " + arguments + " >" +
                                quoted(out) + " 2>" + quoted(err);
    const int raw = std::system(command.c_str());
    Outcome o;
    // std::system returns a wait status, not the exit code: on Linux, exit code 2 arrives as 512
    // and WEXITSTATUS turns it back into 2.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }

  // Uses EXPECT because the fatal ASSERT macros need a function that returns void. Output that is
  // not JSON makes parse throw, which fails the calling test.
  static json benchJSON(const std::string& arguments) {
    const Outcome o = bench(arguments);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return json::parse(o.out);
  }

  // Held by pointer so that the folder can be made and released with the suite; corpus, clip and
  // bench need it to be set.
  static std::unique_ptr<testsupport::TempDir> dir_;
};

std::unique_ptr<testsupport::TempDir> BenchCommand::dir_;

// The order matters: the tests match clip i of the output with preset i.
const std::vector<std::string> kPresets{"silence", "speech", "alternating", "noise"};

TEST_F(BenchCommand, GatedOnTheCorpus) {
  const json doc = benchJSON("gated --json " + quoted(corpus()));
  EXPECT_EQ(doc["command"], "bench gated");
  EXPECT_EQ(doc["vadModel"], "silero-32");
  // Fatal, because indexing a const JSON array past its end is undefined behaviour.
  ASSERT_EQ(doc["clips"].size(), kPresets.size());
  for (std::size_t i = 0; i < kPresets.size(); ++i) {
    const json& c = doc["clips"][i];
    SCOPED_TRACE(kPresets[i]);
    EXPECT_EQ(c["preset"], kPresets[i]);
    const std::int64_t n = c["inputSamples"];
    const json& r = c["result"];
    const json& state = r["stateSummary"];
    // A hop is 480 samples, 10 ms at 48 kHz, and a partial last hop is not counted: 48,500 samples
    // give 101 hops, with 20 samples left over.
    EXPECT_EQ(state["totalHops"], n / 480);
    EXPECT_EQ(r["latencySummary"]["allHopStats"]["count"], n / 480);
    EXPECT_LE(r["latencySummary"]["vadUpdateHopStats"]["count"], n / 480);
    // Compares two yes-or-no answers: hop times are recorded for DFN runs exactly when at least
    // one batch ran.
    EXPECT_EQ(r["latencySummary"]["dfnRunHopStats"]["count"].get<std::int64_t>() > 0,
              r["totalDFNBatches"].get<std::int64_t>() > 0);
    EXPECT_EQ(r["totalInputSamples"], n);
    EXPECT_GE(r["totalOutputSamples"], n);
    EXPECT_LE(c["alwaysOnHopStats"]["p50"], c["alwaysOnHopStats"]["max"]);

    const json& savings = c["computeSavings"];
    // Without this check, the sum below would also hold for a run that scheduled nothing, as 0 = 0
    // + 0.
    EXPECT_GT(savings["scheduledBatchCount"], 0);
    EXPECT_EQ(savings["scheduledBatchCount"].get<std::int64_t>(),
              savings["executedPredictBatchCount"].get<std::int64_t>() +
                  savings["skippedPredictBatchCount"].get<std::int64_t>());

    // Gating never changes how much output there is.
    const json& parity = c["outputParity"];
    EXPECT_EQ(parity["noSkipGatedDeltaSamples"], parity["alwaysOnDeltaSamples"]);
    EXPECT_EQ(parity["skipEnabledMinusNoSkip"], 0);
    EXPECT_TRUE(parity["skipMatchesNoSkip"].get<bool>());

    // The corpus behaves as its presets promise: no gate, parity or skip
    // warnings (over-budget hops depend on the machine's load and may appear).
    for (const auto& w : c["warnings"]) {
      // With start position 0, rfind can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(w.get<std::string>().rfind("Over-budget hops: ", 0), 0u) << w;
    }
    const bool speech = kPresets[i] == "speech" || kPresets[i] == "alternating";
    EXPECT_EQ(!state["firstOpenHop"].is_null(), speech);
    if (speech) {
      EXPECT_GT(state["openRatio"], 0.3);
    } else {
      EXPECT_EQ(state["openRatio"], 0.0);
      EXPECT_DOUBLE_EQ(savings["skipRatio"].get<double>(), 1.0);  // every batch closed and skipped
    }
  }
}

TEST_F(BenchCommand, VADModelsOnTheCorpus) {
  // The window length follows from the chunk at 16 kHz: 512 / 16,000 s is 32 ms and 4096 / 16,000
  // s is 256 ms.
  for (const auto& [model, chunk, windowMs] :
       {std::tuple{"silero-32", 512, 32.0}, std::tuple{"silero-256", 4096, 256.0}}) {
    SCOPED_TRACE(model);
    const json doc = benchJSON(std::string("vad --json --model ") + model + " " + quoted(corpus()));
    EXPECT_EQ(doc["model"], model);
    ASSERT_EQ(doc["clips"].size(), kPresets.size());
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
      SCOPED_TRACE(kPresets[i]);
      const json& c = doc["clips"][i];
      const json& s = c["summary"];
      // Going from 48 kHz to 16 kHz leaves a third of the samples. A clip of 144,000 samples
      // becomes 48,000, which holds 93 whole windows of 512 or 11 of 4096.
      const std::int64_t n16 = c["inputSamples"].get<std::int64_t>() / 3;
      EXPECT_EQ(s["modelName"], model);
      EXPECT_EQ(s["sampleRate"], 16000);
      EXPECT_EQ(s["totalSamples"], n16);
      EXPECT_EQ(s["totalWindows"], n16 / chunk);
      EXPECT_EQ(s["windowBudgetMs"], windowMs);
      EXPECT_EQ(s["allWindowStats"]["count"], s["totalWindows"]);
      const bool speech = kPresets[i] == "speech" || kPresets[i] == "alternating";
      EXPECT_EQ(s["segments"].empty(), !speech);
      // Carries the previous segment's end forward, so segments must come in time order without
      // overlap, and the first cannot start before 0.
      double lastEnd = 0;
      for (const auto& seg : s["segments"]) {
        EXPECT_GE(seg["startMs"].get<double>(), lastEnd);
        EXPECT_LT(seg["startMs"], seg["endMs"]);
        EXPECT_LE(seg["endMs"].get<double>(), s["durationSeconds"].get<double>() * 1000.0);
        lastEnd = seg["endMs"];
      }
    }
  }
}

TEST_F(BenchCommand, RNNoiseOnTheCorpus) {
  const json doc = benchJSON("rnnoise --json --warmup 5 " + quoted(corpus()));
  EXPECT_EQ(doc["command"], "bench rnnoise");
  ASSERT_EQ(doc["clips"].size(), kPresets.size());
  for (const json& c : doc["clips"]) {
    SCOPED_TRACE(c["clip"].get<std::string>());
    const json& s = c["summary"];
    const std::int64_t n = c["inputSamples"];
    EXPECT_EQ(s["outputSummary"]["inputSamples"], n);
    EXPECT_EQ(s["outputSummary"]["sampleDelta"], 0);
    EXPECT_TRUE(s["outputSummary"]["allFinite"].get<bool>());
    EXPECT_EQ(s["allHopStats"]["count"], n / 480);
    EXPECT_EQ(s["warmupHopsApplied"], 5);
    // The warm-up hops count in the overall figures but not in the steady ones: 100 hops leave 95.
    EXPECT_EQ(s["steadyHopStats"]["count"], n / 480 - 5);
    EXPECT_EQ(s["hopBudgetMs"], 10.0);
    EXPECT_GT(s["overallRTF"], 0.0);
  }
}

TEST_F(BenchCommand, PlainTextByDefaultAndOneFileWithAPreset) {
  // The preset contradicts the clip on purpose. The mismatch is reported as a warning on standard
  // output, and the run still succeeds.
  const Outcome o = bench("gated --preset speech " + quoted(clip("silence.wav")));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("silence.wav ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("preset speech"), std::string::npos);
  EXPECT_NE(o.out.find("hop time (ms)"), std::string::npos);
  // Silence under the speech preset: the analyzer says the gate never opened.
  EXPECT_NE(
      o.out.find("warning: Gate never opened on preset 'speech' \u2014 expected speech activity."),
      std::string::npos)
      << o.out;

  const Outcome v = bench("vad " + quoted(clip("voicebank_noisy/p232_001.wav")));
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("speech "), std::string::npos) << v.out;
}

// Every failure is one line on standard error, nothing on standard output and
// a non-zero exit.
TEST_F(BenchCommand, FailuresAreOneLine) {
  const testsupport::TempDir scratch("veyra-bench-bad");
  const std::vector<float> tone(16000, 0.1f);
  testsupport::writeWav(scratch / "16k.wav", tone, 16000);
  std::ofstream(scratch / "empty.wav").close();
  {
    // The inner scope closes the stream, so the text is on disk before the command reads it.
    std::ofstream bad(scratch / "text.wav");
    bad << "not a sound file";
  }
  fs::create_directories(scratch / "no-corpus");
  struct Case {
    std::string arguments;
    int status;
    std::string fragment;
  };
  // Status 1 is for inputs or models that cannot be used, 2 for a wrong command line. The test
  // never creates x.wav, so status 2 also shows that the arguments are refused before the input is
  // opened.
  const Case cases[] = {
      {"rnnoise " + quoted(scratch / "16k.wav"), 1, "is 16000 Hz; veyra bench takes 48000 Hz"},
      {"gated --json " + quoted(scratch / "16k.wav"), 1, "is 16000 Hz"},
      {"vad " + quoted(scratch / "missing.wav"), 1, "cannot read "},
      {"gated " + quoted(scratch / "empty.wav"), 1, "cannot read "},
      {"rnnoise " + quoted(scratch / "text.wav"), 1, "cannot read "},
      {"vad --model ten-vad " + quoted(corpus()), 1, "the VAD ten-vad model is not available"},
      {"gated --vad ten-vad --json " + quoted(corpus()), 1,
       "the VAD ten-vad model is not available"},
      {"rnnoise " + quoted(scratch / "no-corpus"), 1, "holds none of the corpus clips"},
      {"vad --model silero-64 x.wav", 2, "unknown VAD model 'silero-64'"},
      {"gated --preset loud x.wav", 2, "unknown preset 'loud'"},
      {"rnnoise --warmup -1 x.wav", 2, "--warmup"},
      {"rnnoise --vad silero-32 x.wav", 2, "unknown option '--vad'"},
      {"rnnoise", 2, "no input"},
      {"denoise x.wav", 2, "unknown benchmark 'denoise'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome o = bench(c.arguments);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("veyra: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.fragment), std::string::npos) << o.err;
    // Fails on a second line as well as on a message without its final newline.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

}  // namespace
