#pragma once

// One region of memory for a loaded model's long-lived data: the copies of its weights its
// kernels pack and the arena its activations live in. The region is a single anonymous mapping
// aligned to 2 MiB and advised for transparent huge pages, so that a model whose data spans
// several megabytes is reached through a few TLB entries instead of hundreds. Blocks are placed
// first-fit in the order they are asked for (a model packs its weights in the order its ops
// run), and a freed block's room is reused. When the system refuses the mapping, or the region
// has no room left, blocks come from ordinary memory instead; when it refuses the advice, the
// region keeps its ordinary pages.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace platform::foundation {

class ModelMemory {
 public:
  // The system calls the region makes; tests replace them to see refusals and releases.
  struct System {
    void* (*map)(std::size_t bytes) = nullptr;  // null when refused
    int (*unmap)(void* address, std::size_t bytes) = nullptr;
    int (*adviseHugePages)(void* address, std::size_t bytes) = nullptr;  // 0 when accepted
  };
  static const System& realSystem() noexcept;

  // False when VEYRA_MODEL_MEMORY=ordinary is set in the environment: models then keep their
  // data in ordinary memory (to compare the two side by side).
  static bool wanted() noexcept;

  static constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
  // The largest region or block asked for: a request above it is a fault of its caller.
  static constexpr std::size_t kLargestBytes = std::size_t(1) << 40;

  // Reserves `capacity` bytes of address space (rounded up to 2 MiB); pages become resident only
  // as blocks are written. Throws std::invalid_argument for zero bytes, std::length_error above
  // kLargestBytes.
  explicit ModelMemory(std::size_t capacity, const System& system = realSystem());
  ~ModelMemory();
  ModelMemory(const ModelMemory&) = delete;
  ModelMemory& operator=(const ModelMemory&) = delete;

  // A block of `bytes`, aligned to `alignment` (a power of two, at most 4096): from the region
  // where it has room, else from ordinary memory. Throws std::invalid_argument for zero bytes or
  // a bad alignment, std::length_error above kLargestBytes, std::bad_alloc when neither has room.
  void* allocate(std::size_t bytes, std::size_t alignment = 64);
  // Gives back a block `allocate` gave with the same size and alignment.
  void deallocate(void* block, std::size_t bytes, std::size_t alignment = 64) noexcept;

  // Gives back the address space past the last block in use (rounded to a page, or to a huge
  // page when the region has the advice and its last huge page is at least half in use): after
  // a model is loaded, its region is only as large as what it keeps.
  void trim() noexcept;

  // True when the system gave the mapping (false: every block is ordinary memory).
  bool mapped() const noexcept { return base_ != nullptr; }
  // True when the system accepted the huge-page advice for the mapping.
  bool hugePagesAdvised() const noexcept { return advised_; }
  bool contains(const void* block) const noexcept;
  const void* base() const noexcept { return base_; }
  // Bytes of address space the region spans now, and bytes of it in blocks.
  std::size_t reservedBytes() const noexcept { return reserved_; }
  std::size_t usedBytes() const noexcept;
  // Offset from base() of the end of the last block placed in the region.
  std::size_t highWater() const noexcept;

  // While a Scope lives, allocators made on its thread (ModelAllocator) place their blocks in
  // `memory` (in ordinary memory for null); scopes nest.
  class Scope {
   public:
    explicit Scope(ModelMemory* memory) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ModelMemory* previous_;
  };
  static ModelMemory* current() noexcept;

 private:
  System system_;
  std::byte* base_ = nullptr;
  std::size_t reserved_ = 0;
  bool advised_ = false;
  mutable std::mutex mutex_;
  std::map<std::size_t, std::size_t> free_;  // offset -> bytes, adjacent spans merged
  std::size_t used_ = 0;
};

// A standard allocator over the model memory current when it is made (ordinary memory when
// none is), for the containers a model's kernels keep their packed weights in.
template <class T>
class ModelAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ModelAllocator() noexcept : memory_(ModelMemory::current()) {}
  template <class U>
  ModelAllocator(const ModelAllocator<U>& other) noexcept : memory_(other.memory()) {}

  T* allocate(std::size_t n) {
    if (n > ModelMemory::kLargestBytes / sizeof(T)) throw std::bad_array_new_length();
    if (memory_) return static_cast<T*>(memory_->allocate(n * sizeof(T), alignment()));
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignment())));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (memory_)
      memory_->deallocate(p, n * sizeof(T), alignment());
    else
      ::operator delete(p, std::align_val_t(alignment()));
  }

  ModelMemory* memory() const noexcept { return memory_; }
  template <class U>
  bool operator==(const ModelAllocator<U>& other) const noexcept {
    return memory_ == other.memory();
  }

 private:
  // Whole cache lines, so that a vector's first element starts a line.
  static constexpr std::size_t alignment() noexcept { return alignof(T) > 64 ? alignof(T) : 64; }
  ModelMemory* memory_;
};

}  // namespace platform::foundation
