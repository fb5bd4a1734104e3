// A zero-initialised, 64-byte aligned block of floats.
#include "TenVADKit/AlignedFloatBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tenvad {

void fatalError(const char* message) noexcept {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

AlignedFloatBuffer::AlignedFloatBuffer(std::ptrdiff_t count) : pointer_(nullptr), count_(count) {
  if (count < 1) fatalError("AlignedFloatBuffer needs a count of at least 1");
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(float);
  // aligned_alloc wants a size that is a multiple of the alignment. For example, 129 floats take
  // 516 bytes and are rounded up to 576.
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  pointer_ = static_cast<float*>(std::aligned_alloc(64, rounded));
  if (pointer_ == nullptr) throw std::bad_alloc();
  std::memset(pointer_, 0, rounded);
}

// Memory from aligned_alloc is released with free, not with delete.
AlignedFloatBuffer::~AlignedFloatBuffer() { std::free(pointer_); }

void AlignedFloatBuffer::zero() noexcept {
  std::memset(pointer_, 0, static_cast<std::size_t>(count_) * sizeof(float));
}

}  // namespace tenvad
