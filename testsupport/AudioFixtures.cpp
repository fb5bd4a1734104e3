// Test audio made in code: WAV files, espeak-ng speech, noise, mixing and measures.
#include "testsupport/AudioFixtures.h"

#include "testsupport/TempDir.h"

#include <sndfile.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

// Makes and measures audio for tests. Speech is synthesised by espeak-ng into a WAV file,
// converted by sox to the wanted rate and read back as mono floats; both programs must be on the
// PATH. Noise comes from a seeded generator, so a seed repeats its sequence, and is scaled to a
// requested RMS level. The mixing and measuring functions work on plain spans of samples and need
// no files.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Runs a program with arguments (no shell); throws when it fails.
void run(const std::vector<std::string>& argv) {
  // The array only borrows the strings, so argv must stay unchanged until the spawn; the null
  // entry marks its end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; error messages of the program still reach the test's
  // output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed for " + argv[0]);
  }
  // Being killed by a signal is a failure as well, and so is exit status 127, which posix_spawnp
  // may give instead of an error when the program cannot be run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// The state is advanced before it is mixed, so any seed works, zero included.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uses the top 53 bits, as many as a double holds. The added half keeps the result above zero,
  // so the logarithm in gaussian() stays finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53; }  // (0, 1)
  // Box-Muller transform: two uniform draws make one normally distributed value with mean 0 and
  // variance 1.
  double gaussian() {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  }
};

void scaleToRms(std::vector<float>& samples, float target) {
  const double current = rms(samples);
  // Silence has no level to scale from and is left as it is, which also avoids a division by zero.
  if (current <= 0.0) return;
  const double gain = target / current;
  for (auto& s : samples) s = static_cast<float>(s * gain);
}

}  // namespace

MonoAudio readWav(const fs::path& file) {
  SF_INFO info{};
  SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
  if (handle == nullptr)
    throw std::runtime_error("cannot read " + file.string() + ": " + sf_strerror(nullptr));
  // Closes the file on each way out, also when a later allocation throws.
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(handle, sf_close);
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * channels);
  const sf_count_t read = sf_readf_float(handle, interleaved.data(), info.frames);
  MonoAudio audio;
  audio.sampleRate = info.samplerate;
  // Sized by the frames really read, which may be fewer than the header announces.
  audio.samples.resize(static_cast<std::size_t>(read));
  // Channels are averaged, not summed, so the mix cannot exceed the loudest channel: 0.5 and -0.1
  // give 0.2.
  for (std::size_t f = 0; f < audio.samples.size(); ++f) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    audio.samples[f] = static_cast<float>(sum / static_cast<double>(channels));
  }
  return audio;
}

void writeWav(const fs::path& file, std::span<const float> samples, int sampleRate) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 1;
  // Float samples are stored without rounding to integers and without clipping values beyond 1.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  if (handle == nullptr)
    throw std::runtime_error("cannot write " + file.string() + ": " + sf_strerror(nullptr));
  const sf_count_t written =
      sf_writef_float(handle, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closed before the check, so the handle is not leaked when the short write throws.
  sf_close(handle);
  if (written != static_cast<sf_count_t>(samples.size()))
    throw std::runtime_error("short write to " + file.string());
}

MonoAudio resampleWithSox(const fs::path& file, int sampleRate) {
  TempDir dir("veyra-sox");
  const fs::path out = dir / "out.wav";
  // Options after the input name apply to the output file. -G lets sox lower the level where the
  // conversion would clip, so the result may be quieter than the source.
  run({"sox", "-G", file.string(), "-r", std::to_string(sampleRate), "-c", "1", "-b", "32", "-e",
       "floating-point", out.string()});
  return readWav(out);
}

// Each pair of text and rate is synthesised once per process. The returned reference stays valid,
// because map entries do not move when others are added and none is erased here.
const std::vector<float>& speech(std::string_view text, int sampleRate) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, int>, std::vector<float>> cache;
  // Held during the synthesis too, so a second caller with the same text waits for the result and
  // does not start the programs again.
  std::lock_guard lock(mutex);
  auto key = std::make_pair(std::string(text), sampleRate);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  TempDir dir("veyra-speech");
  const fs::path spoken = dir / "spoken.wav";
  // The "--" ends the options, so a text that begins with a dash is spoken and not parsed.
  run({"espeak-ng", "-w", spoken.string(), "--", std::string(text)});
  MonoAudio audio = resampleWithSox(spoken, sampleRate);
  // Thrown before the insertion, so an empty result is not cached and the next call tries again.
  if (audio.samples.empty()) throw std::runtime_error("espeak-ng produced no audio");
  return cache.emplace(std::move(key), std::move(audio.samples)).first->second;
}

const std::vector<float>& standardSpeech(int sampleRate) {
  return speech(
      "The quick brown fox jumps over the lazy dog. Please call me back when you are ready to "
      "start the meeting.",
      sampleRate);
}

std::vector<float> ramp(std::size_t count, float start) {
  std::vector<float> v(count);
  // ramp(3, 5) gives 5, 6, 7. Floats hold whole numbers exactly up to 2^24; past that, adding 1 no
  // longer changes the value.
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<float> whiteNoise(std::size_t count, std::uint64_t seed, float targetRms) {
  Rng rng{seed};
  std::vector<float> out(count);
  for (auto& s : out) s = static_cast<float>(rng.gaussian());
  // Scaling the finished block, not the generator, makes its measured RMS match the target even
  // for short blocks.
  scaleToRms(out, targetRms);
  return out;
}

std::vector<float> pinkNoise(std::size_t count, std::uint64_t seed, float targetRms) {
  // Paul Kellet's refined filter: white noise through a sum of first-order
  // low-passes approximating a -3 dB/octave slope.
  Rng rng{seed};
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<float> out(count);
  for (auto& s : out) {
    const double white = rng.gaussian();
    b0 = 0.99886 * b0 + white * 0.0555179;
    b1 = 0.99332 * b1 + white * 0.0750759;
    b2 = 0.96900 * b2 + white * 0.1538520;
    b3 = 0.86650 * b3 + white * 0.3104856;
    b4 = 0.55000 * b4 + white * 0.5329522;
    b5 = -0.7616 * b5 - white * 0.0168980;
    // b6 still holds the value from the previous sample here; it is renewed only after the sum and
    // so acts as a one-sample delay.
    s = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362);
    b6 = white * 0.115926;
  }
  scaleToRms(out, targetRms);
  return out;
}

// The result is as long as the clean signal: shorter noise is repeated and longer noise is cut.
// Power is measured over just the noise samples used, so the ratio holds for this very mix.
std::vector<float> mixAtSnr(std::span<const float> clean, std::span<const float> noise,
                            double snrDb) {
  if (noise.empty()) throw std::invalid_argument("mixAtSnr needs noise");
  double cleanPower = 0.0;
  double noisePower = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double n = noise[i % noise.size()];
    cleanPower += static_cast<double>(clean[i]) * clean[i];
    noisePower += n * n;
  }
  // An empty clean signal ends here too, since no noise power was added up.
  if (noisePower <= 0.0) throw std::invalid_argument("mixAtSnr needs non-silent noise");
  // With equal powers and 20 dB wanted, the gain is sqrt(1 / 100) = 0.1. Silent clean audio gives
  // gain 0 and thus a silent mix.
  const double gain = std::sqrt(cleanPower / (noisePower * std::pow(10.0, snrDb / 10.0)));
  std::vector<float> out(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i)
    out[i] = static_cast<float>(clean[i] + gain * noise[i % noise.size()]);
  return out;
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double dbfs(std::span<const float> samples) {
  const double r = rms(samples);
  // An RMS of 1 is 0 dB and 0.1 is -20 dB, so a full-scale sine reads about -3 dB.
  return r > 0.0 ? 20.0 * std::log10(r) : -std::numeric_limits<double>::infinity();
}

// Compares only the common length. The estimate is split into a scaled copy of the reference and a
// remainder, so a plain change of volume does not affect the result.
double siSdr(std::span<const float> estimate, std::span<const float> reference, bool zeroMean) {
  const std::size_t n = std::min(estimate.size(), reference.size());
  double meanE = 0.0;
  double meanR = 0.0;
  if (zeroMean && n > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      meanE += estimate[i];
      meanR += reference[i];
    }
    meanE /= static_cast<double>(n);
    meanR /= static_cast<double>(n);
  }
  double dot = 0.0;
  double refEnergy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = estimate[i] - meanE;
    const double r = reference[i] - meanR;
    dot += e * r;
    refEnergy += r * r;
  }
  // Also covers empty input, where no energy was added up.
  if (refEnergy <= 0.0) return -std::numeric_limits<double>::infinity();
  // The least-squares scale. Without mean removal, reference {1, 0} and estimate {2, 0.2} give
  // alpha 2, target energy 4 and error energy 0.04, a ratio of 100 or 20 dB.
  const double alpha = dot / refEnergy;
  double targetEnergy = 0.0;
  double errorEnergy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double target = alpha * (reference[i] - meanR);
    const double error = (estimate[i] - meanE) - target;
    targetEnergy += target * target;
    errorEnergy += error * error;
  }
  if (errorEnergy <= 0.0) return std::numeric_limits<double>::infinity();
  if (targetEnergy <= 0.0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(targetEnergy / errorEnergy);
}

}  // namespace testsupport
