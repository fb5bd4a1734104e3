// Tests of the gated denoiser over a scripted gate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/tests/FakePredictor.h"
#include "VeyraAudioPipeline/Benchmark/GatedStreamingDenoiser.h"

namespace veyra::pipeline {
namespace {

using sonarel::core::SonarelError;
using sonarel::dfn::ClosedBatchPolicy;
using sonarel::dfn::testing::FakePredictor;
using sonarel::vad::VADGateDecision;
using sonarel::vad::VADGateState;

constexpr std::size_t kHop = 480;

/// A gate that answers from a script and records every hop it was shown
/// (by the hop's first sample, which the tests make unique).
class ScriptedGate final : public GatedHopGating {
 public:
  bool open = true;
  std::optional<std::size_t> failOnCall;  // the n-th call (0-based) throws
  std::vector<float> seen;
  int resets = 0;

  VADGateDecision process(std::span<const float> hop) override {
    return processReportingUpdate(hop).first;
  }
  std::pair<VADGateDecision, bool> processReportingUpdate(std::span<const float> hop) override {
    const std::size_t call = seen.size();
    seen.push_back(hop[0]);
    if (failOnCall && *failOnCall == call)
      throw SonarelError::predictionFailed("gate model failed");
    const VADGateDecision d{open ? 0.9f : 0.1f, open ? VADGateState::open : VADGateState::closed,
                            open};
    return {d, call % 2 == 0};
  }
  void reset() noexcept override { resets += 1; }
};

struct Rig {
  std::shared_ptr<FakePredictor> model;
  ScriptedGate* gate = nullptr;
  std::unique_ptr<GatedStreamingDenoiser> denoiser;
};

Rig makeRig(std::int64_t batchFrames = 2, bool compensateDelay = true,
            ClosedBatchPolicy policy = ClosedBatchPolicy::disabled, bool profiling = false) {
  Rig rig;
  rig.model = std::make_shared<FakePredictor>(batchFrames);
  auto gate = std::make_unique<ScriptedGate>();
  rig.gate = gate.get();
  auto config = GatedStreamingDenoiser::Config::defaults();
  config.denoiser.compensateDelay = compensateDelay;
  config.denoiser.enableProfiling = profiling;
  config.closedBatchPolicy = policy;
  rig.denoiser = std::make_unique<GatedStreamingDenoiser>(
      config, rig.model, std::move(gate), sonarel::dfn::testing::bandRepeatFilterbank());
  return rig;
}

/// A signal whose hops all start with a different value: hop k starts at k + 1.
std::vector<float> markedSignal(std::size_t hops) {
  auto x = sonarel::dfn::testing::testSignal(hops * kHop, 3);
  for (std::size_t k = 0; k < hops; ++k) x[k * kHop] = static_cast<float>(k + 1);
  return x;
}

std::vector<float> runAll(GatedStreamingDenoiser& d, std::span<const float> input,
                          std::size_t chunk) {
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const auto part = d.process(input.subspan(at, std::min(chunk, input.size() - at)));
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto tail = d.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(GatedStreamingDenoiser, DefaultsAndUnsupportedBackend) {
  const auto defaults = GatedStreamingDenoiser::Config::defaults();
  EXPECT_EQ(defaults.closedBatchPolicy, ClosedBatchPolicy::disabled);
  EXPECT_EQ(defaults.denoiser, sonarel::dfn::StreamingDenoiser::Config::defaults);
  EXPECT_EQ(defaults.vad.variant, sonarel::vad::StreamingVADGate::Config::defaults.variant);

  auto config = defaults;
  config.denoiser.variant = sonarel::dfn::ModelVariant::v2b_n1;
  config.denoiser.backend = sonarel::core::ComputeBackend::ane;
  try {
    GatedStreamingDenoiser d(config);
    FAIL() << "constructed";
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
    EXPECT_EQ(
        e.message(),
        "ModelVariant v2b_n1 does not support backend .ane. Supported: .auto, .bnns, .cpu, .gpu");
  }
}

TEST(GatedStreamingDenoiser, HopsFormOnlyFromWholeHops) {
  Rig rig = makeRig();
  const auto x = markedSignal(2);
  EXPECT_TRUE(rig.denoiser->process(std::span(x).first(479)).empty());
  EXPECT_TRUE(rig.gate->seen.empty());
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 0);
  EXPECT_EQ(rig.denoiser->pendingSampleCount(), 479);
  rig.denoiser->process(std::span(x).subspan(479, 1));
  EXPECT_EQ(rig.gate->seen, std::vector<float>{1.0f});
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 1);
  EXPECT_EQ(rig.denoiser->pendingSampleCount(), 0);
  // An empty call is answered with nothing and changes nothing.
  EXPECT_TRUE(rig.denoiser->process({}).empty());
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 1);
}

TEST(GatedStreamingDenoiser, AlignmentTrimSpansCallsAndRestartsAfterReset) {
  const auto x = markedSignal(12);
  Rig plain = makeRig(1, /*compensateDelay*/ false);
  const auto reference = runAll(*plain.denoiser, x, 1000);
  ASSERT_GT(reference.size(), 960u);
  // Calls of 97 samples: the first 480 output samples arrive spread over several calls.
  for (std::size_t chunk : {97u, 480u, 5000u}) {
    SCOPED_TRACE(chunk);
    Rig rig = makeRig(1, true);
    const auto out = runAll(*rig.denoiser, x, chunk);
    EXPECT_EQ(rig.denoiser->alignmentDropped(), 480);
    EXPECT_EQ(out, std::vector<float>(reference.begin() + 480, reference.end()));
    rig.denoiser->reset();
    EXPECT_EQ(rig.denoiser->alignmentDropped(), 0);
    EXPECT_EQ(runAll(*rig.denoiser, x, chunk), out);
  }
}

TEST(GatedStreamingDenoiser, MeasuredHopReportsWhatRan) {
  // Two frames per batch; the first batch is due after 2 + 2 look-ahead frames,
  // later ones every 2 frames: hops 3, 5 and 7 complete batches.
  struct Case {
    ClosedBatchPolicy policy;
    bool gateOpen;
    bool executes;  // on the hops that complete a batch
    bool skips;
  };
  const Case cases[] = {
      {ClosedBatchPolicy::skipIfAllReferencedFramesClosed, false, false, true},
      {ClosedBatchPolicy::disabled, false, true, false},
      {ClosedBatchPolicy::skipIfAllReferencedFramesClosed, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "skip policy " << (c.policy != ClosedBatchPolicy::disabled)
                                      << ", open " << c.gateOpen);
    Rig rig = makeRig(2, true, c.policy);
    rig.gate->open = c.gateOpen;
    const auto x = markedSignal(8);
    std::size_t outputSamples = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      const auto step = rig.denoiser->processHopMeasured(std::span(x).subspan(k * kHop, kHop));
      const bool completes = k == 3 || k == 5 || k == 7;
      EXPECT_EQ(step.didExecutePredictBatch, completes && c.executes) << "hop " << k;
      EXPECT_EQ(step.didSkipPredictBatch, completes && c.skips) << "hop " << k;
      EXPECT_EQ(step.didUpdateVAD, k % 2 == 0);
      EXPECT_EQ(step.decision.shouldRunDenoiser, c.gateOpen);
      outputSamples += step.output.size();
    }
    EXPECT_EQ(outputSamples, 3 * 2 * kHop - 480);  // three batches, less the alignment trim
    EXPECT_EQ(rig.denoiser->pipeline().skippedPredictBatchCount(), c.skips ? 3 : 0);
    EXPECT_EQ(rig.model->callCount, c.executes ? 3 : 0);
    EXPECT_EQ(rig.denoiser->pendingSampleCount(),
              0);  // measured hops leave the stream's input alone
  }
}

TEST(GatedStreamingDenoiser, BadInputIsRejectedBeforeAnythingIsStored) {
  Rig rig = makeRig();
  const auto x = markedSignal(2);
  rig.denoiser->process(std::span(x).first(100));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    std::vector<float> y(x.begin() + 100, x.begin() + 600);
    y[250] = bad;
    try {
      rig.denoiser->process(y);
      FAIL() << "accepted " << bad;
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
      EXPECT_EQ(e.message(), "Input contains NaN or Inf");
    }
    std::vector<float> hop(x.begin(), x.begin() + kHop);
    hop[3] = bad;
    EXPECT_THROW(rig.denoiser->processHopMeasured(hop), SonarelError);
  }
  EXPECT_EQ(rig.denoiser->pendingSampleCount(), 100);
  EXPECT_TRUE(rig.gate->seen.empty());
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 0);

  for (std::size_t n : {0u, 479u, 481u}) {
    const std::vector<float> wrong(n, 0.1f);
    try {
      rig.denoiser->processHopMeasured(wrong);
      FAIL() << n;
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
      EXPECT_EQ(e.message(),
                "processHopMeasured requires exactly 480 samples, got " + std::to_string(n));
    }
  }
}

TEST(GatedStreamingDenoiser, FlushPadsHeldInputThenEndsTheStream) {
  Rig rig = makeRig(2);
  const auto x = markedSignal(1);
  rig.denoiser->process(std::span(x).first(100));
  const auto out = rig.denoiser->flush();
  // One zero-padded hop through the gate, then two look-ahead hops and one
  // more to complete the pending batch; the pipeline's flush returns the two
  // frames it still holds. Four frames of output, less the alignment trim.
  EXPECT_EQ(rig.gate->seen, std::vector<float>{1.0f});
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 4);
  EXPECT_EQ(out.size(), 4 * kHop - 480);
  EXPECT_TRUE(rig.denoiser->isFlushed());
  EXPECT_TRUE(rig.denoiser->flush().empty());

  try {
    rig.denoiser->process(x);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::streamFlushed);
  }
  EXPECT_THROW(rig.denoiser->processHopMeasured(std::span(x).first(kHop)), SonarelError);
  rig.denoiser->reset();
  EXPECT_FALSE(rig.denoiser->isFlushed());
  EXPECT_EQ(rig.gate->resets, 1);
  EXPECT_NO_THROW(rig.denoiser->process(x));
}

TEST(GatedStreamingDenoiser, ResetErrorChangesNothing) {
  Rig rig = makeRig();
  const auto x = markedSignal(1);
  rig.denoiser->process(std::span(x).first(300));
  rig.denoiser->flush();
  rig.model->failReset = true;
  EXPECT_THROW(rig.denoiser->reset(), SonarelError);
  EXPECT_TRUE(rig.denoiser->isFlushed());
  EXPECT_EQ(rig.gate->resets, 0);
  rig.model->failReset = false;
  rig.denoiser->reset();
  EXPECT_FALSE(rig.denoiser->isFlushed());
}

// A failing gate ends the call, but the hops completed before it keep their
// output and no hop is shown to the gate twice.
TEST(GatedStreamingDenoiser, GateFailureKeepsCompletedOutputAndNeverRepeatsAHop) {
  const auto x = markedSignal(10);
  Rig reference = makeRig(1);
  const auto expected = runAll(*reference.denoiser, x, x.size());

  Rig rig = makeRig(1);
  rig.gate->failOnCall = 6;  // hop 6 of the first call
  std::vector<float> out;
  EXPECT_THROW(rig.denoiser->process(std::span(x).first(8 * kHop)), SonarelError);
  // Hops 0–5 ran (batches after hops 2, 3, 4, 5), less the 480-sample trim.
  EXPECT_EQ(rig.denoiser->carriedSampleCount(), static_cast<std::int64_t>(4 * kHop - 480));
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 6);

  const auto next = rig.denoiser->process(std::span(x).subspan(8 * kHop));
  out.insert(out.end(), next.begin(), next.end());
  const auto tail = rig.denoiser->flush();
  out.insert(out.end(), tail.begin(), tail.end());

  EXPECT_EQ(out, expected);  // an open gate's hop fails open: the same output
  EXPECT_EQ(rig.gate->seen, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), reference.denoiser->pipeline().totalHops());
  EXPECT_EQ(rig.denoiser->carriedSampleCount(), 0);
}

TEST(GatedStreamingDenoiser, ModelFailureKeepsCompletedOutputAndConsumesTheHop) {
  const auto x = markedSignal(10);
  Rig reference = makeRig(1);
  const auto expected = reference.denoiser->process(std::span(x).first(5 * kHop));

  Rig rig = makeRig(1);
  // The batches after hops 2, 3 and 4 succeed; the one after hop 5 fails.
  const auto first = rig.denoiser->process(std::span(x).first(3 * kHop));
  std::vector<float> out(first.begin(), first.end());
  const auto second = rig.denoiser->process(std::span(x).subspan(3 * kHop, 2 * kHop));
  out.insert(out.end(), second.begin(), second.end());
  ASSERT_EQ(out, expected);
  out.clear();

  rig.model->failPredict = true;
  const auto before = rig.model->callCount;
  // Hops 5..7: the batch completed by hop 5 fails at once.
  EXPECT_THROW(rig.denoiser->process(std::span(x).subspan(5 * kHop, 3 * kHop)), SonarelError);
  EXPECT_EQ(rig.model->callCount, before + 1);
  EXPECT_EQ(rig.gate->seen.size(), 6u);
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 6);
  EXPECT_EQ(rig.denoiser->pendingSampleCount(), static_cast<std::int64_t>(2 * kHop));

  rig.model->failPredict = false;
  // An empty call returns nothing new; the next call with input runs the held
  // hops 6 and 7 and then hop 8, each shown to the gate and the pipeline once.
  EXPECT_TRUE(rig.denoiser->process({}).empty());
  const auto third = rig.denoiser->process(std::span(x).subspan(8 * kHop, 1 * kHop));
  EXPECT_EQ(rig.gate->seen, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rig.denoiser->pipeline().totalHops(), 9);
  EXPECT_FALSE(third.empty());
}

TEST(GatedStreamingDenoiser, ModelFailureMidCallCarriesEarlierBatches) {
  const auto x = markedSignal(8);
  Rig reference = makeRig(1);
  const auto expected = reference.denoiser->process(std::span(x).first(5 * kHop));

  // The model fails on its third call (the batch completed by hop 4).
  class FailingOnThird final : public sonarel::dfn::CoreMLPredicting {
   public:
    FakePredictor inner{1};
    int calls = 0;
    sonarel::dfn::CoreMLModelContract modelContract() const override {
      return inner.modelContract();
    }
    void resetState() override { inner.resetState(); }
    sonarel::dfn::DFBatchPrediction predictBatch(sonarel::dfn::FrameList a,
                                                 sonarel::dfn::FrameList b,
                                                 sonarel::dfn::FrameList c,
                                                 sonarel::dfn::FrameList d,
                                                 sonarel::dfn::FrameList e) override {
      if (++calls == 3) throw SonarelError::predictionFailed("third call");
      return inner.predictBatch(a, b, c, d, e);
    }
  };
  auto model = std::make_shared<FailingOnThird>();
  auto gate = std::make_unique<ScriptedGate>();
  ScriptedGate* g = gate.get();
  GatedStreamingDenoiser d(GatedStreamingDenoiser::Config::defaults(), model, std::move(gate),
                           sonarel::dfn::testing::bandRepeatFilterbank());
  EXPECT_THROW(d.process(std::span(x).first(6 * kHop)), SonarelError);
  // Batches after hops 2 and 3 completed: 960 samples less the 480 trim.
  EXPECT_EQ(d.carriedSampleCount(), static_cast<std::int64_t>(kHop));
  EXPECT_EQ(g->seen.size(), 5u);           // hop 5 stays pending, never gated yet
  EXPECT_EQ(d.pipeline().totalHops(), 5);  // hop 4 was taken by the pipeline
  const auto next = d.process({});         // the next successful call returns the carry
  EXPECT_EQ(next, std::vector<float>(expected.begin(), expected.begin() + kHop));
  EXPECT_EQ(d.carriedSampleCount(), 0);
  d.process(std::span(x).subspan(6 * kHop));
  EXPECT_EQ(g->seen, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(d.pipeline().totalHops(), 8);
}

TEST(GatedStreamingDenoiser, FlushReturnsCarriedOutputFirst) {
  const auto x = markedSignal(6);
  Rig reference = makeRig(1);
  const auto expected = runAll(*reference.denoiser, x, x.size());

  Rig rig = makeRig(1);
  rig.gate->failOnCall = 4;
  EXPECT_THROW(rig.denoiser->process(x), SonarelError);
  ASSERT_GT(rig.denoiser->carriedSampleCount(), 0);
  // Flush straight away: the carry, then the failed hop (as open), hop 5 and the tail.
  EXPECT_EQ(rig.denoiser->flush(), expected);
  EXPECT_EQ(rig.gate->seen, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(GatedStreamingDenoiser, ProfilingSnapshot) {
  Rig off = makeRig(2, true, ClosedBatchPolicy::disabled, false);
  const auto x = markedSignal(6);
  off.denoiser->process(x);
  EXPECT_FALSE(off.denoiser->profilingSnapshot().has_value());

  Rig on = makeRig(2, true, ClosedBatchPolicy::skipIfAllReferencedFramesClosed, true);
  EXPECT_FALSE(on.denoiser->profilingSnapshot().has_value());  // nothing timed yet
  on.gate->open = false;
  on.denoiser->process(x);
  const auto s = on.denoiser->profilingSnapshot();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->hopCount, 6);
  EXPECT_EQ(s->batchCount, 2);
  EXPECT_EQ(s->scheduledBatchCount, 2);
  EXPECT_EQ(s->skippedPredictBatchCount, 2);
  EXPECT_EQ(s->executedPredictBatchCount, 0);
  EXPECT_EQ(s->firstOutputHops, 4);
  EXPECT_EQ(s->firstOutputLatencyMs, 40.0);
  EXPECT_LE(s->p50HopTimeMs, s->maxHopTimeMs);
}

}  // namespace
}  // namespace veyra::pipeline
