// The engine operations the DeepFilterNet asynchronous runtime uses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonarel::dfn {

/// The engine operations the asynchronous runtime uses.
class AsyncDenoising {
 public:
  virtual ~AsyncDenoising() = default;
  /// Returns the output that became available.
  virtual std::vector<float> process(std::span<const float> samples) = 0;
  /// `process` into a buffer the runtime owns and reuses (`out` is replaced by
  /// the output); the default forwards to `process`.
  virtual void processInto(std::span<const float> samples, std::vector<float>& out) {
    out.clear();
    std::vector<float> produced = process(samples);
    out.insert(out.end(), produced.begin(), produced.end());
  }
  /// Input samples still to come before a `process` call can return output
  /// (an engine that runs its network on batches of frames returns nothing
  /// in between); 1 when any input may (the default).
  virtual std::int64_t samplesUntilNextOutput() const { return 1; }
  /// Ends the stream and returns the remaining output.
  virtual std::vector<float> flush() = 0;
  virtual void reset() = 0;
};

}  // namespace sonarel::dfn
