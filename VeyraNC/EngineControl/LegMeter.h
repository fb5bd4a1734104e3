#pragma once

// One leg's level meter: the pipeline's worker thread writes the levels of
// every hop (update), the main actor copies them ten times a second
// (snapshot) and clears them on stop (reset). The short-held lock is the only
// lock the pipeline and the controller share; it is never taken inside an
// audio callback.

#include <mutex>

#include "platform/concurrency/Lock.h"

namespace veyra::pipeline {
struct PipelineHopMetrics;
}

namespace veyra::nc {

// A leg's latest levels, in dBFS (reduction in dB).
struct LegLevels {
  float rawDb = -96.0f;
  float cleanedDb = -96.0f;
  float reductionDb = 0.0f;
  bool hasReduction = false;

  static LegLevels idle() { return {}; }
  bool operator==(const LegLevels&) const = default;
};

// 20·log10(peak), or -96 at or below 1e-9 (NaN counts as silence).
float peakDecibels(float peak) noexcept;

class LegMeter final {
 public:
  // Worker thread, once per hop; allocates nothing.
  void update(const veyra::pipeline::PipelineHopMetrics& metrics) noexcept;
  void reset() noexcept;
  LegLevels snapshot() const noexcept;

 private:
  mutable platform::concurrency::UnfairLock lock_;
  LegLevels state_;
};

}  // namespace veyra::nc
