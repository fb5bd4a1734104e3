#pragma once

// The clock of engine control's bookkeeping (failure policy, notices): it keeps
// counting while the system sleeps and never steps, so "300 s of running" or
// "120 s since the last failure" mean real elapsed time across sleep and
// wall-clock changes. Production reads the system's continuous clock; tests
// inject a manual one.

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/concurrency/Clock.h"

namespace veyra::nc {

using NCTime = platform::concurrency::ContinuousClock::time_point;
using NCDuration = platform::concurrency::ContinuousClock::duration;

class NCClock {
 public:
  virtual ~NCClock() = default;
  virtual NCTime now() const = 0;

  // The system's continuous clock (time since boot, suspend included).
  static std::shared_ptr<NCClock> system();
};

// A clock that moves only when told to. Thread-safe.
class ManualNCClock final : public NCClock {
 public:
  explicit ManualNCClock(NCTime start = NCTime(std::chrono::hours(1)))
      : now_(start.time_since_epoch().count()) {}
  NCTime now() const override { return NCTime(NCDuration(now_.load())); }
  void set(NCTime time) { now_.store(time.time_since_epoch().count()); }
  void advance(NCDuration by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<NCDuration::rep> now_;
};

}  // namespace veyra::nc
