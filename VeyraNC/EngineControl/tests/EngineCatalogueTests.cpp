// Tests of the engine catalogue and its lookups.
#include "VeyraNC/EngineControl/EngineCatalogue.h"

#include <gtest/gtest.h>

#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"

namespace veyra::nc {
namespace {

using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
using sonarel::core::ComputeBackend;
using sonarel::dfn::ModelVariant;
using sonarel::dpdfnet::DPDFNetVariant;
using sonarel::fastenhancer::FastEnhancerVariant;

TEST(EngineCatalogue, RowsInDisplayOrder) {
  struct Row {
    const char* id;
    const char* label;
    const char* tier;
    const char* spec;
    EngineSection section;
    bool hidden;
    Engine engine;
  };
  const Row expected[] = {
      {"dpdfnet2-ane", "DPDFNet2", "Balanced", "48 kHz", EngineSection::ane, false,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::ane)},
      {"dfn-ane", "DFN Standard", "Balanced \u00B7 proven", "48 kHz", EngineSection::ane, false,
       Engine::dfn(ModelVariant::standard, ComputeBackend::ane)},
      {"dpdfnet4-ane", "DPDFNet4", "Speech-focused", "16 kHz", EngineSection::ane, true,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::ane)},
      {"dpdfnet2-cpu", "DPDFNet2 (CPU)", "Balanced", "48 kHz \u00B7 CPU", EngineSection::cpu, false,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::cpu)},
      {"dfn-cpu", "DFN Standard (CPU)", "Balanced \u00B7 proven", "48 kHz \u00B7 CPU",
       EngineSection::cpu, false, Engine::dfn(ModelVariant::standard, ComputeBackend::cpu)},
      {"dpdfnet4-cpu", "DPDFNet4 (CPU)", "Speech-focused", "16 kHz \u00B7 CPU", EngineSection::cpu,
       true, Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu)},
      {"dpdfnet8", "DPDFNet8", "Strongest", "48 kHz \u00B7 large", EngineSection::cpu, false,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet8_48khz_hr, ComputeBackend::cpu)},
      {"fe-small", "FE Small", "Light", "48 kHz", EngineSection::cpu, false,
       Engine::fastEnhancer(FastEnhancerVariant::small)},
      {"fe-base", "FE Base", "Lighter", "48 kHz", EngineSection::cpu, false,
       Engine::fastEnhancer(FastEnhancerVariant::base)},
      {"fe-tiny", "FE Tiny", "Lightest", "48 kHz", EngineSection::cpu, false,
       Engine::fastEnhancer(FastEnhancerVariant::tiny)},
      {"rnnoise", "Lite (RNNoise)", "Basic", "48 kHz", EngineSection::cpu, false,
       Engine::rnnoise()},
      {"passthrough", "Passthrough", "No processing", "", EngineSection::cpu, false,
       Engine::passthrough()},
  };
  const auto catalogue = engineCatalogue();
  ASSERT_EQ(catalogue.size(), std::size(expected));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& row = catalogue[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(row.id, want.id);
    EXPECT_EQ(row.label, want.label);
    EXPECT_EQ(row.tier, want.tier);
    EXPECT_EQ(row.spec, want.spec);
    EXPECT_EQ(row.section, want.section);
    EXPECT_EQ(row.hidden, want.hidden);
    ASSERT_TRUE(row.engine);
    EXPECT_EQ(*row.engine, want.engine) << row.engine->description();
    EXPECT_FALSE(row.detail.empty());
    EXPECT_FALSE(row.guidance.empty());
    EXPECT_EQ(row.detail.find("Mac"), std::string::npos)
        << "the texts name this computer, not a Mac";
  }
  // The middle dot is U+00B7, two bytes in UTF-8.
  EXPECT_EQ(catalogue[1].tier, "Balanced \xC2\xB7 proven");
  // Every identifier the choice code names has a row.
  for (auto id :
       {engine_id::dpdfnet2ANE, engine_id::dfnANE, engine_id::dpdfnet4ANE, engine_id::dpdfnet2CPU,
        engine_id::dfnCPU, engine_id::dpdfnet4CPU, engine_id::dpdfnet8, engine_id::feSmall,
        engine_id::feBase, engine_id::feTiny, engine_id::rnnoise, engine_id::passthrough})
    EXPECT_EQ(engineOption(catalogue, id).id, id);
  for (auto id : EngineFailurePolicy::kDemotionLadder)
    EXPECT_EQ(engineOption(catalogue, id).id, id);
}

TEST(EngineCatalogue, DetailAndGuidanceTexts) {
  const auto catalogue = engineCatalogue();
  const auto& dfn = engineOption(catalogue, "dfn-ane");
  EXPECT_EQ(dfn.detail,
            "Steadier in odd rooms, but adds a small delay — skip it if you talk over people");
  EXPECT_EQ(dfn.guidance,
            "DeepFilterNet3: 5M parameters, 0.35 GMAC/s, PESQ 3.17 on VoiceBank+DEMAND. The most "
            "battle-tested "
            "option here, but it looks two frames ahead, so it adds ~40 ms of algorithmic delay — "
            "noticeable if "
            "you interrupt people a lot.");
  EXPECT_EQ(engineOption(catalogue, "dpdfnet8").detail,
            "For rooms nothing else copes with — works the computer hard and takes minutes to "
            "prepare once");
  EXPECT_EQ(engineOption(catalogue, "rnnoise").detail,
            "Only steady sounds — fans, hum, hiss. Leaves voices and clatter alone");
  EXPECT_EQ(engineOption(catalogue, "passthrough").guidance,
            "Sends your microphone through untouched. Use it as the reference point when comparing "
            "models in the "
            "Test Lab.");
}

TEST(EngineCatalogue, LookupAndVisibleRows) {
  const auto catalogue = engineCatalogue();
  EXPECT_EQ(engineOption(catalogue, "fe-base").id, "fe-base");
  for (const char* unknown : {"", "nope", "FE-BASE", "fe-base "})
    EXPECT_EQ(engineOption(catalogue, unknown).id, "dpdfnet2-ane") << unknown;

  const auto visible = visibleEngineOptions(catalogue);
  ASSERT_EQ(visible.size(), 10u);
  std::vector<std::string> ids;
  for (const auto& row : visible) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dpdfnet2-ane", "dfn-ane", "dpdfnet2-cpu", "dfn-cpu",
                                           "dpdfnet8", "fe-small", "fe-base", "fe-tiny", "rnnoise",
                                           "passthrough"}));
}

TEST(EngineCatalogue, EffectiveEngineAndDemotedManualChoice) {
  const auto catalogue = engineCatalogue();
  const NCEnvironment mains{true, false, false, false, false, std::nullopt};
  const NCEnvironment m1{true, true, false, false, false, std::nullopt};
  auto policyWith = [](std::set<std::string, std::less<>> demoted) {
    auto p = EngineFailurePolicy::createdAt(NCTime{});
    p.demoted = std::move(demoted);
    return p;
  };
  struct Case {
    const char* name;
    NCMode mode;
    const char* selected;
    NCEnvironment env;
    std::set<std::string, std::less<>> demoted;
    const char* effective;
    std::optional<std::string> demotedChoice;
  };
  const Case cases[] = {
      {"auto, nothing demoted", NCMode::auto_, "fe-tiny", mains, {}, "dpdfnet2-ane", std::nullopt},
      {"auto on a slow-start machine", NCMode::auto_, "", m1, {}, "dpdfnet2-cpu", std::nullopt},
      {"auto choice demoted",
       NCMode::auto_,
       "dpdfnet2-ane",
       mains,
       {"dpdfnet2-ane"},
       "dpdfnet2-cpu",
       std::nullopt},
      {"manual, unknown identifier",
       NCMode::manual,
       "gone-model",
       mains,
       {},
       "dpdfnet2-ane",
       std::nullopt},
      {"manual, demoted with a fallback",
       NCMode::manual,
       "dfn-cpu",
       mains,
       {"dfn-cpu"},
       "fe-small",
       "dfn-cpu"},
      {"manual, demoted past demoted rungs",
       NCMode::manual,
       "fe-small",
       mains,
       {"fe-small", "fe-base"},
       "fe-tiny",
       "fe-small"},
      {"manual, last rung demoted",
       NCMode::manual,
       "rnnoise",
       mains,
       {"rnnoise"},
       "rnnoise",
       std::nullopt},
      {"manual, not demoted",
       NCMode::manual,
       "fe-base",
       mains,
       {"dfn-cpu"},
       "fe-base",
       std::nullopt},
      {"manual, off the ladder",
       NCMode::manual,
       "dfn-ane",
       mains,
       {"dfn-ane"},
       "dpdfnet8",
       "dfn-ane"},
      {"manual, whole ladder demoted",
       NCMode::manual,
       "fe-tiny",
       mains,
       {"dpdfnet8", "dpdfnet2-ane", "dpdfnet2-cpu", "dfn-cpu", "fe-small", "fe-base", "fe-tiny",
        "rnnoise"},
       "fe-tiny",
       std::nullopt},
      {"off", NCMode::off, "", mains, {}, "passthrough", std::nullopt},
      {"quietest demoted", NCMode::quietest, "", mains, {"dpdfnet8"}, "dpdfnet2-ane", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = policyWith(c.demoted);
    EXPECT_EQ(effectiveEngine(catalogue, c.mode, c.selected, c.env, policy).id, c.effective);
    const auto demoted = demotedManualChoice(catalogue, c.mode, c.selected, c.env, policy);
    EXPECT_EQ(demoted ? std::optional<std::string>(demoted->id) : std::nullopt, c.demotedChoice);
  }
}

}  // namespace
}  // namespace veyra::nc
