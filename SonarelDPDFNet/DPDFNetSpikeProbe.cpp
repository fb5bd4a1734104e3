// The DPDFNet spike probe: prepared inputs, a run through an engine and its metrics.
#include "SonarelDPDFNet/DPDFNetSpikeProbe.h"

#include <sndfile.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>

#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelCore/StreamingPolyphaseResampler.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelCore/LoadSteps.h"
#include "SonarelDPDFNet/DPDFNetMultiArrayTransfer.h"

namespace sonarel::dpdfnet {

using core::SonarelError;
namespace dsp = core::AudioDSPUtilities;

// Measures how a streaming enhancer behaves on a controlled input. prepareInput turns a synthetic
// name or an audio file path into mono samples at the variant's rate, scaled towards -20 dBFS RMS,
// with metadata about the source. runOnEngine feeds those samples hop by hop through a
// DPDFNetEnhancer, inspects the engine's state array between hops, then condenses the collected
// output into metrics. run and runAsync both create an engine and share that one loop; the async
// form runs it on the worker pool and hands it a cancellation token.
std::string_view rawValue(SpikeProbeSyntheticInput input) noexcept {
  return input == SpikeProbeSyntheticInput::pinkNoise ? "pink-noise" : "sine-1khz";
}

std::optional<SpikeProbeSyntheticInput> SpikeProbeSyntheticInputFromRawValue(
    std::string_view text) noexcept {
  // Accepted spellings are exactly the strings rawValue returns. The comparison is case-sensitive,
  // and a miss gives nullopt, which prepareInput takes to mean a file path.
  for (auto input : kSpikeProbeSyntheticInputAllCases) {
    if (rawValue(input) == text) return input;
  }
  return std::nullopt;
}

namespace DPDFNetSpikeProbeSupport {

namespace {

std::int64_t roundedCount(double seconds, std::int64_t rate) {
  // std::round goes half away from zero, so a product of 2.5 gives 3. A negative duration comes
  // back as a negative count; callers clamp it or return early.
  const double count = std::round(seconds * static_cast<double>(rate));
  // 2^63 is the first double beyond the signed 64-bit range; converting a
  // NaN, an infinity or anything outside the range is undefined.
  if (!std::isfinite(count) || count >= 9223372036854775808.0 || count < -9223372036854775808.0) {
    throw core::SonarelError::invalidConfiguration("Duration of " + std::to_string(seconds) +
                                                   " s does not give a sample count at " +
                                                   std::to_string(rate) + " Hz");
  }
  return static_cast<std::int64_t>(count);
}

// l2 covers the finite values only, so a single NaN sets the flag without turning the norm itself
// into NaN.
struct StateStats {
  bool anyNonFinite = false;
  double l2 = 0;
};

StateStats stateStats(const DPDFNetCoreMLEngine& engine) {
  const auto values = readFloats(engine.stateInputArray(), engine.stateInputArray().count());
  StateStats stats;
  // Double keeps the squares of large floats finite: 1e30 squared overflows a float but is 1e60
  // here.
  double sum = 0;
  for (float v : values) {
    if (!std::isfinite(v)) {
      stats.anyNonFinite = true;
    } else {
      sum += static_cast<double>(v) * static_cast<double>(v);
    }
  }
  stats.l2 = std::sqrt(sum);
  return stats;
}

}  // namespace

double rmsDBFS(const std::vector<float>& samples) {
  const float rms = dsp::energyMetrics(samples).rms;
  // The negated comparison also catches a NaN rms. Silence therefore reports the floor of -200
  // instead of minus infinity, while an rms of 0.1 gives -20.
  if (!(rms > 0.0f)) return -200.0;
  return 20.0 * std::log10(static_cast<double>(rms));
}

std::uint64_t stableSeed(std::string_view text) {
  // Multiply, then xor, wrapping modulo 2^64. The result depends on the bytes of the text alone,
  // so the same input name gives the same noise on every run; std::hash makes no such promise
  // between programs. Changing the start value or the order changes the noise that prepareInput
  // generates.
  std::uint64_t h = 0xa5a5a5a5a5a5a5a5ull;
  for (unsigned char byte : text) {
    h *= 0x100000001b3ull;
    h ^= byte;
  }
  return h;
}

std::vector<float> pinkNoise(std::int64_t count, std::uint64_t seed) {
  // A negative count is treated as zero and gives an empty vector; cast directly to size_t it
  // would ask for an enormous one.
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::uint64_t s = seed == 0 ? 0xD1CEBA5EF00Dull : seed;
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (float& sample : out) {
    // SplitMix64 step: s is a plain counter and the mixing works on the copy z. Writing the mixed
    // value back into s would change the sequence.
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The top 53 bits fit a double exactly and give u in [0, 1); the next line stretches that to w
    // in [-1, 1).
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    const double w = 2.0 * u - 1.0;
    // Each of these is a one-pole filter with its own decay, all fed the same white sample. Their
    // weighted sum approximates the falling spectrum of pink noise.
    b0 = 0.99886 * b0 + 0.0555179 * w;
    b1 = 0.99332 * b1 + 0.0750759 * w;
    b2 = 0.969 * b2 + 0.153852 * w;
    b3 = 0.8665 * b3 + 0.3104856 * w;
    b4 = 0.55 * b4 + 0.5329522 * w;
    b5 = -0.7616 * b5 - 0.016898 * w;
    sample = static_cast<float>(0.11 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + 0.5362 * w));
    // Assigned after the sum, so b6 contributes the previous white sample. Moved above it, the
    // one-sample delay would be lost.
    b6 = 0.115926 * w;
  }
  return out;
}

std::vector<float> normalizeRMS(std::vector<float> samples, double dB) {
  const float rms = dsp::energyMetrics(samples).rms;
  // Silence is returned unscaled, since dividing by a zero rms would fill the buffer with NaN or
  // infinity.
  if (!(rms > 0.0f)) return samples;
  // A dB of -20 gives g = 0.1, so samples with an rms of 0.05 are doubled. Peaks are not limited
  // and may pass 1.0.
  const auto g = static_cast<float>(std::pow(10.0, dB / 20.0));
  const float factor = g / rms;
  for (float& v : samples) v *= factor;
  return samples;
}

std::vector<float> syntheticSamples(SpikeProbeSyntheticInput kind, std::int64_t sampleRate,
                                    std::uint64_t seed, double durationSeconds) {
  // The seed matters only for noise; the sine ignores it. A zero or negative count yields an empty
  // vector.
  const std::int64_t count = roundedCount(durationSeconds, sampleRate);
  if (count <= 0) return {};
  std::vector<float> samples;
  if (kind == SpikeProbeSyntheticInput::sine1kHz) {
    samples.resize(static_cast<std::size_t>(count));
    for (std::int64_t n = 0; n < count; ++n) {
      // The factor is 2π times 1000, so at 48000 Hz one period takes 48 samples. Deriving the
      // phase from n, not from a running sum, keeps rounding errors from building up.
      samples[static_cast<std::size_t>(n)] = static_cast<float>(
          std::sin(static_cast<double>(n) / static_cast<double>(sampleRate) * 6283.185307179586));
    }
  } else {
    samples = pinkNoise(count, seed);
  }
  return normalizeRMS(std::move(samples), -20.0);
}

SpikeProbeLoadedWAV loadWAV(const std::filesystem::path& location) {
  // libsndfile expects the format field to be zero when a file is opened for reading, hence the
  // cleared struct.
  SF_INFO info{};
  SNDFILE* file = sf_open(location.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    // With no handle to ask, sf_strerror(nullptr) gives the error of the failed open.
    throw SonarelError::invalidAudio("Could not open audio file " + location.string() + ": " +
                                     sf_strerror(nullptr));
  }
  // Checked before the product of frames and channels sizes the buffer, so an absurd header is
  // refused instead of driving a huge allocation.
  if (info.frames > std::numeric_limits<std::uint32_t>::max() || info.channels < 1) {
    sf_close(file);
    throw SonarelError::invalidAudio("Failed to allocate WAV decode buffer");
  }
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  // Fewer frames may arrive than the header announced. From here on the delivered number sets the
  // channel lengths and the duration, so the unfilled end of the buffer is ignored.
  const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  std::vector<std::vector<float>> channels(static_cast<std::size_t>(info.channels),
                                           std::vector<float>(static_cast<std::size_t>(frames)));
  for (sf_count_t f = 0; f < frames; ++f) {
    for (int c = 0; c < info.channels; ++c) {
      // Sample f of channel c sits at f * channels + c: in stereo, frame 3 of the second channel
      // is index 7.
      channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] =
          interleaved[static_cast<std::size_t>(f) * static_cast<std::size_t>(info.channels) +
                      static_cast<std::size_t>(c)];
    }
  }
  // These point into the channel vectors, which must stay alive and keep their size until
  // averageChannels returns.
  std::vector<const float*> pointers;
  for (const auto& channel : channels) pointers.push_back(channel.data());
  SpikeProbeLoadedWAV wav;
  wav.samples = dsp::averageChannels(pointers.data(), info.channels, frames);
  wav.sampleRate = info.samplerate;
  wav.channelCount = info.channels;
  wav.durationSeconds = info.samplerate > 0 ? static_cast<double>(frames) / info.samplerate : 0.0;
  wav.rmsdBFS = rmsDBFS(wav.samples);
  return wav;
}

std::vector<float> resample(const std::vector<float>& samples, std::int64_t sourceRate,
                            std::int64_t targetRate) {
  if (sourceRate == targetRate) return samples;
  if (samples.empty()) return {};
  // Just this exact pair uses the polyphase resampler. Other differing rates, 16 to 48 kHz
  // included, go through linear interpolation below.
  if (sourceRate == 48000 && targetRate == 16000) {
    const auto n = static_cast<std::int64_t>(samples.size());
    // n / 3 rounded up plus 16 spare places: 480 samples give 160 + 16 = 176. The resize below
    // cuts the buffer to the count that process returns.
    const std::int64_t capacity = (n + 2) / 3 + 16;
    core::StreamingPolyphaseResampler resampler(
        core::StreamingPolyphaseResampler::Ratio::down48kTo16k, capacity);
    std::vector<float> out(static_cast<std::size_t>(capacity));
    out.resize(static_cast<std::size_t>(resampler.process(samples.data(), n, out.data())));
    return out;
  }
  return dsp::resampleLinear(samples, sourceRate, targetRate);
}

std::vector<float> fitLength(const std::vector<float>& samples, std::int64_t count) {
  if (count <= 0) return {};
  const auto n = static_cast<std::size_t>(count);
  // Has to be settled here: with an empty source the loop below would take zero samples per pass
  // and not end.
  if (samples.empty()) return std::vector<float>(n, 0.0f);
  if (samples.size() == n) return samples;
  if (samples.size() > n)
    return {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n)};
  std::vector<float> out;
  out.reserve(n);
  // Short input is repeated from its start: 3 samples fitted to 8 give two full copies and then
  // the first 2 again.
  while (out.size() < n) {
    const std::size_t take = std::min(samples.size(), n - out.size());
    out.insert(out.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

SpikeProbeTransientMetrics transientMetrics(const std::vector<float>& samples,
                                            std::int64_t hopSize) {
  SpikeProbeTransientMetrics result;
  if (hopSize <= 0 || static_cast<std::int64_t>(samples.size()) < 2 * hopSize) return result;
  std::vector<float> rms;
  // The last chunk may be short, and its level is taken over its own length: 400 samples with a
  // hop of 160 give chunks of 160, 160 and 80.
  for (std::size_t start = 0; start < samples.size(); start += static_cast<std::size_t>(hopSize)) {
    const std::size_t count = std::min(static_cast<std::size_t>(hopSize), samples.size() - start);
    rms.push_back(dsp::energyMetrics(samples.data() + start, static_cast<std::int64_t>(count)).rms);
  }
  double mean = 0, m2 = 0;
  std::int64_t seen = 0;
  for (std::size_t k = 1; k < rms.size(); ++k) {
    const double jump = std::fabs(static_cast<double>(rms[k]) - static_cast<double>(rms[k - 1]));
    // Four earlier jumps must be on record, so hop 5 is the first that can count. The level floor
    // is about -35 dBFS and applies to the new hop, so a drop into silence is not counted.
    if (seen >= 4 && rms[k] >= 0.01778279410038923) {
      double variance = m2 / static_cast<double>(seen);
      if (!(variance > 0)) variance = 0;
      // The threshold comes from earlier jumps alone, because the statistics are updated further
      // down. With a mean of 0.01 and a deviation of 0.002, a jump must exceed 0.016.
      if (jump > mean + 3.0 * std::sqrt(variance)) {
        if (result.transientCountAbove3Sigma == 0) {
          result.firstSpikeHopIndex = static_cast<std::int64_t>(k);
          result.firstSpikeSampleIndex = static_cast<std::int64_t>(k) * hopSize;
        }
        result.transientCountAbove3Sigma += 1;
      }
    }
    seen += 1;
    // Welford's running variance: delta uses the old mean, and the second factor of m2 the new
    // one, so the order matters. Jumps 1 and 3 give mean 2, m2 = 2 and a variance of 1. Counted
    // spikes enter too and raise the threshold for later hops.
    const double delta = jump - mean;
    mean += delta / static_cast<double>(seen);
    m2 += delta * (jump - mean);
  }
  return result;
}

DPDFNetSpikeProbePreparedInput prepareInput(const std::string& requestedInput,
                                            DPDFNetVariant variant, double durationSeconds) {
  const std::int64_t rate = schema(variant).sampleRate;
  const std::int64_t count = roundedCount(durationSeconds, rate);
  const std::int64_t n = std::max<std::int64_t>(count, 0);
  DPDFNetSpikeProbePreparedInput prepared;
  auto& meta = prepared.metadata;
  meta.requestedInput = requestedInput;
  meta.preparedSampleRate = rate;
  // The synthetic names win: a file called pink-noise in the working directory can only be reached
  // by another spelling, such as ./pink-noise.
  if (const auto synthetic = SpikeProbeSyntheticInputFromRawValue(requestedInput)) {
    prepared.samples = *synthetic == SpikeProbeSyntheticInput::sine1kHz
                           ? syntheticSamples(*synthetic, rate, 0, durationSeconds)
                           : normalizeRMS(pinkNoise(n, stableSeed(requestedInput)), -20.0);
    meta.sourceDescription = requestedInput;
    meta.originalSampleRate = rate;
    meta.originalDurationSeconds = durationSeconds;
    // Stored as requested here, whereas the file branch derives it from the final sample count.
    meta.preparedDurationSeconds = durationSeconds;
    meta.originalRMSdBFS = rmsDBFS(prepared.samples);
    meta.inputRMSdBFS = meta.originalRMSdBFS;
    meta.preparedSampleCount = static_cast<std::int64_t>(prepared.samples.size());
    return prepared;
  }
  const std::filesystem::path location(requestedInput);
  const SpikeProbeLoadedWAV wav = loadWAV(location);
  std::vector<float> samples = wav.samples;
  if (wav.sampleRate != rate) samples = resample(samples, wav.sampleRate, rate);
  // Normalizing comes last because resampling, cutting and looping all change the level. A
  // recording shorter than the requested duration is looped, a longer one is cut.
  prepared.samples = normalizeRMS(fitLength(samples, n), -20.0);
  meta.sourceDescription = location.string();
  meta.originalSampleRate = wav.sampleRate;
  meta.originalDurationSeconds = wav.durationSeconds;
  meta.originalRMSdBFS = wav.rmsdBFS;
  meta.preparedSampleCount = static_cast<std::int64_t>(prepared.samples.size());
  meta.preparedDurationSeconds =
      rate > 0 ? static_cast<double>(meta.preparedSampleCount) / static_cast<double>(rate) : 0;
  meta.inputRMSdBFS = rmsDBFS(prepared.samples);
  return prepared;
}

namespace {

/// Runs the prepared input through `engine`; stops between hops with
/// `CancellationError` once `token` is cancelled.
DPDFNetSpikeProbeRunReport runOnEngine(const DPDFNetSpikeProbePreparedInput& prepared,
                                       DPDFNetVariant variant, core::ComputeBackend backend,
                                       const std::shared_ptr<DPDFNetCoreMLEngine>& engine,
                                       const platform::concurrency::CancellationToken& token) {
  DPDFNetEnhancer enhancer(engine);
  const std::int64_t hop = schema(variant).hopSize;
  std::vector<float> output;
  output.reserve(prepared.samples.size() + static_cast<std::size_t>(2 * hop));
  double maxL2 = 0;
  bool anyNonFinite = false;
  // Reads the engine behind the enhancer's back, which works because both hold the same shared
  // engine.
  auto observe = [&] {
    const StateStats stats = stateStats(*engine);
    maxL2 = std::max(maxL2, stats.l2);
    anyNonFinite = anyNonFinite || stats.anyNonFinite;
  };
  // The timed span includes the observe calls and the flush, but neither the creation of the
  // engine nor the metrics below.
  const auto start = std::chrono::steady_clock::now();
  const std::span<const float> input(prepared.samples);
  for (std::size_t offset = 0; offset < input.size(); offset += static_cast<std::size_t>(hop)) {
    token.checkCancellation();
    const std::size_t count = std::min(static_cast<std::size_t>(hop), input.size() - offset);
    const auto out = enhancer.process(input.subspan(offset, count));
    output.insert(output.end(), out.begin(), out.end());
    // A short last chunk is not observed here; the check after flush covers it when flush returns
    // samples.
    if (static_cast<std::int64_t>(count) == hop) observe();
  }
  const auto tail = enhancer.flush();
  output.insert(output.end(), tail.begin(), tail.end());
  if (!tail.empty()) observe();
  const auto end = std::chrono::steady_clock::now();

  DPDFNetSpikeProbeMetrics metrics;
  const SpikeProbeTransientMetrics transients = transientMetrics(output, hop);
  metrics.transientCountAbove3Sigma = transients.transientCountAbove3Sigma;
  metrics.firstSpikeHopIndex = transients.firstSpikeHopIndex;
  std::vector<float> finite;
  finite.reserve(output.size());
  for (float v : output) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    // In IEEE 754 single precision an exponent of all ones means infinity or NaN. memcpy reads the
    // bits without breaking the aliasing rules.
    if ((bits & 0x7f800000u) == 0x7f800000u) {
      metrics.nonFiniteCount += 1;
    } else {
      finite.push_back(v);
      metrics.maxAbsAmplitude =
          std::max(metrics.maxAbsAmplitude, static_cast<double>(std::fabs(v)));
    }
  }
  // Taken over the finite samples, so one NaN does not wipe out the level of the whole run.
  metrics.outputRMSdBFS = rmsDBFS(finite);
  metrics.stateOutMaxL2 = maxL2;
  metrics.stateOutAnyNonFinite = anyNonFinite;
  metrics.runDurationSeconds = std::chrono::duration<double>(end - start).count();
  metrics.inputRMSdBFS = prepared.metadata.inputRMSdBFS;
  return {std::string(rawValue(variant)), std::string(core::rawValue(backend)), prepared.metadata,
          metrics};
}

}  // namespace

DPDFNetSpikeProbeRunReport run(const DPDFNetSpikeProbePreparedInput& prepared,
                               DPDFNetVariant variant, core::ComputeBackend backend) {
  auto engine =
      DPDFNetCoreMLEngine::create(variant, backend, core::SpecializationStrategy::defaultStrategy);
  // The token is default-made here, so the caller gets no handle for stopping this run.
  return runOnEngine(prepared, variant, backend, engine, {});
}

// The input is taken by value so that the coroutine owns it; a reference could dangle once the
// caller moves on while the task is suspended.
platform::concurrency::Task<DPDFNetSpikeProbeRunReport> runAsync(
    DPDFNetSpikeProbePreparedInput prepared, DPDFNetVariant variant, core::ComputeBackend backend) {
  // Named tasks and awaiters: GCC 12 destroys the temporaries of a throwing await twice.
  auto load = DPDFNetCoreMLEngine::createAsync(variant, backend,
                                               core::SpecializationStrategy::defaultStrategy);
  std::shared_ptr<DPDFNetCoreMLEngine> engine = co_await std::move(load);
  // Captures by reference are valid because these locals live in the coroutine frame, which stays
  // in place while the probe is awaited.
  auto runStep = [&](const platform::concurrency::CancellationToken& token) {
    return runOnEngine(prepared, variant, backend, engine, token);
  };
  auto probe = core::onWorkerPool(runStep);
  auto report = co_await probe;
  // A failure on the pool arrives as a stored exception. It has to be rethrown before value is
  // dereferenced.
  if (report.error) std::rethrow_exception(report.error);
  co_return std::move(*report.value);
}

}  // namespace DPDFNetSpikeProbeSupport

}  // namespace sonarel::dpdfnet
