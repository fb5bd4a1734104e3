#pragma once
// A zero-initialised, 64-byte aligned block of floats owned by one DSP object.
#include <cstddef>
#include <span>

namespace tenvad {

// Stops the process with a message on standard error. For broken invariants and
// platform set-up failures that no input can cause.
[[noreturn]] void fatalError(const char* message) noexcept;

class AlignedFloatBuffer final {
 public:
  // count must be at least 1.
  explicit AlignedFloatBuffer(std::ptrdiff_t count);
  ~AlignedFloatBuffer();
  AlignedFloatBuffer(const AlignedFloatBuffer&) = delete;
  AlignedFloatBuffer& operator=(const AlignedFloatBuffer&) = delete;

  float* pointer() const noexcept { return pointer_; }
  std::ptrdiff_t count() const noexcept { return count_; }
  std::span<std::byte> raw() const noexcept {
    return {reinterpret_cast<std::byte*>(pointer_),
            static_cast<std::size_t>(count_) * sizeof(float)};
  }
  // No bounds check.
  float& operator[](std::ptrdiff_t i) const noexcept { return pointer_[i]; }
  std::span<float> span() const noexcept { return {pointer_, static_cast<std::size_t>(count_)}; }
  void zero() noexcept;

 private:
  float* pointer_;
  std::ptrdiff_t count_;
};

}  // namespace tenvad
