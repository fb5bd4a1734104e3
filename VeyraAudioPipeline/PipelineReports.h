// The leg's per-hop status, metrics and notices.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeyraAudioPipeline/AdapterTelemetry.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"

namespace veyra::pipeline {

class Ring;

/// How the leg's worker thread is scheduled: what the system answered when the
/// worker asked for real-time priority as it started.
enum class PipelineWorkerPriority : std::uint8_t {
  notAsked,   ///< no worker thread has started (or the leg's worker runs by hand)
  ordinary,   ///< every way was refused: the worker runs at ordinary priority
  nice,       ///< a raised nice value the worker set itself
  rtkitNice,  ///< a raised nice value granted by RealtimeKit
  fifo,       ///< real-time: SCHED_FIFO the worker set itself
  rtkit,      ///< real-time: granted by RealtimeKit
};

/// The leg's per-hop status: written by the worker once per hop, read by the
/// snapshot, each in one locked section.
class PipelineStatus final {
 public:
  struct Fields {
    PipelineVADGateState state = PipelineVADGateState::closed;
    bool nc = false;    ///< noise cancellation audible this hop
    float prob = 0.0f;  ///< gate probability
    float db = -96.0f;  ///< input level in dBFS
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  void update(PipelineVADGateState state, bool nc, float probability, float levelDb) {
    std::lock_guard lock(lock_);
    fields_ = {state, nc, probability, levelDb};
  }
  Fields read() const {
    std::lock_guard lock(lock_);
    return fields_;
  }

  /// The worker's priority and the system's answer in words, set once as it starts.
  void setWorkerPriority(PipelineWorkerPriority priority, std::string description) {
    std::lock_guard lock(lock_);
    workerPriority_ = priority;
    workerPriorityDescription_ = std::move(description);
  }
  PipelineWorkerPriority workerPriority() const {
    std::lock_guard lock(lock_);
    return workerPriority_;
  }
  std::string workerPriorityDescription() const {
    std::lock_guard lock(lock_);
    return workerPriorityDescription_;
  }

 private:
  mutable std::mutex lock_;
  Fields fields_;
  PipelineWorkerPriority workerPriority_ = PipelineWorkerPriority::notAsked;
  std::string workerPriorityDescription_;
};

/// Asks the system for real-time priority for the calling thread, the leg's worker
/// (platform::concurrency::requestRealtimePriority, which logs the answer), and
/// records the answer in `status`. A refusal is no failure: the worker runs on.
void requestWorkerPriority(PipelineStatus& status);

/// What the controller reads back from a leg every status tick.
struct PipelineStatusSnapshot {
  PipelineVADGateState vadState = PipelineVADGateState::closed;
  bool ncRunning = false;
  float probability = 0.0f;
  float inputLevelDb = -96.0f;
  double callbackLatencyMs = 0;
  double queueLatencyMs = 0;
  /// Callback + queue latency + the time from a sample's capture until its
  /// processed copy is played: the render delay plus the engine's own latency
  /// and the rate conversions' delay.
  double estimatedEndToEndLatencyMs = 0;
  std::optional<AdapterTelemetrySnapshot> adapterTelemetry;
  /// With an engine adapter: engine stream latency + both FIFO depths; otherwise 0.
  std::int64_t totalAlgorithmicLatencySamples = 0;
  std::uint64_t inputOverflowCount = 0;
  std::uint64_t outputOverflowCount = 0;
  std::uint64_t inputUnderrunCount = 0;
  std::uint64_t outputUnderrunCount = 0;
  std::int64_t inputBacklogFrames = 0;
  std::int64_t outputBacklogFrames = 0;
  std::int64_t inputCapacityFrames = 0;
  std::int64_t outputCapacityFrames = 0;
  /// The worker's priority, and the system's answer in words ("real-time priority 8
  /// (SCHED_FIFO); refused: RealtimeKit: no system bus (...)"), empty until it asked.
  PipelineWorkerPriority workerPriority = PipelineWorkerPriority::notAsked;
  std::string workerPriorityDescription;

  friend bool operator==(const PipelineStatusSnapshot&, const PipelineStatusSnapshot&) = default;
};

/// Everything a snapshot is derived from; the leg fills it in.
struct PipelineStatusSources {
  const PipelineStatus* status = nullptr;
  const Ring* inputRing = nullptr;
  const Ring* outputRing = nullptr;
  /// Monotonic uptime nanoseconds of the last input and output callbacks; 0 before the first.
  std::uint64_t sourceCallbackTimeNs = 0;
  std::uint64_t sinkCallbackTimeNs = 0;
  double outputSampleRate = 48000;
  /// With an engine adapter: its telemetry (read without racing the worker).
  std::optional<AdapterTelemetrySnapshot> adapterTelemetry;
  /// Hops between a source hop and the output that carries it; 0 when the leg
  /// plays its input directly (passthrough).
  std::int64_t renderDelayHops = 0;
  /// The declared stream latency of the adapter's engine or of the
  /// asynchronous runtime, in 48 kHz samples; 0 without either.
  std::int64_t engineLatencySamples = 0;
  /// The delay the leg's rate conversions add, in 48 kHz samples (0 at 48 kHz).
  std::int64_t rateConversionLatencySamples = 0;
};

/// Builds a snapshot. The end-to-end figure counts the callback and queue
/// latency, the render delay and the engine latency, so that an asynchronous
/// leg does not read as if it added no delay.
PipelineStatusSnapshot makePipelineStatusSnapshot(const PipelineStatusSources& sources);

/// What a leg hands its observer once per processed hop.
struct PipelineHopMetrics {
  float inputRms = 0;
  float inputPeak = 0;
  float outputPeak = 0;
  bool ncActive = false;
  float vadProbability = 1;
  PipelineVADGateState vadState = PipelineVADGateState::open;
  std::int64_t ncOutputFrames = 0;
  std::int64_t ncErrorCount = 0;
  std::optional<AdapterTelemetrySnapshot> adapterTelemetry;
  std::int64_t totalAlgorithmicLatencySamples = 0;
  /// Microphone samples the worker replaced by zeros for this hop: non-finite ones and
  /// any beyond ±4 (full scale is ±1).
  std::int64_t inputNonFiniteSamples = 0;

  friend bool operator==(const PipelineHopMetrics&, const PipelineHopMetrics&) = default;
};

/// A condition that does not stop the leg. Equal when case and payload are equal.
class PipelineNotice {
 public:
  enum class Kind : std::uint8_t {
    ncEngineFailed,
    engineSwapFailed,
    inputLevelTooLow,
    resampleFallback,
    vadFailure
  };

  static PipelineNotice ncEngineFailed(std::string reason) {
    return {Kind::ncEngineFailed, std::move(reason)};
  }
  static PipelineNotice engineSwapFailed(std::string reason) {
    return {Kind::engineSwapFailed, std::move(reason)};
  }
  static PipelineNotice inputLevelTooLow(float estimatedRMS) {
    return {Kind::inputLevelTooLow, estimatedRMS};
  }
  static PipelineNotice resampleFallback(std::string reason) {
    return {Kind::resampleFallback, std::move(reason)};
  }
  static PipelineNotice vadFailure(std::string reason) {
    return {Kind::vadFailure, std::move(reason)};
  }

  Kind kind() const noexcept { return kind_; }
  /// The reason text; empty for `inputLevelTooLow`.
  const std::string& reason() const noexcept;
  /// The estimated RMS of `inputLevelTooLow`; 0 for the others.
  float estimatedRMS() const noexcept;

  friend bool operator==(const PipelineNotice&, const PipelineNotice&) = default;

 private:
  PipelineNotice(Kind kind, std::variant<std::string, float> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, float> payload_;
};

/// "Missing exact-source NC output for 300 ms of realtime input hops".
const std::string& exactSourceStallMessage();

/// An error a leg reports to the controller. The type defines no texts of its
/// own: `what()` gives the case name and its payload.
class PipelineError final : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    deviceDisconnected,
    renderFailed,
    modelInferenceFailed,
    deviceNotFound,
    outputRateMismatch,
    contractMismatch,
    threadCreationFailed,
  };

  static PipelineError deviceDisconnected(std::uint32_t deviceID);
  static PipelineError renderFailed(std::int32_t status);
  static PipelineError modelInferenceFailed(std::string message);
  static PipelineError deviceNotFound(std::string message);
  static PipelineError outputRateMismatch(double deviceRate, double producerRate,
                                          std::uint32_t deviceID);
  static PipelineError contractMismatch(std::string message);
  static PipelineError threadCreationFailed();

  Kind kind() const noexcept { return kind_; }
  /// The text payload of modelInferenceFailed, deviceNotFound and contractMismatch.
  const std::string& message() const noexcept { return message_; }
  std::uint32_t deviceID() const noexcept { return deviceID_; }
  std::int32_t status() const noexcept { return status_; }
  double deviceRate() const noexcept { return deviceRate_; }
  double producerRate() const noexcept { return producerRate_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const PipelineError& a, const PipelineError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.deviceID_ == b.deviceID_ &&
           a.status_ == b.status_ && a.deviceRate_ == b.deviceRate_ &&
           a.producerRate_ == b.producerRate_;
  }

 private:
  explicit PipelineError(Kind kind) : kind_(kind) {}
  void finish();
  Kind kind_;
  std::string message_;
  std::uint32_t deviceID_ = 0;
  std::int32_t status_ = 0;
  double deviceRate_ = 0;
  double producerRate_ = 0;
  std::string text_;
};

/// Format errors of the leg's setup.
class PipelineSetupError final : public std::exception {
 public:
  enum class Kind : std::uint8_t { formatMismatch, noConverter };
  explicit PipelineSetupError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override {
    return kind_ == Kind::formatMismatch ? "PipelineSetupError.formatMismatch"
                                         : "PipelineSetupError.noConverter";
  }
  friend bool operator==(const PipelineSetupError&, const PipelineSetupError&) = default;

 private:
  Kind kind_;
};

/// The hooks a leg calls; every field optional. All closures run on the
/// leg's worker thread, never on the audio callbacks.
struct PipelineObserver {
  std::shared_ptr<std::atomic<std::uint64_t>> sourceCallbackTime;
  std::shared_ptr<std::atomic<std::uint64_t>> sinkCallbackTime;
  std::function<void(const PipelineHopMetrics&)> onHop;
  std::function<void(const PipelineNotice&)> onNotice;
  std::function<void(const PipelineError&)> onError;
  std::function<void(const float*, std::int64_t)> onSourceBuffer;
  std::function<void(const float*, std::int64_t)> onOutputBuffer;
  std::function<void(const float*, std::int64_t)> onFinalBuffer;
  std::function<std::vector<float>(std::vector<float>)> transformOutput;
};

}  // namespace veyra::pipeline
