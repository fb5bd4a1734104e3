// Scripted engines, runtimes and gates, and a notice recorder, for the leg tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "platform/coreaudio/tests/ServerFixture.h"

namespace veyra::pipeline::testing {

namespace ca = platform::coreaudio;

/// A synchronous engine at 48 kHz, hop 480, latency 0 that returns its input
/// (times `gain`), records the first sample of every block (and each reset) and can be
/// told to throw.
class ScriptedEngine final : public sonarel::core::StreamingEnhancer {
 public:
  float gain = 1.0f;
  std::function<void()> beforeProcess;
  std::vector<float> firstSamples;
  std::int64_t latency = 0;

  sonarel::core::NCModelContract ncModelContract() const override {
    return PassthroughEnhancer().ncModelContract();
  }
  sonarel::core::NCStreamContract streamContract() const override {
    return {48000, 480, latency, false, true};
  }
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t hopSize() const override { return 480; }
  std::int64_t latencySamples() const override { return latency; }
  std::vector<float> process(std::span<const float> samples) override {
    if (beforeProcess) beforeProcess();
    firstSamples.push_back(samples.empty() ? 0.0f : samples[0]);
    std::vector<float> out(samples.begin(), samples.end());
    for (auto& x : out) x *= gain;
    return out;
  }
  std::vector<float> flush() override { return {}; }
  void reset() override { firstSamples.push_back(kResetMark); }

  /// Where a reset falls in `firstSamples`.
  static constexpr float kResetMark = -9.0f;
};

/// An asynchronous runtime the test drives: enqueued hops wait until the test
/// releases them as output.
class ScriptedRuntime final : public AsyncNoiseCancellationRuntime {
 public:
  std::int64_t availability = 0;
  std::int64_t streamLatency = 0;
  std::optional<std::int64_t> completing;  ///< what `completingInputSamples` says
  NCRuntimeHealth currentHealth = NCRuntimeHealth::running();
  bool autoRelease = true;  ///< hand every enqueued sample back at once
  std::vector<float> queued;
  std::vector<float> ready;
  int resets = 0;

  sonarel::core::NCModelContract ncModelContract() const override {
    return PassthroughEnhancer().ncModelContract();
  }
  sonarel::core::NCStreamContract streamContract() const override {
    return {48000, 480, streamLatency, true, true};
  }
  NCOutputAvailabilityContract outputAvailabilityContract() const override {
    return NCOutputAvailabilityContract(availability);
  }
  NCRuntimeHealth health() const override { return currentHealth; }
  std::optional<std::int64_t> completingInputSamples() const override { return completing; }
  std::int64_t pendingInputSamples() const override {
    return static_cast<std::int64_t>(queued.size());
  }
  std::int64_t availableOutputSamples() const override {
    return static_cast<std::int64_t>(ready.size());
  }
  bool enqueue(const float* samples, std::int64_t count) override {
    (autoRelease ? ready : queued)
        .insert((autoRelease ? ready : queued).end(), samples, samples + count);
    return true;
  }
  std::int64_t readOutput(float* destination, std::int64_t maximumCount) override {
    const auto n = std::min<std::int64_t>(maximumCount, static_cast<std::int64_t>(ready.size()));
    std::copy_n(ready.begin(), n, destination);
    ready.erase(ready.begin(), ready.begin() + n);
    return n;
  }
  void release(std::int64_t count) {
    count = std::min<std::int64_t>(count, static_cast<std::int64_t>(queued.size()));
    ready.insert(ready.end(), queued.begin(), queued.begin() + count);
    queued.erase(queued.begin(), queued.begin() + count);
  }
  void requestFlush() override {}
  void requestReset() override {
    ++resets;
    queued.clear();
    ready.clear();
  }
  void stop() override {}
};

/// A gate that answers what the test scripts, hop by hop.
class ScriptedGate final : public PipelineVADGating {
 public:
  std::function<sonarel::vad::VADGateDecision(std::int64_t hop)> script;
  std::int64_t hops = 0;
  sonarel::vad::VADGateDecision process(std::span<const float>) override { return script(hops++); }
};

inline sonarel::vad::VADGateDecision openDecision() {
  return {0.9f, sonarel::vad::VADGateState::open, true};
}
inline sonarel::vad::VADGateDecision closedDecision(float p = 0.0f) {
  return {p, sonarel::vad::VADGateState::closed, false};
}

/// Everything a test sees of a leg.
struct Recorder {
  std::vector<PipelineHopMetrics> hops;
  std::vector<PipelineNotice> notices;
  std::vector<PipelineError> errors;
  std::vector<float> finalOutput;  ///< every hop written to the output path (48 kHz)

  PipelineObserver observer() {
    PipelineObserver o;
    o.onHop = [this](const PipelineHopMetrics& m) { hops.push_back(m); };
    o.onNotice = [this](const PipelineNotice& n) { notices.push_back(n); };
    o.onError = [this](const PipelineError& e) { errors.push_back(e); };
    o.onFinalBuffer = [this](const float* s, std::int64_t n) {
      finalOutput.insert(finalOutput.end(), s, s + n);
    };
    return o;
  }
  std::int64_t count(PipelineNotice::Kind kind) const {
    std::int64_t n = 0;
    for (const auto& notice : notices) n += notice.kind() == kind;
    return n;
  }
};

/// Hooks for a leg driven on the test's thread in the manual clock of `server`.
/// Runs the manual clock in `step`s, the worker after each.
inline void run(ca::testing::ScopedServer& server, UnifiedAudioPipeline& leg,
                std::chrono::nanoseconds total,
                std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
  for (std::chrono::nanoseconds t{0}; t < total; t += step) {
    server->advance(step);
    leg.runWorkerUntilIdle();
  }
}

inline UnifiedAudioPipeline::TestHooks manualHooks(ca::AudioServer& server) {
  UnifiedAudioPipeline::TestHooks hooks;
  hooks.manualWorker = true;
  hooks.uptimeNanoseconds = [&server] { return server.hostTime(); };
  return hooks;
}

inline UnifiedPipelineConfig configFor(UnifiedPipelineConfig::Engine engine,
                                       std::optional<std::uint32_t> input = std::nullopt,
                                       std::optional<std::uint32_t> output = std::nullopt) {
  UnifiedPipelineConfig config;
  config.engine = engine;
  config.vad = UnifiedPipelineConfig::VADMode::disabled();
  config.inputDeviceID = input;
  config.outputDeviceID = output;
  // Leveling off: what comes out is what the engine made; the leveling
  // tests turn it on.
  config.dynamics = DynamicsConfig::disabled();
  return config;
}

/// Best normalised cross-correlation of `a` against `b` over lags 0 ... maxLag (b delayed).
inline double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b,
                              std::size_t maxLag) {
  double best = -1;
  for (std::size_t lag = 0; lag <= maxLag && lag < b.size(); ++lag) {
    const std::size_t n = std::min(a.size(), b.size() - lag);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < n; ++k) {
      ab += static_cast<double>(a[k]) * b[k + lag];
      aa += static_cast<double>(a[k]) * a[k];
      bb += static_cast<double>(b[k + lag]) * b[k + lag];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

}  // namespace veyra::pipeline::testing
