// The floating-point mode of the threads that carry audio.
#pragma once

namespace platform::concurrency {

/// Makes the calling thread flush denormal floats to zero, both as results and
/// as operands (x86: MXCSR FTZ and DAZ; AArch64: FPCR.FZ). Recursive filters
/// decaying towards silence otherwise run through denormals, each operation
/// on one costing up to a hundred times an ordinary one, just when the audio
/// is quietest. Cheap and idempotent; every audio, worker and engine thread
/// calls it once it starts.
void flushDenormalsOnThisThread() noexcept;

/// Whether the calling thread flushes denormals to zero.
bool denormalsFlushedOnThisThread() noexcept;

/// Restores the calling thread's default mode (denormals kept).
void keepDenormalsOnThisThread() noexcept;

/// Keeps denormals on the calling thread for its lifetime, then restores the
/// mode it found: for a library whose output must match its own build bit for
/// bit, run on a thread that flushes.
class ScopedDenormalsKept {
 public:
  ScopedDenormalsKept() noexcept : flushed_(denormalsFlushedOnThisThread()) {
    if (flushed_) keepDenormalsOnThisThread();
  }
  ~ScopedDenormalsKept() {
    if (flushed_) flushDenormalsOnThisThread();
  }
  ScopedDenormalsKept(const ScopedDenormalsKept&) = delete;
  ScopedDenormalsKept& operator=(const ScopedDenormalsKept&) = delete;

 private:
  bool flushed_;
};

}  // namespace platform::concurrency
