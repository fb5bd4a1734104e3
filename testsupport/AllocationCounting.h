#pragma once

// Allocation counting for tests. Linking testsupport replaces the global
// operator new and delete (every variant) with versions that count calls made
// on threads armed on an AllocationCounter; unarmed threads pay one
// thread-local read. Memory comes from malloc, so sanitizer builds keep
// tracking it.
//
//   AllocationScope scope;            // arms this thread
//   engine.predict(...);
//   EXPECT_EQ(scope.allocations(), 0u);
//
// Another thread (an IO callback, a worker) is armed from inside:
//
//   AllocationCounter counter;
//   callback = [&] { AllocationCounter::Arm arm(counter); ...work... };
//   ... EXPECT_EQ(counter.allocations(), 0u);
//
// Outside sanitizer builds the C allocation functions (malloc, calloc,
// realloc, free, posix_memalign, aligned_alloc, memalign) are replaced as well,
// so C libraries are counted too; under ThreadSanitizer or AddressSanitizer
// (which own malloc) only operator new/delete are seen. countsCAllocations()
// tells which.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace testsupport {

class AllocationCounter {
 public:
  AllocationCounter() = default;
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::uint64_t allocations() const noexcept {
    return allocations_.load(std::memory_order_acquire);
  }
  std::uint64_t deallocations() const noexcept {
    return deallocations_.load(std::memory_order_acquire);
  }
  std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_acquire); }
  void reset() noexcept;

  // Arms the calling thread on `counter` until destroyed (restoring whatever
  // the thread was armed on before).
  class Arm {
   public:
    explicit Arm(AllocationCounter& counter) noexcept;
    ~Arm();
    Arm(const Arm&) = delete;
    Arm& operator=(const Arm&) = delete;

   private:
    AllocationCounter* previous_;
  };

  // Called by the replacement operators.
  void recordAllocation(std::size_t size) noexcept {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
  }
  void recordDeallocation() noexcept { deallocations_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> deallocations_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

// Counts the allocations of the calling thread for its lifetime.
class AllocationScope {
 public:
  AllocationScope() noexcept : arm_(counter_) {}
  std::uint64_t allocations() const noexcept { return counter_.allocations(); }
  std::uint64_t deallocations() const noexcept { return counter_.deallocations(); }
  std::uint64_t bytes() const noexcept { return counter_.bytes(); }
  void reset() noexcept { counter_.reset(); }
  AllocationCounter& counter() noexcept { return counter_; }

 private:
  AllocationCounter counter_;
  AllocationCounter::Arm arm_;
};

// True when direct malloc-family calls are counted (no sanitizer).
bool countsCAllocations() noexcept;

// The counter the calling thread is armed on, or null.
AllocationCounter* currentAllocationCounter() noexcept;

}  // namespace testsupport
