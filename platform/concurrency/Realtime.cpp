// Real-time scheduling of the calling thread, and audio workgroups.
#include "platform/concurrency/Realtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace platform::concurrency {
namespace {
// 0: real scheduling; 1: simulated refusal; 2: simulated grant.
std::atomic<int> gSimulation{0};
thread_local bool tSimulatedRealtime = false;

// The calling thread's SCHED_RESET_ON_FORK, which a policy change must keep (an
// unprivileged thread may not clear it; RealtimeKit sets it). The kernel is asked, not
// pthread_getschedparam, which answers what glibc remembers of its own calls.
int resetOnForkFlag() noexcept {
  const int policy = ::sched_getscheduler(0);
  return policy < 0 ? 0 : (policy & SCHED_RESET_ON_FORK);
}
}  // namespace

void simulateRealtimePermission(std::optional<bool> granted) noexcept {
  gSimulation.store(granted ? (*granted ? 2 : 1) : 0, std::memory_order_release);
}

bool tryPromoteToRealtime(Duration period, Duration computation, Duration constraint) noexcept {
  if (computation <= Duration{0} || constraint < computation || period < constraint) return false;
  if (const int simulation = gSimulation.load(std::memory_order_acquire); simulation != 0) {
    tSimulatedRealtime = simulation == 2;
    return tSimulatedRealtime;
  }
  const int low = ::sched_get_priority_min(SCHED_FIFO);
  const int high = ::sched_get_priority_max(SCHED_FIFO);
  if (low < 0 || high < 0) return false;
  sched_param param{};
  // Modest real-time priority, the usual choice for audio threads.
  param.sched_priority = std::clamp(low + 9, low, high);
  return ::sched_setscheduler(0, SCHED_FIFO | resetOnForkFlag(), &param) == 0;
}

void revertToStandardPolicy() noexcept {
  tSimulatedRealtime = false;
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_OTHER | resetOnForkFlag(), &param);
}

bool isRealtimeThread() noexcept {
  if (tSimulatedRealtime) return true;
  const int policy = ::sched_getscheduler(0);
  if (policy < 0) return false;
  return (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ||
         (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR;
}

std::shared_ptr<Workgroup> Workgroup::createAudioWorkInterval(std::string name) {
  return std::shared_ptr<Workgroup>(new Workgroup(std::move(name)));
}

int Workgroup::join(JoinToken& token) {
  std::lock_guard lock(mutex_);
  const auto self = std::this_thread::get_id();
  if (members_.count(self)) return EALREADY;
  members_.insert(self);
  token = JoinToken{nextToken_++, self};
  return 0;
}

void Workgroup::leave(const JoinToken& token) {
  std::lock_guard lock(mutex_);
  if (token.id == 0 || token.thread != std::this_thread::get_id()) return;
  members_.erase(token.thread);
  if (members_.empty()) intervalOpen_ = false;
}

bool Workgroup::isMember(std::thread::id thread) const {
  std::lock_guard lock(mutex_);
  return members_.count(thread) != 0;
}

int Workgroup::intervalStart(std::uint64_t startTicks, std::uint64_t deadlineTicks) {
  std::lock_guard lock(mutex_);
  if (!members_.count(std::this_thread::get_id())) return EPERM;
  if (deadlineTicks < startTicks) return EINVAL;
  if (intervalOpen_) return EBUSY;
  intervalOpen_ = true;
  return 0;
}

int Workgroup::intervalFinish() {
  std::lock_guard lock(mutex_);
  if (!intervalOpen_) return EINVAL;
  intervalOpen_ = false;
  return 0;
}

}  // namespace platform::concurrency
