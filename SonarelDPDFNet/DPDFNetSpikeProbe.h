// The DPDFNet spike probe: synthetic or recorded inputs, runs and their metrics as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dpdfnet {

// Declares the data that passes through the probe and the functions that produce it. A prepared
// input pairs its samples with metadata, and a run report repeats that metadata beside the
// metrics, so a report read back from JSON still tells what was fed in. Metadata, metrics and
// report have JSON conversions, while the samples stay out of them. The helper functions are
// declared next to the main entry points and can be called on their own.
enum class SpikeProbeSyntheticInput : std::uint8_t { pinkNoise, sine1kHz };
// The lookup by text walks this list, so a new enumerator is recognized only once it is added here
// and the array size raised.
inline constexpr std::array<SpikeProbeSyntheticInput, 2> kSpikeProbeSyntheticInputAllCases{
    SpikeProbeSyntheticInput::pinkNoise, SpikeProbeSyntheticInput::sine1kHz};
// Gives "sine-1khz" for whatever is not pinkNoise, so a further enumerator needs a branch of its
// own.
std::string_view rawValue(SpikeProbeSyntheticInput input) noexcept;
std::optional<SpikeProbeSyntheticInput> SpikeProbeSyntheticInputFromRawValue(
    std::string_view text) noexcept;

struct SpikeProbeLoadedWAV {
  // The channels averaged to mono; channelCount still tells how many the file had.
  std::vector<float> samples;
  std::int64_t sampleRate = 0;
  std::int64_t channelCount = 0;
  // Based on the frames actually decoded, and 0 when the file gives no positive rate.
  double durationSeconds = 0;
  double rmsdBFS = 0;
  friend bool operator==(const SpikeProbeLoadedWAV&, const SpikeProbeLoadedWAV&) = default;
};

struct SpikeProbeTransientMetrics {
  std::int64_t transientCountAbove3Sigma = 0;
  // Start of the first counted hop, that is hop index times hop size: hop 7 at 160 samples gives
  // 1120. It stays -1 when nothing was counted.
  std::int64_t firstSpikeSampleIndex = -1;
  std::int64_t firstSpikeHopIndex = -1;
  friend bool operator==(const SpikeProbeTransientMetrics&,
                         const SpikeProbeTransientMetrics&) = default;
};

struct DPDFNetSpikeProbeInputMetadata {
  std::string requestedInput;
  // The synthetic name, or the path of the file that was read.
  std::string sourceDescription;
  std::int64_t originalSampleRate = 0;
  double originalDurationSeconds = 0;
  // For a file, the level of its mono mix before resampling, fitting and scaling; for a synthetic
  // input, the same as inputRMSdBFS.
  double originalRMSdBFS = 0;
  std::int64_t preparedSampleRate = 0;
  double preparedDurationSeconds = 0;
  std::int64_t preparedSampleCount = 0;
  // Close to -20 after normalizing, or -200 when the samples are silent.
  double inputRMSdBFS = 0;
  friend bool operator==(const DPDFNetSpikeProbeInputMetadata&,
                         const DPDFNetSpikeProbeInputMetadata&) = default;
};

struct DPDFNetSpikeProbePreparedInput {
  DPDFNetSpikeProbeInputMetadata metadata;
  std::vector<float> samples;
  friend bool operator==(const DPDFNetSpikeProbePreparedInput&,
                         const DPDFNetSpikeProbePreparedInput&) = default;
};

struct DPDFNetSpikeProbeMetrics {
  std::int64_t nonFiniteCount = 0;
  // Peak over the finite output samples; the others are tallied in nonFiniteCount.
  double maxAbsAmplitude = 0;
  std::int64_t transientCountAbove3Sigma = 0;
  // Largest norm of the engine's state seen at an observation, computed over its finite values.
  double stateOutMaxL2 = 0;
  bool stateOutAnyNonFinite = false;
  std::int64_t firstSpikeHopIndex = -1;
  // Wall-clock seconds for the hop loop, including the flush and the state readings.
  double runDurationSeconds = 0;
  double inputRMSdBFS = 0;
  double outputRMSdBFS = 0;
  // Equality includes the run time, so two runs on the same input will seldom compare equal.
  friend bool operator==(const DPDFNetSpikeProbeMetrics&,
                         const DPDFNetSpikeProbeMetrics&) = default;
};

struct DPDFNetSpikeProbeRunReport {
  std::string variant;
  std::string backend;
  DPDFNetSpikeProbeInputMetadata input;
  DPDFNetSpikeProbeMetrics metrics;
  friend bool operator==(const DPDFNetSpikeProbeRunReport&,
                         const DPDFNetSpikeProbeRunReport&) = default;
};

// JSON with the field names as keys; every key is required when reading.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DPDFNetSpikeProbeInputMetadata, requestedInput,
                                   sourceDescription, originalSampleRate, originalDurationSeconds,
                                   originalRMSdBFS, preparedSampleRate, preparedDurationSeconds,
                                   preparedSampleCount, inputRMSdBFS)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DPDFNetSpikeProbeMetrics, nonFiniteCount, maxAbsAmplitude,
                                   transientCountAbove3Sigma, stateOutMaxL2, stateOutAnyNonFinite,
                                   firstSpikeHopIndex, runDurationSeconds, inputRMSdBFS,
                                   outputRMSdBFS)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DPDFNetSpikeProbeRunReport, variant, backend, input, metrics)

/// The DPDFNet diagnostic probe: prepares a controlled input, runs it hop by
/// hop through a stateless Core ML DPDFNet enhancer and reports non-finite
/// output, level jumps, state growth and run time.
namespace DPDFNetSpikeProbeSupport {

// Throws when the duration gives no representable sample count or the file cannot be opened.
DPDFNetSpikeProbePreparedInput prepareInput(const std::string& requestedInput,
                                            DPDFNetVariant variant, double durationSeconds);
// Blocks the calling thread for both the creation of the engine and the whole run.
DPDFNetSpikeProbeRunReport run(const DPDFNetSpikeProbePreparedInput& prepared,
                               DPDFNetVariant variant, core::ComputeBackend backend);
/// `run` as a task: the engine's load and the run on the worker pool; a
/// cancelled task stops between hops with `CancellationError`.
platform::concurrency::Task<DPDFNetSpikeProbeRunReport> runAsync(
    DPDFNetSpikeProbePreparedInput prepared, DPDFNetVariant variant, core::ComputeBackend backend);
std::vector<float> syntheticSamples(SpikeProbeSyntheticInput kind, std::int64_t sampleRate,
                                    std::uint64_t seed, double durationSeconds);
SpikeProbeLoadedWAV loadWAV(const std::filesystem::path& location);
std::vector<float> resample(const std::vector<float>& samples, std::int64_t sourceRate,
                            std::int64_t targetRate);
// Returns the defaults, a zero count and -1 indexes, for a hop size below 1 or fewer than two full
// hops.
SpikeProbeTransientMetrics transientMetrics(const std::vector<float>& samples,
                                            std::int64_t hopSize);
double rmsDBFS(const std::vector<float>& samples);

std::uint64_t stableSeed(std::string_view text);
// The same count and seed give the same samples; the level is left as the filter produces it.
std::vector<float> pinkNoise(std::int64_t count, std::uint64_t seed);
std::vector<float> normalizeRMS(std::vector<float> samples, double dB);
// Cuts long input, loops short input and pads empty input with zeros; a count of zero or less
// gives an empty vector.
std::vector<float> fitLength(const std::vector<float>& samples, std::int64_t count);

}  // namespace DPDFNetSpikeProbeSupport

}  // namespace sonarel::dpdfnet
