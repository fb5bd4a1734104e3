// The TEN VAD front end: spectrum, mel bands, pitch and the stacked features.
#include "TenVADKit/TenVADPreprocessor.h"

#include <cmath>
#include <cstring>

#include "platform/accelerate/Vector.h"

namespace tenvad {

namespace acc = platform::accelerate;

// ---- STFT

STFT::STFT()
    : setup_(acc::RealDFT::create(1024, acc::DFTDirection::forward)),
      window_(768),
      ringBuffer_(768),
      windowed_(1024),
      realIn_(512),
      imagIn_(512),
      realOut_(512),
      imagOut_(512),
      powerOut_(513) {
  // Checked once here, so that process, which is noexcept, can use the setup without a test.
  if (!setup_) fatalError("vDSP_DFT_zrop_CreateSetup failed for size 1024");
  for (int n = 0; n < 768; ++n) {
    // A periodic Hann window: the divisor is 768, not 767, so n = 0 gives 0, n = 384 gives 1 and
    // the last sample stays slightly above 0.
    window_[n] = 0.5f - 0.5f * std::cos((static_cast<float>(n) * 6.2831855f) / 768.0f);
  }
}

void STFT::process(const float* samples) noexcept {
  float* ring = ringBuffer_.pointer();
  // Keeps the newest 512 samples and appends 256, so each spectrum spans three chunks; after a
  // reset the first two still contain zeros. The ranges overlap, hence memmove.
  std::memmove(ring, ring + 256, 512 * sizeof(float));
  std::memcpy(ring + 512, samples, 256 * sizeof(float));
  acc::multiply(ring, window_.pointer(), windowed_.pointer(), 768);
  // Pads the 768 windowed samples to the transform length of 1024.
  acc::clear(windowed_.pointer() + 768, 256);
  acc::packEvenOdd(windowed_.pointer(), 1024, {realIn_.pointer(), imagIn_.pointer()});
  setup_->execute(realIn_.pointer(), imagIn_.pointer(), realOut_.pointer(), imagOut_.pointer());
  float* power = powerOut_.pointer();
  // The real transform packs two purely real bins into element 0: DC in the real part and Nyquist
  // in the imaginary part. They need separate lines, or they would be mixed into one bin. The
  // factor 0.25 undoes the transform's doubled amplitude, squared.
  power[0] = realOut_[0] * realOut_[0] * 0.25f;
  power[512] = imagOut_[0] * imagOut_[0] * 0.25f;
  for (int k = 1; k < 512; ++k)
    power[k] = (realOut_[k] * realOut_[k] + imagOut_[k] * imagOut_[k]) * 0.25f;
}

// Only the ring buffer carries signal between chunks; the others are rewritten by process.
void STFT::reset() noexcept {
  ringBuffer_.zero();
  windowed_.zero();
  realIn_.zero();
  imagIn_.zero();
  realOut_.zero();
  imagOut_.zero();
  powerOut_.zero();
}

// ---- Mel filterbank

const std::array<int, 42> MelFilterbank::edgeBins = {
    0,   2,   5,   9,   12,  16,  19,  24,  28,  33,  38,  43,  48,  54,
    61,  67,  75,  82,  90,  99,  108, 118, 128, 139, 151, 163, 176, 190,
    205, 221, 238, 256, 275, 296, 317, 340, 365, 391, 418, 448, 479, 512};

// Means of the natural logarithm of the scaled band energies, in band order; entry b belongs with
// entry b of stds.
const std::array<float, 40> MelFilterbank::means = {
    -8.198236f,  -6.2657166f, -5.4838185f, -4.7586913f, -4.417089f,  -4.142893f,  -3.9128504f,
    -3.845928f,  -3.6570904f, -3.7234187f, -3.8761342f, -3.843891f,  -3.6904051f, -3.7560658f,
    -3.6986961f, -3.650463f,  -3.7004688f, -3.5673213f, -3.4989002f, -3.477807f,  -3.458816f,
    -3.4449239f, -3.4013286f, -3.3062613f, -3.2785568f, -3.2332509f, -3.198616f,  -3.2045264f,
    -3.2087986f, -3.257838f,  -3.3813767f, -3.5340214f, -3.640868f,  -3.7268589f, -3.773731f,
    -3.8046672f, -3.832901f,  -3.8711205f, -3.990593f,  -4.4802895f};

const std::array<float, 40> MelFilterbank::stds = {
    5.166064f,  4.9772096f, 4.698896f,  4.6306214f, 4.634348f,  4.641156f,  4.6406765f, 4.666367f,
    4.6505346f, 4.640021f,  4.6374f,    4.620099f,  4.5963163f, 4.562655f,  4.5543604f, 4.5669107f,
    4.56249f,   4.5624127f, 4.5852995f, 4.6001797f, 4.592846f,  4.5859227f, 4.5834966f, 4.626093f,
    4.626958f,  4.6262894f, 4.637006f,  4.683016f,  4.726814f,  4.7342896f, 4.753227f,  4.849723f,
    4.869435f,  4.884483f,  4.921327f,  4.9592123f, 4.996619f,  5.0448236f, 5.072217f,  5.0964394f};

MelFilterbank::MelFilterbank()
    : matrix_(bandCount * binCount),
      output_(bandCount),
      cmvnMeans_(bandCount),
      cmvnInvStds_(bandCount) {
  // Band b rises from edge b to edge b + 1 and falls to edge b + 2, so 40 bands need 42 edges.
  // Band 0 has edges 0, 2, 5: bins 1 to 4 get 1/2, 1, 2/3 and 1/3. Weights outside the triangle
  // are not written and rely on the matrix starting at zero.
  for (int b = 0; b < bandCount; ++b) {
    const int left = edgeBins[static_cast<std::size_t>(b)];
    const int centre = edgeBins[static_cast<std::size_t>(b) + 1];
    const int right = edgeBins[static_cast<std::size_t>(b) + 2];
    float* row = matrix_.pointer() + b * binCount;
    for (int j = left + 1; j <= centre; ++j) {
      row[j] = static_cast<float>(j - left) / static_cast<float>(centre - left);
    }
    for (int j = centre + 1; j < right; ++j) {
      row[j] = static_cast<float>(right - j) / static_cast<float>(right - centre);
    }
    cmvnMeans_[b] = means[static_cast<std::size_t>(b)];
    // Stored inverted so that normalize can multiply; the tiny addend only guards against a zero
    // deviation.
    cmvnInvStds_[b] = 1.0f / (stds[static_cast<std::size_t>(b)] + 1e-20f);
  }
}

void MelFilterbank::apply(const float* power) noexcept {
  acc::matrixVectorMultiply(matrix_.pointer(), bandCount, binCount, power, output_.pointer());
  acc::scale(output_.pointer(), powerScale, output_.pointer(), bandCount);
}

// Works in place on the result of apply, so it must run exactly once after each apply; a second
// run would take logarithms of normalised values.
void MelFilterbank::normalize() noexcept {
  float* v = output_.pointer();
  // Keeps the logarithm finite for a silent band: ln(1e-20) is about -46.05, which in band 0
  // normalises to about -7.3.
  acc::addScalar(v, 1e-20f, v, bandCount);
  acc::naturalLog(v, v, bandCount);
  acc::subtract(v, cmvnMeans_.pointer(), v, bandCount);
  acc::multiply(v, cmvnInvStds_.pointer(), v, bandCount);
}

// ---- Frame stacker

void FrameStacker::push(std::span<const float> row) noexcept {
  if (row.size() != static_cast<std::size_t>(rowSize))
    fatalError("FrameStacker expects a row of 41 values");
  // Drops the oldest row. The newest always sits at values 82 to 122, and after a reset the
  // missing older rows are zeros.
  std::memmove(stack_.data(), stack_.data() + rowSize, 2 * rowSize * sizeof(float));
  std::memcpy(stack_.data() + 2 * rowSize, row.data(), rowSize * sizeof(float));
  pushCount_ += 1;
}

void FrameStacker::reset() noexcept {
  stack_.fill(0.0f);
  pushCount_ = 0;
}

// ---- Errors

TenVADPreprocessorError::TenVADPreprocessorError(std::int64_t expected, std::int64_t got)
    : expected_(expected),
      got_(got),
      text_("TenVADPreprocessor expects exactly " + std::to_string(expected) +
            " int16 samples per chunk; got " + std::to_string(got) + ".") {}

TenVADPreprocessorError TenVADPreprocessorError::invalidChunkLength(std::int64_t expected,
                                                                    std::int64_t got) {
  return {expected, got};
}

// ---- Preprocessor

TenVADPreprocessor::TenVADPreprocessor()
    : excBuf_(129),
      inputFloat_(samplesPerChunk),
      preEmphOut_(samplesPerChunk),
      residualScratch_(64) {}

TenVADPreprocessorOutput TenVADPreprocessor::process(std::span<const std::int16_t> samples) {
  TenVADPreprocessorOutput out;
  processInto(samples, out);
  return out;
}

void TenVADPreprocessor::processInto(std::span<const std::int16_t> samples,
                                     TenVADPreprocessorOutput& out) {
  // A null pointer counts as an empty chunk whatever the span's size, and is rejected below before
  // any state changes.
  const std::int64_t count =
      samples.data() == nullptr ? 0 : static_cast<std::int64_t>(samples.size());
  if (count != samplesPerChunk)
    throw TenVADPreprocessorError::invalidChunkLength(samplesPerChunk, count);

  float* x = inputFloat_.pointer();
  // The samples keep their int16 range; they are not divided down to -1 ... 1.
  for (int i = 0; i < samplesPerChunk; ++i)
    x[i] = static_cast<float>(samples[static_cast<std::size_t>(i)]);

  float* pre = preEmphOut_.pointer();
  // The filter needs the sample before the chunk, which is the last raw sample of the previous
  // one, or 0 after a reset.
  pre[0] = x[0] - 0.97f * timeSignalPre_;
  for (int i = 1; i < samplesPerChunk; ++i) pre[i] = x[i] - 0.97f * x[i - 1];
  timeSignalPre_ = x[samplesPerChunk - 1];

  stft_.process(pre);
  mel_.apply(stft_.powerOut().pointer());
  std::vector<float> melRaw;
  // Must come before normalize, which overwrites the raw band energies.
  if (captureIntermediates)
    melRaw.assign(mel_.output().pointer(), mel_.output().pointer() + melBandCount);
  mel_.normalize();
  const std::span<const float> melLog(mel_.output().pointer(), melBandCount);

  // Pitch, on the chunk before pre-emphasis.
  const float* y = pitchLP_.process(x);
  // Lag i sums the 64 - i pairs that fit inside the chunk: 64 at lag 0, 48 at lag 16.
  for (int i = 0; i <= 16; ++i) autocorr_[static_cast<std::size_t>(i)] = acc::dot(y, y + i, 64 - i);
  levinsonDurbin(autocorr_.data(), 16, lpcCoefs_.data());
  lpcResidual_.process(y, 64, lpcCoefs_.data(), residualScratch_.pointer());
  // The history holds 65 old residual samples followed by 64 new ones, enough to look back 64
  // samples from the start of the new part. Source and target share element 64, hence memmove.
  std::memmove(excBuf_.pointer(), excBuf_.pointer() + 64, 65 * sizeof(float));
  std::memcpy(excBuf_.pointer() + 65, residualScratch_.pointer(), 64 * sizeof(float));
  std::array<PitchCorrelationRow, 2> rows{};
  std::array<float, 2> energies{};
  xcorr_.process(excBuf_.pointer(), rows, energies);
  const PitchViterbi::Result pitch = viterbi_.process(rows, energies);

  std::memcpy(featRowScratch_.data(), melLog.data(), melBandCount * sizeof(float));
  // The pitch takes the last place in the row, after the 40 bands, with its own normalisation.
  featRowScratch_[40] = (pitch.pitchHz - pitchMean) / pitchStd;
  stacker_.push(featRowScratch_);

  out.melLogCMVN.assign(melLog.begin(), melLog.end());
  out.pitchFeature = pitch.pitchHz;
  out.voicedFlag = pitch.voiced;
  if (stacker_.pushCount() >= 1) {
    if (!out.stackedFeature) out.stackedFeature.emplace();
    out.stackedFeature->assign(stacker_.stack().begin(), stacker_.stack().end());
  } else {
    out.stackedFeature.reset();
  }

  if (captureIntermediates) {
    TenVADIntermediates cap;
    cap.int16Float.assign(x, x + samplesPerChunk);
    cap.biquadOut.assign(pre, pre + samplesPerChunk);
    cap.stftPower.assign(stft_.powerOut().pointer(),
                         stft_.powerOut().pointer() + MelFilterbank::binCount);
    cap.melRaw = std::move(melRaw);
    cap.melLogCMVN.assign(melLog.begin(), melLog.end());
    cap.pitchLPOut.assign(y, y + 64);
    cap.lpcCoefs.assign(lpcCoefs_.begin(), lpcCoefs_.end());
    cap.lpcResidual.assign(residualScratch_.pointer(), residualScratch_.pointer() + 64);
    // Keeps the first 57 correlations of the newer sub-frame, which stand for lags 64 down to 8.
    if (rows[1].size() >= 58) cap.xcorr.assign(rows[1].begin(), rows[1].begin() + 57);
    cap.peakLag = pitch.bestState;
    cap.pitchFeature = pitch.pitchHz;
    intermediates_ = std::move(cap);
  } else {
    // Drops an earlier capture, so intermediates do not outlive the chunk they describe.
    intermediates_.reset();
  }
}

// The pre-emphasis sample, filter delays, residual history, tracker and stacker all carry over
// between chunks and must be cleared together. The mel filterbank is left alone, because apply
// overwrites its output on the next chunk.
void TenVADPreprocessor::reset() noexcept {
  timeSignalPre_ = 0.0f;
  stft_.reset();
  pitchLP_.reset();
  lpcResidual_.reset();
  viterbi_.reset();
  stacker_.reset();
  featRowScratch_.fill(0.0f);
  excBuf_.zero();
  inputFloat_.zero();
  preEmphOut_.zero();
  residualScratch_.zero();
  lpcCoefs_.fill(0.0f);
  autocorr_.fill(0.0f);
  intermediates_.reset();
}

}  // namespace tenvad
