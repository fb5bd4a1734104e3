// Pitch estimation of the TEN VAD front end.
#include "TenVADKit/Pitch.h"

#include <algorithm>
#include <cstring>

#include "platform/accelerate/Vector.h"

namespace tenvad {

namespace acc = platform::accelerate;

// state_ is built before the body checks sectionCount, so a negative count is raised to 0 here to
// let the check below report it. vDSP needs 2 * sectionCount + 2 delay values.
Biquad::Biquad(std::span<const double> coefficients, std::ptrdiff_t sectionCount)
    : sectionCount_(sectionCount), state_(2 * std::max<std::ptrdiff_t>(sectionCount, 0) + 2) {
  if (sectionCount < 0 || static_cast<std::ptrdiff_t>(coefficients.size()) != 5 * sectionCount) {
    fatalError("Biquad coefficient count must be 5 * sectionCount");
  }
  setup_ = acc::BiquadCascade::create(coefficients.data(), coefficients.size(),
                                      static_cast<std::size_t>(sectionCount));
  if (!setup_) fatalError("vDSP_biquad_CreateSetup failed");
}

void Biquad::process(const float* in, float* out, std::ptrdiff_t n) noexcept {
  // state_ carries the filter's delays from one call to the next, so successive blocks are
  // filtered as one continuous signal.
  setup_->process(state_.pointer(), in, out, static_cast<std::size_t>(n));
}

// Each row is one section in vDSP order b0, b1, b2, a1, a2, with a0 taken as 1.
const std::array<double, 25> PitchLowPassDecimator::coefficients = {
    0.2156619, -0.028104088329, 0.2156619, -1.7268,   0.7526543,  //
    0.2156619, -0.33707998102,  0.2156619, -1.762977, 0.827796,   //
    0.2156619, -0.37950865624,  0.2156619, -1.802014, 0.907932,   //
    0.2156619, -0.39070388113,  0.2156619, -1.828423, 0.959424,   //
    0.2156619, -0.39408589105,  0.2156619, -1.846774, 0.988839,
};

PitchLowPassDecimator::PitchLowPassDecimator()
    : biquad_(coefficients, 5), lpBuffer_(256), outputBuffer_(64) {}

// Reads 256 samples and returns 64. The result lives in outputBuffer_ and is overwritten by the
// next call. Filtering comes first, because dropping samples unfiltered would fold high
// frequencies into the result.
const float* PitchLowPassDecimator::process(const float* input) noexcept {
  biquad_.process(input, lpBuffer_.pointer(), 256);
  // Keeps the last sample of each group of four: 3, 7, up to 255.
  for (int k = 0; k < 64; ++k) outputBuffer_[k] = lpBuffer_[4 * k + 3];
  return outputBuffer_.pointer();
}

// Both r and a need order + 1 elements. The signs suit LPCResidual, which adds the weighted past
// samples to the current one.
void levinsonDurbin(const float* r, int order, float* a) noexcept {
  a[0] = 1.0f;
  for (int i = 1; i <= order; ++i) a[i] = 0.0f;
  float err = r[0];
  // A zero r[0] would be divided by below; a stays {1, 0, ...}, which passes the signal through
  // unchanged.
  if (err == 0.0f) return;
  for (int m = 1; m <= order; ++m) {
    float acc = r[m];
    for (int j = 1; j < m; ++j) acc += a[j] * r[m - j];
    const float k = -acc / err;
    a[m] = k;
    // Updates a in place from both ends, so both old values are read before either is written. For
    // m = 4 the pair is (1, 3) and the middle element 2 is handled after the loop.
    for (int j = 1; j <= (m - 1) / 2; ++j) {
      const float lo = a[j];
      const float hi = a[m - j];
      a[j] = lo + k * hi;
      a[m - j] = hi + k * lo;
    }
    if ((m - 1) % 2 == 1) {
      const int mid = m / 2;
      a[mid] = a[mid] * (1.0f + k);
    }
    if (m == order) break;
    err = err - err * k * k;
    // Stops once the remaining error is below 0.1 % of r[0]; the higher coefficients stay 0.
    if (err < 0.001f * r[0]) break;
  }
}

LPCResidual::LPCResidual() : history_(kOrder), scratch_(80) {}

void LPCResidual::process(const float* input, std::ptrdiff_t count, const float* a,
                          float* output) noexcept {
  if (count < 1 || count > 64 || count + kOrder > scratchCapacity_) {
    fatalError("LPCResidual expects 1 to 64 samples");
  }
  // History and input are laid end to end, so xn[-j] reaches back into the previous call without a
  // special case.
  float* x = scratch_.pointer();
  std::memcpy(x, history_.pointer(), kOrder * sizeof(float));
  std::memcpy(x + kOrder, input, static_cast<std::size_t>(count) * sizeof(float));
  for (std::ptrdiff_t n = 0; n < count; ++n) {
    const float* xn = x + kOrder + n;
    float e = xn[0];
    for (int j = 1; j <= kOrder; ++j) e += a[j] * xn[-j];
    output[n] = e;
  }
  // Takes the last kOrder samples of the joined block, which is right even when count is smaller
  // than kOrder.
  std::memcpy(history_.pointer(), x + count, kOrder * sizeof(float));
}

PitchXCorr::PitchXCorr() : xCorrInst_(64), excBufSq_(129), xCorrFull_(65) {}

// s must hold 129 samples. Each row f compares 32 current samples with 64 earlier windows; index i
// stands for a lag of 64 - i.
void PitchXCorr::process(const float* s, std::array<PitchCorrelationRow, 2>& rows,
                         std::array<float, 2>& energies) noexcept {
  float* q = excBufSq_.pointer();
  acc::multiply(s, s, q, 129);
  float* c = xCorrFull_.pointer();
  for (int f = 0; f < 2; ++f) {
    const float* cur = s + 64 + 32 * f;
    const int lagBase = 32 * f;
    for (int i = 0; i < 64; ++i) xCorrInst_[i] = acc::dot(cur, s + lagBase + i, 32);
    const float eCur = acc::sum(q + 64 + 32 * f, 32);
    float eLag = acc::sum(q + lagBase, 32);
    energies[static_cast<std::size_t>(f)] = eCur;
    c[0] = 2.0f * xCorrInst_[0] / std::max(eLag + 1.0f + eCur, 1e-12f);
    for (int i = 1; i < 64; ++i) {
      // Slides the energy window by one sample instead of summing 32 again. The clamp keeps
      // rounding from making it negative.
      eLag = std::max(eLag - q[lagBase + i - 1], 0.0f) + q[lagBase + i + 31];
      c[i] = 2.0f * xCorrInst_[i] / std::max(eLag + 1.0f + eCur, 1e-12f);
    }
    c[64] = 0.0f;
    // The entries near (m + 64) / 2 have half the lag of entry m. A long lag keeps its full score
    // only if it beats them by 10 %, which curbs picking a multiple of the true period. Going
    // upwards matters: the entries read lie above m and are not yet scaled.
    for (int m = 0; m < 48; ++m) {
      const float peak = std::max({c[(m + 63) / 2], c[(m + 64) / 2], c[(m + 66) / 2]});
      if (c[m] < 1.1f * peak) c[m] = 0.8f * c[m];
    }
    std::memcpy(rows[static_cast<std::size_t>(f)].data(), c, 65 * sizeof(float));
  }
}

PitchViterbi::Result PitchViterbi::process(std::span<const PitchCorrelationRow> rows,
                                           std::span<const float> energies) noexcept {
  if (rows.size() != 2 || energies.size() != 2)
    fatalError("PitchViterbi expects two rows and two energies");
  for (std::size_t f = 0; f < 2; ++f)
    xCorr_[static_cast<std::size_t>(2 * xCorrOffsetIdx_) + f] = rows[f];
  for (int p = 0; p < 4; ++p) frmWeight_[p] = frmWeight_[p + 2];
  frmWeight_[4] = energies[0];
  frmWeight_[5] = energies[1];
  // Advances only after the new rows are stored, so rowAt counts from oldest to newest. With
  // offset 0, rows 0 and 1 are written, and rowAt(4) then gives (4 + 2) % 6 = 0.
  xCorrOffsetIdx_ = (xCorrOffsetIdx_ + 1) % 3;
  auto rowAt = [this](int p) -> const std::array<float, 65>& {
    return xCorr_[static_cast<std::size_t>((p + 2 * xCorrOffsetIdx_) % 6)];
  };

  float total = 0.0f;
  for (float v : frmWeight_) total += v;
  std::array<float, 6> w{};
  // Scales the weights to add up to about 6, so sum / 6 below is a weighted mean correlation.
  for (int p = 0; p < 6; ++p) w[p] = frmWeight_[p] * 6.0f / (1e-15f + total);

  for (int r = 0; r < 4; ++r) pitchPrev_[r] = pitchPrev_[r + 2];

  auto& reg0 = pitchMaxPathReg_[0];
  auto& reg1 = pitchMaxPathReg_[1];
  for (int p = 4; p <= 5; ++p) {
    const auto& row = rowAt(p);
    for (int g = 0; g < kStates; ++g) {
      float best = pitchMaxPathAll_ - 1e10f;
      pitchPrev_[p][g] = bestPeriodEst_;
      for (int j = std::min(0, 4 - g); j <= 4 && g + j < kStates; ++j) {
        // Changing the lag costs the square of the step: 4 states cost 0.32.
        const float score = reg0[g + j] - 0.02f * static_cast<float>(j * j);
        if (score > best) {
          best = score;
          pitchPrev_[p][g] = g + j;
        }
      }
      reg1[g] = best + w[p] * row[g];
    }
    float maxScore = -1e15f;
    int maxState = 0;
    for (int g = 0; g < kStates; ++g) {
      if (reg1[g] > maxScore) {
        maxScore = reg1[g];
        maxState = g;
      }
    }
    pitchMaxPathAll_ = maxScore;
    bestPeriodEst_ = maxState;
    // Rebasing the best path to 0 keeps the scores from growing call after call.
    for (int g = 0; g < kStates; ++g) reg0[g] = reg1[g] - pitchMaxPathAll_;
  }

  std::array<float, 6> lags{};
  float sum = 0.0f;
  int s = bestPeriodEst_;
  // Follows the back-pointers from the newest row to the oldest; s must be used for row p before
  // it is replaced.
  for (int p = 5; p >= 0; --p) {
    lags[p] = static_cast<float>(64 - s);
    sum += w[p] * rowAt(p)[s];
    s = pitchPrev_[p][s];
  }
  const float score = std::max(sum / 6.0f, 0.0f);
  const bool voiced = score >= voicedThreshold_;
  const float pitch = voiced ? lineFitPitch(w, lags) : 0.0f;
  lastPitchFreq_ = pitch;
  lastVoiced_ = voiced;
  return {voiced, bestPeriodEst_, pitch};
}

// Fits lag = b + slope * p by weighted least squares.
float PitchViterbi::lineFitPitch(const std::array<float, 6>& w,
                                 const std::array<float, 6>& lag) noexcept {
  float S = 0, V = 0, P = 0, Q = 0, T = 0;
  for (int p = 0; p < 6; ++p) {
    const float fp = static_cast<float>(p);
    S += w[p];
    V += fp * w[p];
    P += w[p] * lag[p];
    Q += fp * w[p] * lag[p];
    T += fp * fp * w[p];
  }
  float den = S * T - V * V;
  if (den == 0.0f) den = 1e-15f;
  float slope = (S * Q - V * P) / den;
  const float sSafe = std::max(S, 1e-15f);
  const float u = (P / sSafe) / 24.0f;
  // Limits the slope to 1/24 of the mean lag per row, so a mean of 48 allows at most 2.
  slope = std::min(std::max(slope, -u), u);
  const float b = (P - V * slope) / sSafe;
  const float estimated = std::max(b + 5.5f * slope, 1.0f);
  // A lag of 40 gives a pitch of 100; the floor of 1 above rules out division by zero.
  return 4000.0f / estimated;
}

// Clears the history but leaves voicedThreshold_ as it is.
void PitchViterbi::reset() noexcept {
  for (auto& r : xCorr_) r.fill(0.0f);
  for (auto& r : pitchPrev_) r.fill(0);
  frmWeight_.fill(0.0f);
  for (auto& r : pitchMaxPathReg_) r.fill(0.0f);
  bestPeriodEst_ = 0;
  pitchMaxPathAll_ = 0.0f;
  xCorrOffsetIdx_ = 0;
  lastPitchFreq_ = 0.0f;
  lastVoiced_ = false;
}

}  // namespace tenvad
