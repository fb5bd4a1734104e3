// Keeps an output device on its own clock fed at a target backlog.
#pragma once

#include <cstdint>

namespace veyra::pipeline {

/// Keeps an output device that runs on its own clock fed at a target backlog:
/// once per tick it answers how many frames the next output hop should carry
/// (one more, one fewer or the nominal count). It learns the device's relative
/// rate error from the frames the device consumed and adds a proportional
/// correction on the backlog. Single-threaded.
class OutputDriftController final {
 public:
  enum class RouteType { bluetooth, wired };

  struct Configuration {
    double nominalSampleRate = 48000;
    std::int64_t framesPerHop = 480;
    /// Carried for the caller; the tick does not consult it.
    std::uint64_t tickIntervalNs = 250'000'000;
    double gradientEMAAlpha = 0.2;
    std::int64_t deadbandFrames = 24;
    double backlogPGain = 0.005;
    double rateClamp = 0.005;
    std::int64_t targetBacklogFrames = 1200;
    std::int64_t warmingTicksRequired = 4;
    /// Carried for the caller; the tick does not consult it.
    std::int64_t warmingBacklogTolerance = 240;
    std::int64_t idleBacklogThreshold = 240;

    /// A Bluetooth route: 2400 frames of target backlog.
    static Configuration bluetooth(double nominalSampleRate, std::int64_t framesPerHop);
    /// A wired route: 1200 frames of target backlog.
    static Configuration wired(double nominalSampleRate, std::int64_t framesPerHop);
    static Configuration forRoute(RouteType route, double nominalSampleRate,
                                  std::int64_t framesPerHop);

    friend bool operator==(const Configuration&, const Configuration&) = default;
  };

  struct StateSnapshot {
    double gHat = 0;
    double budget = 0;
    bool warming = true;
    std::int64_t warmingTicks = 0;
    std::int64_t lastBacklog = 0;
    std::int64_t totalDrops = 0;
    std::int64_t totalInsertions = 0;
    std::int64_t totalIdleTicks = 0;

    friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
  };

  explicit OutputDriftController(const Configuration& configuration)
      : configuration_(configuration) {}

  /// `hostTimeNs` must not go backwards and `framesConsumed` (the device's
  /// running total) must not shrink between ticks without a `reset`; either is
  /// a programming error and stops the process.
  std::int64_t tick(std::uint64_t hostTimeNs, std::uint64_t framesConsumed,
                    std::int64_t backlogFrames);
  StateSnapshot snapshot() const noexcept;
  /// Back to the uninitialised, warming state; the three totals are kept.
  void reset() noexcept;

  const Configuration& configuration() const noexcept { return configuration_; }

 private:
  void updateEstimate(std::uint64_t hostTimeNs, std::uint64_t framesConsumed);
  void remember(std::uint64_t hostTimeNs, std::uint64_t framesConsumed) noexcept {
    lastTickHostNs_ = hostTimeNs;
    lastFramesConsumed_ = framesConsumed;
  }

  Configuration configuration_;
  double gHat_ = 0;
  double budget_ = 0;
  std::uint64_t lastTickHostNs_ = 0;
  std::uint64_t lastFramesConsumed_ = 0;
  bool warming_ = true;
  std::int64_t warmingTicks_ = 0;
  std::int64_t lastBacklog_ = 0;
  std::int64_t totalDrops_ = 0;
  std::int64_t totalInsertions_ = 0;
  std::int64_t totalIdleTicks_ = 0;
  bool initialized_ = false;
};

}  // namespace veyra::pipeline
