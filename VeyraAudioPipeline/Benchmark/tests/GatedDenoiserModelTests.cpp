// The gated denoiser over the shipped DeepFilterNet3 model and the Silero gate.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelDFN/CoreMLEngine.h"
#include "SonarelDFN/ModelVariant.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "VeyraAudioPipeline/Benchmark/GatedStreamingDenoiser.h"
#include "testsupport/AudioFixtures.h"

namespace veyra::pipeline {
namespace {

using sonarel::dfn::ClosedBatchPolicy;
using sonarel::dfn::ModelVariant;
using sonarel::vad::VADGateDecision;
using sonarel::vad::VADGateState;

class FixedGate final : public GatedHopGating {
 public:
  explicit FixedGate(bool open) : open_(open) {}
  VADGateDecision process(std::span<const float>) override {
    return {open_ ? 1.0f : 0.0f, open_ ? VADGateState::open : VADGateState::closed, open_};
  }
  std::pair<VADGateDecision, bool> processReportingUpdate(std::span<const float> hop) override {
    return {process(hop), false};
  }
  void reset() noexcept override {}

 private:
  bool open_;
};

GatedStreamingDenoiser::Config cpuConfig(ClosedBatchPolicy policy) {
  auto config = GatedStreamingDenoiser::Config::defaults();
  config.denoiser.variant = ModelVariant::standard;
  config.denoiser.backend = sonarel::core::ComputeBackend::cpu;
  config.closedBatchPolicy = policy;
  return config;
}

std::vector<float> denoise(GatedStreamingDenoiser& d, std::span<const float> x) {
  std::vector<float> out;
  for (std::size_t at = 0; at < x.size(); at += 1234) {
    const auto part = d.process(x.subspan(at, std::min<std::size_t>(1234, x.size() - at)));
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto tail = d.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

class GatedDenoiserModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sonarel::dfn::modelURL(ModelVariant::standard))
      GTEST_SKIP() << "no DeepFilterNet3 model in the bundle";
  }
  static std::shared_ptr<sonarel::dfn::CoreMLEngine> engine() {
    return std::make_shared<sonarel::dfn::CoreMLEngine>(
        ModelVariant::standard, *sonarel::core::mlComputeUnits(sonarel::core::ComputeBackend::cpu));
  }
  static std::vector<float> noisySpeech() {
    const auto& speech = testsupport::standardSpeech(48000);
    const std::vector<float> clean(
        speech.begin(), speech.begin() + std::min<std::size_t>(speech.size(), 48000 * 2));
    return testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 7, 0.05f), 5.0);
  }
};

// A gate that stays open makes the gated denoiser the plain streaming denoiser.
// Only the flush differs: its padding frames pass as closed frames here (and a
// batch of nothing else is skipped), which touches the output after the input
// and, through the overlap-add, the input's last hop.
TEST_F(GatedDenoiserModel, OpenGateMatchesTheAlwaysOnDenoiser) {
  const auto x = noisySpeech();
  GatedStreamingDenoiser gated(cpuConfig(ClosedBatchPolicy::skipIfAllReferencedFramesClosed),
                               engine(), std::make_unique<FixedGate>(true));
  auto plain = sonarel::dfn::StreamingDenoiser::createSynchronously(
      cpuConfig(ClosedBatchPolicy::disabled).denoiser);
  std::vector<float> expected = plain->process(x);
  const auto tail = plain->flush();
  expected.insert(expected.end(), tail.begin(), tail.end());
  const auto out = denoise(gated, x);
  ASSERT_EQ(out.size(), expected.size());
  ASSERT_GE(out.size(), x.size());
  const auto same = static_cast<std::ptrdiff_t>(x.size() - 480);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + same),
            std::vector<float>(expected.begin(), expected.begin() + same));
  EXPECT_LE(gated.pipeline().skippedPredictBatchCount(), 1);
}

// Closed batches pass through unchanged whether the model runs or is skipped.
TEST_F(GatedDenoiserModel, SkippingClosedBatchesChangesNoSample) {
  const auto x = noisySpeech();
  GatedStreamingDenoiser running(cpuConfig(ClosedBatchPolicy::disabled), engine(),
                                 std::make_unique<FixedGate>(false));
  GatedStreamingDenoiser skipping(cpuConfig(ClosedBatchPolicy::skipIfAllReferencedFramesClosed),
                                  engine(), std::make_unique<FixedGate>(false));
  const auto a = denoise(running, x);
  const auto b = denoise(skipping, x);
  EXPECT_EQ(a, b);
  EXPECT_EQ(skipping.pipeline().executedPredictBatchCount(), 0);
  EXPECT_EQ(skipping.pipeline().skippedPredictBatchCount(),
            running.pipeline().executedPredictBatchCount());
  // A closed stream is the input again, delayed by the alignment the trim removes.
  const std::size_t n = std::min(a.size(), x.size());
  double err = 0, ref = 0;
  for (std::size_t i = 960; i < n; ++i) {
    err += (a[i] - x[i]) * (a[i] - x[i]);
    ref += x[i] * x[i];
  }
  EXPECT_LT(err, 1e-3 * ref);
}

// The full constructor builds the model and the Silero gate; speech opens it.
TEST_F(GatedDenoiserModel, BuiltFromItsConfiguration) {
  GatedStreamingDenoiser d(cpuConfig(ClosedBatchPolicy::skipIfAllReferencedFramesClosed));
  const auto x = noisySpeech();
  bool opened = false;
  for (std::size_t at = 0; at + 480 <= x.size(); at += 480) {
    const auto step = d.processHopMeasured(std::span<const float>(x).subspan(at, 480));
    opened = opened || step.decision.state == VADGateState::open;
  }
  EXPECT_TRUE(opened);
  EXPECT_GT(d.pipeline().executedPredictBatchCount(), 0);
}

}  // namespace
}  // namespace veyra::pipeline
