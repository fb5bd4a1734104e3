// Tests of allocation counting.
#include "testsupport/AllocationCounting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testsupport::AllocationCounter;
using testsupport::AllocationScope;

namespace {

// Checks which allocations reach a counter: those made through new, delete and the C functions on
// a thread where it is armed, and not those of other threads. A scope counts into its own counter
// on the thread that opens it, while a bare counter needs an Arm. Buffers that should not be
// counted are made before the scope opens, and pointers pass through escape so that the counted
// calls really happen.
struct alignas(64) Aligned {
  float values[16];
};

// Keeps the optimiser from removing new/delete pairs.
template <typename T>
void escape(T* p) {
  // The empty assembly takes the pointer and claims to touch memory, so the compiler must assume
  // the object is used.
  asm volatile("" : : "g"(p) : "memory");
}

}  // namespace

TEST(AllocationCounting, CountsEveryVariantOnTheArmedThread) {
  AllocationScope scope;
  auto* a = new int(1);
  escape(a);
  delete a;
  auto* b = new int[10];
  escape(b);
  delete[] b;
  auto* c = new (std::nothrow) int(2);
  escape(c);
  delete c;
  // An alignment of 64 is beyond what plain new guarantees on common platforms, so this goes
  // through the aligned overloads.
  auto* d = new Aligned();
  escape(d);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 64, 0u);
  delete d;
  auto* e = new Aligned[3];
  escape(e);
  delete[] e;
  EXPECT_EQ(scope.allocations(), 5u);
  EXPECT_EQ(scope.deallocations(), 5u);
  // Ints 1 + 10 + 1 and structs 1 + 3; a lower bound, since an array new may ask for extra room.
  EXPECT_GE(scope.bytes(), sizeof(int) * 12 + sizeof(Aligned) * 4);

  scope.reset();
  std::vector<float> v(1000);
  std::string s(100, 'x');  // beyond the small-string buffer
  EXPECT_EQ(scope.allocations(), 2u);
}

TEST(AllocationCounting, AllocationFreeCodeCountsZero) {
  std::vector<float> buffer(4096);
  AllocationScope scope;
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i) * 0.5f;
  std::unique_ptr<int> none;
  EXPECT_EQ(scope.allocations(), 0u);
}

TEST(AllocationCounting, OtherThreadsAreNotCountedUnlessArmed) {
  AllocationScope scope;
  AllocationCounter worker;
  std::thread unarmed([] {
    auto p = std::make_unique<int>(3);
    escape(p.get());
  });
  unarmed.join();
  const auto afterThreadStart = scope.allocations();  // std::thread itself allocates its state here

  std::thread armed([&] {
    // Arming is per thread, so it has to happen inside the worker.
    AllocationCounter::Arm arm(worker);
    for (int i = 0; i < 7; ++i) {
      auto p = std::make_unique<int>(i);
      escape(p.get());
    }
  });
  armed.join();
  EXPECT_EQ(worker.allocations(), 7u);
  EXPECT_EQ(worker.deallocations(), 7u);
  EXPECT_EQ(scope.allocations(), afterThreadStart + 1)
      << "only the second std::thread's state on this thread";
  EXPECT_EQ(testsupport::currentAllocationCounter(), &scope.counter());
}

TEST(AllocationCounting, ArmsNestAndRestore) {
  AllocationCounter outer;
  AllocationCounter inner;
  int* early = nullptr;
  {
    AllocationCounter::Arm a(outer);
    {
      AllocationCounter::Arm b(inner);
      early = new int(1);
      escape(early);
    }
    // The inner arm has ended, so this one lands in the outer counter.
    auto p = std::make_unique<int>(2);
    escape(p.get());
  }
  delete early;
  EXPECT_EQ(inner.allocations(), 1u);
  EXPECT_EQ(outer.allocations(), 1u);
  EXPECT_EQ(testsupport::currentAllocationCounter(), nullptr);
}

TEST(AllocationCounting, CAllocationsAreCountedOutsideSanitizerBuilds) {
  if (!testsupport::countsCAllocations()) GTEST_SKIP() << "the sanitizer owns malloc";
  AllocationScope scope;
  void* a = std::malloc(10);
  escape(a);
  void* b = std::calloc(4, 8);
  escape(b);
  a = std::realloc(a, 1000);
  escape(a);
  void* c = nullptr;
  ASSERT_EQ(::posix_memalign(&c, 64, 128), 0);
  escape(c);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 64, 0u);
  void* d = std::aligned_alloc(32, 64);
  escape(d);
  std::free(a);
  std::free(b);
  std::free(c);
  std::free(d);
  // realloc counts as an allocation of its full new size, 1000, and not as a deallocation, hence
  // five against four frees.
  EXPECT_EQ(scope.allocations(), 5u);
  EXPECT_EQ(scope.deallocations(), 4u);
  EXPECT_EQ(scope.bytes(), 10u + 32u + 1000u + 128u + 64u);

  // operator new goes through malloc and is counted once.
  scope.reset();
  auto* p = new int(5);
  escape(p);
  delete p;
  EXPECT_EQ(scope.allocations(), 1u);
  EXPECT_EQ(scope.deallocations(), 1u);
}
