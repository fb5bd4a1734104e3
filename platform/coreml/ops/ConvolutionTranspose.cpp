// Transposed convolutions (conv_transpose1d, conv_transpose2d).

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/coreml/ops/Convolution.h"
#include "platform/coreml/ops/Interleave.h"
#include "platform/coreml/ops/OpFunctions.h"
#include "platform/coreml/ops/Products.h"

namespace platform::coreml::detail {

namespace {

struct ConvTransposeKernel final : Kernel {
  ConvGeom g;  // ci, h, w input; co, ho, wo output; pads crop the full output
  Operand x, w, b;
  bool hasBias;
  size_t y, cols;
  GemmPlan plan;
  SharedScratch scratch;
  // A constant weight, each group's [cig, cog·kk] block transposed at load, so
  // the column product runs through the hand-written kernel with no packing.
  ModelVector<float> wt;
  // Each horizontal tap's span of input positions landing inside an output
  // row, worked out at load. Depthwise (one input and one output channel per
  // group), the taps add straight into the output, without a column matrix.
  bool depthwise = false;
  std::vector<std::pair<int64_t, int64_t>> tapSpans;
  bool relu = false;  // a following ReLU op fused at load: max(·, 0) on every output
  // Depthwise at stride 2 across, one tap down with no crop (DeepFilterNet3's
  // upsampling): the even and the odd outputs of a row each gather their taps from
  // contiguous runs of the input into a buffer of their own (in tap order, as the
  // scattering passes add them), then the two are interleaved into the row.
  static constexpr int64_t kMaxParityRun = 512;
  struct ParityTap {
    int64_t tap, shift, lo, hi;  // output q of the parity reads input q + shift, for q in [lo, hi)
  };
  bool byParity = false;
  std::vector<ParityTap> parityTaps[2];
  int64_t parityRun[2] = {0, 0};  // outputs of each parity in a row
  void planParity() {
    byParity = depthwise && g.kh == 1 && g.sh == 1 && g.pt == 0 && g.pb == 0 && g.ho == g.h &&
               g.sw == 2 && g.wo <= 2 * kMaxParityRun;
    if (!byParity) return;
    for (int64_t p = 0; p < 2; ++p) parityRun[p] = (g.wo - p + 1) / 2;
    for (int64_t bb = 0; bb < g.kw; ++bb) {
      // Input iw lands on output 2·iw + off = 2·q + p.
      const int64_t off = bb * g.dw - g.pl;
      const int64_t p = ((off % 2) + 2) % 2, half = (off - p) / 2;
      const int64_t lo = std::max<int64_t>(0, half);
      const int64_t hi = std::min(parityRun[p], g.w + half);
      parityTaps[p].push_back({bb, -half, lo, std::max(lo, hi)});
    }
#if VEYRA_RUNTIME_AVX2
    upsampleRows = g.kw == 3 && g.dw == 1 && g.pl == 1 && g.wo == 2 * g.w && g.w % 8 == 0;
#endif
  }
  void runByParity(const float* xb, const float* pw, const float* pb, float* yb) const noexcept {
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    float run[2][kMaxParityRun];
    for (int64_t ch = 0; ch < g.ci; ++ch) {
      const float* wc = pw + ch * g.kw;
      const float bias = pb ? pb[ch] : 0.0f;
      float* yc = yb + ch * hwOut;
      for (int64_t ih = 0; ih < g.h; ++ih) {
        const float* xr = xb + ch * hwIn + ih * g.w;
        for (int p = 0; p < 2; ++p) {
          float* e = run[p];
          std::fill(e, e + parityRun[p], bias);
          for (const ParityTap& t : parityTaps[p]) {
            const float wv = wc[t.tap];
            const float* xs = xr + t.shift;
            for (int64_t q = t.lo; q < t.hi; ++q) e[q] += wv * xs[q];
          }
        }
        if (relu)
          for (int p = 0; p < 2; ++p)
            for (int64_t q = 0; q < parityRun[p]; ++q) run[p][q] = std::max(run[p][q], 0.0f);
        float* yr = yc + ih * g.wo;
        for (int64_t q = 0; q < parityRun[1]; ++q) {
          yr[2 * q] = run[0][q];
          yr[2 * q + 1] = run[1][q];
        }
        if (parityRun[0] > parityRun[1]) yr[2 * parityRun[1]] = run[0][parityRun[1]];
      }
    }
  }
  // The parity case with three taps, one column of padding on the left and
  // rows of whole vectors doubled in length: output 2q of a row is
  // bias + w1·x[q], output 2q + 1 is (bias + w0·x[q + 1]) + w2·x[q] (the last of
  // the row without x[q + 1]), each step rounded as the parity runs round it.
  // A channel's rows go as one stream of vectors, no work per row.
  bool upsampleRows = false;
#if VEYRA_RUNTIME_AVX2
  void runUpsampleRows(const float* xb, const float* pw, const float* pb,
                       float* yb) const noexcept {
    const int64_t n = g.h * g.w;
    const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t ch = 0; ch < g.ci; ++ch) {
      const float* xc = xb + ch * n;
      float* yc = yb + ch * 2 * n;
      const __m256 w0 = _mm256_set1_ps(pw[ch * 3]), w1 = _mm256_set1_ps(pw[ch * 3 + 1]),
                   w2 = _mm256_set1_ps(pw[ch * 3 + 2]);
      const __m256 bias = _mm256_set1_ps(pb ? pb[ch] : 0.0f);
      for (int64_t i = 0; i < n; i += 8) {
        const __m256 x0 = _mm256_loadu_ps(xc + i);
        __m256 t;
        if ((i + 8) % g.w == 0)  // the row's last vector: its last lane has no x[q + 1]
          t = _mm256_blend_ps(_mm256_fmadd_ps(w0, _mm256_permutevar8x32_ps(x0, next), bias), bias,
                              0x80);
        else
          t = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xc + i + 1), bias);
        __m256 even = _mm256_fmadd_ps(w1, x0, bias);
        __m256 odd = _mm256_fmadd_ps(w2, x0, t);
        if (relu) {
          even = _mm256_max_ps(zero, even);
          odd = _mm256_max_ps(zero, odd);
        }
        const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
        _mm256_storeu_ps(yc + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(yc + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      }
    }
  }
#endif
  void runDepthwise(const float* xb, const float* pw, float* yb) const noexcept {
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    for (int64_t ch = 0; ch < g.ci; ++ch) {
      const float* xc = xb + ch * hwIn;
      const float* wc = pw + ch * g.kh * g.kw;
      float* yc = yb + ch * hwOut;
      for (int64_t a = 0; a < g.kh; ++a)
        for (int64_t ih = 0; ih < g.h; ++ih) {
          const int64_t oh = ih * g.sh + a * g.dh - g.pt;
          if (oh < 0 || oh >= g.ho) continue;
          const float* xr = xc + ih * g.w;
          for (int64_t bb = 0; bb < g.kw; ++bb) {
            const auto [lo, hi] = tapSpans[size_t(bb)];
            const float wv = wc[a * g.kw + bb];
            float* yr = yc + oh * g.wo + bb * g.dw - g.pl;
            if (g.sw == 2)
              for (int64_t iw = lo; iw < hi; ++iw) yr[2 * iw] += wv * xr[iw];
            else
              for (int64_t iw = lo; iw < hi; ++iw) yr[iw * g.sw] += wv * xr[iw];
          }
        }
    }
  }
  // One row in and out, strided across, a constant weight: output j·sw + q of a row (phase q)
  // takes the taps whose offset bb·dw − pl is q plus a whole number of strides. Each phase
  // sums into a run of its own, the bias first and then the taps in order (the sums and
  // roundings of the scattering passes), read and written in whole runs; the phases are then
  // interleaved into the row.
  bool phased = false;
  size_t phases = 0;              // sw runs of phaseRun floats
  int64_t phaseRun = 0;           // outputs of the longest phase
  std::vector<int64_t> tapPhase;  // per tap: where input 0 lands in the phases' runs
  void planPhases(OpContext& c) {
    phased = !depthwise && !wt.empty() && g.h == 1 && g.kh == 1 && g.ho == 1 && g.sw > 1;
    if (!phased) return;
    phaseRun = (g.wo + g.sw - 1) / g.sw;
    for (int64_t bb = 0; bb < g.kw; ++bb) {
      const int64_t off = bb * g.dw - g.pl;
      const int64_t q = ((off % g.sw) + g.sw) % g.sw;
      tapPhase.push_back(q * phaseRun + (off - q) / g.sw);
    }
    phases = c.scratch(g.sw * phaseRun);
  }
  void runPhased(const float* xb, const float* pb, float* yb, float* arena) const noexcept {
    const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, wo = g.wo, sw = g.sw;
    float* col = arena + cols;
    float* runs = arena + phases;
    for (int64_t gr = 0; gr < g.groups; ++gr) {
      kernels().product(wt.data() + gr * cig * cog * g.kw, xb + gr * cig * g.w, nullptr, col,
                        cog * g.kw, cig, g.w);
      for (int64_t oc = 0; oc < cog; ++oc) {
        const int64_t o = gr * cog + oc;
        std::fill(runs, runs + sw * phaseRun, pb ? pb[o] : 0.0f);
        for (int64_t bb = 0; bb < g.kw; ++bb) {
          const float* row = col + (oc * g.kw + bb) * g.w;
          float* t = runs + tapPhase[size_t(bb)];
          const auto [lo, hi] = tapSpans[size_t(bb)];
          for (int64_t iw = lo; iw < hi; ++iw) t[iw] += row[iw];
        }
        float* yr = yb + o * wo;
        const int64_t whole = wo / sw;  // groups of all sw phases
        joinPhases(runs, phaseRun, sw, yr, whole);
        for (int64_t q = 0; q < wo - whole * sw; ++q)
          yr[whole * sw + q] = runs[q * phaseRun + whole];
      }
    }
  }
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pw = w.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* py = arena + y;
    float* space = scratch.get(arena);
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    const int64_t cig = g.ci / g.groups, cog = g.co / g.groups;
    const int64_t kk = g.kh * g.kw;
    for (int64_t n = 0; n < g.batch; ++n) {
      const float* xb = px + n * g.ci * hwIn;
      float* yb = py + n * g.co * hwOut;
#if VEYRA_RUNTIME_AVX2
      if (upsampleRows) {
        runUpsampleRows(xb, pw, pb, yb);
        continue;
      }
#endif
      if (byParity) {
        runByParity(xb, pw, pb, yb);
        continue;
      }
      if (phased) {
        runPhased(xb, pb, yb, arena);
        if (relu) kernels().relu(yb, yb, g.co * hwOut);
        continue;
      }
      for (int64_t o = 0; o < g.co; ++o)
        std::fill(yb + o * hwOut, yb + (o + 1) * hwOut, pb ? pb[o] : 0.0f);
      if (depthwise) {
        runDepthwise(xb, pw, yb);
        if (relu) kernels().relu(yb, yb, g.co * hwOut);
        continue;
      }
      for (int64_t gr = 0; gr < g.groups; ++gr) {
        // cols[(oc, a, b), (ih, iw)] = sum_ic W[ic, oc, a, b] x[ic, ih, iw]
        float* col = arena + cols;
        if (!wt.empty()) {
          kernels().product(wt.data() + gr * cig * cog * kk, xb + gr * cig * hwIn, nullptr, col,
                            cog * kk, cig, hwIn);
        } else {
          CMat W(pw + gr * cig * cog * kk, cig, cog * kk);
          MMat C(col, cog * kk, hwIn);
          product(C, W.transpose(), CMat(xb + gr * cig * hwIn, cig, hwIn), plan, space);
        }
        for (int64_t oc = 0; oc < cog; ++oc) {
          float* yc = yb + (gr * cog + oc) * hwOut;
          for (int64_t a = 0; a < g.kh; ++a)
            for (int64_t bb = 0; bb < g.kw; ++bb) {
              const float* row = col + ((oc * g.kh + a) * g.kw + bb) * hwIn;
              const auto [lo, hi] = tapSpans[size_t(bb)];
              for (int64_t ih = 0; ih < g.h; ++ih) {
                int64_t oh = ih * g.sh + a * g.dh - g.pt;
                if (oh < 0 || oh >= g.ho) continue;
                const float* xr = row + ih * g.w;
                float* yr = yc + oh * g.wo + bb * g.dw - g.pl;
                for (int64_t iw = lo; iw < hi; ++iw) yr[iw * g.sw] += xr[iw];
              }
            }
        }
      }
      if (relu) kernels().relu(yb, yb, g.co * hwOut);
    }
    return true;
  }
};

}  // namespace

void convTransposeOp(OpContext& c, bool twoD) {
  ConvGeom g = convInputGeometry(c, twoD);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  size_t spatial = twoD ? 2 : 1;
  if (g.groups < 1 || g.ci % g.groups) c.fail("groups must divide the input channels");
  if (ws[0] != g.ci)
    c.fail("weight '" + c.inputName(1) + "' has shape " + formatShape(ws) + ", expected " +
           std::to_string(g.ci) + " input channels first");
  g.co = ws[1] * g.groups;
  g.kh = twoD ? ws[2] : 1;
  g.kw = ws.back();
  auto extra = c.intsAttr("output_padding", std::vector<int64_t>(spatial, 0));
  readConvWindow(c, twoD, g, extra.size() == spatial,
                 "stride, dilation and output_padding need one value per spatial axis, pad two");
  int64_t eh = twoD ? extra[0] : 0, ew = extra.back();
  for (int64_t v : {eh, ew})
    if (v < 0) c.fail("padding must not be negative");
  g.ho = (g.h - 1) * g.sh + g.dh * (g.kh - 1) + 1 - g.pt - g.pb + eh;
  g.wo = (g.w - 1) * g.sw + g.dw * (g.kw - 1) + 1 - g.pl - g.pr + ew;
  if (g.ho < 1 || g.wo < 1) c.fail("output would be empty");
  auto k = std::make_unique<ConvTransposeKernel>();
  k->depthwise = g.groups == g.ci && g.co == g.ci;
  k->relu = c.fusedRelu();
  for (int64_t bb = 0; bb < g.kw; ++bb) {
    // Input iw lands on output iw·sw + off; keep 0 <= that < wo.
    const int64_t off = bb * g.dw - g.pl;
    const int64_t lo = off >= 0 ? 0 : (-off + g.sw - 1) / g.sw;
    const int64_t hi = std::min(g.w, g.wo - off <= 0 ? 0 : (g.wo - off - 1) / g.sw + 1);
    k->tapSpans.emplace_back(std::min(lo, hi), hi);
  }
  k->hasBias = c.inputCount() == 3;
  if (k->hasBias) c.expectShape(2, {g.co}, "bias");
  k->cols = c.scratch((g.co / g.groups) * g.kh * g.kw * g.h * g.w);
  k->plan = planGemm((g.co / g.groups) * g.kh * g.kw, g.h * g.w, g.ci / g.groups);
  k->scratch = c.sharedScratch(gemmScratch({k->plan}));
  k->g = g;
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  if (const float* w = c.input(1).operand.weight; w && !k->depthwise) {
    const int64_t cig = g.ci / g.groups, m = (g.co / g.groups) * g.kh * g.kw;
    k->wt.resize(size_t(g.groups * cig * m));
    for (int64_t gr = 0; gr < g.groups; ++gr)
      for (int64_t i = 0; i < cig; ++i)
        for (int64_t j = 0; j < m; ++j)
          k->wt[size_t((gr * m + j) * cig + i)] = w[(gr * cig + i) * m + j];
  }
  k->planParity();
  k->planPhases(c);
  k->y = c.defineOutput(0, convOutputShape(s, twoD, g));
  int64_t macs = g.batch * g.ci * (g.co / g.groups) * g.kh * g.kw * g.h * g.w;
  c.setKernel(std::move(k), macs);
}

}  // namespace platform::coreml::detail
