// Pipeline configuration values, VAD enumerations and the dynamics settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VeyraAudioPipeline/DynamicsConfig.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"
#include "VeyraAudioPipeline/PipelineVADGateFactory.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"

namespace vp = veyra::pipeline;
using Engine = vp::UnifiedPipelineConfig::Engine;
using Profile = vp::UnifiedPipelineConfig::InputLatencyProfile;
using Trigger = vp::UnifiedPipelineConfig::VADOnsetEnergyTrigger;
using VADMode = vp::UnifiedPipelineConfig::VADMode;
using sonarel::core::ComputeBackend;
using sonarel::dfn::ModelVariant;
using sonarel::dpdfnet::DPDFNetVariant;
using sonarel::fastenhancer::FastEnhancerVariant;

// The text names the backend an engine ends up on, not the one requested. Only a request for ane
// reads as ANE; cpu, gpu, auto_ and bnns all read as CPU, so v2b_n4 asked for on gpu gives
// "DFN(v2b_n4, CPU)". FastEnhancer shortens its variant to one letter and shows no backend.
TEST(UnifiedPipelineConfig, EngineDescriptionTable) {
  const struct {
    Engine engine;
    const char* text;
  } cases[] = {
      {Engine::dfn(ModelVariant::standard, ComputeBackend::ane), "DFN(standard, ANE)"},
      {Engine::dfn(ModelVariant::standard, ComputeBackend::cpu), "DFN(standard, CPU)"},
      {Engine::dfn(ModelVariant::v2b_n4, ComputeBackend::gpu), "DFN(v2b_n4, CPU)"},
      {Engine::dfn(ModelVariant::v3_bt, ComputeBackend::auto_), "DFN(v3_bt, CPU)"},
      {Engine::dfn(ModelVariant::enhanced, ComputeBackend::bnns), "DFN(enhanced, CPU)"},
      {Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::ane),
       "DPDFNet(dpdfnet2_48khz_hr, ANE)"},
      {Engine::dpdfNet(DPDFNetVariant::dpdfnet8_48khz_hr, ComputeBackend::bnns),
       "DPDFNet(dpdfnet8_48khz_hr, CPU)"},
      {Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu), "DPDFNet(dpdfnet4, CPU)"},
      {Engine::fastEnhancer(FastEnhancerVariant::tiny), "FE(t)"},
      {Engine::fastEnhancer(FastEnhancerVariant::base), "FE(b)"},
      {Engine::fastEnhancer(FastEnhancerVariant::small), "FE(s)"},
      {Engine::rnnoise(), "RNNoise(CPU)"},
      {Engine::passthrough(), "passthrough"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.engine.description(), c.text);
}

// Equality covers the kind and its parameters. Two engines built by separate calls with the same
// arguments must compare equal, so the comparison is by value and not by identity.
TEST(UnifiedPipelineConfig, EngineKindsAndEquality) {
  EXPECT_EQ(Engine::dfn(ModelVariant::standard, ComputeBackend::cpu).kind(), Engine::Kind::dfn);
  EXPECT_EQ(Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu).kind(),
            Engine::Kind::dpdfNet);
  EXPECT_EQ(Engine::fastEnhancer(FastEnhancerVariant::tiny).kind(), Engine::Kind::fastEnhancer);
  EXPECT_EQ(Engine::rnnoise().kind(), Engine::Kind::rnnoise);
  EXPECT_EQ(Engine::passthrough().kind(), Engine::Kind::passthrough);
  EXPECT_EQ(Engine::dfn(ModelVariant::standard, ComputeBackend::cpu),
            Engine::dfn(ModelVariant::standard, ComputeBackend::cpu));
  // Same kind and variant, so the backend alone has to make these two unequal.
  EXPECT_NE(Engine::dfn(ModelVariant::standard, ComputeBackend::cpu),
            Engine::dfn(ModelVariant::standard, ComputeBackend::ane));
  EXPECT_NE(Engine::rnnoise(), Engine::passthrough());
}

// The look-ahead has a floor of 0 hops, and each fade has a floor of 1 ms, so a fade is never zero
// long. Values above the floors pass through unchanged, as the row 1000, 2000, 3000 shows.
TEST(UnifiedPipelineConfig, LatencyProfileClampsAndPresets) {
  const struct {
    std::int64_t in[3];
    std::int64_t out[3];
  } cases[] = {
      {{-3, 0, 0}, {0, 1, 1}},
      {{8, 5, 30}, {8, 5, 30}},
      {{0, 1, 1}, {0, 1, 1}},
      {{INT64_MIN, INT64_MIN, -1}, {0, 1, 1}},
      {{1000, 2000, 3000}, {1000, 2000, 3000}},
  };
  for (const auto& c : cases) {
    const Profile p(c.in[0], c.in[1], c.in[2]);
    EXPECT_EQ(p.lookaheadHops(), c.out[0]);
    EXPECT_EQ(p.fadeInMs(), c.out[1]);
    EXPECT_EQ(p.fadeOutMs(), c.out[2]);
    // One hop counts as 10 ms, and the milliseconds come from the clamped hop count: 8 hops give
    // 80 ms, while -3 hops give 0 ms and not -30. In the INT64_MIN row, multiplying before
    // clamping would overflow.
    EXPECT_EQ(p.lookaheadMs(), c.out[0] * 10);
  }
  EXPECT_EQ(Profile::standard(), Profile(8, 5, 30));
  EXPECT_EQ(Profile::bluetooth(), Profile(14, 10, 40));
  EXPECT_EQ(Profile::standard().lookaheadMs(), 80);
  EXPECT_NE(Profile::standard(), Profile::bluetooth());
}

// A manual trigger's threshold is part of its value, so -40 and -41 differ, while two disabled
// triggers are equal. An enabled VAD mode also compares its model: the same 200 with another
// variant is unequal.
TEST(UnifiedPipelineConfig, TriggerAndVADModeEquality) {
  EXPECT_NE(Trigger::manual(-40), Trigger::manual(-41));
  EXPECT_EQ(Trigger::manual(-40), Trigger::manual(-40));
  EXPECT_EQ(Trigger::disabled(), Trigger::disabled());
  EXPECT_NE(Trigger::manual(-40), Trigger::disabled());
  EXPECT_EQ(VADMode::enabled(vp::PipelineVADModelVariant::silero32ms, 200),
            VADMode::enabled(vp::PipelineVADModelVariant::silero32ms, 200));
  EXPECT_NE(VADMode::enabled(vp::PipelineVADModelVariant::silero32ms, 200),
            VADMode::enabled(vp::PipelineVADModelVariant::tenVad, 200));
  EXPECT_NE(VADMode::enabled(vp::PipelineVADModelVariant::silero32ms, 200), VADMode::disabled());
  EXPECT_FALSE(VADMode::disabled().isEnabled());
}

// Pins the default of each stage setting. Exact comparison of floats is sound here because every
// expected value, including 1.5 and 0.5, is exactly representable.
TEST(DynamicsSettings, DefaultsAndPresets) {
  const vp::AGCProcessorConfig agc;
  EXPECT_EQ(agc.targetRMSdBFS, -20.0f);
  EXPECT_EQ(agc.maxGainDb, 20.0f);
  EXPECT_EQ(agc.minGainDb, -12.0f);
  EXPECT_EQ(agc.noiseFloorDbFS, -60.0f);
  EXPECT_EQ(agc.attackMs, 500.0f);
  EXPECT_EQ(agc.releaseMs, 2000.0f);
  EXPECT_EQ(agc.sampleRate, 48000.0f);
  const vp::CompressorConfig comp;
  EXPECT_EQ(comp.thresholdDbFS, -20.0f);
  EXPECT_EQ(comp.ratio, 3.0f);
  EXPECT_EQ(comp.kneeDb, 6.0f);
  EXPECT_EQ(comp.attackMs, 5.0f);
  EXPECT_EQ(comp.releaseMs, 100.0f);
  EXPECT_EQ(comp.makeupGainDb, 3.0f);
  EXPECT_EQ(comp.sampleRate, 48000.0f);
  const vp::LookaheadLimiterConfig lim;
  EXPECT_EQ(lim.thresholdDbFS, -1.0f);
  EXPECT_EQ(lim.lookaheadMs, 1.5f);
  EXPECT_EQ(lim.attackMs, 0.5f);
  EXPECT_EQ(lim.releaseMs, 100.0f);
  EXPECT_EQ(lim.sampleRate, 48000.0f);

  // Bound by reference, not copied, because the last check of this test compares addresses; a copy
  // would have its own address and fail it.
  const auto& on = vp::DynamicsConfig::standard();
  const auto& off = vp::DynamicsConfig::disabled();
  EXPECT_TRUE(on.limiterEnabled && on.agcEnabled && on.compressorEnabled);
  // The flags are joined with "or", so a single stage left on fails the check.
  EXPECT_FALSE(off.limiterEnabled || off.agcEnabled || off.compressorEnabled);
  // Switching the stages off leaves the limiter's settings as they are in the standard preset; the
  // enable flags alone tell whether it runs.
  EXPECT_EQ(on.limiter, off.limiter);
  EXPECT_EQ(on.agc, agc);
  EXPECT_EQ(on.compressor, comp);
  EXPECT_EQ(&vp::DynamicsConfig::standard(), &on);  // built once
}

// The outgoing voice's leveling: every stage on, the speech-level gain
// control with its defaults, a gentle peak compressor and the default limiter.
TEST(DynamicsSettings, VoicePreset) {
  const auto& voice = vp::DynamicsConfig::voice();
  EXPECT_TRUE(voice.agcEnabled && voice.compressorEnabled && voice.limiterEnabled);
  EXPECT_EQ(voice.gainControl, vp::DynamicsConfig::GainControl::speechLevel);
  const vp::SpeechGainControlConfig speech;
  // The preset is compared with a default-constructed config, and the lines below pin that
  // config's values. Without them a changed default would alter both sides and pass unnoticed.
  EXPECT_EQ(voice.speechGain, speech);
  EXPECT_EQ(speech.targetRMSdBFS, -20.0f);
  EXPECT_EQ(speech.toleranceDb, 3.0f);
  EXPECT_EQ(speech.maxGainDb, 20.0f);
  EXPECT_EQ(speech.minGainDb, -12.0f);
  EXPECT_EQ(voice.limiter, vp::LookaheadLimiterConfig{});
  // Starts from the defaults and overrides three fields, so the knee, attack and release must stay
  // at their default 6 dB, 5 ms and 100 ms.
  vp::CompressorConfig compressor;
  compressor.thresholdDbFS = -3.0f;
  compressor.ratio = 2.0f;
  compressor.makeupGainDb = 0.0f;
  EXPECT_EQ(voice.compressor, compressor);
  EXPECT_EQ(&vp::DynamicsConfig::voice(), &voice);  // built once
}

TEST(UnifiedPipelineConfig, DefaultValue) {
  const vp::UnifiedPipelineConfig config;
  EXPECT_EQ(config.outputGain, 1.0f);
  EXPECT_EQ(config.latencyProfile, Profile::standard());
  EXPECT_EQ(config.dynamics, vp::DynamicsConfig::standard());
  EXPECT_FALSE(config.outputDeviceID.has_value());
  // A copy that differs in the dynamics alone shows that equality looks at that field too.
  vp::UnifiedPipelineConfig other = config;
  other.dynamics = vp::DynamicsConfig::disabled();
  EXPECT_NE(config, other);
}

TEST(PipelineVADEnumerations, RawValuesRoundTripAndUnknownTextsGiveNothing) {
  const struct {
    vp::PipelineVADModelVariant variant;
    const char* raw;
    int hopMs;
    sonarel::vad::VADModelVariant model;
  } variants[] = {
      {vp::PipelineVADModelVariant::silero32ms, "32ms", 32,
       sonarel::vad::VADModelVariant::silero32ms},
      {vp::PipelineVADModelVariant::silero256ms, "256ms", 256,
       sonarel::vad::VADModelVariant::silero256ms},
      {vp::PipelineVADModelVariant::tenVad, "ten-vad", 16, sonarel::vad::VADModelVariant::tenVad},
  };
  std::size_t i = 0;
  for (const auto& c : variants) {
    // The index advances with the table, so the rows must stand in the same order as the list of
    // all cases.
    EXPECT_EQ(vp::kPipelineVADModelVariantAllCases[i++], c.variant);
    EXPECT_EQ(vp::rawValue(c.variant), c.raw);
    EXPECT_EQ(vp::PipelineVADModelVariantFromRawValue(c.raw), c.variant);
    // The hop can't be read from the raw text: "ten-vad" carries no number, yet its hop is 16 ms.
    EXPECT_EQ(vp::hopMilliseconds(c.variant), c.hopMs);
    EXPECT_EQ(vp::vadModelVariant(c.variant), c.model);
    const nlohmann::json json = c.variant;
    EXPECT_EQ(json, c.raw);
    EXPECT_EQ(json.get<vp::PipelineVADModelVariant>(), c.variant);
  }
  // Near misses: wrong case, the enumerator's name, an underscore for the hyphen, a trailing
  // space. Matching is exact, with no trimming or case folding.
  for (const char* bad : {"", "32MS", "silero32ms", "ten_vad", "256ms "}) {
    EXPECT_FALSE(vp::PipelineVADModelVariantFromRawValue(bad).has_value()) << bad;
    // The JSON value is a string, the right type, but its text is unknown; the conversion must
    // throw instead of falling back to some variant.
    EXPECT_THROW(nlohmann::json(bad).get<vp::PipelineVADModelVariant>(),
                 nlohmann::json::type_error);
  }
  // A number is not accepted as an enumerator's index. The base exception class is expected here,
  // so any of the library's error types passes.
  EXPECT_THROW(nlohmann::json(3).get<vp::PipelineVADModelVariant>(), nlohmann::json::exception);

  const struct {
    vp::PipelineVADGateState state;
    const char* raw;
  } states[] = {{vp::PipelineVADGateState::closed, "closed"},
                {vp::PipelineVADGateState::open, "open"},
                {vp::PipelineVADGateState::hangover, "hangover"}};
  for (const auto& c : states) {
    EXPECT_EQ(vp::rawValue(c.state), c.raw);
    EXPECT_EQ(vp::PipelineVADGateStateFromRawValue(c.raw), c.state);
    const nlohmann::json json = c.state;
    EXPECT_EQ(json.get<vp::PipelineVADGateState>(), c.state);
  }
  // The gate states match case-sensitively too: "open" is known, "Open" is not.
  EXPECT_FALSE(vp::PipelineVADGateStateFromRawValue("Open").has_value());
}
