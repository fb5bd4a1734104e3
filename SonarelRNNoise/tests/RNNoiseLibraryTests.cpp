// The real RNNoise library behind the engine: declared delay, suppression of
// stationary noise with speech passing, determinism and the A/B harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <limits>
#include <numeric>
#include <thread>
#include <csignal>

#include "SonarelCore/SonarelError.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "platform/concurrency/FloatingPoint.h"
#include "rnnoise.h"
#include "testsupport/AudioFixtures.h"

namespace sonarel::rnnoise {
namespace {

constexpr int kRate = 48000;

// One second of silence, then speech; whole frames.
std::vector<float> cleanSignal() {
  std::vector<float> clean(kRate, 0.0f);
  const auto& speech = testsupport::standardSpeech(kRate);
  clean.insert(clean.end(), speech.begin(), speech.end());
  clean.resize(clean.size() / 480 * 480);
  return clean;
}

std::vector<float> renderFrames(RNNoiseEngine& engine, const std::vector<float>& input) {
  std::vector<float> out;
  for (std::size_t i = 0; i < input.size(); i += 480) {
    const auto frame = engine.process(std::span<const float>(input).subspan(i, 480));
    EXPECT_EQ(frame.size(), 480u);  // whole hops in, one frame out per call
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// Fan-like stationary noise: pink noise with its top octaves rolled off by a
// one-pole low-pass near 1 kHz.
std::vector<float> fanNoise(std::size_t count, std::uint64_t seed) {
  auto noise = testsupport::pinkNoise(count, seed);
  const float a = std::exp(-2.0f * 3.14159265f * 1000.0f / kRate);
  float y = 0;
  for (float& v : noise) v = y = (1 - a) * v + a * y;
  return noise;
}

double energy(std::span<const float> s) {
  return std::inner_product(s.begin(), s.end(), s.begin(), 0.0);
}

TEST(RNNoiseLibrary, DelaysByOneFrameAsDeclared) {
  const auto clean = cleanSignal();
  const auto noisy = testsupport::mixAtSnr(clean, testsupport::pinkNoise(clean.size(), 7), 10.0);
  RNNoiseEngine engine;
  const auto out = renderFrames(engine, noisy);
  // Cross-correlation of output against the clean speech over plausible lags.
  int bestLag = -1;
  double best = -1e300;
  for (int lag = 0; lag <= 1200; ++lag) {
    double c = 0;
    for (std::size_t i = kRate; i + static_cast<std::size_t>(lag) < out.size(); ++i)
      c += out[i + lag] * clean[i];
    if (c > best) best = c, bestLag = lag;
  }
  EXPECT_NEAR(bestLag, engine.latencySamples(), 1);
}

TEST(RNNoiseLibrary, SuppressesStationaryNoiseAndKeepsSpeech) {
  const auto clean = cleanSignal();
  // Output SI-SDR as the library gives it (0 dB, then 5 dB); the library's
  // output is bit-identical build to build, so these move only if it changes.
  const double frozen[2] = {8.0730, 11.5454};
  for (int i = 0; i < 2; ++i) {
    const double snr = i == 0 ? 0.0 : 5.0;
    const auto noisy = testsupport::mixAtSnr(clean, fanNoise(clean.size(), 11), snr);
    RNNoiseEngine engine;
    const auto out = renderFrames(engine, noisy);
    // Noise alone (the leading second, past the start-up): at least 15 dB lower.
    const auto in0 = std::span<const float>(noisy).subspan(9600, 33600);
    const auto out0 = std::span<const float>(out).subspan(9600, 33600);
    const double attenuation = 10 * std::log10(energy(in0) / energy(out0));
    EXPECT_GT(attenuation, 15.0) << snr;
    // Speech passes: output aligned by the declared delay is much closer to it.
    const std::size_t d = 480;
    const auto ref = std::span<const float>(clean).subspan(kRate, clean.size() - kRate - d);
    const auto est = std::span<const float>(out).subspan(kRate + d, ref.size());
    const auto mix = std::span<const float>(noisy).subspan(kRate, ref.size());
    EXPECT_GT(testsupport::siSdr(est, ref) - testsupport::siSdr(mix, ref), 5.0) << snr;
    EXPECT_NEAR(testsupport::siSdr(est, ref), frozen[i], 0.01) << snr;
    EXPECT_GT(energy(est), 0.25 * energy(ref)) << snr;
  }
}

// The library's output is bit-identical however it is built or run (memory
// checks, compiler flags): two seconds of a voiced tone in fan noise hash to
// a frozen value (FNV-1a over the output's bit patterns).
TEST(RNNoiseLibrary, OutputBitsMatchTheirFrozenFingerprint) {
  std::vector<float> input = fanNoise(2 * kRate, 5);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const float t = static_cast<float>(i) / kRate;
    for (int k = 1; k <= 5; ++k) input[i] += 0.05f / k * std::sin(2 * 3.14159265f * 180.0f * k * t);
  }
  RNNoiseEngine engine;
  const auto out = renderFrames(engine, input);
  std::uint64_t hash = 1469598103934665603ull;
  for (float v : out) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 4; ++b) hash = (hash ^ ((bits >> (8 * b)) & 0xff)) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0xc7a33d37e2654b30ull);
}

// The leg's worker, where RNNoise runs, flushes denormals to zero; RNNoise keeps them for
// its own frames. Its output is the same, bit for bit, on a thread that flushes as on one
// that does not: on speech under fan noise, and on speech fading out into digital silence,
// where its filters decay through the denormal range (flushing there would turn its
// quietest outputs, below 1.2e-38, into zeros).
TEST(RNNoiseLibrary, ItsOutputBitsDoNotDependOnTheThreadsDenormalMode) {
  std::vector<float> speech = testsupport::standardSpeech(kRate);
  std::vector<float> noisy = fanNoise(speech.size(), 9);
  for (std::size_t i = 0; i < speech.size(); ++i) noisy[i] += speech[i];
  std::vector<float> fading = speech;
  fading.resize(speech.size() + 3 * kRate, 0.0f);
  noisy.resize(noisy.size() / 480 * 480);  // whole frames
  fading.resize(fading.size() / 480 * 480);
  for (const auto* input : {&noisy, &fading}) {
    const auto render = [input](bool flush) {
      std::vector<float> out;
      std::thread([&] {
        if (flush) platform::concurrency::flushDenormalsOnThisThread();
        RNNoiseEngine engine;
        out = renderFrames(engine, *input);
      }).join();
      return out;
    };
    const auto kept = render(false), flushed = render(true);
    ASSERT_EQ(kept.size(), flushed.size());
    std::size_t differ = 0;
    double worst = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (std::memcmp(&kept[i], &flushed[i], sizeof(float)) != 0) ++differ;
      worst = std::max(worst, static_cast<double>(std::abs(kept[i] - flushed[i])));
    }
    EXPECT_EQ(differ, 0u) << (input == &noisy ? "speech in fan noise" : "speech fading out")
                          << ": largest difference " << worst;
  }
}

// The process's virtual size in KiB (VmSize), or -1 when unknown.
long long virtualKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
  return -1;
}

// Each engine's memory is a large address-space reservation; engines made and
// dropped (a reset makes a new one) must give all of it back, or a long session
// would run out of address space. 64 engines would keep 512 GiB.
TEST(RNNoiseLibrary, DroppedEnginesGiveBackTheirAddressSpace) {
  { RNNoiseEngine warm; }
  const long long before = virtualKiB();
  if (before < 0) GTEST_SKIP() << "no /proc/self/status";
  for (int i = 0; i < 64; ++i) {
    RNNoiseEngine engine;
    engine.reset();
  }
  EXPECT_LT(virtualKiB() - before, 1024LL * 1024) << "KiB kept after 64 engines";
}

TEST(RNNoiseLibrary, ResetReproducesAFreshEngineAndHarnessShowsNoDelta) {
  const auto clean = cleanSignal();
  const auto noisy = testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 3), 5.0);
  const std::span<const float> input(noisy.data(), 1000 + 480 * 50);

  RNNoiseEngine a, b;
  const auto summary = RNNoiseABHarness::compare(a, input, b);
  EXPECT_EQ(summary.originalSamples, static_cast<std::int64_t>(input.size()));
  EXPECT_EQ(summary.candidateSamples, summary.originalSamples);
  EXPECT_TRUE(summary.allFinite);
  EXPECT_EQ(summary.maxAbsDelta, 0.0);
  EXPECT_EQ(summary.rmsDelta, 0.0);

  // The same engine after flush and reset renders exactly as a new one.
  RNNoiseEngine used;
  const auto first = RNNoiseABHarness::render(used, input);
  const auto again = RNNoiseABHarness::render(used, input);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.size(), input.size());
}

// Bad samples through the real library: NaN and infinities are refused before
// anything changes; huge finite samples are taken, and when they overflow the
// library's scale the frame fails and its state starts over, so what follows
// comes out as from a new engine instead of NaN for ever.
TEST(RNNoiseLibrary, BadSamplesNeverPoisonTheStream) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, 3e38f};
  const auto signal =
      testsupport::mixAtSnr(cleanSignal(), testsupport::pinkNoise(kRate * 2, 3), 10.0);
  const std::span<const float> input =
      std::span<const float>(signal).subspan(kRate - 480 * 5, 480 * 40);
  for (const float value : bads) {
    SCOPED_TRACE(value);
    RNNoiseEngine engine;
    engine.process(input.first(480 * 3));
    std::vector<float> bad(input.begin() + 480 * 3, input.begin() + 480 * 4);
    bad[17] = value;
    // Where both streams go on, and where a reference engine starts.
    std::size_t continueAt = 480 * 3, referenceFrom = 0;
    try {
      for (float v : engine.process(bad)) ASSERT_TRUE(std::isfinite(v));
      EXPECT_TRUE(std::isfinite(value));
      for (float v : engine.process(input.subspan(480 * 4))) ASSERT_TRUE(std::isfinite(v));
      continue;
    } catch (const core::SonarelError& error) {
      if (std::isfinite(value)) {
        EXPECT_EQ(error.kind(), core::SonarelError::Kind::predictionFailed) << error.what();
        continueAt = referenceFrom = 480 * 4;
      } else {
        EXPECT_EQ(error.kind(), core::SonarelError::Kind::invalidAudio);
      }
    }
    RNNoiseEngine reference;
    reference.process(input.subspan(referenceFrom, continueAt - referenceFrom));
    const auto out = engine.process(input.subspan(continueAt));
    EXPECT_EQ(out, reference.process(input.subspan(continueAt)));
    EXPECT_GT(energy(out), 0.0);
  }
}

TEST(RNNoiseLibrary, EnginesOnTwoThreadsAreIndependent) {
  const auto noisy = testsupport::whiteNoise(480 * 40, 5, 0.05f);
  RNNoiseEngine reference;
  const auto expected = renderFrames(reference, noisy);
  std::vector<float> r1, r2;
  std::thread t1([&] {
    RNNoiseEngine e;
    r1 = renderFrames(e, noisy);
  });
  std::thread t2([&] {
    RNNoiseEngine e;
    r2 = renderFrames(e, noisy);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(r1, expected);
  EXPECT_EQ(r2, expected);
}

// The module's memory accesses carry no bounds checks of their own: everything
// past its memory is an inaccessible reservation, so a stray read or write (a
// bug or a corrupted state, never audio) must kill the process rather than
// touch host memory. Frames end flush with the memory's last byte run; one
// frame further, or anywhere up to the top of the 32-bit range, faults.
TEST(RNNoiseLibrary, AccessesOutsideTheModuleMemoryFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr unsigned kFrameBytes = RNNOISE_FRAME_SIZE * sizeof(float);
  DenoiseState* st = rnnoise_create(nullptr);
  ASSERT_NE(st, nullptr);
  // No process-wide fault handler: a fault in the host's own code stays its own.
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  const unsigned size = static_cast<unsigned>(sonarel_rnnoise_memory_bytes(st));
  ASSERT_GE(size, 16u << 20);
  // Inside: the last two frames of the memory (fresh heap, zeros).
  EXPECT_TRUE(std::isfinite(
      sonarel_rnnoise_process_frame_at(st, size - kFrameBytes, size - 2 * kFrameBytes)));

  struct Case {
    const char* what;
    unsigned out, in;
  };
  const Case cases[] = {
      {"read starting at the first byte past the memory", size - kFrameBytes, size},
      {"read crossing the memory's end", size - 2 * kFrameBytes, size - kFrameBytes / 2},
      {"read at the top of the 32-bit range", size - kFrameBytes, 0xFFFFFFFFu - kFrameBytes / 2},
      {"write starting at the first byte past the memory", size, size - 2 * kFrameBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(sonarel_rnnoise_process_frame_at(st, c.out, c.in), testing::KilledBySignal(SIGSEGV),
                "");
  }
  rnnoise_destroy(st);
}

}  // namespace
}  // namespace sonarel::rnnoise
