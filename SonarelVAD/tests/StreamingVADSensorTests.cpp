// Tests of the speech-probability sensor over scripted engines.
#include <gtest/gtest.h>

#include <vector>

#include "FakeVADEngine.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/StreamingVADSensor.h"
#include "SonarelVAD/VADEngine.h"

using namespace sonarel::vad;
using namespace sonarel::vad::testing;
using sonarel::core::ComputeBackend;
using sonarel::core::SonarelError;

namespace {
// Feeds a sensor constant 480-sample hops and checks when its probability and speech flag change,
// with a scripted engine that returns a chosen value per call. SensorRig builds the engine, hands
// it to the sensor and keeps a pointer and the shared log, so tests can inject failures and count
// calls afterwards. As each hop adds 160 model samples, the variant's chunk size decides on which
// hop a result appears. Between results the sensor repeats its last probability with didUpdate
// false.
struct SensorRig {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  FakeVADEngine* engine = nullptr;
  std::unique_ptr<StreamingVADSensor> sensor;
  SensorRig(VADModelVariant v, float threshold, FakeVADEngine::Script script) {
    auto e = std::make_unique<FakeVADEngine>(v, log, std::move(script));
    engine = e.get();
    sensor = std::make_unique<StreamingVADSensor>(
        StreamingVADSensor::Config{
            v, v == VADModelVariant::tenVad ? ComputeBackend::bnns : ComputeBackend::cpu,
            threshold},
        std::move(e));
  }
};
const std::vector<float> kHop(480, 0.25f);
}  // namespace

TEST(StreamingVADSensor, DefaultsAndContracts) {
  const auto& d = StreamingVADSensor::Config::default_;
  EXPECT_EQ(d.variant, VADModelVariant::silero32ms);
  EXPECT_EQ(d.backend, ComputeBackend::cpu);
  EXPECT_EQ(d.speechThreshold, 0.5f);
  SensorRig rig(VADModelVariant::silero32ms, 0.5f, [](size_t, auto) { return 0.5f; });
  auto s = rig.sensor->streamContract();
  EXPECT_EQ(s, (sonarel::core::NCStreamContract{48000, 480, 480, true, false}));
  EXPECT_EQ(rig.sensor->ncModelContract(), ncModelContract(VADModelVariant::silero32ms));
}

// A first result needs the chunk size divided by 160, rounded up. For silero32ms, 512 needs 4
// hops; for tenVad, 256 needs 2. For silero256ms, 25 hops give 4000 samples and are too few, while
// 26 give 4160.
TEST(StreamingVADSensor, FirstResultPerVariant) {
  struct Case {
    VADModelVariant v;
    int firstHop;  // 1-based hop that first runs the engine
  };
  for (auto c : {Case{VADModelVariant::silero32ms, 4}, Case{VADModelVariant::tenVad, 2},
                 Case{VADModelVariant::silero256ms, 26}}) {
    SCOPED_TRACE(std::string(rawValue(c.v)));
    // The value grows with the call index, so reading 0.1 below proves that it came from the first
    // engine call.
    SensorRig rig(c.v, 0.5f, [](size_t i, auto) { return 0.1f * float(i + 1); });
    for (int h = 1; h < c.firstHop; ++h)
      EXPECT_EQ(rig.sensor->process(kHop), (StreamingVADSensor::Result{0.0f, false, false}));
    auto r = rig.sensor->process(kHop);
    EXPECT_TRUE(r.didUpdate);
    EXPECT_FLOAT_EQ(r.probability, 0.1f);
    EXPECT_EQ(rig.log->chunks.size(), 1u);
    EXPECT_LT(rig.sensor->pendingSampleCount(), size_t(chunkSamples(c.v)));
  }
}

TEST(StreamingVADSensor, ThresholdIsInclusive) {
  SensorRig rig(VADModelVariant::tenVad, 0.5f,
                [](size_t i, auto) { return i == 0 ? 0.5f : 0.49f; });
  rig.sensor->process(kHop);
  auto r = rig.sensor->process(kHop);
  EXPECT_EQ(r, (StreamingVADSensor::Result{0.5f, true, true}));
  // 64 + 160 = 224 is short of 256; the next hop brings 384 and runs the second chunk.
  rig.sensor->process(kHop);  // 64 left over; no new chunk
  r = rig.sensor->process(kHop);
  EXPECT_EQ(r, (StreamingVADSensor::Result{0.49f, false, true}));
}

TEST(StreamingVADSensor, WrongHopAndReset) {
  SensorRig rig(VADModelVariant::silero32ms, 0.5f, [](size_t, auto) { return 0.9f; });
  rig.sensor->process(kHop);
  rig.sensor->process(kHop);
  try {
    rig.sensor->process(std::vector<float>(479, 0.0f));
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
    EXPECT_EQ(e.message(), "StreamingVADSensor requires exactly 480 samples per hop, got 479");
  }
  EXPECT_EQ(rig.sensor->pendingSampleCount(), 320u);
  rig.sensor->reset();
  EXPECT_EQ(rig.log->resets, 1);
  EXPECT_EQ(rig.sensor->pendingSampleCount(), 0u);
  // The 320 samples from before the reset would have completed a chunk on the second hop, so three
  // hops without an update show that they were dropped.
  for (int h = 0; h < 3; ++h) EXPECT_FALSE(rig.sensor->process(kHop).didUpdate);
  EXPECT_TRUE(rig.sensor->process(kHop).didUpdate);
}

TEST(StreamingVADSensor, EngineErrorKeepsLastProbability) {
  SensorRig rig(VADModelVariant::tenVad, 0.5f, [](size_t, auto) { return 0.8f; });
  rig.sensor->process(kHop);
  rig.sensor->process(kHop);
  ASSERT_EQ(rig.sensor->lastProbability(), 0.8f);
  // Call 0 has already run, so this makes the next chunk fail.
  rig.engine->failAt = 1;
  rig.sensor->process(kHop);
  EXPECT_THROW(rig.sensor->process(kHop), std::runtime_error);
  EXPECT_EQ(rig.sensor->lastProbability(), 0.8f);
  // 384 samples were waiting and the failed chunk took its 256 with it, leaving 128.
  EXPECT_EQ(rig.sensor->pendingSampleCount(), 128u);
}

TEST(StreamingVADSensor, FactoryErrorsPropagate) {
  try {
    // Without an engine argument the sensor builds its own from the config, and the error must
    // leave the constructor unchanged.
    StreamingVADSensor s(
        StreamingVADSensor::Config{VADModelVariant::tenVad, ComputeBackend::cpu, 0.5f});
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
    EXPECT_EQ(e.message(),
              "VADModelVariant tenVad does not support backend .cpu. Supported: .bnns");
  }
}
