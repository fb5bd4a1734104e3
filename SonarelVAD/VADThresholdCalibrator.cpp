// Threshold calibration: traces of speech probabilities, candidate scoring and ranking.
#include "SonarelVAD/VADThresholdCalibrator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/VADEngine.h"
#include "SonarelVAD/VADGateStateMachine.h"

namespace sonarel::vad {

// Turns recordings into speech probabilities and ranks threshold profiles by replaying the gate
// over them. A recording is brought to 16 kHz, cut into the engine's chunks and predicted chunk by
// chunk, which gives a trace with an optional mask of one flag per chunk. Each candidate then runs
// through a fresh gate state machine per trace, and the counts pooled over the traces become a
// score from 0 to 1. Traces have to be built before they can be ranked, and the toolkit joins the
// two steps in that order.
VADCalibrationTraceError::VADCalibrationTraceError(int64_t maskCount, int64_t probabilityCount)
    : maskCount_(maskCount),
      probabilityCount_(probabilityCount),
      text_("maskLengthMismatch(maskCount: " + std::to_string(maskCount) +
            ", probabilityCount: " + std::to_string(probabilityCount) + ")") {}

VADCalibrationTraceError VADCalibrationTraceError::maskLengthMismatch(int64_t maskCount,
                                                                      int64_t probabilityCount) {
  // The braced return reaches the private constructor because this factory is a member of the
  // class.
  return {maskCount, probabilityCount};
}

VADCalibrationTrace VADCalibrationTrace::checked(std::vector<float> p,
                                                 std::optional<std::vector<bool>> mask) {
  // Sizes are compared before the moves below, while both vectors still hold their contents. A
  // missing mask passes, as does an empty mask with empty probabilities.
  if (mask && mask->size() != p.size()) {
    throw VADCalibrationTraceError::maskLengthMismatch(static_cast<int64_t>(mask->size()),
                                                       static_cast<int64_t>(p.size()));
  }
  return {std::move(p), std::move(mask)};
}

std::vector<float> singlePrecisionStride(float start, float limit, float step) {
  std::vector<float> out;
  for (int k = 0;; ++k) {
    // Each value is computed afresh from k and rounded once, so no error builds up as it would
    // with repeated addition.
    const float v = std::fmaf(static_cast<float>(k), step, start);
    // Written as a negated <= so that a NaN also ends the loop. The step must be positive, or a
    // start at or below the limit never gets past it.
    if (!(v <= limit)) break;
    out.push_back(v);
  }
  return out;
}

std::vector<VADThresholdProfile> VADThresholdCalibrator::defaultCandidates() {
  std::vector<VADThresholdProfile> out;
  for (float open : singlePrecisionStride(0.55f, 0.85f, 0.05f)) {
    // Keeps the closing threshold about 0.05 below the opening one and caps it at 0.5. An opening
    // of 0.85 would allow 0.80, so there the cap decides.
    const float limit = std::min(open + -0.05f, 0.5f);
    for (float close : singlePrecisionStride(0.20f, limit, 0.05f)) {
      // A pair that make refuses is left out of the grid instead of ending the whole build.
      try {
        out.push_back(VADThresholdProfile::make(open, close, 2, 3, 4));
      } catch (const VADThresholdProfileError&) {
      }
    }
  }
  return out;
}

VADCalibrationCandidate VADThresholdCalibrator::evaluateCandidate(
    const VADThresholdProfile& profile, const std::vector<VADCalibrationTrace>& traces) {
  VADCalibrationCandidate c{profile, 0, 0, 0, 0};
  if (traces.empty()) return c;
  // Counts are pooled over the traces, so a long trace weighs more than a short one.
  int64_t n = 0, opened = 0, transitions = 0;
  int64_t speech = 0, falseCloses = 0, silence = 0, falseOpens = 0;
  bool labelled = false;
  for (const auto& trace : traces) {
    // A new machine per trace keeps gate state from leaking from one recording into the next. With
    // wasOpen false, a gate that is open at the first entry counts as one transition.
    VADGateStateMachine machine(profile);
    bool wasOpen = false;
    const std::vector<bool>* mask = trace.expectedSpeechMask ? &*trace.expectedSpeechMask : nullptr;
    for (std::size_t i = 0; i < trace.probabilities.size(); ++i) {
      // Any state other than closed counts as open, so the hangover after speech is still open
      // time.
      const bool isOpen = machine.update(trace.probabilities[i]).state != VADGateState::closed;
      ++n;
      if (isOpen) ++opened;
      if (isOpen != wasOpen) ++transitions;
      wasOpen = isOpen;
      // Entries without a mask flag still count towards the open ratio and the transitions, but
      // not towards the false open and close rates.
      if (mask != nullptr && i < mask->size()) {
        labelled = true;
        if ((*mask)[i]) {
          ++speech;
          if (!isOpen) ++falseCloses;
        } else {
          ++silence;
          if (isOpen) ++falseOpens;
        }
      }
    }
  }
  c.transitionCount = transitions;
  // Traces that hold no probabilities leave the score at 0 and would otherwise divide by zero
  // below.
  if (n == 0) return c;
  const double r = static_cast<double>(opened) / static_cast<double>(n);
  // A single labelled entry in one trace switches the whole candidate to labelled scoring.
  if (labelled) {
    c.falseOpenRate =
        silence >= 1 ? static_cast<double>(falseOpens) / static_cast<double>(silence) : 0.0;
    c.falseCloseRate =
        speech >= 1 ? static_cast<double>(falseCloses) / static_cast<double>(speech) : 0.0;
    const double transitionPenalty =
        0.1 * static_cast<double>(transitions) / static_cast<double>(n);
    // A gate that is nearly always open or shut is penalised even if it matches the mask. With 99
    // of 100 entries open, r is 0.99, which is not above 0.99, so the penalty is 0.3 and not 0.8.
    double ratioPenalty = 0.0;
    if (r < 0.01 || r > 0.99)
      ratioPenalty = 0.8;
    else if (r < 0.05 || r > 0.95)
      ratioPenalty = 0.3;
    c.score = std::max(
        0.0, 1.0 - (c.falseOpenRate + c.falseCloseRate) / 2.0 - transitionPenalty - ratioPenalty);
  } else {
    double base = 1.0;
    if (r < 0.01 || r > 0.99)
      base = 0.0;
    else if (r < 0.05 || r > 0.95)
      base = 0.4;
    // The deduction is capped at 0.8, reached when transitions are 40% of the entries, so a
    // balanced gate keeps at least 0.2 however much it flickers.
    const double stability =
        std::min(0.8, 2.0 * static_cast<double>(transitions) / static_cast<double>(n));
    c.score = std::max(0.0, base - stability);
  }
  return c;
}

VADCalibrationReport VADThresholdCalibrator::calibrate(
    std::vector<VADCalibrationTrace> traces, const std::vector<VADThresholdProfile>& candidates) {
  // An empty list leaves nothing to recommend, so it ends the process instead of throwing.
  if (candidates.empty()) {
    std::fprintf(stderr,
                 "Fatal error: VADThresholdCalibrator.calibrate needs at least one candidate\n");
    std::abort();
  }
  VADCalibrationReport report;
  report.recommended = candidates.front();
  // Without traces the candidates keep their given order with zero scores, and the first one stays
  // recommended.
  if (traces.empty()) {
    for (const auto& p : candidates) report.rankedCandidates.push_back({p, 0, 0, 0, 0});
    return report;
  }
  for (std::size_t i = 0; i < traces.size(); ++i) {
    auto& t = traces[i];
    if (t.expectedSpeechMask && t.expectedSpeechMask->size() != t.probabilities.size()) {
      report.warnings.push_back(
          "Trace " + std::to_string(i) + ": mask length (" +
          std::to_string(t.expectedSpeechMask->size()) + ") \u2260 probability length (" +
          std::to_string(t.probabilities.size()) + "); treating as unlabeled");
      // The traces were taken by value, so dropping a mask here does not touch the caller's data.
      // It also keeps the precondition of evaluateCandidate.
      t.expectedSpeechMask.reset();
    }
  }
  report.rankedCandidates.reserve(candidates.size());
  for (const auto& p : candidates) report.rankedCandidates.push_back(evaluateCandidate(p, traces));
  // Stability matters for ties: equal scores keep the candidates' order, so the earliest of the
  // best is recommended.
  std::stable_sort(report.rankedCandidates.begin(), report.rankedCandidates.end(),
                   [](const VADCalibrationCandidate& a, const VADCalibrationCandidate& b) {
                     return a.score > b.score;
                   });
  report.recommended = report.rankedCandidates.front().profile;
  return report;
}

namespace {

// The recording at 16 kHz; a rate below 1 is refused.
std::vector<float> at16kHz(const std::vector<float>& samples, int64_t sampleRate) {
  if (sampleRate < 1) {
    throw core::SonarelError::invalidAudio("Sample rate must be positive, got " +
                                           std::to_string(sampleRate));
  }
  return sampleRate == 16000 ? samples
                             : core::AudioDSPUtilities::resampleLinear(samples, sampleRate, 16000);
}

// The trace of a recording without samples. It has zero chunks, so a mask fits only if it is
// absent or empty.
VADCalibrationTrace emptyTrace(const std::optional<std::vector<bool>>& mask) {
  if (mask && !mask->empty())
    throw VADCalibrationTraceError::maskLengthMismatch(static_cast<int64_t>(mask->size()), 0);
  return {{}, mask};
}

// One probability per chunk of the engine's variant, the last chunk zero-padded.
VADCalibrationTrace traceOf(const std::vector<float>& audio, VADPredicting& engine,
                            const std::optional<std::vector<bool>>& mask) {
  const auto chunk = static_cast<std::size_t>(chunkSamples(engine.variant()));
  std::vector<float> buffer(chunk);
  std::vector<float> probabilities;
  // Rounds up to whole chunks: 1000 samples in chunks of 256 give (1000 + 255) / 256 = 4.
  probabilities.reserve((audio.size() + chunk - 1) / chunk);
  for (std::size_t start = 0; start < audio.size(); start += chunk) {
    const std::size_t n = std::min(chunk, audio.size() - start);
    std::copy(audio.begin() + static_cast<std::ptrdiff_t>(start),
              audio.begin() + static_cast<std::ptrdiff_t>(start + n), buffer.begin());
    // The buffer is reused, so a short last chunk has to overwrite what the previous chunk left
    // behind its n samples. For a full chunk the range is empty.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
    probabilities.push_back(engine.predict(buffer));
  }
  // Mask entries stand for chunks, not samples, so 1000 samples in chunks of 256 need a mask of 4.
  if (mask && mask->size() != probabilities.size()) {
    throw VADCalibrationTraceError::maskLengthMismatch(static_cast<int64_t>(mask->size()),
                                                       static_cast<int64_t>(probabilities.size()));
  }
  return {std::move(probabilities), mask};
}

}  // namespace

VADCalibrationTrace VADCalibrationTraceBuilder::makeTrace(
    const std::vector<float>& samples, int64_t sampleRate, VADModelVariant variant,
    platform::coreml::ComputeUnits computeUnits, const std::optional<std::vector<bool>>& mask) {
  const std::vector<float> audio = at16kHz(samples, sampleRate);
  if (audio.empty()) return emptyTrace(mask);  // no engine is built
  VADEngine::Config config;
  config.variant = variant;
  // TEN VAD gets the bnns backend whatever compute units were asked for.
  if (variant == VADModelVariant::tenVad) {
    config.backend = ComputeBackend::bnns;
  } else {
    using platform::coreml::ComputeUnits;
    switch (computeUnits) {
      case ComputeUnits::cpuOnly: config.backend = ComputeBackend::cpu; break;
      case ComputeUnits::cpuAndGPU: config.backend = ComputeBackend::gpu; break;
      case ComputeUnits::all: config.backend = ComputeBackend::auto_; break;
      case ComputeUnits::cpuAndNeuralEngine: config.backend = ComputeBackend::ane; break;
      default: config.backend = ComputeBackend::auto_; break;
    }
  }
  std::unique_ptr<VADPredicting> engine = VADEngine::makeEngine(config);
  return traceOf(audio, *engine, mask);
}

VADCalibrationTrace VADCalibrationTraceBuilder::makeTrace(
    const std::vector<float>& samples, int64_t sampleRate, VADPredicting& engine,
    const std::optional<std::vector<bool>>& mask) {
  const std::vector<float> audio = at16kHz(samples, sampleRate);
  // Returns before the engine is touched, so its state stays as the caller left it.
  if (audio.empty()) return emptyTrace(mask);
  return traceOf(audio, engine, mask);
}

VADCalibrationReport VADCalibrationToolkit::calibrate(
    const std::vector<float>& samples, int64_t sampleRate, VADModelVariant variant,
    platform::coreml::ComputeUnits computeUnits,
    const std::optional<std::vector<bool>>& expectedSpeechMask,
    const std::optional<std::vector<VADThresholdProfile>>& candidates) {
  // A mask of the wrong length throws here, so it does not reach the warning path of calibrate.
  VADCalibrationTrace trace = VADCalibrationTraceBuilder::makeTrace(
      samples, sampleRate, variant, computeUnits, expectedSpeechMask);
  // Only an absent list selects the default grid. A list that is present but empty is passed on
  // and aborts in calibrate.
  return VADThresholdCalibrator::calibrate(
      {std::move(trace)}, candidates ? *candidates : VADThresholdCalibrator::defaultCandidates());
}

}  // namespace sonarel::vad
