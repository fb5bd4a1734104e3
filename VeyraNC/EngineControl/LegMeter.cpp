// Level meter of one leg: written by the pipeline's worker thread, read on the main actor.
#include "VeyraNC/EngineControl/LegMeter.h"

#include <cmath>

#include "VeyraAudioPipeline/PipelineReports.h"

namespace veyra::nc {

// Converts each hop's peaks to decibels and keeps a smoothed reduction that moves only while there
// is audible input, active cancellation and a gate that is not closed.
float peakDecibels(float peak) noexcept {
  // Written as a negated comparison so that NaN, which fails every ordering test, also lands on
  // the floor.
  if (!(peak > 1e-9f)) return -96.0f;
  if (std::isinf(peak)) return -96.0f;
  return 20.0f * std::log10(peak);
}

void LegMeter::update(const veyra::pipeline::PipelineHopMetrics& metrics) noexcept {
  const float raw = peakDecibels(metrics.inputPeak);
  const float cleaned = peakDecibels(metrics.outputPeak);
  const bool measures = raw > -45.0f && metrics.ncActive &&
                        metrics.vadState != veyra::pipeline::PipelineVADGateState::closed;
  std::lock_guard guard(lock_);
  state_.rawDb = raw;
  state_.cleanedDb = cleaned;
  if (measures) {
    float d = raw - cleaned;
    if (d < 0) d = 0;
    // The first measurement is taken whole; later ones count 2 %, so 10 dB followed by 20 dB gives
    // 10.2 dB.
    if (state_.hasReduction) d = 0.02f * d + 0.98f * state_.reductionDb;
    state_.reductionDb = d;
    state_.hasReduction = true;
  }
}

void LegMeter::reset() noexcept {
  std::lock_guard guard(lock_);
  state_ = LegLevels::idle();
}

LegLevels LegMeter::snapshot() const noexcept {
  std::lock_guard guard(lock_);
  return state_;
}

}  // namespace veyra::nc
