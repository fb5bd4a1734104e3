// Speech stretches of a whole recording, found by running the streaming gate over it.
#include "SonarelVAD/VADSegmentation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "SonarelVAD/detail/Errors.h"

namespace sonarel::vad {

const VADSegmentationConfig VADSegmentationConfig::defaults{};

namespace {

// The order matters: merge, then drop short stretches, then pad. With a minimum silence of 0.1 s
// and minimum speech of 0.3 s, 1.00-1.20 and 1.25-1.50 are each too short, but merge into
// 1.00-1.50 and are kept.
std::vector<VADSegment> postProcess(std::vector<VADSegment> segments,
                                    const VADSegmentationConfig& config, double totalDuration) {
  if (segments.empty()) return {};
  std::vector<VADSegment> merged{segments.front()};
  for (size_t i = 1; i < segments.size(); ++i) {
    auto& last = merged.back();
    const auto& next = segments[i];
    // A gap of exactly minSilenceDuration keeps the two stretches apart.
    if (next.startSeconds - last.endSeconds < config.minSilenceDuration) {
      last.endSeconds = next.endSeconds;
      last.peakProbability = std::max(last.peakProbability, next.peakProbability);
    } else {
      merged.push_back(next);
    }
  }
  std::vector<VADSegment> kept;
  // Measured before padding, so padding cannot rescue a short stretch; one of exactly the minimum
  // length stays.
  for (const auto& s : merged)
    if (!(s.duration() < config.minSpeechDuration)) kept.push_back(s);
  // Nothing is merged after this, so padded neighbours may touch or overlap. The limits keep them
  // within the recording.
  if (config.speechPadding > 0) {
    for (auto& s : kept) {
      s.startSeconds = std::max(0.0, s.startSeconds - config.speechPadding);
      s.endSeconds = std::min(totalDuration, s.endSeconds + config.speechPadding);
    }
  }
  return kept;
}

std::vector<VADSegment> run(std::span<const float> samples, double sampleRate,
                            StreamingVADGate& gate, const VADSegmentationConfig& config,
                            const std::vector<float>& at48k) {
  constexpr size_t hop = 480;
  std::vector<VADSegment> segments;
  bool open = false;
  VADSegment current;
  // Only whole hops of 480 samples (10 ms) reach the gate: 1000 samples give two hops, and the
  // last 40 are not examined.
  for (size_t h = 0; hop * (h + 1) <= at48k.size(); ++h) {
    // Computed from the index, not summed up, so rounding errors do not build up; hop 150 starts
    // at 1.5 s.
    const double t = static_cast<double>(h) * 480.0 / 48000.0;
    auto decision = gate.processHop(at48k.data() + h * hop, static_cast<int64_t>(hop)).first;
    if (decision.shouldRunDenoiser) {
      if (!open) {
        open = true;
        // The start is the hop at which the gate opened, after its opening run. The peak begins at
        // 0 and takes in this hop's probability just below.
        current = VADSegment{t, t, 0.0f};
      }
      current.peakProbability = std::max(current.peakProbability, decision.probability);
    } else if (open) {
      // The end is that of the hop which closed the gate, so the stretch includes the hangover.
      // Closing at hop 200 gives 2.01 s.
      current.endSeconds = t + 0.01;
      segments.push_back(current);
      open = false;
    }
  }
  // Taken from the original samples and the unrounded rate, so it covers the tail that filled no
  // hop.
  const double totalDuration = static_cast<double>(samples.size()) / sampleRate;
  // Speech still running at the end never saw a closing hop, so it is ended with the recording.
  if (open) {
    current.endSeconds = totalDuration;
    segments.push_back(current);
  }
  return postProcess(std::move(segments), config, totalDuration);
}

// Checks the input and brings it to 48 kHz.
std::vector<float> prepare(std::span<const float> samples, double sampleRate) {
  // Written as a negated comparison so that NaN is refused along with zero and negative rates.
  if (!(sampleRate > 0) || !std::isfinite(sampleRate))
    detail::throwError(
        detail::ErrorKind::invalidAudio,
        "segmentSpeech requires a positive finite sample rate, got " + formatDouble(sampleRate));
  for (float x : samples)
    if (!std::isfinite(x))
      detail::throwError(detail::ErrorKind::invalidAudio,
                         "segmentSpeech input contains NaN or Inf");
  // A rate such as 0.4 passes the first check but rounds to 0. The upper limit lies just under the
  // int64_t maximum, which keeps the cast below defined.
  const double rounded = std::round(sampleRate);
  // Rates beyond any integer type are not meaningful and are refused like a zero rate.
  if (!(rounded >= 1.0) || rounded >= 9.2e18)
    detail::throwError(
        detail::ErrorKind::invalidAudio,
        "segmentSpeech requires a sample rate that rounds to a positive integer, got " +
            formatDouble(sampleRate));
  const auto rate = static_cast<int64_t>(rounded);
  std::vector<float> in(samples.begin(), samples.end());
  if (rate == 48000) return in;
  return core::AudioDSPUtilities::resampleLinear(in, rate, 48000);
}

}  // namespace

std::vector<VADSegment> segmentSpeech(std::span<const float> samples, double sampleRate,
                                      const StreamingVADGate::Config& gateConfig,
                                      const VADSegmentationConfig& config) {
  // The input is checked before the gate is built, so bad audio fails without the cost of setting
  // up an engine.
  auto at48k = prepare(samples, sampleRate);
  StreamingVADGate gate(gateConfig);
  return run(samples, sampleRate, gate, config, at48k);
}

std::vector<VADSegment> segmentSpeech(std::span<const float> samples, double sampleRate,
                                      const StreamingVADGate::Config& gateConfig,
                                      const VADSegmentationConfig& config,
                                      std::unique_ptr<VADPredicting> engine) {
  auto at48k = prepare(samples, sampleRate);
  // The gate takes over the engine and is local to this call, so the caller cannot use the engine
  // afterwards.
  StreamingVADGate gate(gateConfig, std::move(engine));
  return run(samples, sampleRate, gate, config, at48k);
}

namespace VADDSPUtilities {
EnergyMetrics energyMetrics(std::span<const float> samples) {
  return core::AudioDSPUtilities::energyMetrics(samples.data(),
                                                static_cast<int64_t>(samples.size()));
}
EnergyMetrics energyMetrics(const float* samples, int64_t count) {
  return core::AudioDSPUtilities::energyMetrics(samples, count);
}
std::vector<float> decimateBy3(std::span<const float> samples) {
  return core::AudioDSPUtilities::decimateBy3(samples.data(), static_cast<int64_t>(samples.size()));
}
std::vector<float> decimateBy3(const float* samples, int64_t count) {
  return core::AudioDSPUtilities::decimateBy3(samples, count);
}
void appendDecimatedBy3(const float* samples, int64_t count, std::vector<float>& target) {
  core::AudioDSPUtilities::appendDecimatedBy3(samples, count, target);
}
}  // namespace VADDSPUtilities

}  // namespace sonarel::vad
