// The engine factories with the real engine libraries, and the real
// synchronous engines through the adapter against their direct output.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "VeyraAudioPipeline/EngineAdapter.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "platform/concurrency/Task.h"

namespace vp = veyra::pipeline;
using Engine = vp::UnifiedPipelineConfig::Engine;
using platform::concurrency::syncWait;
using sonarel::core::ComputeBackend;
using sonarel::core::ModelLoadingState;
using sonarel::core::SonarelError;

namespace {

/// Noisy speech-like test signal: two tones under an amplitude envelope plus noise.
std::vector<float> testSignal(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.1;
    const double t = static_cast<double>(i) / 48000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    x[i] = static_cast<float>(
        env * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1250 * t)) + noise);
  }
  return x;
}

std::shared_ptr<sonarel::core::StreamingEnhancer> make(const Engine& engine) {
  return syncWait(vp::makeEngine(engine));
}

}  // namespace

TEST(EngineFactories, DispatchWithTheRealEngines) {
  std::vector<ModelLoadingState> states;
  auto progress = [&](const ModelLoadingState& s) { states.push_back(s); };

  // Asynchronous engines get no synchronous engine; synchronous ones no runtime.
  EXPECT_EQ(syncWait(vp::makeEngine(
                Engine::dfn(sonarel::dfn::ModelVariant::standard, ComputeBackend::cpu))),
            nullptr);
  EXPECT_EQ(syncWait(vp::makeEngine(
                Engine::dpdfNet(sonarel::dpdfnet::DPDFNetVariant::dpdfnet4, ComputeBackend::cpu))),
            nullptr);
  for (const auto& engine :
       {Engine::rnnoise(), Engine::passthrough(),
        Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::tiny)}) {
    EXPECT_EQ(syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make({}, engine)), nullptr)
        << engine.description();
  }

  states.clear();
  auto rnnoise = syncWait(vp::makeEngine(Engine::rnnoise(), progress));
  ASSERT_NE(rnnoise, nullptr);
  EXPECT_NE(dynamic_cast<sonarel::rnnoise::RNNoiseEngine*>(rnnoise.get()), nullptr);
  EXPECT_EQ(states, std::vector<ModelLoadingState>{ModelLoadingState::ready()});

  states.clear();
  auto passthrough = syncWait(vp::makeEngine(Engine::passthrough(), progress));
  ASSERT_NE(dynamic_cast<vp::PassthroughEnhancer*>(passthrough.get()), nullptr);
  EXPECT_EQ(states, std::vector<ModelLoadingState>{ModelLoadingState::ready()});

  states.clear();
  auto fe = syncWait(vp::makeEngine(
      Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::base), progress));
  auto* feEngine = dynamic_cast<sonarel::fastenhancer::FastEnhancerEngine*>(fe.get());
  ASSERT_NE(feEngine, nullptr);
  EXPECT_EQ(feEngine->variant(), sonarel::fastenhancer::FastEnhancerVariant::base);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), ModelLoadingState::ready());

  // DeepFilterNet3 standard on the CPU: a running runtime behind its adapter.
  auto dfn = syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make(
      {}, Engine::dfn(sonarel::dfn::ModelVariant::standard, ComputeBackend::cpu)));
  ASSERT_NE(dfn, nullptr);
  EXPECT_NE(dynamic_cast<vp::DFNAsyncRuntimeAdapter*>(dfn.get()), nullptr);
  EXPECT_EQ(dfn->streamContract().latencyInSamples, 5760);
  EXPECT_EQ(dfn->outputAvailabilityContract().p99ExactSourceAvailabilitySamples, 7200);
  EXPECT_EQ(dfn->health(), vp::NCRuntimeHealth::running());
  // The leg plays a hop as soon as the input the adapter names has gone in
  // and the runtime has run: every hop's copy must then be there in full,
  // whichever place in its batch it has.
  ASSERT_EQ(dfn->completingInputSamples(), 5760);
  std::vector<float> hop(480, 0.01f), out(48000);
  std::int64_t received = 0;
  for (std::int64_t k = 0; k < 45; ++k) {
    ASSERT_TRUE(dfn->enqueue(hop.data(), 480));
    for (int wait = 0; wait < 20000 && !dfn->isCaughtUp(); ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    received += dfn->readOutput(out.data(), 48000);
    // Hop k − 12 is complete once hop k is in.
    EXPECT_GE(received, (k - 12 + 1) * 480) << "after hop " << k;
  }
  vp::stopAsyncRuntime(dfn, false);
  EXPECT_EQ(dfn->health().kind(), vp::NCRuntimeHealth::Kind::failed);
}

TEST(EngineFactories, MissingModelsGiveTheirErrors) {
  // No trained DPDFNet weights ship: resourceNotFound for every variant. The
  // load runs on the worker pool; its progress reaches the awaiting thread.
  const auto testThread = std::this_thread::get_id();
  std::vector<ModelLoadingState> states;
  bool offThread = false;
  auto progress = [&](const ModelLoadingState& s) {
    offThread = offThread || std::this_thread::get_id() != testThread;
    states.push_back(s);
  };
  for (auto variant : sonarel::dpdfnet::kDPDFNetVariantAllCases) {
    states.clear();
    try {
      syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make(
          progress, Engine::dpdfNet(variant, ComputeBackend::cpu)));
      ADD_FAILURE() << "DPDFNet " << sonarel::dpdfnet::rawValue(variant)
                    << " built without weights";
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound) << e.what();
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().kind(), ModelLoadingState::Kind::failed);
  }
  EXPECT_FALSE(offThread);
  // A DeepFilterNet variant without public weights is not in the bundle.
  try {
    syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make(
        progress, Engine::dfn(sonarel::dfn::ModelVariant::enhanced, ComputeBackend::cpu)));
    ADD_FAILURE() << "DFN enhanced built without weights";
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound) << e.what();
  }
  // A backend the variant does not support is refused before anything loads.
  EXPECT_THROW(
      syncWait(vp::AsyncNoiseCancellationRuntimeFactory::make(
          progress, Engine::dfn(sonarel::dfn::ModelVariant::standard, ComputeBackend::bnns))),
      SonarelError);
  EXPECT_FALSE(offThread);
}

// Every real synchronous engine through the adapter at 480-sample host hops
// gives exactly its direct output, sample for sample, once the adapter's own
// re-blocking delay is allowed for (the adapter's output stream is the engine's
// output stream cut into host hops).
TEST(EngineAdapterParity, RealEnginesMatchTheirDirectOutput) {
  const auto input = testSignal(48000);  // one second, 100 host hops
  const struct {
    Engine engine;
  } cases[] = {
      {Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::tiny)},
      {Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::base)},
      {Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)},
      {Engine::rnnoise()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.description());
    auto direct = make(c.engine);
    auto adapted = make(c.engine);
    ASSERT_NE(direct, nullptr);
    const std::int64_t hop = direct->hopSize();
    std::vector<float> reference;
    for (std::size_t at = 0; at + static_cast<std::size_t>(hop) <= input.size();
         at += static_cast<std::size_t>(hop)) {
      const auto out =
          direct->process(std::span<const float>(input.data() + at, static_cast<std::size_t>(hop)));
      reference.insert(reference.end(), out.begin(), out.end());
    }
    vp::EngineAdapter adapter(adapted);
    std::vector<float> viaAdapter;
    std::int64_t firstOutputCall = -1;
    for (std::size_t at = 0; at + 480 <= input.size(); at += 480) {
      const auto out = adapter.process(std::span<const float>(input.data() + at, 480));
      if (!out.empty() && firstOutputCall < 0)
        firstOutputCall = static_cast<std::int64_t>(at / 480);
      viaAdapter.insert(viaAdapter.end(), out.begin(), out.end());
    }
    // The adapter holds back at most one engine hop: its first output comes
    // within ⌈hop / 480⌉ calls.
    EXPECT_LE(firstOutputCall, (hop + 479) / 480 - 1);
    const std::size_t common = std::min(reference.size(), viaAdapter.size());
    ASSERT_GE(common, 46000u);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < common; ++i) mismatches += reference[i] != viaAdapter[i] ? 1 : 0;
    EXPECT_EQ(mismatches, 0u);
    double energy = 0;
    for (std::size_t i = 0; i < common; ++i) energy += viaAdapter[i] * viaAdapter[i];
    EXPECT_GT(energy, 1.0);  // the engine really produced audio
  }
}
