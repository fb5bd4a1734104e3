// A denoiser behind a voice-activity gate, run hop by hop for offline measurement.
#include "VeyraAudioPipeline/Benchmark/GatedStreamingDenoiser.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <tuple>

#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/BNNSEngine.h"
#include "SonarelDFN/CoreMLEngine.h"
#include "SonarelDFN/ModelVariant.h"

namespace veyra::pipeline {

using sonarel::core::ComputeBackend;
using sonarel::core::SonarelError;
using sonarel::dfn::CoreMLPredicting;
using sonarel::dfn::CoreMLStreamingPipeline;
using sonarel::dfn::PipelineFrameMode;

namespace {

// The hop length as an unsigned size, so it compares with span and vector sizes without mixing
// signed and unsigned.
constexpr std::size_t kHop = static_cast<std::size_t>(GatedStreamingDenoiser::kHopSize);

bool allFinite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

// Validation comes first, so an unsupported pair of variant and backend throws before an engine is
// constructed.
std::shared_ptr<CoreMLPredicting> makeEngine(const GatedStreamingDenoiser::DenoiserConfig& config) {
  sonarel::dfn::validateBackend(config.variant, config.backend);
  // Taken before mlComputeUnits is dereferenced below, so bnns does not need a compute-units
  // value.
  if (config.backend == ComputeBackend::bnns)
    return std::make_shared<sonarel::dfn::BNNSEngine>(config.variant);
  return std::make_shared<sonarel::dfn::CoreMLEngine>(
      config.variant, *sonarel::core::mlComputeUnits(config.backend));
}

std::unique_ptr<CoreMLStreamingPipeline> makePipeline(const GatedStreamingDenoiser::Config& config,
                                                      std::shared_ptr<CoreMLPredicting> engine,
                                                      std::optional<std::vector<float>> erbInvFB) {
  if (erbInvFB) {
    return std::make_unique<CoreMLStreamingPipeline>(std::move(engine), std::move(*erbInvFB),
                                                     config.denoiser.enableProfiling,
                                                     config.closedBatchPolicy);
  }
  return std::make_unique<CoreMLStreamingPipeline>(
      std::move(engine), config.denoiser.enableProfiling, config.closedBatchPolicy);
}

}  // namespace

GatedStreamingDenoiser::Config GatedStreamingDenoiser::Config::defaults() { return Config{}; }

// The engine and pipeline are built in the initialiser list, before the gate, so when either
// throws no gate is created.
GatedStreamingDenoiser::GatedStreamingDenoiser(const Config& config)
    : config_(config), pipeline_(makePipeline(config, makeEngine(config.denoiser), std::nullopt)) {
  gate_ = std::make_unique<StreamingVADGateHopGating>(
      std::make_unique<sonarel::vad::StreamingVADGate>(config.vad));
  zeroHop_.assign(kHop, 0.0f);
}

// Takes ownership of the gate, which must not be null: the hop loop, flush and reset dereference
// it unchecked.
GatedStreamingDenoiser::GatedStreamingDenoiser(const Config& config,
                                               std::shared_ptr<CoreMLPredicting> engine,
                                               std::unique_ptr<GatedHopGating> gate,
                                               std::optional<std::vector<float>> erbInvFB)
    : config_(config),
      pipeline_(makePipeline(config, std::move(engine), std::move(erbInvFB))),
      gate_(std::move(gate)) {
  zeroHop_.assign(kHop, 0.0f);
}

void GatedStreamingDenoiser::appendOutput(std::vector<float>& to, std::span<const float> output) {
  to.insert(to.end(), output.begin(), output.end());
}

// Drops the first alignmentTrimCount_ output samples of a stream, across as many calls as that
// takes. With 480 to drop, outputs of 300 and then 480 samples lose 300 and 180, so the second
// keeps its last 300; later output passes untouched.
void GatedStreamingDenoiser::trimAlignment(std::vector<float>& output) {
  if (!config_.denoiser.compensateDelay || alignmentDropped_ >= alignmentTrimCount_) return;
  const std::int64_t drop =
      std::min(static_cast<std::int64_t>(output.size()), alignmentTrimCount_ - alignmentDropped_);
  output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(drop));
  alignmentDropped_ += drop;
}

// Trimming happens before storing because deliver trims just the new output. Carried samples
// therefore go through the trim once, and appending keeps them behind anything carried earlier.
void GatedStreamingDenoiser::carry(std::vector<float>& output) {
  trimAlignment(output);
  appendOutput(carry_, output);
}

std::vector<float> GatedStreamingDenoiser::deliver(std::vector<float> output) {
  trimAlignment(output);
  if (carry_.empty()) return output;
  std::vector<float> result = std::move(carry_);
  // A moved-from vector has unspecified contents, so it is cleared explicitly; otherwise old
  // output could be delivered again.
  carry_.clear();
  appendOutput(result, output);
  return result;
}

// Erases the consumed prefix once it exceeds half the buffer, so fewer samples are moved than
// removed. With 1000 held and 960 read, 40 remain at index 0. It runs outside the hop loop because
// erasing would invalidate the hop span.
void GatedStreamingDenoiser::compact() {
  if (pendingReadIndex_ > pendingSamples_.size() / 2) {
    pendingSamples_.erase(pendingSamples_.begin(),
                          pendingSamples_.begin() + static_cast<std::ptrdiff_t>(pendingReadIndex_));
    pendingReadIndex_ = 0;
  }
}

std::vector<float> GatedStreamingDenoiser::process(std::span<const float> samples) {
  if (isFlushed_) throw SonarelError::streamFlushed();
  // An empty call hands over carried output but does not retry whole hops left pending by a
  // failure; those wait for a non-empty call or flush.
  if (samples.empty()) return deliver({});
  if (!allFinite(samples)) throw SonarelError::invalidAudio("Input contains NaN or Inf");

  // Appended after the finite check, so rejected input leaves the held samples as they were. From
  // here on the samples are owned by this object: after a later failure the caller must not pass
  // them again.
  pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
  std::vector<float> output;
  // 1000 samples on an empty buffer run two hops and leave 40 held.
  while (pendingSamples_.size() - pendingReadIndex_ >= kHop) {
    const std::span<const float> hop(pendingSamples_.data() + pendingReadIndex_, kHop);
    // Infer is the fail-open default: it stands when the gate already failed on this hop and is
    // not asked again.
    PipelineFrameMode mode = PipelineFrameMode::infer;
    if (!gateFailedOnPendingHop_) {
      try {
        mode = frameMode(gate_->process(hop));
      } catch (...) {
        // The gate has seen this hop; it goes to the model as open next time.
        gateFailedOnPendingHop_ = true;
        // Hops completed earlier in this call have output the caller will not receive from a
        // throwing call, so it is kept. The read index stays put, leaving the failed hop first in
        // line.
        carry(output);
        compact();
        throw;
      }
    }
    std::span<const float> produced;
    try {
      produced = pipeline_->processHop(hop, mode);
    } catch (...) {
      // The pipeline holds this hop's frame already: the hop is consumed.
      pendingReadIndex_ += kHop;
      gateFailedOnPendingHop_ = false;
      carry(output);
      compact();
      throw;
    }
    pendingReadIndex_ += kHop;
    gateFailedOnPendingHop_ = false;
    appendOutput(output, produced);
  }
  compact();
  return deliver(std::move(output));
}

// Shares the gate, pipeline, trim and carry with process but bypasses pendingSamples_. Samples
// held there reach the pipeline after this hop, so mixing the two calls with a partial hop held
// changes the stream order.
GatedStreamingDenoiser::GatedHopStep GatedStreamingDenoiser::processHopMeasured(
    std::span<const float> hop) {
  if (isFlushed_) throw SonarelError::streamFlushed();
  if (hop.size() != kHop) {
    throw SonarelError::invalidAudio("processHopMeasured requires exactly " + std::to_string(kHop) +
                                     " samples, got " + std::to_string(hop.size()));
  }
  if (!allFinite(hop)) throw SonarelError::invalidAudio("Input contains NaN or Inf");

  GatedHopStep step;
  std::tie(step.decision, step.didUpdateVAD) = gate_->processReportingUpdate(hop);
  // Counters are read before the hop so their growth shows what it caused. A hop that completes no
  // batch leaves both flags false.
  const std::int64_t batches = pipeline_->totalBatches();
  const std::int64_t executed = pipeline_->executedPredictBatchCount();
  const std::int64_t skipped = pipeline_->skippedPredictBatchCount();
  const std::span<const float> produced = pipeline_->processHop(hop, frameMode(step.decision));
  std::vector<float> output(produced.begin(), produced.end());
  if (pipeline_->totalBatches() > batches) {
    step.didExecutePredictBatch = pipeline_->executedPredictBatchCount() > executed;
    step.didSkipPredictBatch = pipeline_->skippedPredictBatchCount() > skipped;
  }
  step.output = deliver(std::move(output));
  return step;
}

std::vector<float> GatedStreamingDenoiser::flush() {
  if (isFlushed_) return deliver({});
  // Set before any work, so a flush that throws still ends the stream: process then refuses input
  // until reset, and another flush returns the carry.
  isFlushed_ = true;

  std::vector<float> output;
  try {
    // Held input: normally less than a hop, padded with zeros; after a failed
    // call it can also hold whole hops, which go first.
    std::vector<float> hop(kHop, 0.0f);
    while (pendingReadIndex_ < pendingSamples_.size()) {
      // With 1000 samples held, the passes take 480, 480 and 40, the last followed by 440 zeros.
      // The fill also overwrites what the previous pass left in the reused buffer.
      const std::size_t n = std::min(kHop, pendingSamples_.size() - pendingReadIndex_);
      std::fill(
          std::copy_n(pendingSamples_.begin() + static_cast<std::ptrdiff_t>(pendingReadIndex_), n,
                      hop.begin()),
          hop.end(), 0.0f);
      PipelineFrameMode mode = PipelineFrameMode::infer;
      if (!gateFailedOnPendingHop_) mode = frameMode(gate_->process(hop));
      gateFailedOnPendingHop_ = false;
      pendingReadIndex_ += n;
      appendOutput(output, pipeline_->processHop(hop, mode));
    }
    pendingSamples_.clear();
    pendingReadIndex_ = 0;

    // Zero hops push the last real frames through the model's lookahead. They go in as identity
    // frames and bypass the gate, since they are padding and not input.
    for (std::int64_t i = 0; i < pipeline_->modelContract().convLookahead; ++i) {
      appendOutput(output, pipeline_->processHop(zeroHop_, PipelineFrameMode::identity));
    }
    // Further zero hops until the pipeline reports no waiting frames; its own flush comes last so
    // its tail follows all hop output.
    while (pipeline_->hasPendingFrames()) {
      appendOutput(output, pipeline_->processHop(zeroHop_, PipelineFrameMode::identity));
    }
    appendOutput(output, pipeline_->flush());
  } catch (...) {
    // Held input is discarded here, unlike in process, because the stream is over; output produced
    // before the failure is still carried.
    pendingSamples_.clear();
    pendingReadIndex_ = 0;
    gateFailedOnPendingHop_ = false;
    carry(output);
    throw;
  }
  return deliver(std::move(output));
}

// Starts a new stream on the same engine. Zeroing alignmentDropped_ makes the trim apply again,
// and undelivered carry is dropped.
void GatedStreamingDenoiser::reset() {
  pipeline_->reset();
  gate_->reset();
  pendingSamples_.clear();
  pendingReadIndex_ = 0;
  isFlushed_ = false;
  alignmentDropped_ = 0;
  gateFailedOnPendingHop_ = false;
  carry_.clear();
}

std::optional<GatedStreamingDenoiser::ProfilingSnapshot> GatedStreamingDenoiser::profilingSnapshot()
    const {
  if (!config_.denoiser.enableProfiling) return std::nullopt;
  const std::vector<double>& timings = pipeline_->hopTimingsMs();
  if (timings.empty()) return std::nullopt;
  // Sorts a copy, since the pipeline's timings are a const reference in its own order.
  std::vector<double> sorted = timings;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // Truncates n × fraction to an index. For 10 timings, 0.95 gives 9.5 and so index 9, the
  // maximum; 0.99 gives the same.
  const auto at = [&](double fraction) {
    return sorted[std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * fraction))];
  };
  ProfilingSnapshot s;
  s.hopCount = pipeline_->totalHops();
  s.batchCount = pipeline_->totalBatches();
  s.scheduledBatchCount = pipeline_->totalBatches();
  s.executedPredictBatchCount = pipeline_->executedPredictBatchCount();
  s.skippedPredictBatchCount = pipeline_->skippedPredictBatchCount();
  s.meanHopTimeMs = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(n);
  // For an even count this is the upper middle value: index 2 of 4.
  s.p50HopTimeMs = sorted[n / 2];
  s.p95HopTimeMs = at(0.95);
  s.p99HopTimeMs = at(0.99);
  s.maxHopTimeMs = sorted[n - 1];
  s.analysisTimeMs = pipeline_->analysisTimeMs();
  s.featureTimeMs = pipeline_->featureTimeMs();
  s.inferenceTimeMs = pipeline_->inferenceTimeMs();
  s.postProcessTimeMs = pipeline_->postProcessTimeMs();
  s.synthesisTimeMs = pipeline_->synthesisTimeMs();
  if (const auto first = pipeline_->firstOutputHopIndex()) {
    s.firstOutputHops = *first;
    // A hop is 480 samples at 48 kHz, or 10 ms, so a first output at hop index 3 gives 30 ms.
    s.firstOutputLatencyMs = static_cast<double>(*first) * 10.0;
  }
  return s;
}

}  // namespace veyra::pipeline
