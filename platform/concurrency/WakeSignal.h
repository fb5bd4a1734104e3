#pragma once
// A wake-up for one waiting thread that a real-time thread may give: `notify`
// runs on any thread (audio callbacks included), `waitFor` on the one waiter.
//
// `notify` never blocks, locks or allocates; it makes a system call (a futex
// wake) only when the waiter is asleep. A notification given while nobody waits
// is kept, so the next `waitFor` returns at once: nothing is missed between the
// waiter's last look at its work and its going to sleep.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::concurrency {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  /// Wakes the waiter, or lets its next wait return at once.
  void notify() noexcept;
  /// Sleeps until notified or until `timeout` has passed, and takes the
  /// notification. Answers whether a notification was taken. One waiter at a time.
  bool waitFor(std::chrono::nanoseconds timeout) noexcept;

  /// Futex wakes issued so far (for tests: a notify without a sleeper issues none).
  std::uint64_t wakeCalls() const noexcept { return wakeCalls_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kIdle = 0, kNotified = 1, kSleeping = 2;
  std::atomic<std::uint32_t> word_{kIdle};
  std::atomic<std::uint64_t> wakeCalls_{0};
};

}  // namespace platform::concurrency
