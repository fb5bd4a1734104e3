#pragma once

// Lock counting for tests. Linking testsupport interposes the pthread mutex
// and reader-writer lock acquisitions (lock, trylock, timed and clock forms),
// which std::mutex, std::timed_mutex, std::shared_mutex and
// std::condition_variable use; acquisitions made on threads armed on a
// LockCounter are counted, then the real function runs.
//
//   LockScope scope;                  // arms this thread
//   ring.push(...);
//   EXPECT_EQ(scope.acquisitions(), 0u);
//
// Another thread is armed from inside it with LockCounter::Arm, as for
// AllocationCounter.

#include <atomic>
#include <cstdint>

namespace testsupport {

class LockCounter {
 public:
  LockCounter() = default;
  LockCounter(const LockCounter&) = delete;
  LockCounter& operator=(const LockCounter&) = delete;

  // Lock and try-lock calls (successful or not).
  std::uint64_t acquisitions() const noexcept {
    return acquisitions_.load(std::memory_order_acquire);
  }
  void reset() noexcept { acquisitions_.store(0, std::memory_order_release); }
  void record() noexcept { acquisitions_.fetch_add(1, std::memory_order_relaxed); }

  class Arm {
   public:
    explicit Arm(LockCounter& counter) noexcept;
    ~Arm();
    Arm(const Arm&) = delete;
    Arm& operator=(const Arm&) = delete;

   private:
    LockCounter* previous_;
  };

 private:
  std::atomic<std::uint64_t> acquisitions_{0};
};

class LockScope {
 public:
  LockScope() noexcept : arm_(counter_) {}
  std::uint64_t acquisitions() const noexcept { return counter_.acquisitions(); }
  void reset() noexcept { counter_.reset(); }
  LockCounter& counter() noexcept { return counter_; }

 private:
  LockCounter counter_;
  LockCounter::Arm arm_;
};

LockCounter* currentLockCounter() noexcept;

}  // namespace testsupport
