// The engine operations the DeepFilterNet asynchronous runtime uses.
#pragma once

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
  /// Ends the stream and returns the remaining output.
  virtual std::vector<float> flush() = 0;
  virtual void reset() = 0;
};

}  // namespace sonarel::dfn
