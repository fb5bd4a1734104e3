// Whole-buffer DeepFilterNet denoising in one call.
#include "SonarelDFN/DenoiseEngine.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/CoreMLEngine.h"

namespace sonarel::dfn {

using core::SonarelError;

namespace {
// Denoises a complete recording in separate passes: analysis and features for all frames, model
// predictions in batches, gains and deep filter over the whole utterance, then synthesis. The
// passes hand over per-frame vectors with the same index, so masks and coefficients must end up
// with one entry per spectrum frame. The transform, the feature means and the predictor live as
// long as the engine, so each run resets them before its first frame. One hop of silence is put
// before the samples and cut off again at the end.
constexpr std::size_t kHop = 480;
constexpr std::size_t kFFT = 960;
}  // namespace

DenoiseEngine::DenoiseEngine(ModelVariant variant)
    : coreml_(std::make_shared<CoreMLEngine>(variant,
                                             platform::coreml::ComputeUnits::cpuAndNeuralEngine)),
      dfOp_(loadERBInverseFilterbank()) {}

// A filterbank of the wrong size makes this constructor throw, because dfOp_ checks it.
DenoiseEngine::DenoiseEngine(std::shared_ptr<CoreMLPredicting> model, std::vector<float> erbInvFB)
    : coreml_(std::move(model)), dfOp_(std::move(erbInvFB)) {}

core::NCModelContract DenoiseEngine::ncModelContract() const {
  return coreml_->modelContract().ncModelContract();
}

core::NCStreamContract DenoiseEngine::streamContract() const {
  const CoreMLModelContract c = coreml_->modelContract();
  // With 10 batch frames and a lookahead of 2, the third value is 12 × 480 = 5760 samples. Those
  // 12 hops are also what CoreMLBatchScheduler waits for before its first batch.
  return core::NCStreamContract{48000, 480, (c.batchFrames + c.convLookahead) * 480, true, true};
}

std::vector<float> DenoiseEngine::denoise(std::span<const float> samples, std::int64_t sampleRate) {
  return denoiseTimed(samples, sampleRate).first;
}

std::pair<std::vector<float>, std::vector<double>> DenoiseEngine::denoiseTimed(
    std::span<const float> samples, std::int64_t sampleRate) {
  if (sampleRate != 48000) {
    throw SonarelError::invalidAudio("Expected 48000 Hz, got " + std::to_string(sampleRate));
  }
  const std::size_t L = samples.size();
  // One zero hop goes before the samples and two after, so the last 960-sample frame stays inside
  // the buffer.
  std::vector<float> work(L + 3 * kHop, 0.0f);
  std::copy(samples.begin(), samples.end(), work.begin() + kHop);

  coreml_->resetState();
  // The running means would otherwise start from where the previous recording left them.
  features_.resetNormalization();
  stft_.resetOverlap();

  // Analysis and features, frame by frame.
  const std::size_t n = L / kHop + 2;
  std::vector<std::vector<float>> specReal(n), specImag(n), erb(n), featReal(n), featImag(n);
  for (std::size_t f = 0; f < n; ++f) {
    // Frames must be taken in time order, since both feature normalisations carry over from one to
    // the next.
    auto [re, im] = stft_.analyze(std::span<const float>(work).subspan(f * kHop, kFFT));
    specReal[f] = std::move(re);
    specImag[f] = std::move(im);
    erb[f].assign(32, 0.0f);
    features_.computeERB(specReal[f], specImag[f], erb[f]);
    features_.normalizeERB(erb[f]);
    auto [cr, ci] = features_.complexFeatures(specReal[f], specImag[f]);
    featReal[f] = std::move(cr);
    featImag[f] = std::move(ci);
  }

  // Model, in batches; the features of frame i + k go with frame i.
  const CoreMLModelContract contract = coreml_->modelContract();
  const auto N = static_cast<std::size_t>(contract.batchFrames);
  const auto k = static_cast<std::size_t>(contract.convLookahead);
  const std::vector<float> zeroSpec(481, 0.0f);
  const std::vector<float> zeroERB(32, 0.0f);
  const std::vector<float> zeroF(96, 0.0f);
  std::vector<std::vector<float>> masks;
  std::vector<std::vector<float>> coefs;
  std::vector<double> durations;
  std::vector<std::span<const float>> bSpecReal(N), bSpecImag(N), bERB(N), bFeatReal(N),
      bFeatImag(N);
  for (std::size_t start = 0; start < n; start += N) {
    // The predictor is handed N frames each time, so a short last batch is filled with zeros and
    // real counts the frames that exist.
    const std::size_t real = std::min(N, n - start);
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t f = start + i;
      const bool exists = i < real;
      bSpecReal[i] =
          exists ? std::span<const float>(specReal[f]) : std::span<const float>(zeroSpec);
      bSpecImag[i] =
          exists ? std::span<const float>(specImag[f]) : std::span<const float>(zeroSpec);
      // The last k frames have no features ahead of them and get zeros. With n = 12 and k = 2,
      // frame 9 takes the features of frame 11, while frames 10 and 11 take zeros.
      const bool ahead = exists && f + k < n;
      bERB[i] = ahead ? std::span<const float>(erb[f + k]) : std::span<const float>(zeroERB);
      bFeatReal[i] =
          ahead ? std::span<const float>(featReal[f + k]) : std::span<const float>(zeroF);
      bFeatImag[i] =
          ahead ? std::span<const float>(featImag[f + k]) : std::span<const float>(zeroF);
    }
    const auto t0 = std::chrono::steady_clock::now();
    DFBatchPrediction prediction =
        coreml_->predictBatch(bSpecReal, bSpecImag, bERB, bFeatReal, bFeatImag);
    durations.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Checked before the loop below indexes the predictions.
    if (prediction.masks.size() < real || prediction.coefs.size() < real) {
      throw SonarelError::predictionFailed("Predictor returned fewer frames than the batch holds");
    }
    // Results for the filler frames are dropped, which leaves exactly n masks and n coefficient
    // sets for applyOffline.
    for (std::size_t i = 0; i < real; ++i) {
      masks.push_back(std::move(prediction.masks[i]));
      coefs.push_back(std::move(prediction.coefs[i]));
    }
  }

  auto [outReal, outImag] = dfOp_.applyOffline(specReal, specImag, masks, coefs);

  // The same transform object served the analysis, so it is reset again before synthesis.
  stft_.resetOverlap();
  std::vector<float> synthesized;
  synthesized.reserve(n * kHop);
  for (std::size_t f = 0; f < n; ++f) {
    const auto hop = stft_.overlapAdd(stft_.synthesize(outReal[f], outImag[f]));
    synthesized.insert(synthesized.end(), hop.begin(), hop.end());
  }
  // Skips the leading zero hop and drops the tail padding. For 1000 samples, min(1920, 1480) =
  // 1480, so samples 480 to 1480 are returned, again 1000. Empty input gives end = 480 and an
  // empty result.
  const std::size_t end = std::min(n * kHop, L + kHop);
  std::vector<float> result;
  if (end > kHop)
    result.assign(synthesized.begin() + kHop,
                  synthesized.begin() + static_cast<std::ptrdiff_t>(end));
  return {std::move(result), std::move(durations)};
}

}  // namespace sonarel::dfn
