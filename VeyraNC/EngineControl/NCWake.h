#pragma once

// The system's "did wake" notification on Linux: logind's PrepareForSleep(false)
// signal on the system bus where there is one, otherwise a jump of the boot
// clock (which counts suspend) against the monotonic clock (which does not).
// Wakes are delivered on the main run loop.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "VeyraNC/EngineControl/NCControllerServices.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

// Detects a suspend by sampling how far the boot clock has run ahead of the
// monotonic clock: a growth of at least `threshold` between two samples is
// a wake. Samples on a repeating timer of the main loop.
class BootClockWakeDetector final : public NCWakeSource {
 public:
  using Duration = std::chrono::nanoseconds;
  // Boot clock minus monotonic clock, now.
  using OffsetReader = std::function<Duration()>;

  static constexpr Duration kDefaultInterval = std::chrono::seconds(2);
  static constexpr Duration kDefaultThreshold = std::chrono::seconds(1);

  BootClockWakeDetector(platform::concurrency::RunLoop& mainLoop, OffsetReader reader = {},
                        Duration interval = kDefaultInterval,
                        Duration threshold = kDefaultThreshold);
  ~BootClockWakeDetector() override;

  void observe(std::function<void()> onWake) override;

  // CLOCK_BOOTTIME - CLOCK_MONOTONIC.
  static Duration systemOffset();

 private:
  platform::concurrency::RunLoop& loop_;
  OffsetReader reader_;
  Duration interval_;
  Duration threshold_;
  platform::concurrency::TimerHandle timer_;
};

// logind's PrepareForSleep(false) on the system bus, read on a thread of its own.
class LogindWakeSource final : public NCWakeSource {
 public:
  // Nothing when no system bus can be reached or the match cannot be added.
  static std::unique_ptr<LogindWakeSource> connect(platform::concurrency::RunLoop& mainLoop);
  ~LogindWakeSource() override;

  void observe(std::function<void()> onWake) override;

 private:
  struct Bus;
  LogindWakeSource(platform::concurrency::RunLoop& mainLoop, std::unique_ptr<Bus> bus);
  void run();

  platform::concurrency::RunLoop& loop_;
  std::unique_ptr<Bus> bus_;
  std::shared_ptr<std::function<void()>> onWake_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The production wake source: logind where reachable, else the boot-clock detector.
std::shared_ptr<NCWakeSource> makeSystemWakeSource(platform::concurrency::RunLoop& mainLoop);

}  // namespace veyra::nc
