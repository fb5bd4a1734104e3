#pragma once

// Test audio made in code: WAV files (mono float), speech from espeak-ng,
// seeded white and pink noise, mixing at a chosen SNR, and the measures the
// quality tests assert on (RMS, dBFS, SI-SDR).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace testsupport {

struct MonoAudio {
  std::vector<float> samples;
  int sampleRate = 0;
};

// Reads any format libsndfile knows; several channels are averaged to mono.
// Throws std::runtime_error on failure.
MonoAudio readWav(const std::filesystem::path& file);
// Writes 32-bit float mono WAV. Throws std::runtime_error on failure.
void writeWav(const std::filesystem::path& file, std::span<const float> samples, int sampleRate);

// Converts a file's sample rate with sox (high-quality "rate" effect) and
// reads the result as mono float.
MonoAudio resampleWithSox(const std::filesystem::path& file, int sampleRate);

// Speech of `text` spoken by espeak-ng, resampled to `sampleRate` (e.g. 48000
// or 16000). Generated once per process for each (text, rate); the reference
// stays valid for the life of the process. Throws std::runtime_error when
// espeak-ng or sox fail.
const std::vector<float>& speech(std::string_view text, int sampleRate);
// A few seconds of ordinary English speech at `sampleRate`.
const std::vector<float>& standardSpeech(int sampleRate);

// start, start + 1, start + 2, …: samples whose every position is told apart.
std::vector<float> ramp(std::size_t count, float start = 0.0f);

// Gaussian white noise with the given RMS, reproducible from the seed.
std::vector<float> whiteNoise(std::size_t count, std::uint64_t seed, float rms = 0.1f);
// Pink (1/f) noise with the given RMS, reproducible from the seed.
std::vector<float> pinkNoise(std::size_t count, std::uint64_t seed, float rms = 0.1f);

// clean + scaled noise with 10·log10(P_clean / P_noise) = snrDb over the
// clean signal's length (noise repeated when shorter).
std::vector<float> mixAtSnr(std::span<const float> clean, std::span<const float> noise,
                            double snrDb);

double rms(std::span<const float> samples);
// 20·log10(rms); -infinity for silence.
double dbfs(std::span<const float> samples);
// Scale-invariant signal-to-distortion ratio in dB (Le Roux et al. 2019),
// over the common length: α = <ŝ,s>/‖s‖², SI-SDR = 10·log10(‖αs‖² / ‖αs − ŝ‖²).
// With zeroMean both signals have their means removed first.
double siSdr(std::span<const float> estimate, std::span<const float> reference,
             bool zeroMean = false);

}  // namespace testsupport
