// Lock counting for tests: the pthread lock functions, counted on armed threads.
#include "testsupport/LockCounting.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace testsupport {

namespace {

// Puts wrappers in front of the pthread lock functions: a call on an armed thread adds one to that
// thread's counter, then goes on to the real function. This thread-local pointer joins the two
// halves, set by LockCounter::Arm and read by noteLock; while it is null, locks pass uncounted.
// The initial-exec model reads it without __tls_get_addr, which could allocate in the middle of a
// lock.
thread_local LockCounter* tLockCounter __attribute__((tls_model("initial-exec"))) = nullptr;

inline void noteLock() noexcept {
  if (LockCounter* counter = tLockCounter) counter->record();
}

// The next definition in lookup order: libc's function, or a sanitizer's
// interceptor when one is loaded. Looked up once, on first use.
template <typename Fn>
Fn next(const char* name) noexcept {
  // RTLD_NEXT searches only after the object holding this code; a plain lookup could find the
  // wrapper itself and recurse without end. On null the wrapper answers ENOSYS and counts nothing.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Keeps the pointer it replaces, so arms nest: an inner arm takes the counts until it goes, and
// the outer counter misses them. Destroy it on the thread that made it, before its counter.
LockCounter::Arm::Arm(LockCounter& counter) noexcept : previous_(tLockCounter) {
  tLockCounter = &counter;
}

LockCounter::Arm::~Arm() { tLockCounter = previous_; }

LockCounter* currentLockCounter() noexcept { return tLockCounter; }

}  // namespace testsupport

using MutexFn = int (*)(pthread_mutex_t*);
using MutexTimedFn = int (*)(pthread_mutex_t*, const struct timespec*);
using MutexClockFn = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
using RwFn = int (*)(pthread_rwlock_t*);
using RwTimedFn = int (*)(pthread_rwlock_t*, const struct timespec*);
using RwClockFn = int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*);

// No function-local statics here: their guards may take a mutex themselves.
#define VEYRA_INTERPOSE(fn_type, name, params, args)            \
  namespace {                                                   \
  std::atomic<fn_type> real_##name{nullptr};                    \
  }                                                             \
  extern "C" int name params {                                  \
    fn_type real = real_##name.load(std::memory_order_acquire); \
    if (real == nullptr) {                                      \
      real = testsupport::next<fn_type>(#name);                 \
      if (real == nullptr) return ENOSYS;                       \
      real_##name.store(real, std::memory_order_release);       \
    }                                                           \
    testsupport::noteLock();                                    \
    return real args;                                           \
  }

// The name is both the exported symbol and the string looked up, so it must match the pthread
// function exactly. Counting precedes the real call: a trylock that answers EBUSY still counts
// one.
VEYRA_INTERPOSE(MutexFn, pthread_mutex_lock, (pthread_mutex_t * m), (m))
VEYRA_INTERPOSE(MutexFn, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
VEYRA_INTERPOSE(MutexTimedFn, pthread_mutex_timedlock,
                (pthread_mutex_t * m, const struct timespec* t), (m, t))
VEYRA_INTERPOSE(MutexClockFn, pthread_mutex_clocklock,
                (pthread_mutex_t * m, clockid_t c, const struct timespec* t), (m, c, t))
VEYRA_INTERPOSE(RwFn, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
VEYRA_INTERPOSE(RwFn, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
VEYRA_INTERPOSE(RwFn, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
VEYRA_INTERPOSE(RwFn, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
VEYRA_INTERPOSE(RwTimedFn, pthread_rwlock_timedrdlock,
                (pthread_rwlock_t * l, const struct timespec* t), (l, t))
VEYRA_INTERPOSE(RwTimedFn, pthread_rwlock_timedwrlock,
                (pthread_rwlock_t * l, const struct timespec* t), (l, t))
VEYRA_INTERPOSE(RwClockFn, pthread_rwlock_clockrdlock,
                (pthread_rwlock_t * l, clockid_t c, const struct timespec* t), (l, c, t))
VEYRA_INTERPOSE(RwClockFn, pthread_rwlock_clockwrlock,
                (pthread_rwlock_t * l, clockid_t c, const struct timespec* t), (l, c, t))

#undef VEYRA_INTERPOSE
