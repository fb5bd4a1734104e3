// A synchronous engine behind the leg: FIFOs, resampling and hops on the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SonarelCore/StreamingEnhancer.h"
#include "VeyraAudioPipeline/AdapterTelemetry.h"

namespace veyra::pipeline {

/// A first-in first-out queue of float samples in one reusable buffer: appends
/// at the back, removals at the front, no allocation once the buffer has grown
/// to the largest fill seen.
class SampleFIFO final {
 public:
  explicit SampleFIFO(std::size_t reserve = 0) { buffer_.resize(reserve); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const float* data() const noexcept { return buffer_.data() + head_; }
  void append(const float* samples, std::size_t count);
  /// Removes min(count, size) samples from the front into `destination` (may be null).
  std::size_t removeFront(float* destination, std::size_t count) noexcept;
  void clear() noexcept { head_ = size_ = 0; }

 private:
  std::vector<float> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

/// Linear interpolation onto a given number of output samples, end points
/// aligned (the first output is the first input, the last the last), no state
/// between calls. Results are views of a scratch buffer fixed at construction.
class LinearResampler final {
 public:
  /// `capacity` > 0: the most output samples one call may ask for.
  explicit LinearResampler(std::int64_t capacity);

  /// `outputCount` must lie in 1 ... capacity. The view is valid until the next call.
  std::span<const float> process(std::span<const float> input, std::int64_t outputCount) noexcept;
  std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(scratch_.size()); }

 private:
  std::vector<float> scratch_;
};

/// Kaiser-windowed sinc low-pass with a decimating strided dot product. The
/// history (the last 62 inputs) carries the filter across blocks.
class AntiAliasFilter final {
 public:
  static constexpr std::int64_t tapCount = 63;

  /// `outputRate` must be positive and divide `inputRate`; the cut-off lies at
  /// outputRate × 0.46875 (7500 Hz for 48 kHz → 16 kHz).
  AntiAliasFilter(std::int64_t inputRate, std::int64_t outputRate);

  /// Decimates by `factor`: one output per `factor` inputs, output n lining up
  /// with input n × factor. Fewer than `factor` inputs give nothing and keep
  /// the history. A factor below 2 returns the input. The view is valid until
  /// the next call.
  std::span<const float> process(std::span<const float> input);
  /// Refills the history with zeros.
  void reset() noexcept;

  std::int64_t factor() const noexcept { return factor_; }
  const std::vector<float>& taps() const noexcept { return taps_; }
  const std::vector<float>& history() const noexcept { return history_; }

  /// `count` taps for `sampleRate`, unity gain at 0 Hz. Requires
  /// 0 < cutoff < sampleRate / 2.
  static std::vector<float> designKaiserLowpass(std::int64_t count, double sampleRate,
                                                double cutoff, double beta);

 private:
  std::int64_t factor_;
  std::vector<float> taps_;
  std::vector<float> history_;
  std::vector<float> work_;
  std::vector<float> output_;
};

/// Maps each input hop at one rate onto exactly one output hop at another
/// (optionally low-passed first when decimating by a whole factor).
class StatefulResampleStuffer final {
 public:
  StatefulResampleStuffer(std::int64_t inputSampleRate, std::int64_t outputSampleRate,
                          std::int64_t inputHopSize, std::int64_t outputHopSize,
                          bool useAntiAliasFilter);

  /// `input` must hold exactly `inputHopSize` samples; returns `outputHopSize`
  /// samples (a view valid until the next call).
  std::span<const float> process(std::span<const float> input);
  void reset() noexcept;

  std::int64_t inputSampleRate() const noexcept { return inputSampleRate_; }
  std::int64_t outputSampleRate() const noexcept { return outputSampleRate_; }
  std::int64_t inputHopSize() const noexcept { return inputHopSize_; }
  std::int64_t outputHopSize() const noexcept { return outputHopSize_; }
  const AntiAliasFilter* antiAliasFilter() const noexcept {
    return antiAliasFilter_ ? &*antiAliasFilter_ : nullptr;
  }

 private:
  std::int64_t inputSampleRate_;
  std::int64_t outputSampleRate_;
  std::int64_t inputHopSize_;
  std::int64_t outputHopSize_;
  std::optional<AntiAliasFilter> antiAliasFilter_;
  LinearResampler resampler_;
};

/// A no-op engine at 48 kHz, hop 480, latency 0: returns its input.
class PassthroughEnhancer final : public sonarel::core::StreamingEnhancer {
 public:
  sonarel::core::NCModelContract ncModelContract() const override;
  sonarel::core::NCStreamContract streamContract() const override;
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t hopSize() const override { return 480; }
  std::int64_t latencySamples() const override { return 0; }
  std::vector<float> process(std::span<const float> samples) override {
    return std::vector<float>(samples.begin(), samples.end());
  }
  void processInto(std::span<const float> samples, std::vector<float>& out) override {
    out.assign(samples.begin(), samples.end());
  }
  std::vector<float> flush() override { return {}; }
  void reset() override {}
};

/// Drives a synchronous engine with host hops (480 samples at 48 kHz) whatever
/// the engine's own rate and hop: converts and re-blocks the input into whole
/// engine hops, runs the engine, replaces non-finite output by zeros, converts
/// back and re-blocks into whole host hops.
///
/// One thread drives it; `telemetry` may be read from any other thread (the
/// counters are atomic, the error map is locked and touched only on errors).
class EngineAdapter final {
 public:
  struct AdapterInputStage {
    std::optional<StatefulResampleStuffer> resampler;  ///< host → engine
    SampleFIFO fifo;
    std::int64_t engineHopSize = 0;
  };
  struct AdapterEngineStage {
    std::shared_ptr<sonarel::core::StreamingEnhancer> engine;
  };
  struct AdapterOutputStage {
    std::optional<StatefulResampleStuffer> resampler;  ///< engine → host
    SampleFIFO fifo;
    std::int64_t hostHopSize = 0;
  };

  /// Reads the engine's stream contract once. All rates and hops must be ≥ 1;
  /// an engine rate below the host rate must divide it.
  EngineAdapter(std::shared_ptr<sonarel::core::StreamingEnhancer> engine,
                std::int64_t hostSampleRate = 48000, std::int64_t hostHopSize = 480);
  EngineAdapter(const EngineAdapter&) = delete;
  EngineAdapter& operator=(const EngineAdapter&) = delete;

  /// One host block in; exactly one host hop out, or nothing yet. Engine errors
  /// are counted and rethrown; the adapter stays usable.
  std::vector<float> process(std::span<const float> block);
  /// The same into `destination` (room for one host hop); returns the number
  /// of samples written (the host hop or 0). Allocates nothing of its own once
  /// its buffers have grown to the engine's output size; the engine is called
  /// through its caller-owned-buffer form.
  std::int64_t process(std::span<const float> block, float* destination);
  /// Pushes the remainder (zero-padded to one engine hop) and the engine's
  /// flush through and returns everything left, of any length.
  std::vector<float> flush();
  /// Resets the engine; when that throws nothing else changes. Otherwise
  /// empties both FIFOs, clears the filter histories and every counter.
  void reset();

  AdapterTelemetrySnapshot telemetry() const;
  /// Engine latency + input FIFO + output FIFO.
  std::int64_t latencySamples() const noexcept;
  sonarel::core::NCStreamContract engineStreamContract() const noexcept { return contract_; }
  std::int64_t engineHopSize() const noexcept { return contract_.streamHopSize; }
  std::int64_t engineLatencySamples() const noexcept { return contract_.latencyInSamples; }
  std::int64_t hostHopSize() const noexcept { return outputStage_.hostHopSize; }
  const std::shared_ptr<sonarel::core::StreamingEnhancer>& engine() const noexcept {
    return engineStage_.engine;
  }

  /// The kind text an engine error is counted under.
  static std::string errorKind(std::exception_ptr error);

 private:
  void pushOutput(std::vector<float>& engineOutput);
  void recordError(std::exception_ptr error);
  void publishDepths() noexcept;

  sonarel::core::NCStreamContract contract_;
  std::int64_t hostSampleRate_;
  AdapterInputStage inputStage_;
  AdapterEngineStage engineStage_;
  AdapterOutputStage outputStage_;
  std::vector<float> convertedInput_;
  std::vector<float> engineBlock_;
  std::vector<float> engineOutput_;  ///< reused for every engine call
  std::atomic<std::uint64_t> nanCount_{0};
  std::atomic<std::uint64_t> engineCallsTotal_{0};
  std::atomic<std::uint64_t> engineErrorsTotal_{0};
  std::atomic<std::int64_t> inputDepth_{0};
  std::atomic<std::int64_t> outputDepth_{0};
  mutable std::mutex errorMapLock_;
  std::map<std::string, std::uint64_t> engineErrorByKind_;
};

}  // namespace veyra::pipeline
