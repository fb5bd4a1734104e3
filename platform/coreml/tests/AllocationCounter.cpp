/*
 * Routes global new and delete through the C allocator, adding one to a per-thread tally per
 * request. The tally is never reset, so a caller compares readings taken before and after the code
 * it measures.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t tAllocations = 0;
}

namespace platform::coreml::testmodels {
uint64_t threadAllocations() { return tAllocations; }
}  // namespace platform::coreml::testmodels

void* operator new(std::size_t size) {
  ++tAllocations;
  // malloc(0) may return null, which would throw here, so an empty request asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  ++tAllocations;
  size_t a = static_cast<size_t>(align);
  // Rounds the size up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// free takes memory from malloc and aligned_alloc alike, so the forms below ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
