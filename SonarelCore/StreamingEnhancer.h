// The interface of a synchronous streaming engine, driven one block of mono samples at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SonarelCore/NCContracts.h"

namespace sonarel::core {

/// The interface through which a synchronous engine is driven, one block of
/// mono float samples at a time. Engines are shared by reference.
///
/// States: open (new, or after `reset`) and flushed (after `flush`). In the
/// flushed state `process` throws `SonarelError::streamFlushed()` without
/// touching any state. Failures are thrown as `SonarelError` or as the
/// platform's own error.
class StreamingEnhancer : public NCStreamingContractProviding {
 public:
  /// The stream's rate; 48000 for every engine of the system.
  virtual std::int64_t sampleRate() const { return streamContract().streamSampleRate; }
  /// Samples per processing step (the contract's `streamHopSize`).
  virtual std::int64_t hopSize() const { return streamContract().streamHopSize; }
  /// The contract's `latencyInSamples`.
  virtual std::int64_t latencySamples() const { return streamContract().latencyInSamples; }

  /// Takes a block (any length, including zero) and returns the enhanced
  /// samples that became available, in stream order (possibly none).
  virtual std::vector<float> process(std::span<const float> samples) = 0;
  /// `process` into a buffer the caller owns and reuses: `out` is replaced by
  /// the samples that became available (same results, same errors; on an error
  /// `out` is left empty). The real-time engines allocate nothing here once
  /// `out` has room for a call's output; the default forwards to `process`.
  virtual void processInto(std::span<const float> samples, std::vector<float>& out) {
    out.clear();
    std::vector<float> produced = process(samples);
    out.insert(out.end(), produced.begin(), produced.end());
  }
  /// Ends the stream and returns the remaining enhanced samples.
  virtual std::vector<float> flush() = 0;
  /// Returns the engine to its initial (open) state.
  virtual void reset() = 0;
};

}  // namespace sonarel::core
