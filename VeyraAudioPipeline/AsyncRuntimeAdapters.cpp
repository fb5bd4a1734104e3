// Asynchronous runtimes as the leg sees them: health, output availability, worker diagnostics.
#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"

#include "VeyraAudioPipeline/Precondition.h"

namespace veyra::pipeline {

namespace core = sonarel::core;

namespace {
constexpr std::int64_t kHostRate = 48000;
constexpr std::int64_t kHostHop = 480;
}  // namespace

// ---------------------------------------------------------------- DeepFilterNet

core::NCStreamContract DFNAsyncRuntimeAdapter::makeStreamContract(
    sonarel::dfn::ModelVariant variant) {
  // The scheduler's look-ahead is counted in hops like the batch, so the two add before scaling:
  // with a batch of 4 and a look-ahead of 2, the latency is 6 × 480 = 2880 samples, or 60 ms at 48
  // kHz.
  const auto model = sonarel::dfn::ncModelContract(variant);
  return {kHostRate, kHostHop, (model.batchFrames + model.schedulerLookaheadFrames) * kHostHop,
          true, true};
}

NCOutputAvailabilityContract DFNAsyncRuntimeAdapter::makeOutputAvailabilityContract(
    sonarel::dfn::ModelVariant variant, core::ComputeBackend backend) {
  const auto model = sonarel::dfn::ncModelContract(variant);
  const std::int64_t a = backend == core::ComputeBackend::ane ? 1 : 0;
  // Availability is the stream latency plus a margin of three hops, or two on `ane`. A batch of 4
  // with a look-ahead of 2 gives 9 × 480 = 4320 samples, and 8 × 480 = 3840 on `ane`.
  return NCOutputAvailabilityContract((model.batchFrames + model.schedulerLookaheadFrames + 3 - a) *
                                      kHostHop);
}

// The comma expression checks the pointer before moving it into the base; after the move `runtime`
// is null, so the check could not come later.
DFNAsyncRuntimeAdapter::DFNAsyncRuntimeAdapter(
    std::shared_ptr<sonarel::dfn::AsyncStreamingDenoiser> runtime,
    sonarel::dfn::ModelVariant variant, core::ComputeBackend backend)
    : ForwardingRuntimeAdapter(
          (detail::require(runtime != nullptr, "DFN adapter needs a runtime"), std::move(runtime)),
          sonarel::dfn::ncModelContract(variant), makeStreamContract(variant),
          makeOutputAvailabilityContract(variant, backend), "DFN runtime stopped") {}

// ---------------------------------------------------------------- DPDFNet

std::int64_t DPDFNetAsyncRuntimeAdapter::hostLatencySamples(
    const core::NCStreamContract& variantContract) {
  // Any rate but 48000 is taken to be 16000, where each sample spans three host samples: 320
  // samples become 960, still 20 ms.
  return variantContract.streamSampleRate == kHostRate ? variantContract.latencyInSamples
                                                       : variantContract.latencyInSamples * 3;
}

core::NCStreamContract DPDFNetAsyncRuntimeAdapter::makeStreamContract(
    const core::NCStreamContract& variantContract) {
  // Rate and hop are the host's, whatever the variant runs at; only the latency and partial-flush
  // support come from the variant.
  return {kHostRate, kHostHop, hostLatencySamples(variantContract), true,
          variantContract.supportsPartialFlush};
}

NCOutputAvailabilityContract DPDFNetAsyncRuntimeAdapter::makeOutputAvailabilityContract(
    const core::NCStreamContract& variantContract, core::ComputeBackend backend) {
  const std::int64_t latency = hostLatencySamples(variantContract);
  // The margin is six hops on `ane` and three elsewhere: a host latency of 960 gives 3840 or 2400.
  return NCOutputAvailabilityContract(latency +
                                      (backend == core::ComputeBackend::ane ? 2880 : 1440));
}

DPDFNetAsyncRuntimeAdapter::DPDFNetAsyncRuntimeAdapter(
    std::shared_ptr<sonarel::dpdfnet::AsyncDPDFNetEnhancer> runtime,
    sonarel::dpdfnet::DPDFNetVariant variant, core::ComputeBackend backend)
    : ForwardingRuntimeAdapter(
          (detail::require(runtime != nullptr, "DPDFNet adapter needs a runtime"),
           std::move(runtime)),
          sonarel::dpdfnet::ncModelContract(variant),
          makeStreamContract(sonarel::dpdfnet::streamContract(variant)),
          makeOutputAvailabilityContract(sonarel::dpdfnet::streamContract(variant), backend),
          "DPDFNet runtime stopped") {}

// ---------------------------------------------------------------- Teardown queue

platform::concurrency::SerialQueue& asyncRuntimeTeardownQueue() {
  // Never destroyed: stops queued at exit must not race a static destructor.
  static auto* queue =
      new platform::concurrency::SerialQueue("app.zelk.veyra.audio.async-runtime-teardown",
                                             platform::concurrency::SerialQueue::Priority::utility);
  return *queue;
}

void stopAsyncRuntime(std::shared_ptr<AsyncNoiseCancellationRuntime> runtime, bool deferred) {
  if (!runtime) return;
  auto& queue = asyncRuntimeTeardownQueue();
  if (deferred) {
    // The block owns a reference, so the runtime outlives the caller's own pointer until `stop`
    // has returned.
    queue.post([runtime = std::move(runtime)] { runtime->stop(); });
    return;
  }
  // A block that waited with `sync` on its own serial queue would wait for itself forever, so the
  // stop runs in place.
  if (queue.isCurrent()) {
    runtime->stop();
    return;
  }
  // Capturing by reference is enough because `sync` returns only after the block has run, behind
  // the stops queued earlier.
  queue.sync([&runtime] { runtime->stop(); });
}

platform::concurrency::Task<void> drainDeferredStops() {
  // The empty block is only a marker: the queue is serial, so its turn comes after the stops
  // posted before it. Stops posted later are not waited for.
  co_await platform::concurrency::runOn(asyncRuntimeTeardownQueue(), [] {});
}

}  // namespace veyra::pipeline
