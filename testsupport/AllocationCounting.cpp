#include "testsupport/AllocationCounting.h"

#include <cstdlib>
#include <new>

namespace testsupport {

namespace {
// initial-exec: reading it never allocates (the replacement new runs inside it).
thread_local AllocationCounter* tCounter __attribute__((tls_model("initial-exec"))) = nullptr;

inline void noteAllocation(std::size_t size) noexcept {
    if (AllocationCounter* counter = tCounter) counter->recordAllocation(size);
}

inline void noteDeallocation(void* pointer) noexcept {
    if (pointer == nullptr) return;
    if (AllocationCounter* counter = tCounter) counter->recordDeallocation();
}

void* allocate(std::size_t size) {
    noteAllocation(size);
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    noteAllocation(size);
    if (size == 0) size = 1;
    std::size_t align = static_cast<std::size_t>(alignment);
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
    noteDeallocation(pointer);
    std::free(pointer);
}

}  // namespace

void AllocationCounter::reset() noexcept {
    allocations_.store(0, std::memory_order_release);
    deallocations_.store(0, std::memory_order_release);
    bytes_.store(0, std::memory_order_release);
}

AllocationCounter::Arm::Arm(AllocationCounter& counter) noexcept : previous_(tCounter) { tCounter = &counter; }

AllocationCounter::Arm::~Arm() { tCounter = previous_; }

AllocationCounter* currentAllocationCounter() noexcept { return tCounter; }

}  // namespace testsupport

// Replacement global allocation functions (all standard variants).
void* operator new(std::size_t size) { return testsupport::allocate(size); }
void* operator new[](std::size_t size) { return testsupport::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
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
void* operator new(std::size_t size, std::align_val_t alignment) { return testsupport::allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return testsupport::allocateAligned(size, alignment); }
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
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { testsupport::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { testsupport::release(p); }
