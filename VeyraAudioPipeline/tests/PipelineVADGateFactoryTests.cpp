// Tests of the leg's voice-activity gate factory.
#include <gtest/gtest.h>

#include <vector>

#include "SonarelVAD/VADModelVariant.h"
#include "VeyraAudioPipeline/PipelineVADGateFactory.h"

namespace veyra::pipeline {
namespace {

using V = PipelineVADModelVariant;

// Checks how the factory turns a model variant and a hangover time in milliseconds into a gate
// configuration counted in model chunks. The table covers the chunk counts and the settings shared
// by all variants, a second test covers thresholds, backend and name parsing, and the last one
// builds a real gate and feeds it silence.
struct ChunkCase {
  V variant;
  std::int64_t hangoverMs;
  std::int64_t minCloseChunks;
  std::int64_t hangoverChunks;
};

TEST(PipelineVADGateFactory, ChunkCountsFollowTheModelHop) {
  // Hangover is the time divided by the chunk length (32, 256 or 16 ms), rounded to nearest and at
  // least 1. So 4500 / 32 = 140.6 gives 141, 2400 / 256 = 9.4 gives 9, and both 100 / 256 and -500
  // give 1. The close count depends on the variant alone.
  const std::vector<ChunkCase> cases{
      {V::silero32ms, 4500, 6, 141}, {V::silero32ms, 2400, 6, 75}, {V::silero32ms, 1500, 6, 47},
      {V::silero256ms, 4500, 1, 18}, {V::silero256ms, 2400, 1, 9}, {V::silero256ms, 1500, 1, 6},
      {V::tenVad, 4500, 13, 281},    {V::tenVad, 2400, 13, 150},   {V::tenVad, 1500, 13, 94},
      {V::silero32ms, 0, 6, 1},      {V::silero256ms, 100, 1, 1},  {V::tenVad, -500, 13, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.variant)) + " " + std::to_string(c.hangoverMs));
    const auto config = PipelineVADGateFactory::configuration(c.variant, c.hangoverMs);
    EXPECT_EQ(config.profile.minCloseChunks, c.minCloseChunks);
    EXPECT_EQ(config.profile.hangoverChunks, c.hangoverChunks);
    EXPECT_EQ(config.profile.minOpenChunks, 2);
    EXPECT_EQ(config.variant, vadModelVariant(c.variant));
    EXPECT_FLOAT_EQ(config.energyFloorDB, -60.0f);
    EXPECT_FLOAT_EQ(config.energyFloorHysteresisDB, 6.0f);
    EXPECT_EQ(config.silenceResetAfterMs, 2000);
    EXPECT_EQ(config.processEveryNthHop, 1);
  }
}

TEST(PipelineVADGateFactory, ThresholdsAndBackendByFamily) {
  const auto silero = PipelineVADGateFactory::configuration(V::silero256ms, 1500);
  EXPECT_FLOAT_EQ(silero.profile.openThreshold, 0.65f);
  EXPECT_FLOAT_EQ(silero.profile.closeThreshold, 0.35f);
  EXPECT_EQ(silero.backend, sonarel::core::ComputeBackend::cpu);
  const auto ten = PipelineVADGateFactory::configuration(V::tenVad, 1500);
  EXPECT_FLOAT_EQ(ten.profile.openThreshold, 0.55f);
  EXPECT_FLOAT_EQ(ten.profile.closeThreshold, 0.30f);
  EXPECT_EQ(ten.backend, sonarel::core::ComputeBackend::bnns);
  EXPECT_EQ(PipelineVADModelVariantFromRawValue("ten-vad"), V::tenVad);
  // Parsing needs the exact raw name; a near miss gives nullopt, not a default variant.
  EXPECT_EQ(PipelineVADModelVariantFromRawValue("tenvad"), std::nullopt);
}

TEST(PipelineVADGateFactory, BuildsASileroGateThatRunsHops) {
  const auto configured = PipelineVADGateFactory::make(V::silero32ms, 1500);
  // The gate is dereferenced below, so a missing one must end the test here.
  ASSERT_TRUE(configured.gate);
  EXPECT_EQ(configured.profile.hangoverChunks, 47);
  EXPECT_EQ(configured.backend, sonarel::core::ComputeBackend::cpu);
  const std::vector<float> silence(480, 0.0f);
  // Twenty hops of 480 samples are 9600, or 200 ms at 48 kHz, which spans several 32 ms chunks
  // rather than a single one.
  for (int hop = 0; hop < 20; ++hop) {
    const auto decision = configured.gate->process(silence);
    EXPECT_FALSE(decision.shouldRunDenoiser);
  }
}

}  // namespace
}  // namespace veyra::pipeline
