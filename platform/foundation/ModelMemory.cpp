// The region of a loaded model's long-lived data.
#include "platform/foundation/ModelMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::foundation {

namespace {

// Serves a model's blocks from one large mapping and turns to ordinary memory when that has no
// room. The constructor records the whole region as a single free span; allocate cuts blocks out
// of the spans, deallocate merges them back, and trim unmaps the free tail. The spans and the used
// count change under one mutex. Scope sets a per-thread pointer that ModelAllocator reads when it
// is constructed.
void* mapAnonymous(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
int unmapRange(void* address, std::size_t bytes) { return ::munmap(address, bytes); }
int adviseHuge(void* address, std::size_t bytes) {
  return ::madvise(address, bytes, MADV_HUGEPAGE);
}

// Null means ordinary memory, and each thread starts that way.
thread_local ModelMemory* currentMemory = nullptr;

std::size_t roundUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

std::size_t systemPage() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? std::size_t(p) : std::size_t(4096);
  }();
  return page;
}

// Besides rejecting zero, the upper limit keeps the later round-ups and additions far from
// overflowing a 64-bit size.
void checkRequest(std::size_t bytes, const char* what) {
  if (bytes == 0) throw std::invalid_argument(std::string("model memory: ") + what + " of 0 bytes");
  if (bytes > ModelMemory::kLargestBytes)
    throw std::length_error(std::string("model memory: ") + what + " of " + std::to_string(bytes) +
                            " bytes exceeds the largest of " +
                            std::to_string(ModelMemory::kLargestBytes));
}

}  // namespace

const ModelMemory::System& ModelMemory::realSystem() noexcept {
  static const System system{mapAnonymous, unmapRange, adviseHuge};
  return system;
}

bool ModelMemory::wanted() noexcept {
  // The environment is read once, and only the exact value "ordinary" gives false.
  static const bool wanted = [] {
    const char* value = std::getenv("VEYRA_MODEL_MEMORY");
    return !(value && std::string_view(value) == "ordinary");
  }();
  return wanted;
}

ModelMemory::ModelMemory(std::size_t capacity, const System& system) : system_(system) {
  checkRequest(capacity, "a region");
  const std::size_t size = roundUp(capacity, kHugePageBytes);
  // Map one huge page more than asked and cut the ends off at 2 MiB boundaries.
  auto* raw = static_cast<std::byte*>(system_.map(size + kHugePageBytes));
  // With no mapping, free_ stays empty, so allocate finds no span and uses ordinary memory.
  if (!raw) return;
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  // For a 2 MiB region, 4 MiB are mapped. If they start at 3 MiB, the head is 1 MiB, the region
  // runs from 4 to 6 MiB and the last 1 MiB is cut off as well.
  const std::size_t head = roundUp(address, kHugePageBytes) - address;
  if (head > 0) system_.unmap(raw, head);
  if (kHugePageBytes - head > 0) system_.unmap(raw + head + size, kHugePageBytes - head);
  base_ = raw + head;
  reserved_ = size;
  advised_ = system_.adviseHugePages(base_, size) == 0;
  free_[0] = size;
}

// Blocks still in the region become invalid here, so their users must be done with them first.
ModelMemory::~ModelMemory() {
  if (base_ && reserved_ > 0) system_.unmap(base_, reserved_);
}

bool ModelMemory::contains(const void* block) const noexcept {
  const auto* p = static_cast<const std::byte*>(block);
  return base_ && p >= base_ && p < base_ + reserved_;
}

std::size_t ModelMemory::usedBytes() const noexcept {
  std::lock_guard lock(mutex_);
  return used_;
}

// A free span that reaches the region's end starts where the last block stops; without one, blocks
// extend to the end.
std::size_t ModelMemory::highWater() const noexcept {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return reserved_;
  auto last = std::prev(free_.end());
  return last->first + last->second == reserved_ ? last->first : reserved_;
}

void* ModelMemory::allocate(std::size_t bytes, std::size_t alignment) {
  checkRequest(bytes, "a block");
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 4096)
    throw std::invalid_argument("model memory: alignment " + std::to_string(alignment) +
                                " is not a power of two of at most 4096");
  const std::size_t size = roundUp(bytes, alignment);
  {
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // Aligning the offset aligns the address too, because base_ lies on a 2 MiB boundary.
      const std::size_t start = roundUp(it->first, alignment);
      const std::size_t end = it->first + it->second;
      if (start + size > end) continue;
      // Saved first, because erasing the span invalidates the iterator.
      const std::size_t spanStart = it->first;
      free_.erase(it);
      // What the block leaves on either side stays free. A 4096-byte block aligned to 4096, cut
      // from 8192 bytes at offset 64, leaves 4032 bytes at 64 and 64 bytes at 8192.
      if (start > spanStart) free_[spanStart] = start - spanStart;
      if (end > start + size) free_[start + size] = end - start - size;
      used_ += size;
      return base_ + start;
    }
  }
  // These blocks are not counted in used_; deallocate recognizes them by their address.
  return ::operator new(size, std::align_val_t(alignment));
}

void ModelMemory::deallocate(void* block, std::size_t bytes, std::size_t alignment) noexcept {
  if (!block) return;
  if (!contains(block)) {
    ::operator delete(block, std::align_val_t(alignment));
    return;
  }
  std::size_t offset = std::size_t(static_cast<std::byte*>(block) - base_);
  // Repeats the rounding of allocate, so a different size or alignment would upset both used_ and
  // the spans.
  std::size_t size = roundUp(bytes, alignment);
  std::lock_guard lock(mutex_);
  used_ -= size;
  // Merge with the span after the block, then with the one before. With 0 to 64 and 128 to 192
  // free, giving back 64 to 128 leaves one span of 192 bytes.
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && next->first == offset + size) {
    size += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      size += prev->second;
      free_.erase(prev);
    }
  }
  // A span past the region's trimmed end is gone with it.
  if (offset + size > reserved_) size = offset < reserved_ ? reserved_ - offset : 0;
  if (size > 0) free_[offset] = size;
}

void ModelMemory::trim() noexcept {
  std::lock_guard lock(mutex_);
  if (!base_ || free_.empty()) return;
  auto last = std::prev(free_.end());
  if (last->first + last->second != reserved_) return;  // the last block is in use
  std::size_t keep = roundUp(last->first, systemPage());
  // A last huge page at least half in use is kept whole, so that one huge page can back it; a
  // smaller tail keeps ordinary pages and costs nothing past its last block.
  if (advised_ && keep % kHugePageBytes >= kHugePageBytes / 2) keep = roundUp(keep, kHugePageBytes);
  if (keep >= reserved_) return;
  if (keep == 0) {
    // Nothing in use: the region keeps one page, so that it stays one mapping.
    const std::size_t page = systemPage();
    if (reserved_ <= page) return;
    system_.unmap(base_ + page, reserved_ - page);
    reserved_ = page;
    free_.clear();
    free_[0] = page;
    return;
  }
  system_.unmap(base_ + keep, reserved_ - keep);
  reserved_ = keep;
  // The room between the last block and the rounded end remains usable: a tail starting at 5000
  // with keep at 8192 leaves a span of 3192 bytes.
  if (last->first < keep)
    last->second = keep - last->first;
  else
    free_.erase(last);
}

// Remembers the previous memory so that scopes nest; they have to end in reverse order on the
// thread that opened them.
ModelMemory::Scope::Scope(ModelMemory* memory) noexcept : previous_(currentMemory) {
  currentMemory = memory;
}

ModelMemory::Scope::~Scope() { currentMemory = previous_; }

ModelMemory* ModelMemory::current() noexcept { return currentMemory; }

}  // namespace platform::foundation
