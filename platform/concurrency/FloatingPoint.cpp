// The floating-point mode of the threads that carry audio.
#include "platform/concurrency/FloatingPoint.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace platform::concurrency {

namespace {
#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kFlushToZero = 0x8000;       // MXCSR.FTZ
constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR.DAZ
constexpr unsigned kFlushBits = kFlushToZero | kDenormalsAreZero;
#elif defined(__aarch64__)
constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;  // FPCR.FZ
std::uint64_t readFPCR() noexcept {
  std::uint64_t value;
  // volatile makes each call read the register again, because writeFPCR may have changed it in
  // between.
  asm volatile("mrs %0, fpcr" : "=r"(value));
  return value;
}
void writeFPCR(std::uint64_t value) noexcept { asm volatile("msr fpcr, %0" : : "r"(value)); }
#endif
}  // namespace

void flushDenormalsOnThisThread() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // ORing into the current value leaves the rounding mode and exception masks in the same register
  // as they were.
  _mm_setcsr(_mm_getcsr() | kFlushBits);
#elif defined(__aarch64__)
  writeFPCR(readFPCR() | kFlushBits);
#endif
}

bool denormalsFlushedOnThisThread() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Both bits must be set; a thread with only one of them counts as not flushing.
  return (_mm_getcsr() & kFlushBits) == kFlushBits;
#elif defined(__aarch64__)
  return (readFPCR() & kFlushBits) == kFlushBits;
#else
  // The two setters do nothing on other architectures, so the answer is false and
  // ScopedDenormalsKept leaves the thread alone.
  return false;
#endif
}

void keepDenormalsOnThisThread() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() & ~kFlushBits);
#elif defined(__aarch64__)
  writeFPCR(readFPCR() & ~kFlushBits);
#endif
}

}  // namespace platform::concurrency
