// Tests of the voice-activity gate over scripted engines.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "FakeVADEngine.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/StreamingVADGate.h"

using namespace sonarel::vad;
using namespace sonarel::vad::testing;
using sonarel::core::ComputeBackend;
using sonarel::core::SonarelError;

namespace {

// Drives a gate hop by hop with synthetic 48 kHz audio and checks its decisions, its pending
// sample count and the calls its engine received. The helpers build 480-sample hops at a chosen dB
// level, and Rig wires a scripted engine into a gate while keeping the log that engine writes to.
// A collected hop is reduced 3:1 to 160 samples and the engine runs once 512 are waiting, so the
// expected counts follow from 160 per hop. Level matters too: quiet hops start a bypass that drops
// pending audio, and a sudden loud hop after it is held off.
float fromDB(float db) { return std::pow(10.0f, db / 20.0f); }

// Constant (DC) hop: RMS and peak are both at the given level.
std::vector<float> levelHop(float db) { return std::vector<float>(480, fromDB(db)); }

// A sine tone continuing from hop index h; RMS at the given level.
std::vector<float> sineHop(float db, int h) {
  std::vector<float> x(480);
  // A sine's RMS is its amplitude divided by the square root of 2, hence the factor. A hop spans
  // 4.4 cycles of 440 Hz, so its RMS is close to db rather than exact.
  const float amp = fromDB(db) * std::sqrt(2.0f);
  for (int i = 0; i < 480; ++i)
    x[i] =
        amp * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * float(h * 480 + i) / 48000.0f);
  return x;
}

// RMS at rmsDB with one sample at peakDB.
std::vector<float> spikyHop(float rmsDB, float peakDB) {
  const double r = std::pow(10.0, rmsDB / 20.0), p = std::pow(10.0, peakDB / 20.0);
  // Solves 479 c² + p² = 480 r² for the other samples. For -45 and -20 dB this gives c of about
  // 0.0033. The peak may lie at most about 26.8 dB above the RMS; beyond that the root's argument
  // is negative and the hop fills with NaN.
  const double c = std::sqrt((480.0 * r * r - p * p) / 479.0);
  std::vector<float> x(480, float(c));
  x[100] = float(p);
  return x;
}

// The hysteresis is fixed at 6 dB, so with the default floor a fresh gate enters the bypass below
// -56 dB and leaves it at -50 dB.
StreamingVADGate::Config config(float floorDB = -50.0f, int64_t silenceResetMs = 2000,
                                int64_t everyNth = 1) {
  return StreamingVADGate::Config(VADModelVariant::silero32ms, std::nullopt, ComputeBackend::cpu,
                                  floorDB, 6.0f, silenceResetMs, everyNth);
}

struct Rig {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  FakeVADEngine* engine = nullptr;
  std::unique_ptr<StreamingVADGate> gate;

  explicit Rig(const StreamingVADGate::Config& c, float p = 0.9f) {
    auto e = makeFake(c.variant, log, p);
    // Must be read before the move, which leaves e empty; tests use it to set failAt on the engine
    // inside the gate.
    engine = e.get();
    gate = std::make_unique<StreamingVADGate>(c, std::move(e));
  }
  std::pair<VADGateDecision, bool> hop(const std::vector<float>& x) {
    return gate->processReportingUpdate(x);
  }
};

const VADGateDecision kClosed{0.0f, VADGateState::closed, false};

}  // namespace

TEST(StreamingVADGate, DefaultsAndContracts) {
  const auto& d = StreamingVADGate::Config::defaults;
  EXPECT_EQ(d.variant, VADModelVariant::silero32ms);
  EXPECT_EQ(d.profile, VADThresholdProfile::sileroDefault);
  EXPECT_EQ(d.backend, ComputeBackend::cpu);
  EXPECT_EQ(d.energyFloorDB, -50.0f);
  EXPECT_EQ(d.energyFloorHysteresisDB, 6.0f);
  EXPECT_EQ(d.silenceResetAfterMs, 2000);
  EXPECT_EQ(d.processEveryNthHop, 1);
  // No profile is passed, so the variant has to select it.
  StreamingVADGate::Config ten(VADModelVariant::tenVad, std::nullopt, ComputeBackend::bnns, -60, 6,
                               2000, 1);
  EXPECT_EQ(ten.profile, VADThresholdProfile::tenVadDefault);

  Rig rig(config());
  auto s = rig.gate->streamContract();
  EXPECT_EQ(s.streamSampleRate, 48000);
  EXPECT_EQ(s.streamHopSize, 480);
  EXPECT_EQ(s.latencyInSamples, 480);
  EXPECT_TRUE(s.requiresExactHop);
  EXPECT_FALSE(s.supportsPartialFlush);
  EXPECT_EQ(rig.gate->ncModelContract(), ncModelContract(VADModelVariant::silero32ms));
}

TEST(StreamingVADGate, ModelRhythmAndDecimation) {
  Rig rig(config());
  std::vector<std::vector<float>> hops;
  for (int h = 0; h < 16; ++h) hops.push_back(sineHop(-20.0f, h));
  // Three hops give 480 model samples, 32 short of a chunk.
  for (int h = 0; h < 3; ++h) EXPECT_EQ(rig.hop(hops[h]), std::make_pair(kClosed, false)) << h;
  EXPECT_TRUE(rig.log->chunks.empty());
  auto [d, updated] = rig.hop(hops[3]);
  EXPECT_TRUE(updated);
  // One chunk at 0.9 is reported but does not open the gate, which needs more speech in a row.
  EXPECT_EQ(d, (VADGateDecision{0.9f, VADGateState::closed, false}));
  ASSERT_EQ(rig.log->chunks.size(), 1u);
  EXPECT_EQ(rig.gate->pendingSampleCount(), 128u);
  // The chunk is the 3:1 mean of the first 1536 input samples.
  for (size_t k = 0; k < 512; k += 37) {
    // Model sample k averages inputs 3k to 3k + 2. For k = 481 that starts at 1443, which is hop
    // 3, offset 3. As 480 is divisible by 3, a triple never straddles two hops.
    const size_t h = (3 * k) / 480, i = (3 * k) % 480;
    const float c = 1.0f / 3.0f;
    EXPECT_FLOAT_EQ(rig.log->chunks[0][k],
                    hops[h][i] * c + hops[h][i + 1] * c + hops[h][i + 2] * c);
  }
  // 5 chunks in 16 hops; hops without a chunk repeat the last decision.
  int updates = 1;
  for (int h = 4; h < 16; ++h) {
    auto [dh, up] = rig.hop(hops[h]);
    updates += up;
    if (!up) {
      EXPECT_EQ(dh, rig.gate->lastDecision());
    }
  }
  // 16 hops give 2560 samples, exactly 5 chunks of 512, which is also why nothing is left pending.
  EXPECT_EQ(updates, 5);
  EXPECT_EQ(rig.log->chunks.size(), 5u);
  EXPECT_EQ(rig.gate->stateMachine().state, VADGateState::open);
  EXPECT_EQ(rig.gate->pendingSampleCount(), 0u);
}

TEST(StreamingVADGate, WrongHopSizeHasNoEffect) {
  for (size_t bad : {479u, 481u, 512u}) {
    SCOPED_TRACE(bad);
    Rig rig(config());
    rig.hop(sineHop(-20.0f, 0));
    rig.hop(sineHop(-20.0f, 1));
    const std::vector<float> wrong(bad, 0.5f);
    try {
      rig.gate->process(wrong);
      ADD_FAILURE();
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
      EXPECT_EQ(e.message(), "StreamingVADGate requires exactly 480 samples per hop, got " +
                                 std::to_string(bad));
    }
    // The two good hops are still there and the rejected one added nothing, so the chunk completes
    // on the fourth good hop as usual.
    EXPECT_EQ(rig.gate->pendingSampleCount(), 320u);
    EXPECT_FALSE(rig.hop(sineHop(-20.0f, 2)).second);
    EXPECT_TRUE(rig.hop(sineHop(-20.0f, 3)).second);
    EXPECT_EQ(rig.log->resets, 0);
  }
}

TEST(StreamingVADGate, EnergyFloorBypass) {
  Rig rig(config(-50.0f));
  rig.hop(levelHop(-20.0f));
  rig.hop(levelHop(-20.0f));
  // These 320 samples must vanish on the first quiet hop, or old speech would be joined to audio
  // from after the silence.
  EXPECT_EQ(rig.gate->pendingSampleCount(), 320u);
  for (int h = 1; h <= 300; ++h) {
    auto [d, up] = rig.hop(levelHop(-70.0f));
    EXPECT_EQ(d, kClosed);
    EXPECT_FALSE(up);
    EXPECT_TRUE(rig.gate->inSilenceBypass());
    EXPECT_EQ(rig.gate->pendingSampleCount(), 0u);
    if (h == 199) {
      EXPECT_EQ(rig.log->resets, 0);
    }
    // A hop lasts 10 ms, so the 200th reaches the 2000 ms limit. The engine is reset once there
    // and not again during the remaining 100 hops.
    if (h == 200) {
      EXPECT_EQ(rig.log->resets, 1);
    }
  }
  EXPECT_EQ(rig.log->resets, 1);
  EXPECT_TRUE(rig.log->chunks.empty());
  rig.hop(levelHop(-55.0f));  // below the floor: still bypassed
  EXPECT_TRUE(rig.gate->inSilenceBypass());
  EXPECT_EQ(rig.gate->pendingSampleCount(), 0u);
  rig.hop(levelHop(-50.0f));  // at the floor: the bypass ends, the hop is collected
  EXPECT_FALSE(rig.gate->inSilenceBypass());
  EXPECT_EQ(rig.gate->pendingSampleCount(), 160u);
  EXPECT_EQ(rig.gate->engineResetCount(), 1);

  // Between floor - hysteresis and the floor a fresh gate does not start the bypass.
  Rig fresh(config(-50.0f));
  // -52 dB lies between the two thresholds, so the result depends on the gate's past: here it is
  // collected, while -55 dB above stayed bypassed.
  fresh.hop(levelHop(-52.0f));
  EXPECT_FALSE(fresh.gate->inSilenceBypass());
  EXPECT_EQ(fresh.gate->pendingSampleCount(), 160u);
}

TEST(StreamingVADGate, BypassClosesAnOpenGateHopByHop) {
  Rig rig(config(-50.0f));
  // Seven hops give 1120 samples, so two speech chunks have run, enough to open the gate.
  for (int h = 0; h < 7; ++h) rig.hop(sineHop(-20.0f, h));
  ASSERT_EQ(rig.gate->stateMachine().state, VADGateState::open);
  // Open gate: 3 silent steps start closing, then hangover 4 -> 3 hangover hops.
  const VADGateState expected[] = {VADGateState::open,     VADGateState::open,
                                   VADGateState::hangover, VADGateState::hangover,
                                   VADGateState::hangover, VADGateState::closed};
  for (auto s : expected) {
    auto [d, up] = rig.hop(levelHop(-70.0f));
    EXPECT_EQ(d.state, s);
    // The probability drops to 0 at once while the state lags behind, and the denoiser keeps
    // running through the hangover.
    EXPECT_EQ(d.probability, 0.0f);
    EXPECT_EQ(d.shouldRunDenoiser, s != VADGateState::closed);
  }
}

TEST(StreamingVADGate, ZeroSilenceResetResetsOnEveryBypassHop) {
  Rig rig(config(-50.0f, 0));
  // With a limit of 0 each hop already meets it, unlike the 2000 ms case, which resets once per
  // silence.
  for (int h = 0; h < 5; ++h) rig.hop(levelHop(-80.0f));
  EXPECT_EQ(rig.log->resets, 5);
}

TEST(StreamingVADGate, TransientHoldOff) {
  Rig rig(config(-50.0f));
  rig.hop(levelHop(-60.0f));  // bypass hop, remembers -60 dB
  ASSERT_EQ(rig.log->resets, 0);
  // The RMS is above the floor, so the bypass itself would end here. What holds the hop back is
  // the jump of 15 dB from the remembered level.
  const auto spike = spikyHop(-45.0f, -20.0f);
  for (int h = 0; h < 3; ++h) {
    auto [d, up] = rig.hop(spike);
    EXPECT_EQ(d, kClosed) << h;
    EXPECT_FALSE(up);
    EXPECT_EQ(rig.gate->pendingSampleCount(), 0u);
    // Each held-off hop resets the engine and discards its own audio, so the click never reaches
    // the model.
    EXPECT_EQ(rig.log->resets, h + 1);
  }
  EXPECT_EQ(rig.gate->holdoffRemaining(), 0);
  // The fourth hop at the same level is collected again (no new jump in level).
  rig.hop(spike);
  EXPECT_EQ(rig.gate->pendingSampleCount(), 160u);
  EXPECT_EQ(rig.log->resets, 3);
  EXPECT_TRUE(rig.log->chunks.empty());
}

TEST(StreamingVADGate, NoHoldOffWhileOpen) {
  Rig rig(config(-50.0f));
  for (int h = 0; h < 7; ++h) rig.hop(sineHop(-20.0f, h));
  ASSERT_EQ(rig.gate->stateMachine().state, VADGateState::open);
  // One bypass hop leaves the state open and drops the 96 samples still pending, so the count
  // below comes from the spike alone.
  rig.hop(levelHop(-60.0f));
  const int resetsBefore = rig.log->resets;
  rig.hop(spikyHop(-45.0f, -20.0f));
  EXPECT_EQ(rig.gate->holdoffRemaining(), 0);
  EXPECT_EQ(rig.log->resets, resetsBefore);
  EXPECT_EQ(rig.gate->pendingSampleCount(), 160u);
}

TEST(StreamingVADGate, ResetReturnsToFreshBehaviour) {
  Rig rig(config());
  for (int h = 0; h < 10; ++h) rig.hop(sineHop(-20.0f, h));
  ASSERT_NE(rig.gate->lastDecision(), kClosed);
  rig.gate->reset();
  EXPECT_EQ(rig.gate->engineResetCount(), 1);
  EXPECT_EQ(rig.log->resets, 1);
  EXPECT_EQ(rig.gate->stateMachine().state, VADGateState::closed);
  const size_t calls = rig.log->chunks.size();
  // Ten hops left 64 samples over. Had they survived the reset, 64 + 480 = 544 would complete a
  // chunk on the third hop instead of the fourth.
  for (int h = 0; h < 3; ++h)
    EXPECT_EQ(rig.hop(sineHop(-20.0f, h)), std::make_pair(kClosed, false));
  EXPECT_TRUE(rig.hop(sineHop(-20.0f, 3)).second);
  EXPECT_EQ(rig.log->chunks.size(), calls + 1);
}

TEST(StreamingVADGate, EngineErrorLosesOnlyItsChunk) {
  Rig rig(config());
  // Makes the engine's first call fail.
  rig.engine->failAt = 0;
  for (int h = 0; h < 3; ++h) rig.hop(sineHop(-20.0f, h));
  EXPECT_THROW(rig.hop(sineHop(-20.0f, 3)), std::runtime_error);
  // The failing chunk's 512 samples are gone although the engine threw, so the gate does not retry
  // them; decision and speech count stay as they were.
  EXPECT_EQ(rig.gate->pendingSampleCount(), 128u);
  EXPECT_EQ(rig.gate->lastDecision(), kClosed);
  EXPECT_EQ(rig.gate->stateMachine().consecutiveSpeechChunks, 0);
  // 128 + 3 * 160 = 608: the next chunk completes on the third hop after the failure.
  EXPECT_FALSE(rig.hop(sineHop(-20.0f, 4)).second);
  EXPECT_FALSE(rig.hop(sineHop(-20.0f, 5)).second);
  EXPECT_TRUE(rig.hop(sineHop(-20.0f, 6)).second);
}

TEST(StreamingVADGate, EveryNthHopRunsTheModelOnlyOnCountedHops) {
  Rig rig(config(-50.0f, 2000, 2));
  int updates = 0;
  for (int h = 0; h < 32; ++h) {
    auto [d, up] = rig.hop(sineHop(-20.0f, h));
    if (up) {
      updates++;
      // A chunk that fills on an uncounted hop waits for the next counted one.
      EXPECT_EQ(rig.gate->inferenceHopIndex() % 2, 0);
    }
  }
  // Skipped hops still collect audio: the same 10 chunks as every hop would give.
  EXPECT_EQ(rig.log->chunks.size(), 10u);
  // Guards against the parity check above passing merely because no hop updated.
  EXPECT_GT(updates, 0);
}
