// The `veyra denoise` command as a user runs it: a made WAV file in, a WAV
// file out, through the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) {
  std::string text = "'";
  text.append(path.string());
  text.append("'");
  return text;
}

// Runs the command with its own cache folder; answers its exit status and
// what it printed.
int runVeyra(const testsupport::TempDir& dir, const std::string& arguments,
             std::string* printed = nullptr) {
  const fs::path log = dir / "veyra.log";
  std::string command = "XDG_CACHE_HOME=";
  command.append(quoted(dir / "cache"));
  for (const std::string& part :
       {quoted(VEYRA_EXECUTABLE), arguments, std::string(">"), quoted(log), std::string("2>&1")}) {
    command.append(" ").append(part);
  }
  const int status = std::system(command.c_str());
  if (printed != nullptr) {
    std::FILE* f = std::fopen(log.c_str(), "r");
    printed->clear();
    if (f != nullptr) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        printed->append(buffer, n);
      std::fclose(f);
    }
  }
  return status;
}

std::vector<std::string> engineNames(const testsupport::TempDir& dir) {
  std::string printed;
  EXPECT_EQ(runVeyra(dir, "engines", &printed), 0) << printed;
  std::vector<std::string> names;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// Normalised cross-correlation of a and b at `lag` (b shifted later by lag).
double correlationAt(const std::vector<float>& a, const std::vector<float>& b, long lag) {
  double ab = 0, aa = 0, bb = 0;
  const long n = static_cast<long>(std::min(a.size(), b.size()));
  for (long i = std::max(0L, -lag); i < n && i + lag < n; ++i) {
    const double x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i + lag)];
    ab += x * y, aa += x * x, bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag in [-range, range] at which the output correlates best with the speech.
long bestLag(const std::vector<float>& speech, const std::vector<float>& output, long range) {
  long best = 0;
  double bestValue = -2.0;
  for (long lag = -range; lag <= range; ++lag) {
    const double c = correlationAt(speech, output, lag);
    if (c > bestValue) bestValue = c, best = lag;
  }
  return best;
}

// A length that is a whole number of neither the host's 480-sample hop nor
// any engine's hop, so partial hops and flushes are part of every run.
std::vector<float> speechOf(std::size_t length) {
  std::vector<float> speech = testsupport::standardSpeech(48000);
  speech.resize(std::min(speech.size(), length));
  return speech;
}

// Every engine's output lines up with its input at lag 0 and is exactly as
// long. A lag of even one hop would move the peak by 480 or 512 samples.
TEST(DenoiseCommand, EveryEngineOutputLinesUpWithItsInput) {
  testsupport::TempDir dir("veyra-cli");
  const std::vector<float> speech = speechOf(2 * 48000 + 1234);
  const auto noisy = testsupport::mixAtSnr(speech, testsupport::pinkNoise(speech.size(), 7), 10.0);
  testsupport::writeWav(dir / "noisy.wav", noisy, 48000);
  const auto names = engineNames(dir);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path out = dir / (name + ".wav");
    std::string printed;
    ASSERT_EQ(
        runVeyra(dir,
                 "denoise --engine " + name + " " + quoted(dir / "noisy.wav") + " " + quoted(out),
                 &printed),
        0)
        << printed;
    const auto cleaned = testsupport::readWav(out);
    EXPECT_EQ(cleaned.sampleRate, 48000);
    ASSERT_EQ(cleaned.samples.size(), noisy.size());
    EXPECT_EQ(bestLag(speech, cleaned.samples, 1100), 0);
    // The last 100 ms hold speech that came through, not silence left by a cut tail.
    const std::size_t tail = 4800;
    const std::vector<float> speechTail(speech.end() - tail, speech.end());
    const std::vector<float> outTail(cleaned.samples.end() - tail, cleaned.samples.end());
    if (testsupport::rms(speechTail) > 1e-3) {
      EXPECT_GT(testsupport::rms(outTail), 0.1 * testsupport::rms(speechTail));
    }
  }
}

// The README's file demo (scripts/run.sh --demo): speech made with espeak-ng, pink noise mixed in,
// denoised by DeepFilterNet3 on the CPU.
TEST(DenoiseCommand, MainJobGivesACleanerFileOfTheSameLength) {
  testsupport::TempDir dir("veyra-cli");
  const std::vector<float>& speech = testsupport::speech(
      "Hello, this is a test of real-time noise cancellation. The fan and the street are loud "
      "today, but my voice "
      "should come through clearly.",
      48000);
  const auto noisy = testsupport::mixAtSnr(speech, testsupport::pinkNoise(speech.size(), 11), 5.0);
  testsupport::writeWav(dir / "noisy.wav", noisy, 48000);
  std::string printed;
  ASSERT_EQ(runVeyra(dir,
                     "denoise --engine dfn-cpu " + quoted(dir / "noisy.wav") + " " +
                         quoted(dir / "cleaned.wav"),
                     &printed),
            0)
      << printed;
  ASSERT_TRUE(fs::exists(dir / "cleaned.wav"));
  EXPECT_FALSE(fs::exists(dir / "cleaned.wav.partial"));
  const auto cleaned = testsupport::readWav(dir / "cleaned.wav");
  ASSERT_EQ(cleaned.samples.size(), noisy.size());
  const double before = testsupport::siSdr(noisy, speech, true);
  const double after = testsupport::siSdr(cleaned.samples, speech, true);
  // DeepFilterNet3 gains well over 5 dB here; a misaligned or corrupted file
  // loses against the noisy input.
  EXPECT_GT(after - before, 5.0) << before << " dB -> " << after << " dB";
}

TEST(DenoiseCommand, RefusesBadArgumentsWithoutWritingAFile) {
  testsupport::TempDir dir("veyra-cli");
  testsupport::writeWav(dir / "noisy.wav", std::vector<float>(4800, 0.1f), 48000);
  testsupport::writeWav(dir / "slow.wav", std::vector<float>(1600, 0.1f), 16000);
  const std::string out = quoted(dir / "out.wav");
  EXPECT_NE(runVeyra(dir, "denoise --engine nothing " + quoted(dir / "noisy.wav") + " " + out), 0);
  EXPECT_NE(runVeyra(dir, "denoise " + quoted(dir / "slow.wav") + " " + out), 0);
  EXPECT_NE(runVeyra(dir, "denoise " + quoted(dir / "missing.wav") + " " + out), 0);
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

// Broken input files: a clear error naming the file, and no output file,
// rather than a shorter cleaned file and success.
TEST(DenoiseCommand, RefusesTruncatedAndEmptyFilesWithoutWritingAFile) {
  testsupport::TempDir dir("veyra-cli-broken");
  testsupport::writeWav(dir / "whole.wav", std::vector<float>(4800, 0.1f), 48000);
  const auto whole = fs::file_size(dir / "whole.wav");
  const auto cut = [&](const char* name, std::uintmax_t size) {
    fs::copy_file(dir / "whole.wav", dir / name);
    fs::resize_file(dir / name, size);
  };
  cut("half.wav", whole / 2);            // header announces twice what is there
  cut("one-byte-short.wav", whole - 1);  // the last sample cut
  cut("in-the-header.wav", 20);          // not even a whole header
  std::ofstream(dir / "empty.wav");      // zero bytes
  testsupport::writeWav(dir / "no-audio.wav", std::vector<float>{}, 48000);
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"half.wav", "truncated"}, {"one-byte-short.wav", "truncated"}, {"in-the-header.wav", ""},
      {"empty.wav", ""},         {"no-audio.wav", "no audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string printed;
    EXPECT_NE(
        runVeyra(dir,
                 "denoise --engine rnnoise " + quoted(dir / c.file) + " " + quoted(dir / "out.wav"),
                 &printed),
        0);
    EXPECT_NE(printed.find(c.file), std::string::npos) << printed;
    EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
    EXPECT_FALSE(fs::exists(dir / "out.wav.partial"));
  }
  std::string printed;
  EXPECT_EQ(runVeyra(dir,
                     "denoise --engine rnnoise " + quoted(dir / "whole.wav") + " " +
                         quoted(dir / "out.wav"),
                     &printed),
            0)
      << printed;
}

}  // namespace
