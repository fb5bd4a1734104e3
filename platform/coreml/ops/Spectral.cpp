// Short-time spectra (stft_magnitude).
//
// Magnitudes of the windowed real DFT of every frame of one channel:
// y[k, t] = |Σ_n window[n]·x[t·hop + n]·e^(−2πikn/N)| for k ≤ N/2, through a
// complex transform of N/2 points (even samples as real parts, odd as
// imaginary) split into the real transform's bins. The same values as a
// convolution with the windowed cosine and sine rows followed by the
// magnitude, without reading N + 2 rows of N weights.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/ops/Common.h"
#include "platform/coreml/ops/OpFunctions.h"

namespace platform::coreml::detail {

namespace {

// One radix-2 pass over a group: (a, c) ← (a + w·c, a − w·c) for h pairs
// (the four runs never overlap, so the loop runs down whole vectors).
inline void butterflies(float* __restrict ar, float* __restrict ai, float* __restrict cr,
                        float* __restrict ci, const float* __restrict wr,
                        const float* __restrict wi, int64_t h) {
  for (int64_t j = 0; j < h; ++j) {
    const float tr = cr[j] * wr[j] - ci[j] * wi[j], ti = cr[j] * wi[j] + ci[j] * wr[j];
    cr[j] = ar[j] - tr;
    ci[j] = ai[j] - ti;
    ar[j] += tr;
    ai[j] += ti;
  }
}

struct StftMagnitudeKernel final : Kernel {
  Operand x, window;
  size_t y, work;
  int64_t batch, length, n, hop, frames;
  std::vector<int32_t> bitReversed;  // N/2 entries: where input pair m goes
  // Each pass's twiddles e^(−2πij/(2h)), j < h, at [h, 2h) (h = 1, 2, 4, … N/4),
  // real and imaginary parts apart, so that a pass runs down whole vectors.
  ModelVector<float> twiddleRe, twiddleIm;
  ModelVector<float> splitRe, splitIm;   // e^(−2πik/N) for 0 < k < N/2, parts apart
  ModelVector<int32_t> fromBitReversed;  // N/2 entries: the input pair at position p
  template <int64_t H>
  void pass(float* re, float* im, int64_t m) const noexcept {
    const float* wr = twiddleRe.data() + H;
    const float* wi = twiddleIm.data() + H;
    for (int64_t s0 = 0; s0 < m; s0 += 2 * H)
      butterflies(re + s0, im + s0, re + s0 + H, im + s0 + H, wr, wi, H);
  }
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pw = window.get(arena);
    const int64_t m = n / 2;
    float* re = arena + work;  // the N/2-point transform, real and imaginary parts apart
    float* im = re + m;
    float* mags = im + m;  // |X[k]| for 0 < k < N/2
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t t = 0; t < frames; ++t) {
        const float* f = px + b * length + t * hop;
        int64_t h = 1;
        if (m >= 4) {
          // The first two passes (twiddles 1 and −i) as one radix-4 step per group of four,
          // straight from the windowed input pairs in bit-reversed order.
          for (int64_t s0 = 0; s0 < m; s0 += 4) {
            float ar[4], ai[4];
            for (int q = 0; q < 4; ++q) {
              const int64_t i = fromBitReversed[size_t(s0 + q)];
              ar[q] = pw[2 * i] * f[2 * i];
              ai[q] = pw[2 * i + 1] * f[2 * i + 1];
            }
            const float b0r = ar[0] + ar[1], b0i = ai[0] + ai[1];
            const float b1r = ar[0] - ar[1], b1i = ai[0] - ai[1];
            const float b2r = ar[2] + ar[3], b2i = ai[2] + ai[3];
            const float b3r = ar[2] - ar[3], b3i = ai[2] - ai[3];
            re[s0] = b0r + b2r;
            im[s0] = b0i + b2i;
            re[s0 + 2] = b0r - b2r;
            im[s0 + 2] = b0i - b2i;
            // −i·b3 = (b3i, −b3r)
            re[s0 + 1] = b1r + b3i;
            im[s0 + 1] = b1i - b3r;
            re[s0 + 3] = b1r - b3i;
            im[s0 + 3] = b1i + b3r;
          }
          h = 4;
        } else {
          for (int64_t i = 0; i < m; ++i) {
            const int64_t r = bitReversed[size_t(i)];
            re[r] = pw[2 * i] * f[2 * i];
            im[r] = pw[2 * i + 1] * f[2 * i + 1];
          }
        }
        // The passes over runs of 4 and 8 with their length known (one vector each), the
        // longer ones over whole vectors.
        if (h == 4 && h < m) {
          pass<4>(re, im, m);
          h = 8;
        }
        if (h == 8 && h < m) {
          pass<8>(re, im, m);
          h = 16;
        }
        for (; h < m; h *= 2) {
          const float* wr = twiddleRe.data() + h;
          const float* wi = twiddleIm.data() + h;
          for (int64_t s0 = 0; s0 < m; s0 += 2 * h)
            butterflies(re + s0, im + s0, re + s0 + h, im + s0 + h, wr, wi, h);
        }
        float* out = arena + y + b * (m + 1) * frames + t;
        out[0] = std::fabs(re[0] + im[0]);
        out[m * frames] = std::fabs(re[0] - im[0]);
        // The split into the real transform's bins over whole vectors (the mirrored bins
        // read reversed), then the roots, then the strided stores.
        const int64_t q = m - 1;
        const CArr reK(re + 1, q), imK(im + 1, q), wr(splitRe.data(), q), wi(splitIm.data(), q);
        const auto reM = reK.reverse(), imM = imK.reverse();
        const auto er = 0.5f * (reK + reM);
        const auto ei = 0.5f * (imK - imM);
        const auto orr = 0.5f * (imK + imM);
        const auto oi = -0.5f * (reK - reM);
        const auto xr = er + wr * orr - wi * oi;
        const auto xi = ei + wr * oi + wi * orr;
        MArr mag(mags, q);
        mag = (xr * xr + xi * xi).sqrt();
        for (int64_t k = 1; k < m; ++k) out[k * frames] = mags[k - 1];
      }
    return true;
  }
};

}  // namespace

void stftMagnitudeOp(OpContext& c) {
  c.expectInputs(2, 2);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  if (s.size() < 2 || s[s.size() - 2] != 1)
    c.fail("input needs shape [..., 1, L], got " + formatShape(s));
  if (ws.size() != 1 || ws[0] < 4 || (ws[0] & (ws[0] - 1)))
    c.fail("window '" + c.inputName(1) + "' has shape " + formatShape(ws) +
           ", expected [N] with N a power of two, at least 4");
  auto k = std::make_unique<StftMagnitudeKernel>();
  k->n = ws[0];
  k->hop = c.intAttr("hop");
  k->length = s.back();
  if (k->hop < 1) c.fail("hop must be positive");
  if (k->length < k->n)
    c.fail("input of " + std::to_string(k->length) + " samples is shorter than the window");
  k->frames = (k->length - k->n) / k->hop + 1;
  k->batch = elementCount(s) / k->length;
  const int64_t m = k->n / 2;
  int bits = 0;
  while ((int64_t(1) << bits) < m) ++bits;
  for (int64_t i = 0; i < m; ++i) {
    int32_t r = 0;
    for (int b = 0; b < bits; ++b)
      if (i >> b & 1) r |= int32_t(1) << (bits - 1 - b);
    k->bitReversed.push_back(r);
  }
  const double pi = 3.14159265358979323846;
  k->twiddleRe.assign(size_t(m), 0.0f);
  k->twiddleIm.assign(size_t(m), 0.0f);
  for (int64_t h = 1; h < m; h *= 2)
    for (int64_t j = 0; j < h; ++j) {
      k->twiddleRe[size_t(h + j)] = float(std::cos(pi * double(j) / double(h)));
      k->twiddleIm[size_t(h + j)] = float(-std::sin(pi * double(j) / double(h)));
    }
  for (int64_t i = 1; i < m; ++i) {
    k->splitRe.push_back(float(std::cos(2 * pi * double(i) / double(k->n))));
    k->splitIm.push_back(float(-std::sin(2 * pi * double(i) / double(k->n))));
  }
  k->fromBitReversed.assign(size_t(m), 0);
  for (int64_t i = 0; i < m; ++i)
    k->fromBitReversed[size_t(k->bitReversed[size_t(i)])] = int32_t(i);
  k->x = c.input(0).operand;
  k->window = c.input(1).operand;
  k->work = c.scratch(k->n + m);
  Shape out = s;
  out[s.size() - 2] = m + 1;
  out.back() = k->frames;
  k->y = c.defineOutput(0, out);
  int64_t ops = k->batch * k->frames * (k->n + 2 * m * bits + 4 * m);
  c.setKernel(std::move(k), ops);
}

}  // namespace platform::coreml::detail
