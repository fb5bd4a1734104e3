// The offline engine over a recording model: frames, whole and padded batches, the look-ahead
// edge, empty input, and a refused sample rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FakePredictor.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/DFConstants.h"
#include "SonarelDFN/DenoiseEngine.h"
#include "SonarelDFN/FeatureExtractor.h"
#include "SonarelDFN/STFT.h"

namespace sonarel::dfn {
namespace {

using core::SonarelError;
using FrameRows = std::vector<std::vector<float>>;

bool allZero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

/// Records every batch and passes the audio through (unit masks, the
/// identity deep filter), except on frames whose spectrum is all zero, which
/// it silences: a real frame given a padding frame's output goes silent.
class RecordingPredictor final : public CoreMLPredicting {
 public:
  explicit RecordingPredictor(std::int64_t batchFrames)
      : contract_{batchFrames, false, DFConstants::convLookahead, DFConstants::dfLookahead} {}

  CoreMLModelContract modelContract() const override { return contract_; }
  void resetState() override { resets += 1; }
  DFBatchPrediction predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                 FrameList featReal, FrameList featImag) override {
    const auto copy = [](FrameList list) {
      FrameRows frames;
      for (const auto frame : list) frames.emplace_back(frame.begin(), frame.end());
      return frames;
    };
    batches.push_back(
        Batch{copy(specReal), copy(specImag), copy(erb), copy(featReal), copy(featImag)});
    DFBatchPrediction out;
    std::vector<float> identity(960, 0.0f);
    for (std::size_t k = 0; k < 96; ++k) identity[k * 10 + 4] = 1.0f;
    for (std::size_t i = 0; i < specReal.size(); ++i) {
      const bool silent =
          allZero(batches.back().specReal[i]) && allZero(batches.back().specImag[i]);
      out.masks.emplace_back(32, silent ? 0.0f : 1.0f);
      out.coefs.push_back(silent ? std::vector<float>(960, 0.0f) : identity);
    }
    return out;
  }

  struct Batch {
    FrameRows specReal, specImag, erb, featReal, featImag;
    bool operator==(const Batch&) const = default;
  };
  std::vector<Batch> batches;
  int resets = 0;

 private:
  CoreMLModelContract contract_;
};

// FrameRows of L samples: n = L / 480 + 2 (480 zeros before the input, 960
// after), in batches of N; a last partial batch of r frames is padded with
// N - r zero frames, and only its first r outputs are used. The features of
// frame f + 2 go with frame f; the last two frames get zero features.
TEST(DenoiseEngineTest, FramesBatchesAndPadding) {
  struct Case {
    std::int64_t batchFrames;
    std::size_t samples;
    std::size_t calls;
  };
  const Case cases[] = {
      {10, 0, 1},       // 2 frames and 8 zero frames; the result is empty
      {10, 1000, 1},    // 4 frames and 6 zero frames
      {10, 3840, 1},    // 10 frames: one whole batch and no padded one
      {10, 48000, 11},  // 102 frames: 10 whole batches, then 2 frames and 8 zero frames
      {4, 48000, 26},   // 25 whole batches, then 2 frames and 2 zero frames
      {1, 1000, 4},     // never padded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N " << c.batchFrames << ", " << c.samples << " samples");
    auto model = std::make_shared<RecordingPredictor>(c.batchFrames);
    DenoiseEngine engine(model, testing::bandRepeatFilterbank());
    const std::vector<float> x = testing::testSignal(c.samples, 3);
    const auto [y, durations] = engine.denoiseTimed(x, 48000);

    const auto N = static_cast<std::size_t>(c.batchFrames);
    const std::size_t n = c.samples / 480 + 2;
    ASSERT_EQ(model->batches.size(), c.calls);
    EXPECT_EQ(durations.size(), c.calls);
    EXPECT_EQ(model->resets, 1);

    // What each frame should get: the spectrum of its 960 samples of the
    // zero-extended input, and the features of those spectra in order.
    std::vector<float> work(480 + c.samples + 960, 0.0f);
    std::copy(x.begin(), x.end(), work.begin() + 480);
    STFT stft;
    FeatureExtractor features;
    FrameRows specReal, specImag, erb, featReal, featImag;
    for (std::size_t f = 0; f < n; ++f) {
      auto [re, im] = stft.analyze(std::span<const float>(work).subspan(f * 480, 960));
      std::vector<float> bands(32);
      features.computeERB(re, im, bands);
      features.normalizeERB(bands);
      auto [cr, ci] = features.complexFeatures(re, im);
      specReal.push_back(std::move(re));
      specImag.push_back(std::move(im));
      erb.push_back(std::move(bands));
      featReal.push_back(std::move(cr));
      featImag.push_back(std::move(ci));
    }
    const std::size_t k = DFConstants::convLookahead;
    for (std::size_t b = 0; b < c.calls; ++b) {
      const RecordingPredictor::Batch& batch = model->batches[b];
      ASSERT_EQ(batch.specReal.size(), N);
      for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(::testing::Message() << "batch " << b << " position " << i);
        const std::size_t f = b * N + i;
        if (f >= n) {
          EXPECT_EQ(batch.specReal[i], std::vector<float>(481, 0.0f));
          EXPECT_EQ(batch.specImag[i], std::vector<float>(481, 0.0f));
        } else {
          EXPECT_EQ(batch.specReal[i], specReal[f]);
          EXPECT_EQ(batch.specImag[i], specImag[f]);
        }
        if (f + k >= n) {
          EXPECT_EQ(batch.erb[i], std::vector<float>(32, 0.0f));
          EXPECT_EQ(batch.featReal[i], std::vector<float>(96, 0.0f));
          EXPECT_EQ(batch.featImag[i], std::vector<float>(96, 0.0f));
        } else {
          EXPECT_EQ(batch.erb[i], erb[f + k]);
          EXPECT_EQ(batch.featReal[i], featReal[f + k]);
          EXPECT_EQ(batch.featImag[i], featImag[f + k]);
        }
      }
    }

    // The pass-through model gives the input back, aligned sample for sample
    // to the last one: every real frame got its own output.
    ASSERT_EQ(y.size(), x.size());
    float maxError = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) maxError = std::max(maxError, std::abs(y[i] - x[i]));
    EXPECT_LT(maxError, 1e-5f);
  }
}

TEST(DenoiseEngineTest, ARefusedSampleRateLeavesTheEngineAsItWas) {
  auto model = std::make_shared<RecordingPredictor>(10);
  DenoiseEngine engine(model, testing::bandRepeatFilterbank());
  const std::vector<float> x = testing::testSignal(5000, 4);
  const std::vector<float> first = engine.denoise(x, 48000);
  const std::vector<RecordingPredictor::Batch> firstBatches = model->batches;
  ASSERT_EQ(model->resets, 1);

  for (const std::int64_t rate : {44100, 16000, 0, -48000, 96000}) {
    SCOPED_TRACE(rate);
    try {
      engine.denoise(x, rate);
      ADD_FAILURE() << "accepted";
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
      EXPECT_EQ(std::string(e.what()),
                "Invalid audio: Expected 48000 Hz, got " + std::to_string(rate));
    }
    // Refused before any work: the model was neither reset nor asked.
    EXPECT_EQ(model->resets, 1);
    EXPECT_EQ(model->batches.size(), firstBatches.size());
  }

  // The next call starts from the same reset state as the first.
  model->batches.clear();
  EXPECT_EQ(engine.denoise(x, 48000), first);
  EXPECT_EQ(model->batches, firstBatches);
  EXPECT_EQ(model->resets, 2);
}

}  // namespace
}  // namespace sonarel::dfn
