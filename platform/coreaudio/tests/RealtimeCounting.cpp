#include "RealtimeCounting.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <new>

namespace rt = platform::coreaudio::realtime;

namespace {
void noteAllocation() {
    if (rt::inRealtimeSection()) rt::counters().allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t size) {
    noteAllocation();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    noteAllocation();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if defined(__SANITIZE_THREAD__)
namespace platform::coreaudio::testing {
bool countsLocks() { return false; }
}  // namespace platform::coreaudio::testing
#else
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Fn = int (*)(pthread_mutex_t*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (rt::inRealtimeSection()) rt::counters().lockAcquisitions.fetch_add(1, std::memory_order_relaxed);
    return real(mutex);
}
namespace platform::coreaudio::testing {
bool countsLocks() { return true; }
}  // namespace platform::coreaudio::testing
#endif
