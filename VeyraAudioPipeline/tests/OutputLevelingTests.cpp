// The output leveling chain a leg builds from its dynamics settings.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "VeyraAudioPipeline/Dynamics/SpeechGainControl.h"
#include "VeyraAudioPipeline/OutputLeveling.h"

namespace veyra::pipeline {
namespace {

std::string stageNames(const DynamicsChain& chain) {
  std::string names;
  for (const auto& stage : chain.processors()) {
    if (!names.empty()) names += ",";
    if (dynamic_cast<const AGCProcessor*>(stage.get()))
      names += "agc";
    else if (dynamic_cast<const SpeechGainControl*>(stage.get()))
      names += "speech-agc";
    else if (dynamic_cast<const Compressor*>(stage.get()))
      names += "compressor";
    else if (dynamic_cast<const LookaheadLimiter*>(stage.get()))
      names += "limiter";
    else
      names += "?";
  }
  return names;
}

// Only the enabled stages, always in the order gain control, compressor,
// limiter (the limiter last, so nothing after it can pass its ceiling); no
// chain at all when every stage is off, so that the audio is left untouched.
TEST(OutputLeveling, BuildsTheEnabledStagesInTheirOrder) {
  struct Case {
    bool agc, compressor, limiter;
    const char* stages;  // nullptr: no chain
  };
  const Case cases[] = {
      {true, true, true, "agc,compressor,limiter"},
      {false, false, false, nullptr},
      {true, false, true, "agc,limiter"},
      {false, true, false, "compressor"},
      {false, false, true, "limiter"},
  };
  for (const auto& c : cases) {
    auto config = DynamicsConfig::standard();
    config.agcEnabled = c.agc;
    config.compressorEnabled = c.compressor;
    config.limiterEnabled = c.limiter;
    SCOPED_TRACE(c.stages ? c.stages : "none");
    const auto chain = makeOutputLeveling(config, 480);
    if (!c.stages) {
      EXPECT_EQ(chain, nullptr);
      continue;
    }
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(stageNames(*chain), c.stages);
  }
  EXPECT_EQ(makeOutputLeveling(DynamicsConfig::disabled(), 480), nullptr);
  // "Output leveling" levels with the speech-level gain control.
  const auto voice = makeOutputLeveling(DynamicsConfig::voice(), 480);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(stageNames(*voice), "speech-agc,compressor,limiter");
}

// The stages take their settings from the configuration, not the defaults.
TEST(OutputLeveling, StagesCarryTheConfiguredSettings) {
  auto config = DynamicsConfig::standard();
  config.agc.targetRMSdBFS = -26;
  config.limiter.thresholdDbFS = -3;
  config.limiter.lookaheadMs = 2;
  config.speechGain.targetRMSdBFS = -23;
  const auto chain = makeOutputLeveling(config, 480);
  ASSERT_NE(chain, nullptr);
  const auto& agc = dynamic_cast<const AGCProcessor&>(*chain->processors()[0]);
  const auto& limiter = dynamic_cast<const LookaheadLimiter&>(*chain->processors()[2]);
  EXPECT_EQ(agc.config().targetRMSdBFS, -26.0f);
  EXPECT_NEAR(limiter.thresholdLin(), 0.7079f, 1e-4f);
  EXPECT_EQ(limiter.delaySize(), 96);
  EXPECT_EQ(chain->latencySamples(), 96);

  config.gainControl = DynamicsConfig::GainControl::speechLevel;
  const auto speech = makeOutputLeveling(config, 480);
  ASSERT_NE(speech, nullptr);
  EXPECT_EQ(dynamic_cast<const SpeechGainControl&>(*speech->processors()[0]).config().targetRMSdBFS,
            -23.0f);
}

}  // namespace
}  // namespace veyra::pipeline
