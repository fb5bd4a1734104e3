// Keeps an output device on its own clock fed at a target backlog.
#include "VeyraAudioPipeline/OutputDriftController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace veyra::pipeline {

namespace {

// Decides for each tick how many frames the next hop should hold: the nominal count, one more or
// one fewer. Each tick compares the frames the device consumed with the host time elapsed and
// smooths the relative rate error. That error and the backlog's distance from its target feed a
// fractional budget, and a whole frame is inserted or dropped once the budget reaches one. Host
// time and consumed count must never decrease between ticks; a reset starts the measurement and
// warm-up again.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "OutputDriftController: precondition failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

OutputDriftController::Configuration OutputDriftController::Configuration::bluetooth(
    double nominalSampleRate, std::int64_t framesPerHop) {
  Configuration c;
  c.nominalSampleRate = nominalSampleRate;
  c.framesPerHop = framesPerHop;
  // The target is a fixed frame count, whatever the sample rate: 2400 frames last 50 ms at 48000
  // Hz.
  c.targetBacklogFrames = 2400;
  return c;
}

OutputDriftController::Configuration OutputDriftController::Configuration::wired(
    double nominalSampleRate, std::int64_t framesPerHop) {
  Configuration c;
  c.nominalSampleRate = nominalSampleRate;
  c.framesPerHop = framesPerHop;
  c.targetBacklogFrames = 1200;
  return c;
}

OutputDriftController::Configuration OutputDriftController::Configuration::forRoute(
    RouteType route, double nominalSampleRate, std::int64_t framesPerHop) {
  // Any route other than bluetooth gets the wired target, half as large.
  return route == RouteType::bluetooth ? bluetooth(nominalSampleRate, framesPerHop)
                                       : wired(nominalSampleRate, framesPerHop);
}

void OutputDriftController::updateEstimate(std::uint64_t hostTimeNs, std::uint64_t framesConsumed) {
  require(hostTimeNs >= lastTickHostNs_, "host time went backwards");
  require(framesConsumed >= lastFramesConsumed_, "consumed frame count went backwards");
  // The elapsed time becomes a divisor, so tick calls this only when the host time has changed.
  const double seconds = static_cast<double>(hostTimeNs - lastTickHostNs_) / 1e9;
  const double frames = static_cast<double>(framesConsumed - lastFramesConsumed_);
  const double clamp = configuration_.rateClamp;
  // Clamping before smoothing limits how far a single irregular interval can pull the estimate.
  const double g =
      std::clamp(frames / seconds / configuration_.nominalSampleRate - 1.0, -clamp, clamp);
  const double alpha = configuration_.gradientEMAAlpha;
  gHat_ = (1.0 - alpha) * gHat_ + alpha * g;
}

std::int64_t OutputDriftController::tick(std::uint64_t hostTimeNs, std::uint64_t framesConsumed,
                                         std::int64_t backlogFrames) {
  const std::int64_t n = configuration_.framesPerHop;
  lastBacklog_ = backlogFrames;

  // The first tick has no earlier reading to compare with, so it only sets the baseline.
  if (!initialized_) {
    initialized_ = true;
    remember(hostTimeNs, framesConsumed);
    return n;
  }

  if (warming_) {
    // Warm-up trains the rate estimate but leaves the budget alone, so hops stay nominal. A tick
    // with unchanged host time still counts towards its end.
    if (hostTimeNs != lastTickHostNs_) updateEstimate(hostTimeNs, framesConsumed);
    warmingTicks_ += 1;
    if (warmingTicks_ >= configuration_.warmingTicksRequired) {
      warming_ = false;
      warmingTicks_ = 0;
    }
    remember(hostTimeNs, framesConsumed);
    return n;
  }

  // A backlog this low changes neither the estimate nor the budget.
  if (backlogFrames < configuration_.idleBacklogThreshold) {
    totalIdleTicks_ += 1;
    remember(hostTimeNs, framesConsumed);
    return n;
  }

  if (hostTimeNs == lastTickHostNs_) return n;

  const double dt = static_cast<double>(hostTimeNs - lastTickHostNs_) / 1e9;
  updateEstimate(hostTimeNs, framesConsumed);
  // A device running fast raises the budget. At 48000 Hz with ticks 10 ms apart, an estimate of
  // 0.0001 adds 0.048 a tick, so about 21 ticks bring one insertion.
  budget_ += dt * configuration_.nominalSampleRate * gHat_;
  const std::int64_t e = backlogFrames - configuration_.targetBacklogFrames;
  // Beyond the deadband the whole error counts, not just the part outside it; a backlog above
  // target pushes towards drops.
  if (std::llabs(e) > configuration_.deadbandFrames)
    budget_ -= configuration_.backlogPGain * static_cast<double>(e);
  remember(hostTimeNs, framesConsumed);

  if (budget_ >= 1.0) {
    // Only one frame is taken off, so the fraction carries over and a hop never changes by more
    // than one.
    budget_ -= 1.0;
    totalInsertions_ += 1;
    return n + 1;
  }
  if (budget_ <= -1.0) {
    budget_ += 1.0;
    totalDrops_ += 1;
    return n - 1;
  }
  return n;
}

OutputDriftController::StateSnapshot OutputDriftController::snapshot() const noexcept {
  return StateSnapshot{gHat_,        budget_,     warming_,         warmingTicks_,
                       lastBacklog_, totalDrops_, totalInsertions_, totalIdleTicks_};
}

void OutputDriftController::reset() noexcept {
  // The insertion, drop and idle totals are not cleared here and keep counting across resets.
  gHat_ = 0;
  budget_ = 0;
  lastTickHostNs_ = 0;
  lastFramesConsumed_ = 0;
  warming_ = true;
  warmingTicks_ = 0;
  lastBacklog_ = 0;
  initialized_ = false;
}

}  // namespace veyra::pipeline
