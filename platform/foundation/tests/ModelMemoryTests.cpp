// Tests of the model memory region and its allocator.
#include "platform/foundation/ModelMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pf = platform::foundation;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

bool alignedTo(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// A system whose calls are counted and can be refused; mapping and unmapping are real.
struct FakeSystem {
  // The counters and switches are static, so they carry over from one test to the next. Call
  // reset() before constructing a region that uses calls().
  static inline bool refuseMap = false, refuseAdvice = false;
  static inline std::size_t mapped = 0, unmapped = 0, advised = 0;
  static void reset(bool map, bool advice) {
    refuseMap = map;
    refuseAdvice = advice;
    mapped = unmapped = advised = 0;
  }
  static pf::ModelMemory::System calls() {
    pf::ModelMemory::System s;
    s.map = [](std::size_t bytes) -> void* {
      // A refused mapping returns before it is counted, so mapped grows only for requests passed
      // on to the real system.
      if (refuseMap) return nullptr;
      mapped += bytes;
      return pf::ModelMemory::realSystem().map(bytes);
    };
    s.unmap = [](void* p, std::size_t bytes) {
      unmapped += bytes;
      return pf::ModelMemory::realSystem().unmap(p, bytes);
    };
    // The advice is counted but never passed to the kernel, so the result depends on refuseAdvice
    // alone, not on the machine's settings.
    s.adviseHugePages = [](void*, std::size_t bytes) {
      advised += bytes;
      return refuseAdvice ? -1 : 0;
    };
    return s;
  }
};

// The kB of huge pages /proc/self/smaps shows in the mapping that starts at `base`.
long anonHugePagesKb(const void* base) {
  std::ifstream smaps("/proc/self/smaps");
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    // Recognises a mapping's header line, "start-end perms ...". A leading hex digit is not
    // enough, because "AnonHugePages:" starts with one too; the dash must also come before the
    // first space.
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      // Reassigned at each header, so the fields that follow count only for the mapping that
      // starts at base.
      inside = std::stoull(line.substr(0, dash), nullptr, 16) == start;
      continue;
    }
    // 14 is the length of "AnonHugePages:"; stol() skips the padding and stops before the unit.
    if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
  }
  return -1;
}

}  // namespace

TEST(ModelMemory, RegionIsHugePageAlignedAndBlocksKeepTheirAlignmentInRequestOrder) {
  pf::ModelMemory memory(5 * kMiB);
  ASSERT_TRUE(memory.mapped());
  EXPECT_TRUE(alignedTo(memory.base(), pf::ModelMemory::kHugePageBytes));
  EXPECT_EQ(memory.reservedBytes(), 6 * kMiB) << "rounded up to whole huge pages";
  struct Case {
    std::size_t bytes, alignment;
  };
  // The odd sizes leave the next free byte misaligned, so a following block has to be moved up to
  // its own boundary.
  const Case cases[] = {{3, 4}, {100, 64}, {64, 64}, {4097, 256}, {1, 4096}};
  const std::byte* previous = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.alignment));
    auto* p = static_cast<std::byte*>(memory.allocate(c.bytes, c.alignment));
    EXPECT_TRUE(memory.contains(p));
    EXPECT_TRUE(alignedTo(p, c.alignment));
    if (previous) {
      EXPECT_GT(p, previous) << "placed in the order asked for";
    }
    std::memset(p, 0xA5, c.bytes);
    previous = p;
  }
}

TEST(ModelMemory, FreedRoomIsReusedAndNeighboursMerge) {
  pf::ModelMemory memory(2 * kMiB);
  void* a = memory.allocate(4096);
  void* b = memory.allocate(4096);
  void* c = memory.allocate(4096);
  EXPECT_EQ(memory.highWater(), 3 * 4096u);
  // With a and b free but not merged, neither 4096-byte span could hold 8192 bytes, and the
  // request would land after c instead of at a.
  memory.deallocate(a, 4096);
  memory.deallocate(b, 4096);
  EXPECT_EQ(memory.usedBytes(), 4096u);
  void* ab = memory.allocate(8192);
  EXPECT_EQ(ab, a) << "the two freed neighbours form one span";
  memory.deallocate(ab, 8192);
  // highWater() follows the end of the last block in use, not the number of bytes used: c alone
  // uses 4096 bytes but keeps the mark at 12288.
  EXPECT_EQ(memory.highWater(), 3 * 4096u) << "the last block is still in use";
  memory.deallocate(c, 4096);
  EXPECT_EQ(memory.usedBytes(), 0u);
  EXPECT_EQ(memory.highWater(), 0u);
  EXPECT_EQ(memory.allocate(2 * kMiB), memory.base()) << "the whole region is one span again";
}

TEST(ModelMemory, FullRegionAndRefusedMappingFallBackToOrdinaryMemory) {
  {
    pf::ModelMemory memory(2 * kMiB);
    void* whole = memory.allocate(2 * kMiB);
    // The region is already full, so this block has to come from ordinary memory.
    void* extra = memory.allocate(1000, 128);
    EXPECT_TRUE(memory.contains(whole));
    EXPECT_FALSE(memory.contains(extra));
    EXPECT_TRUE(alignedTo(extra, 128));
    std::memset(extra, 1, 1000);
    // The block is handed back through the same call as region blocks, with the size and alignment
    // it was requested with.
    memory.deallocate(extra, 1000, 128);  // ASan/valgrind would flag a wrong release
    memory.deallocate(whole, 2 * kMiB);
  }
  FakeSystem::reset(/*map*/ true, /*advice*/ false);
  pf::ModelMemory refused(4 * kMiB, FakeSystem::calls());
  EXPECT_FALSE(refused.mapped());
  EXPECT_FALSE(refused.hugePagesAdvised());
  void* p = refused.allocate(3 * kMiB, 4096);
  EXPECT_TRUE(alignedTo(p, 4096));
  std::memset(p, 1, 3 * kMiB);
  refused.deallocate(p, 3 * kMiB, 4096);
  // Without a mapping there is nothing to trim, so unmap must not be called here.
  refused.trim();
  EXPECT_EQ(FakeSystem::unmapped, 0u);
}

TEST(ModelMemory, RefusedAdviceKeepsTheMappingWithOrdinaryPages) {
  FakeSystem::reset(/*map*/ false, /*advice*/ true);
  pf::ModelMemory memory(2 * kMiB, FakeSystem::calls());
  EXPECT_TRUE(memory.mapped());
  EXPECT_FALSE(memory.hugePagesAdvised());
  // The refused call still counts, which shows that the advice was requested for the whole region.
  EXPECT_EQ(FakeSystem::advised, 2 * kMiB);
  void* p = memory.allocate(kMiB);
  EXPECT_TRUE(memory.contains(p));
  memory.deallocate(p, kMiB);
}

TEST(ModelMemory, EveryMappedByteIsReleasedAfterTrimAndDestruction) {
  struct Case {
    const char* what;
    bool refuseAdvice;
    std::size_t kept, reserved;
  };
  // After a trim the region ends at a 4096-byte page or a whole huge page. 2 MiB + 10 needs just
  // 10 bytes of its second huge page, so it is cut to 2 MiB + 4096. 3 MiB + 10 uses over half of
  // that page and keeps all 4 MiB, unless the advice was refused; then it is cut to 3 MiB + 4096.
  const Case cases[] = {
      {"a short tail keeps ordinary pages", false, 2 * kMiB + 10, 2 * kMiB + 4096},
      {"a last huge page half in use is kept whole", false, 3 * kMiB + 10, 4 * kMiB},
      {"without the advice, to a whole page", true, 3 * kMiB + 10, 3 * kMiB + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters must start at zero for each case, or the exact 10 MiB and 2 MiB checks would
    // include the case before.
    FakeSystem::reset(false, c.refuseAdvice);
    {
      pf::ModelMemory memory(8 * kMiB, FakeSystem::calls());
      EXPECT_EQ(FakeSystem::mapped, 10 * kMiB) << "8 MiB and one huge page to align it";
      EXPECT_EQ(FakeSystem::unmapped, 2 * kMiB) << "the unaligned ends";
      void* kept = memory.allocate(c.kept);
      void* dropped = memory.allocate(kMiB);
      // Freed before the trim, since the trim can give back only what lies beyond the last block
      // in use.
      memory.deallocate(dropped, kMiB);
      memory.trim();
      EXPECT_EQ(memory.reservedBytes(), c.reserved);
      // Blocks requested without an alignment start on 64-byte boundaries, so the next one begins
      // at the rounded-up end: 2097162 becomes 2097216, leaving 4032 bytes of the trimmed region
      // for rest.
      const std::size_t end = (c.kept + 63) / 64 * 64;
      void* rest = memory.allocate(c.reserved - end);
      EXPECT_EQ(rest, static_cast<std::byte*>(kept) + end) << "the kept tail is still usable";
      void* beyond = memory.allocate(64);
      EXPECT_FALSE(memory.contains(beyond)) << "the trimmed tail is gone";
      memory.deallocate(beyond, 64);
      memory.deallocate(rest, c.reserved - end);
      memory.deallocate(kept, c.kept);
    }
    // Compared after the inner block closes, because the region's destructor unmaps what the trim
    // left.
    EXPECT_EQ(FakeSystem::unmapped, FakeSystem::mapped);
  }
}

TEST(ModelMemory, ZeroSizedAndHugeRequestsAreClearErrors) {
  EXPECT_THROW(pf::ModelMemory(0), std::invalid_argument);
  EXPECT_THROW(pf::ModelMemory(pf::ModelMemory::kLargestBytes + 1), std::length_error);
  pf::ModelMemory memory(kMiB);
  EXPECT_THROW(memory.allocate(0), std::invalid_argument);
  EXPECT_THROW(memory.allocate(SIZE_MAX), std::length_error);
  // A plain try block instead of EXPECT_THROW, because the message is checked too: it has to name
  // the requested size.
  try {
    memory.allocate(SIZE_MAX / 2);
    FAIL() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(SIZE_MAX / 2)), std::string::npos)
        << e.what();
  }
  // 0 and 48 are not powers of two. 8192 is one but still refused, while 4096 is accepted in other
  // tests here.
  for (std::size_t alignment : {std::size_t(0), std::size_t(48), std::size_t(8192)})
    EXPECT_THROW(memory.allocate(64, alignment), std::invalid_argument) << alignment;
  pf::ModelAllocator<float> allocator;
  // The element count fits in size_t, but multiplied by sizeof(float) it would overflow, so it has
  // to be refused before the multiplication is used.
  EXPECT_THROW(allocator.allocate(SIZE_MAX / 2), std::bad_array_new_length);
}

TEST(ModelMemory, ContainersMadeInAScopeLiveInItsRegion) {
  pf::ModelMemory memory(4 * kMiB);
  using Floats = std::vector<float, pf::ModelAllocator<float>>;
  Floats outside(1000);
  // The allocator picks its region when the container is constructed, not when it allocates. That
  // is why the assign() inside the scope still uses ordinary memory.
  Floats inside;
  {
    pf::ModelMemory::Scope scope(&memory);
    inside.assign(1000, 1.0f);  // made before the scope: ordinary memory
    Floats weights(300000, 2.0f);
    Floats moved;
    moved = std::move(weights);
    EXPECT_TRUE(memory.contains(moved.data()));
    EXPECT_TRUE(alignedTo(moved.data(), 64));
    pf::ModelMemory inner(2 * kMiB);
    {
      pf::ModelMemory::Scope nested(&inner);
      Floats packed(10);
      EXPECT_TRUE(inner.contains(packed.data()));
      // A null scope switches back to ordinary memory even while another region's scope is open
      // around it.
      pf::ModelMemory::Scope ordinary(nullptr);
      Floats temporary(10);
      EXPECT_FALSE(inner.contains(temporary.data()));
      EXPECT_FALSE(memory.contains(temporary.data()));
    }
    Floats after(10);
    EXPECT_TRUE(memory.contains(after.data())) << "the outer scope is current again";
  }
  EXPECT_FALSE(memory.contains(outside.data()));
  EXPECT_FALSE(memory.contains(inside.data()));
  // The vectors were declared after the scope and so destroyed before it, each returning its block
  // to the region it came from.
  EXPECT_EQ(memory.usedBytes(), 0u) << "every block came back";
  EXPECT_EQ(pf::ModelMemory::current(), nullptr);
}

TEST(ModelMemory, WrittenRegionIsBackedByHugePagesWhereTheSystemAllowsThem) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(mode, text);
  // The kernel marks the active mode with brackets. Empty text means that the file is absent or
  // unreadable, which also skips the test.
  if (text.find("[never]") != std::string::npos || text.empty())
    GTEST_SKIP() << "transparent huge pages are off here";
  pf::ModelMemory memory(6 * kMiB);
  ASSERT_TRUE(memory.hugePagesAdvised());
  void* p = memory.allocate(6 * kMiB);
  // Anonymous memory gets its pages on first write, so smaps would show no huge pages without
  // this.
  std::memset(p, 1, 6 * kMiB);
  // The kernel may lack free huge pages at the moment; it must give at least one of three.
  EXPECT_GE(anonHugePagesKb(memory.base()), 2048) << "no huge page backs the region";
  memory.deallocate(p, 6 * kMiB);
}
