// The FastEnhancer engine: STFT framing, compressed spectra and the model's recurrent state.
#include "SonarelFastEnhancer/FastEnhancerEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "SonarelCore/BackendSupport.h"
#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelCore/ModelCacheManager.h"
#include "SonarelCore/SonarelError.h"
#include "platform/accelerate/Vector.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/HalfFloat.h"

namespace sonarel::fastenhancer {

namespace acc = platform::accelerate;
namespace cm = platform::coreml;
using core::ComputeBackend;
using core::ModelLoadingState;
using core::SonarelError;

namespace {
constexpr std::string_view kBundleName = "Sonarel_SonarelFastEnhancer.bundle";
constexpr float kTinySquare = 1e-24f;

// No NaN or infinity (an all-ones exponent) among the values: a branch-free
// pass the compiler turns into vector code.
bool allFinite(const float* values, std::size_t count) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    bad |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
  }
  return bad == 0;
}
}  // namespace

std::filesystem::path FastEnhancerEngine::resolveModelURL(FastEnhancerVariant variant) {
  const std::string name(FastEnhancerVariantInfo::resourceName(variant));
  if (const auto bundle = platform::foundation::Bundle::named(kBundleName)) {
    if (auto url = bundle->url(name, "mlmodelc")) return *url;
  }
  throw SonarelError::modelLoadFailed(name + ".mlmodelc not found");
}

platform::concurrency::Task<std::unique_ptr<FastEnhancerEngine>> FastEnhancerEngine::create(
    Config config, Progress progress) {
  FastEnhancerVariantInfo::validateBackend(config.variant, config.backend);
  auto report = [&](const ModelLoadingState& state) { core::report(progress, state); };
  report(ModelLoadingState::specializing());
  std::shared_ptr<cm::Model> model;
  try {
    model = co_await platform::concurrency::runOn(
        platform::concurrency::WorkerPool::shared(), [&config] {
          const auto url =
              core::ModelCacheManager::cachedModelURL(resolveModelURL(config.variant), "Sonarel");
          cm::ModelConfiguration configuration;
          configuration.computeUnits =
              core::mlComputeUnits(config.backend).value_or(cm::ComputeUnits::cpuOnly);
          return cm::Model::load(url, configuration);
        });
  } catch (const std::exception& e) {
    report(ModelLoadingState::failed(e.what()));
    throw;
  }
  report(ModelLoadingState::loading());
  std::unique_ptr<FastEnhancerEngine> engine;
  try {
    engine = std::make_unique<FastEnhancerEngine>(config.variant, std::move(model));
  } catch (const std::exception& e) {
    report(ModelLoadingState::failed(e.what()));
    throw;
  }
  report(ModelLoadingState::ready());
  co_return engine;
}

std::unique_ptr<FastEnhancerEngine> FastEnhancerEngine::createBlocking(const Config& config,
                                                                       const Progress& progress) {
  return platform::concurrency::syncWait(create(config, progress));
}

float FastEnhancerEngine::measureRoundTripScale(acc::RealFFT& fft) {
  const std::size_t n = fft.length();
  std::vector<float> frame(n, 0.0f), re(n / 2), im(n / 2);
  frame[n / 4] = 1.0f;
  acc::packEvenOdd(frame.data(), n, {re.data(), im.data()});
  fft.forward({re.data(), im.data()});
  im[0] = 0.0f;
  fft.inverse({re.data(), im.data()});
  acc::unpackEvenOdd({re.data(), im.data()}, frame.data(), n);
  return frame[n / 4];
}

FastEnhancerEngine::FastEnhancerEngine(FastEnhancerVariant variant,
                                       std::shared_ptr<cm::Model> model)
    : variant_(variant), model_(std::move(model)) {
  const auto& inputs = model_->modelDescription().inputDescriptionsByName;
  if (const auto it = inputs.find("compressed_spec");
      it != inputs.end() && it->second.multiArrayConstraint.has_value()) {
    modelDataType_ = it->second.multiArrayConstraint->dataType;
  }
  if (modelDataType_ != cm::MultiArrayDataType::float16 &&
      modelDataType_ != cm::MultiArrayDataType::float32) {
    throw SonarelError::invalidResource(
        "FastEnhancer model input compressed_spec must be Float16 or Float32");
  }

  fftSetup_ = acc::RealFFT::create(10);
  if (!fftSetup_) throw SonarelError::modelLoadFailed("FFT setup failed");
  for (std::size_t n = 0; n < window_.size(); ++n) {
    window_[n] =
        0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(n) / 1024.0f));
  }
  fftRoundTripScale_ = measureRoundTripScale(*fftSetup_);
  // The windows' summed squares over each output of a hop; where they vanish the sum is
  // left as it is (divided by 1).
  for (std::size_t k = 0; k < overlapDivisor_.size(); ++k) {
    const float d = window_[k] * window_[k] + window_[k + hop] * window_[k + hop];
    overlapDivisor_[k] = d > 1e-8f ? d : 1.0f;
  }

  const int states = FastEnhancerVariantInfo::stateCount(variant_);
  for (int i = 0; i < states; ++i) {
    stateInputNames_.push_back("gru_h_" + std::to_string(i));
    stateOutputNames_.push_back("gru_h_" + std::to_string(i) + "_next");
  }
  gruStates_ = makeZeroStates();
  specInputArray_ = cm::MultiArray({1, freqBins, 1, 2}, modelDataType_);

  features_.set("compressed_spec", cm::FeatureValue(specInputArray_));
  for (int i = 0; i < states; ++i)
    features_.set(stateInputNames_[i], cm::FeatureValue(gruStates_[i]));

  compressedZero_ = std::pow(std::sqrt(kTinySquare), compressionC);
  decompressedZero_ = std::pow(std::sqrt(kTinySquare), invC);
  pendingSamples_.reserve(2 * hop);
}

std::vector<cm::MultiArray> FastEnhancerEngine::makeZeroStates() const {
  std::vector<cm::MultiArray> states;
  const auto shape = FastEnhancerVariantInfo::stateShape(variant_);
  for (int i = 0; i < FastEnhancerVariantInfo::stateCount(variant_); ++i) {
    states.emplace_back(shape, modelDataType_);  // zero-filled
  }
  return states;
}

core::NCModelContract FastEnhancerEngine::ncModelContract() const {
  return {.modelSampleRate = 48000,
          .inferenceChunkSamples = hop,
          .analysisWindowSize = nFFT,
          .batchFrames = 1,
          .schedulerLookaheadFrames = 0,
          .algorithmicLookaheadFrames = 0,
          .runtime = core::NCRuntimeKind::coreML,
          .inputLayout = core::NCInputLayout::compressedSpectrum};
}

core::NCStreamContract FastEnhancerEngine::streamContract() const {
  return {.streamSampleRate = 48000,
          .streamHopSize = hop,
          .latencyInSamples = nFFT,
          .requiresExactHop = true,
          .supportsPartialFlush = true};
}

// Gives each bin (re, im) the magnitude |X|^c with its phase kept: magC · (cos,
// sin) of atan2(im, re), computed as (re, im) · |X|^(c−1), the gain coming from
// one vector pass over |X|² floored by 1e-24. A bin that is exactly zero has
// phase 0, as atan2(0, 0) gives, and lands on the real axis at zeroMagnitude
// (1e-12^c). A bin whose square overflows gets NaN, as magC / |X| = ∞/∞ gave,
// so that the hop fails its finiteness check. The result, times `scale`, goes
// to (outRe, outIm), which may be (re, im).
void FastEnhancerEngine::compressKeepingPhase(const float* re, const float* im, float exponent,
                                              float zeroMagnitude, float scale, float* outRe,
                                              float* outIm) {
  constexpr std::size_t F = freqBins;
  acc::magnitudesPower({re, im}, kTinySquare, exponent - 1.0f, gain_.data(), F);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < F; ++k) {
    const float r = re[k], i = im[k], gk = gain_[k];
    const float g = r * r + i * i == inf ? nan : gk;
    // A zero bin's r·g is ±0: adding its magnitude puts it on the real axis;
    // every other bin adds −0, which changes nothing. (A choice between
    // constants, not between products, keeps this a vector loop.)
    const float zeroShift = (r == 0.0f) & (i == 0.0f) ? zeroMagnitude : -0.0f;
    outRe[k] = (r * g + zeroShift) * scale;
    outIm[k] = (i * g) * scale;
  }
}

void FastEnhancerEngine::interleave(float* out) const {
  for (std::size_t k = 0; k < static_cast<std::size_t>(freqBins); ++k) {
    out[2 * k] = specReal_[k];
    out[2 * k + 1] = specImag_[k];
  }
}

// (scratchCos_, scratchSin_) = the compressed spectrum times the complex mask
// given as interleaved (real, imaginary) pairs, blended towards 1 by
// maskStrength below 1.
void FastEnhancerEngine::applyMask(const float* mask) {
  const float s = maskStrength;
  for (std::size_t k = 0; k < static_cast<std::size_t>(freqBins); ++k) {
    float mr = mask[2 * k];
    float mi = mask[2 * k + 1];
    if (s < 1.0f) {
      mr = (1.0f - s) + s * mr;
      mi = s * mi;
    }
    const float re = specReal_[k], im = specImag_[k];
    scratchCos_[k] = re * mr - im * mi;
    scratchSin_[k] = re * mi + im * mr;
  }
}

void FastEnhancerEngine::processHop(const float* in, float* out) {
  constexpr std::size_t F = freqBins;
  // Analysis frame: previous hop then this hop, windowed as they are read; this
  // hop is then kept as the next frame's first half.
  acc::multiply(prevFrame_.data(), window_.data(), frame_.data(), hop);
  acc::multiply(in, window_.data() + hop, frame_.data() + hop, hop);
  std::copy(in, in + hop, prevFrame_.begin());

  // Spectrum X[0..511]: the transform gives twice the DFT; Nyquist dropped.
  acc::packEvenOdd(frame_.data(), nFFT, {packedReal_.data(), packedImag_.data()});
  fftSetup_->forward({packedReal_.data(), packedImag_.data()});
  packedImag_[0] = 0.0f;
  acc::scale(packedReal_.data(), 0.5f, specReal_.data(), F);
  acc::scale(packedImag_.data(), 0.5f, specImag_.data(), F);

  // Compression: |X|^0.3 with the phase kept.
  compressKeepingPhase(specReal_.data(), specImag_.data(), compressionC, compressedZero_, 1.0f,
                       specReal_.data(), specImag_.data());

  // Model input: interleaved real, imaginary pairs, straight into the input
  // array when it is contiguous Float32 (the models' own type).
  if (modelDataType_ == cm::MultiArrayDataType::float32 && specInputArray_.isContiguous()) {
    interleave(static_cast<float*>(specInputArray_.dataPointer()));
  } else {
    interleave(specInterleaved_.data());
    specInputArray_.copyFromFloats(specInterleaved_.data());
  }
  for (std::size_t i = 0; i < gruStates_.size(); ++i) {
    features_.set(stateInputNames_[i], cm::FeatureValue(gruStates_[i]));
  }

  const cm::FeatureProvider& result = model_->prediction(features_);
  for (std::size_t i = 0; i < gruStates_.size(); ++i) {
    const cm::FeatureValue* next = result.featureValue(stateOutputNames_[i]);
    if (next == nullptr || next->multiArrayValue() == nullptr) {
      throw SonarelError::predictionFailed("Missing " + stateOutputNames_[i] + " in model output");
    }
    gruStates_[i] = *next->multiArrayValue();
  }
  const cm::FeatureValue* maskValue = result.featureValue("mask");
  if (maskValue == nullptr || maskValue->multiArrayValue() == nullptr) {
    throw SonarelError::predictionFailed("Missing mask in model output");
  }
  const cm::MultiArray& mask = *maskValue->multiArrayValue();
  const auto& shape = mask.shape();
  if (shape.size() != 4 || shape[1] < freqBins || shape[3] < 2 ||
      (mask.dataType() != cm::MultiArrayDataType::float16 &&
       mask.dataType() != cm::MultiArrayDataType::float32)) {
    throw SonarelError::predictionFailed(
        "Mask in model output is not a [1, 512, 1, 2] Float16 or Float32 array");
  }
  const std::int64_t strideBin = mask.strides()[1];
  const std::int64_t stridePart = mask.strides()[3];
  const bool half = mask.dataType() == cm::MultiArrayDataType::float16;

  // Masking in the compressed domain, then decompression.
  if (!half && strideBin == 2 && stridePart == 1) {
    applyMask(static_cast<const float*>(mask.dataPointer()));
  } else {
    // Any other layout or type: gathered into interleaved pairs first.
    const auto* maskHalf = static_cast<const platform::foundation::Half*>(mask.dataPointer());
    const auto* maskFloat = static_cast<const float*>(mask.dataPointer());
    for (std::size_t k = 0; k < F; ++k) {
      const std::int64_t at = static_cast<std::int64_t>(k) * strideBin;
      for (std::int64_t part = 0; part < 2; ++part) {
        const std::int64_t offset = at + part * stridePart;
        specInterleaved_[2 * k + part] =
            half ? platform::foundation::halfToFloat(maskHalf[offset]) : maskFloat[offset];
      }
    }
    applyMask(specInterleaved_.data());
  }
  // Decompressed straight into the transform's buffers at its packed scale (×2).
  compressKeepingPhase(scratchCos_.data(), scratchSin_.data(), invC, decompressedZero_, 2.0f,
                       packedReal_.data(), packedImag_.data());

  // Synthesis: Nyquist zero, inverse, windowed overlap-add.
  packedImag_[0] = 0.0f;
  fftSetup_->inverse({packedReal_.data(), packedImag_.data()});
  // The frame unscaled and windowed as it is read: its first half added to the
  // last frame's second half and divided by the windows' summed squares, its
  // second half kept for the next hop.
  acc::unpackEvenOdd({packedReal_.data(), packedImag_.data()}, frame_.data(), nFFT);
  const float unscale = 1.0f / fftRoundTripScale_;
  for (std::int64_t k = 0; k < hop; ++k) {
    const float sum = outputAccum_[k] + (frame_[k] * unscale) * window_[k];
    out[k] = sum / overlapDivisor_[k];
  }
  for (std::int64_t k = 0; k < hop; ++k) {
    outputAccum_[k] = (frame_[k + hop] * unscale) * window_[k + hop];
  }

  // A hop of huge samples can overflow the transform; a NaN or infinity that
  // reached the states or the overlap-add would stay there for good.
  if (!allFinite(out, hop) || !statesAreFinite()) {
    clearStreamState();
    throw SonarelError::predictionFailed("Model produced a non-finite value; its state was reset");
  }
}

bool FastEnhancerEngine::statesAreFinite() const {
  for (const cm::MultiArray& state : gruStates_) {
    if (state.isContiguous() && state.dataType() == cm::MultiArrayDataType::float32) {
      // The usual case, read straight (the general accessor costs a division per axis).
      const auto* v = static_cast<const float*>(state.dataPointer());
      if (!allFinite(v, static_cast<std::size_t>(state.count()))) return false;
      continue;
    }
    for (std::int64_t i = 0; i < state.count(); ++i) {
      if (!std::isfinite(state.valueAt(i))) return false;
    }
  }
  return true;
}

void FastEnhancerEngine::clearStreamState() {
  prevFrame_.fill(0.0f);
  outputAccum_.fill(0.0f);
  gruStates_ = makeZeroStates();
}

std::vector<float> FastEnhancerEngine::process(std::span<const float> samples) {
  std::vector<float> output;
  processInto(samples, output);
  return output;
}

void FastEnhancerEngine::processInto(std::span<const float> samples, std::vector<float>& output) {
  output.clear();
  if (isFlushed_) throw SonarelError::streamFlushed();
  if (!allFinite(samples.data(), samples.size())) {
    throw SonarelError::invalidAudio("Input contains NaN or Inf");
  }
  pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
  if (pendingSamples_.size() < static_cast<std::size_t>(hop)) return;
  output.resize(pendingSamples_.size() / hop * hop);
  std::size_t consumed = 0;
  try {
    for (std::size_t at = 0; at < output.size(); at += hop) {
      consumed += hop;  // the hop is removed before it runs; a failure does not put it back
      processHop(pendingSamples_.data() + at, output.data() + at);
    }
  } catch (...) {
    pendingSamples_.erase(pendingSamples_.begin(),
                          pendingSamples_.begin() + static_cast<std::ptrdiff_t>(consumed));
    output.clear();
    throw;
  }
  pendingSamples_.erase(pendingSamples_.begin(),
                        pendingSamples_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

std::vector<float> FastEnhancerEngine::flush() {
  if (isFlushed_) throw SonarelError::streamFlushed();
  // Whole hops a failed process call left pending run first, as process runs them.
  std::vector<float> output = process({});
  std::array<float, hop> block{};
  if (!pendingSamples_.empty()) {
    std::copy(pendingSamples_.begin(), pendingSamples_.end(), block.begin());
    const std::size_t partialAt = output.size();
    output.resize(partialAt + hop);
    processHop(block.data(), output.data() + partialAt);
    pendingSamples_.clear();
  }
  block.fill(0.0f);
  const std::size_t at = output.size();
  output.resize(at + hop);
  processHop(block.data(), output.data() + at);
  isFlushed_ = true;
  return output;
}

void FastEnhancerEngine::reset() {
  isFlushed_ = false;
  pendingSamples_.clear();
  clearStreamState();  // a state creation failure leaves the old arrays in place
}

}  // namespace sonarel::fastenhancer
