// The leg's per-hop status, metrics and notices.
#include "VeyraAudioPipeline/PipelineReports.h"

#include "VeyraAudioPipeline/Ring.h"
#include "platform/concurrency/Realtime.h"

namespace veyra::pipeline {

namespace {
// Turns what a leg's worker, rings and callbacks recorded into values the controller can read. The
// worker's priority answer goes into PipelineStatus, and the snapshot builder later reads it back
// together with the ring counters and callback times, converting sample counts to milliseconds at
// the host rate. Notices and errors carry their payload with them; an error's text is composed
// once, when it is made.
constexpr double kHostRate = 48000.0;
constexpr std::int64_t kHostHop = 480;
}  // namespace

void requestWorkerPriority(PipelineStatus& status) {
  namespace cc = platform::concurrency;
  const cc::ThreadPriorityOutcome outcome =
      cc::requestRealtimePriority({.realtimePriority = cc::kAudioWorkerRealtimePriority});
  // Starting from ordinary gives a defined result even if the outcome holds a value that no case
  // matches.
  PipelineWorkerPriority priority = PipelineWorkerPriority::ordinary;
  switch (outcome.way) {
    case cc::ThreadPriorityWay::none: priority = PipelineWorkerPriority::ordinary; break;
    case cc::ThreadPriorityWay::nice: priority = PipelineWorkerPriority::nice; break;
    case cc::ThreadPriorityWay::rtkitNice: priority = PipelineWorkerPriority::rtkitNice; break;
    case cc::ThreadPriorityWay::schedFifo: priority = PipelineWorkerPriority::fifo; break;
    case cc::ThreadPriorityWay::rtkit: priority = PipelineWorkerPriority::rtkit; break;
  }
  status.setWorkerPriority(priority, outcome.description());
}

PipelineStatusSnapshot makePipelineStatusSnapshot(const PipelineStatusSources& sources) {
  PipelineStatusSnapshot s;
  // Each source may be null; its fields then keep the snapshot's defaults, such as a closed gate
  // and -96 dB. read() takes the four hop fields in one locked section, so they belong to the same
  // hop.
  if (sources.status != nullptr) {
    const auto fields = sources.status->read();
    s.vadState = fields.state;
    s.ncRunning = fields.nc;
    s.probability = fields.prob;
    s.inputLevelDb = fields.db;
    s.workerPriority = sources.status->workerPriority();
    s.workerPriorityDescription = sources.status->workerPriorityDescription();
  }
  const std::uint64_t in = sources.sourceCallbackTimeNs;
  const std::uint64_t out = sources.sinkCallbackTimeNs;
  // Zero means no callback yet. The out >= in test also keeps the unsigned subtraction from
  // wrapping when the last output callback came before the last input one. Times of 1,000,000 and
  // 6,000,000 ns give 5 ms; the reverse gives 0.
  s.callbackLatencyMs = (in != 0 && out >= in) ? static_cast<double>(out - in) / 1'000'000.0 : 0.0;
  if (sources.inputRing != nullptr) {
    s.inputOverflowCount = sources.inputRing->overflowCount();
    s.inputUnderrunCount = sources.inputRing->underrunCount();
    s.inputBacklogFrames = sources.inputRing->backlog();
    s.inputCapacityFrames = sources.inputRing->capacity();
  }
  if (sources.outputRing != nullptr) {
    s.outputOverflowCount = sources.outputRing->overflowCount();
    s.outputUnderrunCount = sources.outputRing->underrunCount();
    s.outputBacklogFrames = sources.outputRing->backlog();
    s.outputCapacityFrames = sources.outputRing->capacity();
  }
  // The backlog is counted at the output device's rate, so that rate converts it: 480 frames at
  // 48000 Hz are 10 ms. Without an output ring the backlog stays 0, and a rate of 0 or less skips
  // the division.
  s.queueLatencyMs = sources.outputSampleRate > 0 ? static_cast<double>(s.outputBacklogFrames) /
                                                        sources.outputSampleRate * 1000.0
                                                  : 0.0;
  s.adapterTelemetry = sources.adapterTelemetry;
  if (s.adapterTelemetry) {
    // The FIFO depths count in this total only; the end-to-end estimate below is built from the
    // engine latency without them.
    s.totalAlgorithmicLatencySamples = sources.engineLatencySamples +
                                       s.adapterTelemetry->inputFIFODepthSamples +
                                       s.adapterTelemetry->outputFIFODepthSamples;
  }
  // Each part is clamped on its own, so a negative value cannot cancel another part's delay. Two
  // hops and 960 engine samples make 2 * 480 + 960 = 1920 samples, which adds 40 ms at the host
  // rate.
  const std::int64_t processingSamples =
      std::max<std::int64_t>(sources.renderDelayHops, 0) * kHostHop +
      std::max<std::int64_t>(sources.engineLatencySamples, 0) +
      std::max<std::int64_t>(sources.rateConversionLatencySamples, 0);
  s.estimatedEndToEndLatencyMs = s.callbackLatencyMs + s.queueLatencyMs +
                                 static_cast<double>(processingSamples) / kHostRate * 1000.0;
  return s;
}

const std::string& PipelineNotice::reason() const noexcept {
  // The function returns a reference, so a notice holding a float needs a string that outlives the
  // call; a static one serves them all.
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : empty;
}

float PipelineNotice::estimatedRMS() const noexcept {
  const auto* value = std::get_if<float>(&payload_);
  return value != nullptr ? *value : 0.0f;
}

const std::string& exactSourceStallMessage() {
  static const std::string message = std::string("Missing exact-source NC output for ") +
                                     std::to_string(300) + " ms of realtime input hops";
  return message;
}

// Like the other factories, this stores the payload before calling finish(), which reads those
// fields. Called earlier, it would put the default 0 or an empty message into the text.
PipelineError PipelineError::deviceDisconnected(std::uint32_t deviceID) {
  PipelineError e(Kind::deviceDisconnected);
  e.deviceID_ = deviceID;
  e.finish();
  return e;
}
PipelineError PipelineError::renderFailed(std::int32_t status) {
  PipelineError e(Kind::renderFailed);
  e.status_ = status;
  e.finish();
  return e;
}
PipelineError PipelineError::modelInferenceFailed(std::string message) {
  PipelineError e(Kind::modelInferenceFailed);
  e.message_ = std::move(message);
  e.finish();
  return e;
}
PipelineError PipelineError::deviceNotFound(std::string message) {
  PipelineError e(Kind::deviceNotFound);
  e.message_ = std::move(message);
  e.finish();
  return e;
}
PipelineError PipelineError::outputRateMismatch(double deviceRate, double producerRate,
                                                std::uint32_t deviceID) {
  PipelineError e(Kind::outputRateMismatch);
  e.deviceRate_ = deviceRate;
  e.producerRate_ = producerRate;
  e.deviceID_ = deviceID;
  e.finish();
  return e;
}
PipelineError PipelineError::contractMismatch(std::string message) {
  PipelineError e(Kind::contractMismatch);
  e.message_ = std::move(message);
  e.finish();
  return e;
}
PipelineError PipelineError::threadCreationFailed() {
  PipelineError e(Kind::threadCreationFailed);
  e.finish();
  return e;
}

// Builds text_ once and stores it, because what() hands out a pointer into it and must not
// allocate. Equality leaves text_ out, since it derives entirely from the compared fields.
void PipelineError::finish() {
  switch (kind_) {
    case Kind::deviceDisconnected:
      text_ = "PipelineError.deviceDisconnected(" + std::to_string(deviceID_) + ")";
      break;
    case Kind::renderFailed:
      text_ = "PipelineError.renderFailed(" + std::to_string(status_) + ")";
      break;
    case Kind::modelInferenceFailed:
      text_ = "PipelineError.modelInferenceFailed(\"" + message_ + "\")";
      break;
    case Kind::deviceNotFound: text_ = "PipelineError.deviceNotFound(\"" + message_ + "\")"; break;
    case Kind::outputRateMismatch:
      // std::to_string formats a double as %f does, so a device rate of 44100 reads 44100.000000
      // here.
      text_ = "PipelineError.outputRateMismatch(deviceRate: " + std::to_string(deviceRate_) +
              ", producerRate: " + std::to_string(producerRate_) + ", " +
              std::to_string(deviceID_) + ")";
      break;
    case Kind::contractMismatch:
      text_ = "PipelineError.contractMismatch(\"" + message_ + "\")";
      break;
    case Kind::threadCreationFailed: text_ = "PipelineError.threadCreationFailed"; break;
  }
}

}  // namespace veyra::pipeline
