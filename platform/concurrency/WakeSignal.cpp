#include "platform/concurrency/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace platform::concurrency {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* address(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void WakeSignal::notify() noexcept {
  if (word_.exchange(kNotified, std::memory_order_acq_rel) != kSleeping) return;
  wakeCalls_.fetch_add(1, std::memory_order_relaxed);
  ::syscall(SYS_futex, address(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WakeSignal::waitFor(std::chrono::nanoseconds timeout) noexcept {
  std::uint32_t expected = kIdle;
  if (!word_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    // Notified since the last wait: take it without sleeping.
    word_.store(kIdle, std::memory_order_release);
    return true;
  }
  if (timeout.count() > 0) {
    timespec relative{};
    relative.tv_sec = static_cast<std::time_t>(timeout.count() / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    // Sleeps only while the word still says "sleeping"; a notify in between
    // changes it and the call returns at once. An interruption or a spurious
    // return ends the wait early, which the caller's loop absorbs.
    ::syscall(SYS_futex, address(word_), FUTEX_WAIT_PRIVATE, kSleeping, &relative, nullptr, 0);
  }
  return word_.exchange(kIdle, std::memory_order_acq_rel) == kNotified;
}

}  // namespace platform::concurrency
