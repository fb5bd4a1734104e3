// Allocation counting for tests: the global allocation functions, counted on armed threads.
#include "testsupport/AllocationCounting.h"

#include <cerrno>
#include <cstdlib>
#include <malloc.h>
#include <new>

// Outside sanitizer builds the C allocation functions are replaced too (the
// sanitizers own malloc there), forwarding to the C library's allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEYRA_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEYRA_COUNT_MALLOC 0
#endif
#endif
#ifndef VEYRA_COUNT_MALLOC
#define VEYRA_COUNT_MALLOC 1
#endif

#if VEYRA_COUNT_MALLOC
extern "C" {
// Counts memory allocations by standing in for the global operator new and delete and, outside
// sanitizer builds, for the C allocation functions too. A thread-local pointer names the counter
// the current thread is armed on; while it is null, calls pass through uncounted. An operator new
// goes through allocate or allocateAligned to the C function, which records the call and forwards
// it to the C library's own entry points declared here. In sanitizer builds the operators record
// the call themselves. Nothing on the recording path may allocate, or it would enter itself again.
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void __libc_free(void* pointer) noexcept;
}
#endif

namespace testsupport {

namespace {
// initial-exec: reading it never allocates (the replacement new runs inside it).
thread_local AllocationCounter* tCounter __attribute__((tls_model("initial-exec"))) = nullptr;

inline void noteAllocation(std::size_t size) noexcept {
  // Recording is just atomic additions on a counter that already exists, so it cannot call back
  // into the allocator.
  if (AllocationCounter* counter = tCounter) counter->recordAllocation(size);
}

inline void noteDeallocation(void* pointer) noexcept {
  // Freeing null is legal and releases nothing, so it is not counted.
  if (pointer == nullptr) return;
  if (AllocationCounter* counter = tCounter) counter->recordDeallocation();
}

// With the C functions replaced, operator new is counted inside malloc.
#if VEYRA_COUNT_MALLOC
inline void noteNew(std::size_t) noexcept {}
inline void noteDelete(void*) noexcept {}
#else
// Here malloc is not replaced, so the operators must count; doing so in the other build as well
// would count each new twice.
inline void noteNew(std::size_t size) noexcept { noteAllocation(size); }
inline void noteDelete(void* pointer) noexcept { noteDeallocation(pointer); }
#endif

void* allocate(std::size_t size) {
  noteNew(size);
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null,
  // which would look like a failure here.
  if (size == 0) size = 1;
  // The standard protocol for operator new: an installed handler may release memory and return,
  // after which the allocation is tried again. The loop ends with success, with no handler
  // installed, or with the handler throwing.
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  noteNew(size);
  if (size == 0) size = 1;
  std::size_t align = static_cast<std::size_t>(alignment);
  // posix_memalign refuses alignments below the size of a pointer, so with 8-byte pointers a
  // request for 4 is raised to 8.
  if (align < sizeof(void*)) align = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size) == 0) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* pointer) noexcept {
  noteDelete(pointer);
  std::free(pointer);
}

}  // namespace

void AllocationCounter::reset() noexcept {
  // The three values are cleared one after another, so a thread recording at the same time can
  // leave them out of step; reset while no other armed thread is allocating.
  allocations_.store(0, std::memory_order_release);
  deallocations_.store(0, std::memory_order_release);
  bytes_.store(0, std::memory_order_release);
}

// The former counter is remembered, so an inner Arm takes over the counting and hands it back when
// it ends.
AllocationCounter::Arm::Arm(AllocationCounter& counter) noexcept : previous_(tCounter) {
  tCounter = &counter;
}

// This writes the pointer of the thread it runs on, so an Arm has to be destroyed on the thread
// that created it, innermost first.
AllocationCounter::Arm::~Arm() { tCounter = previous_; }

AllocationCounter* currentAllocationCounter() noexcept { return tCounter; }

bool countsCAllocations() noexcept { return VEYRA_COUNT_MALLOC != 0; }

}  // namespace testsupport

#if VEYRA_COUNT_MALLOC
extern "C" {

void* malloc(std::size_t size) noexcept {
  testsupport::noteAllocation(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  testsupport::noteAllocation(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
  // Growing or shrinking may move the block: counted as an allocation.
  testsupport::noteAllocation(size);
  // Forwarded in one step, so a moved block adds no deallocation: realloc to 100 bytes counts as
  // one allocation of 100 bytes and nothing else.
  return __libc_realloc(pointer, size);
}

void free(void* pointer) noexcept {
  testsupport::noteDeallocation(pointer);
  __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  testsupport::noteAllocation(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  testsupport::noteAllocation(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  // Rejected calls are not counted. With 8-byte pointers, 4 is too small and 24 is no power of
  // two, since 24 & 23 is 16.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  testsupport::noteAllocation(size);
  void* p = __libc_memalign(alignment, size);
  // The caller's pointer is written only on success.
  if (p == nullptr) return ENOMEM;
  *result = p;
  return 0;
}

}  // extern "C"
#endif

// Replacement global allocation functions (all standard variants).
void* operator new(std::size_t size) { return testsupport::allocate(size); }
void* operator new[](std::size_t size) { return testsupport::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // This form is noexcept and reports failure as null; an exception from allocate or from the new
  // handler would otherwise end the program.
  try {
    return testsupport::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testsupport::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return testsupport::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return testsupport::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return testsupport::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return testsupport::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// All forms of delete end in one free, because both allocation helpers take their memory from the
// malloc family; size and alignment are not needed for that.
void operator delete(void* p) noexcept { testsupport::release(p); }
void operator delete[](void* p) noexcept { testsupport::release(p); }
void operator delete(void* p, std::size_t) noexcept { testsupport::release(p); }
void operator delete[](void* p, std::size_t) noexcept { testsupport::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { testsupport::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { testsupport::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { testsupport::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { testsupport::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { testsupport::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { testsupport::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  testsupport::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  testsupport::release(p);
}
