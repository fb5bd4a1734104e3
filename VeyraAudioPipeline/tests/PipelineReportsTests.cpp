// Status snapshot derivation, notices and errors.
#include <gtest/gtest.h>

#include <vector>

#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"
#include "VeyraAudioPipeline/PipelineReports.h"
#include "VeyraAudioPipeline/Ring.h"

namespace vp = veyra::pipeline;

namespace {
// Builds status sources by hand and checks the snapshot that makePipelineStatusSnapshot derives
// from them: gate state, backlogs, underruns and latency figures. LegParts owns the status and
// both rings, and sources() only lends pointers to them, so the object must outlive any sources
// taken from it. Tests then fill in callback times, rates, telemetry and delays by hand, and
// fields they leave alone keep their defaults. The remaining tests cover the value types the
// pipeline reports with: notices, errors, contracts, diagnostics and health states compare by case
// and payload.
struct LegParts {
  vp::PipelineStatus status;
  vp::Ring inputRing{16384};
  vp::Ring outputRing{16384};
  vp::PipelineStatusSources sources() const {
    vp::PipelineStatusSources s;
    s.status = &status;
    s.inputRing = &inputRing;
    s.outputRing = &outputRing;
    return s;
  }
};
}  // namespace

TEST(PipelineStatusSnapshot, FreshLegReportsZerosAndCapacities) {
  LegParts leg;
  // Only the three pointers are set here, so this also pins the defaults of the other source
  // fields: with no callback times and no delays, each latency must come out as exactly 0.
  const auto s = vp::makePipelineStatusSnapshot(leg.sources());
  EXPECT_EQ(s.vadState, vp::PipelineVADGateState::closed);
  EXPECT_FALSE(s.ncRunning);
  EXPECT_EQ(s.probability, 0.0f);
  // The level starts at -96 dB rather than 0, so a leg that has measured nothing does not look
  // like one with a loud input.
  EXPECT_EQ(s.inputLevelDb, -96.0f);
  EXPECT_EQ(s.callbackLatencyMs, 0.0);
  EXPECT_EQ(s.queueLatencyMs, 0.0);
  EXPECT_EQ(s.estimatedEndToEndLatencyMs, 0.0);
  EXPECT_EQ(s.inputBacklogFrames, 0);
  EXPECT_EQ(s.outputBacklogFrames, 0);
  // This is the size the ring was built with. The ring keeps one slot free, so its backlog can
  // reach at most 16383.
  EXPECT_EQ(s.inputCapacityFrames, 16384);
  EXPECT_EQ(s.outputCapacityFrames, 16384);
  // An empty optional tells a leg without an adapter apart from an adapter whose counts are all
  // zero.
  EXPECT_FALSE(s.adapterTelemetry.has_value());
  EXPECT_EQ(s.totalAlgorithmicLatencySamples, 0);
  EXPECT_EQ(s.workerPriority, vp::PipelineWorkerPriority::notAsked);
  EXPECT_EQ(s.workerPriorityDescription, "");
}

TEST(PipelineStatusSnapshot, DerivesEveryFieldFromItsSource) {
  LegParts leg;
  leg.status.setWorkerPriority(vp::PipelineWorkerPriority::rtkit,
                               "real-time priority 8 through RealtimeKit");
  // All four values differ from those of a fresh leg, so a field that was not copied would show.
  // 0.75 and -31.5 are exact in binary, which lets the checks below use plain equality.
  leg.status.update(vp::PipelineVADGateState::hangover, true, 0.75f, -31.5f);
  std::vector<float> hop(480, 0.1f);
  leg.inputRing.write(hop.data(), 480);
  leg.inputRing.write(hop.data(), 480);
  std::vector<float> sink(960);
  leg.inputRing.read(sink.data(), 300);   // backlog 660
  leg.outputRing.write(hop.data(), 480);  // backlog 480 at 48 kHz = 10 ms
  leg.outputRing.read(sink.data(), 960);  // 480 delivered: one underrun
  // The short read above emptied the ring, so these 480 frames are the whole backlog the snapshot
  // sees, while the underrun count stays at 1.
  leg.outputRing.write(hop.data(), 480);
  auto sources = leg.sources();
  sources.sourceCallbackTimeNs = 1'000'000'000;
  sources.sinkCallbackTimeNs = 1'002'500'000;  // 2.5 ms later
  sources.outputSampleRate = 48000;
  const auto s = vp::makePipelineStatusSnapshot(sources);
  EXPECT_EQ(s.vadState, vp::PipelineVADGateState::hangover);
  EXPECT_TRUE(s.ncRunning);
  EXPECT_EQ(s.probability, 0.75f);
  EXPECT_EQ(s.inputLevelDb, -31.5f);
  // Each hop's update leaves the worker's priority as it was set at the start.
  EXPECT_EQ(s.workerPriority, vp::PipelineWorkerPriority::rtkit);
  EXPECT_EQ(s.workerPriorityDescription, "real-time priority 8 through RealtimeKit");
  // The difference is in nanoseconds: 1,002,500,000 - 1,000,000,000 = 2,500,000 ns, or 2.5 ms.
  EXPECT_DOUBLE_EQ(s.callbackLatencyMs, 2.5);
  EXPECT_DOUBLE_EQ(s.queueLatencyMs, 10.0);
  EXPECT_EQ(s.inputBacklogFrames, 660);
  EXPECT_EQ(s.outputBacklogFrames, 480);
  EXPECT_EQ(s.outputUnderrunCount, 1u);
  EXPECT_EQ(s.inputUnderrunCount, 0u);

  // Output callback earlier than input, or no input callback yet: 0.
  sources.sinkCallbackTimeNs = 999'000'000;
  // The plain difference would be -1 ms; it is held at 0 rather than reported as negative.
  EXPECT_EQ(vp::makePipelineStatusSnapshot(sources).callbackLatencyMs, 0.0);
  // A source time of 0 means no callback yet. Plain subtraction would give 5 ns, a tiny but
  // nonzero latency, which the exact comparison would catch.
  sources.sourceCallbackTimeNs = 0;
  sources.sinkCallbackTimeNs = 5;
  EXPECT_EQ(vp::makePipelineStatusSnapshot(sources).callbackLatencyMs, 0.0);

  // Queue latency follows the output device's rate.
  sources.outputSampleRate = 96000;
  // The ring still holds 480 frames, and 480 / 96000 s is 5 ms where 48 kHz gave 10 ms.
  EXPECT_DOUBLE_EQ(vp::makePipelineStatusSnapshot(sources).queueLatencyMs, 5.0);
}

// The end-to-end figure counts the render delay, the engine's latency and
// the rate conversions' delay: a leg with the standard 8-hop render delay
// never reads below 80 ms, and an asynchronous leg (no adapter) is not
// counted as adding nothing.
TEST(PipelineStatusSnapshot, EndToEndLatencyCountsRenderDelayEngineAndConversionLatency) {
  LegParts leg;
  std::vector<float> hop(480, 0.0f);
  leg.outputRing.write(hop.data(), 480);  // 10 ms of queue
  const struct {
    const char* leg;
    std::optional<vp::AdapterTelemetrySnapshot> telemetry;
    std::int64_t renderDelayHops;
    std::int64_t engineLatency;
    std::int64_t conversionLatency;
    // The terms are callback gap, queue, render delay at 10 ms a hop, then engine and conversion
    // samples divided by 48. The first row gives 2 + 10 + 150 + 5760 / 48 = 282 ms.
    double expectedMs;
    // Engine latency plus the two FIFO counts, but only when telemetry is present: the first row
    // expects 0 despite its 5760 engine samples. The FastEnhancer row expects 1024 + 448 + 32 =
    // 1504, yet its time in ms counts only the 1024.
    std::int64_t expectedAlgorithmic;
  } cases[] = {
      // DFN on the CPU: render delay ⌈7200/480⌉ = 15 hops, stream latency 5760.
      {"dfn runtime", std::nullopt, 15, 5760, 0, 2.0 + 10.0 + 150.0 + 120.0, 0},
      // RNNoise through the adapter: 8 hops, engine latency 480, FIFOs empty.
      {"rnnoise adapter", vp::AdapterTelemetrySnapshot{0, 0, 5, 0, 0, {}}, 8, 480, 0,
       2.0 + 10.0 + 80.0 + 10.0, 480},
      // FastEnhancer: 512-sample hop leaves samples in both FIFOs.
      {"fastenhancer adapter", vp::AdapterTelemetrySnapshot{448, 32, 5, 0, 0, {}}, 8, 1024, 0,
       2.0 + 10.0 + 80.0 + 1024.0 / 48.0, 1024 + 448 + 32},
      // Passthrough plays the input directly: no render delay, no engine.
      {"passthrough", std::nullopt, 0, 0, 0, 2.0 + 10.0, 0},
      // Passthrough on a 96 kHz graph: both conversions' delay, 96 samples at 48 kHz.
      {"passthrough at 96 kHz", std::nullopt, 0, 0, 96, 2.0 + 10.0 + 2.0, 0},
  };
  for (const auto& c : cases) {
    // Taking a snapshot does not drain the ring, so the one hop written above gives each row the
    // same 10 ms of queue. The output rate is left at its default, which must be 48 kHz for that
    // figure to hold.
    auto sources = leg.sources();
    sources.sourceCallbackTimeNs = 10'000'000;
    sources.sinkCallbackTimeNs = 12'000'000;
    sources.adapterTelemetry = c.telemetry;
    sources.renderDelayHops = c.renderDelayHops;
    sources.engineLatencySamples = c.engineLatency;
    sources.rateConversionLatencySamples = c.conversionLatency;
    const auto s = vp::makePipelineStatusSnapshot(sources);
    // A tolerance is needed because 1024 / 48 has no exact binary value.
    EXPECT_NEAR(s.estimatedEndToEndLatencyMs, c.expectedMs, 1e-9) << c.leg;
    EXPECT_EQ(s.totalAlgorithmicLatencySamples, c.expectedAlgorithmic) << c.leg;
    EXPECT_EQ(s.adapterTelemetry, c.telemetry) << c.leg;
    // The passthrough rows have no render delay and total only 12 and 14 ms, so the 80 ms floor
    // does not apply to them.
    if (c.renderDelayHops >= 8) {
      EXPECT_GE(s.estimatedEndToEndLatencyMs, 80.0) << c.leg;
    }
  }
}

TEST(PipelineNotice, EqualityComparesCaseAndPayload) {
  using N = vp::PipelineNotice;
  EXPECT_EQ(N::inputLevelTooLow(0.004f), N::inputLevelTooLow(0.004f));
  EXPECT_NE(N::inputLevelTooLow(0.004f), N::inputLevelTooLow(0.005f));
  // The same text under two different cases must still compare unequal, so equality cannot rest on
  // the payload alone.
  EXPECT_NE(N::ncEngineFailed("x"), N::vadFailure("x"));
  EXPECT_NE(N::resampleFallback("x"), N::engineSwapFailed("x"));
  EXPECT_EQ(N::ncEngineFailed("x"), N::ncEngineFailed("x"));
  EXPECT_NE(N::ncEngineFailed("x"), N::ncEngineFailed("y"));
  EXPECT_EQ(N::inputLevelTooLow(0.004f).estimatedRMS(), 0.004f);
  EXPECT_EQ(N::vadFailure("gate").reason(), "gate");
  EXPECT_EQ(vp::exactSourceStallMessage(),
            "Missing exact-source NC output for 300 ms of realtime input hops");
  // Comparing addresses checks that each call returns a reference to the same stored string, not
  // to one built anew.
  EXPECT_EQ(&vp::exactSourceStallMessage(), &vp::exactSourceStallMessage());
}

TEST(PipelineError, CasesCarryTheirPayloads) {
  const auto e = vp::PipelineError::modelInferenceFailed("EngineAdapter failure: boom");
  EXPECT_EQ(e.kind(), vp::PipelineError::Kind::modelInferenceFailed);
  EXPECT_EQ(e.message(), "EngineAdapter failure: boom");
  // what() only has to contain the message, so it may carry extra text around it.
  EXPECT_NE(std::string(e.what()).find("EngineAdapter failure: boom"), std::string::npos);
  // Three different numbers make a swap between device rate, producer rate and device ID visible.
  const auto r = vp::PipelineError::outputRateMismatch(500000, 48000, 7);
  EXPECT_EQ(r.deviceRate(), 500000);
  EXPECT_EQ(r.producerRate(), 48000);
  EXPECT_EQ(r.deviceID(), 7u);
  EXPECT_EQ(vp::PipelineError::deviceNotFound("a"), vp::PipelineError::deviceNotFound("a"));
  EXPECT_FALSE(vp::PipelineError::deviceNotFound("a") == vp::PipelineError::contractMismatch("a"));
  EXPECT_EQ(vp::PipelineSetupError(vp::PipelineSetupError::Kind::formatMismatch).kind(),
            vp::PipelineSetupError::Kind::formatMismatch);
}

TEST(NCWorkerDiagnosticsAndContracts, ValueSemantics) {
  // A negative availability is clamped to 0.
  EXPECT_EQ(vp::NCOutputAvailabilityContract(-5).p99ExactSourceAvailabilitySamples, 0);
  EXPECT_EQ(vp::NCOutputAvailabilityContract(7200), vp::NCOutputAvailabilityContract(7200));
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // separate macro arguments.
  EXPECT_EQ((vp::NCWorkerDiagnostics{1, 2, 3, 4.0, 5.0}),
            (vp::NCWorkerDiagnostics{1, 2, 3, 4.0, 5.0}));
  // Only the last field differs, so a comparison that stopped early would fail here.
  EXPECT_NE((vp::NCWorkerDiagnostics{1, 2, 3, 4.0, 5.0}),
            (vp::NCWorkerDiagnostics{1, 2, 3, 4.0, 6.0}));
  EXPECT_EQ(vp::NCRuntimeHealth::failed("a"), vp::NCRuntimeHealth::failed("a"));
  EXPECT_NE(vp::NCRuntimeHealth::failed("a"), vp::NCRuntimeHealth::failed("b"));
  EXPECT_NE(vp::NCRuntimeHealth::running(), vp::NCRuntimeHealth::recovering());
}
