// Transposed convolutions (conv_transpose1d, conv_transpose2d).

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/coreml/ops/ConvStrategy.h"
#include "platform/coreml/ops/Convolution.h"
#include "platform/coreml/ops/Interleave.h"
#include "platform/coreml/ops/OpFunctions.h"
#include "platform/coreml/ops/Products.h"

namespace platform::coreml::detail {

namespace {

// The longest row of one parity depthwiseByParity sums on the stack.
constexpr int64_t kMaxParityRun = 512;

// The strategy for a transposed convolution of geometry g (constantWeight: its weight is a
// constant): the first that fits, in this order.
ConvTransposeStrategy chooseStrategy(const ConvGeom& g, bool constantWeight) {
  const bool depthwise = g.groups == g.ci && g.co == g.ci;
  if (depthwise && g.kh == 1 && g.sh == 1 && g.pt == 0 && g.pb == 0 && g.ho == g.h && g.sw == 2 &&
      g.wo <= 2 * kMaxParityRun) {
#if VEYRA_RUNTIME_AVX2
    if (g.kw == 3 && g.dw == 1 && g.pl == 1 && g.wo == 2 * g.w && g.w % 8 == 0)
      return ConvTransposeStrategy::upsampleRows;
#endif
    return ConvTransposeStrategy::depthwiseByParity;
  }
  if (!depthwise && constantWeight && g.h == 1 && g.kh == 1 && g.ho == 1 && g.sw > 1)
    return ConvTransposeStrategy::phasedRow;
  return depthwise ? ConvTransposeStrategy::depthwiseScatter : ConvTransposeStrategy::columnScatter;
}

struct ConvTransposeKernel final : Kernel {
  ConvGeom g;  // ci, h, w input; co, ho, wo output; pads crop the full output
  ConvTransposeStrategy strategy = ConvTransposeStrategy::columnScatter;
  Operand x, w, b;
  bool hasBias;
  size_t y, cols;
  GemmPlan plan;
  SharedScratch scratch;
  // A constant weight, each group's [cig, cog·kk] block transposed at load, so
  // the column product runs through the hand-written kernel with no packing.
  ModelVector<float> wt;
  // Each horizontal tap's span of input positions landing inside an output
  // row, worked out at load.
  std::vector<std::pair<int64_t, int64_t>> tapSpans;
  bool relu = false;  // a following ReLU op fused at load: max(·, 0) on every output
  // depthwiseByParity: per parity, the taps and the runs of the input they read.
  struct ParityTap {
    int64_t tap, shift, lo, hi;  // output q of the parity reads input q + shift, for q in [lo, hi)
  };
  std::vector<ParityTap> parityTaps[2];
  int64_t parityRun[2] = {0, 0};  // outputs of each parity in a row
  // phasedRow: the phases' runs in scratch.
  size_t phases = 0;              // sw runs of phaseRun floats
  int64_t phaseRun = 0;           // outputs of the longest phase
  std::vector<int64_t> tapPhase;  // per tap: where input 0 lands in the phases' runs

  // One image of the batch: its input [Ci, H, W] and output [Co, Ho, Wo], the weight, the bias
  // (or null) and the arena (for the scratch).
  struct Image {
    const float* x;
    const float* w;
    const float* bias;
    float* y;
    float* arena;
  };

  void planParity() {
    for (int64_t p = 0; p < 2; ++p) parityRun[p] = (g.wo - p + 1) / 2;
    for (int64_t bb = 0; bb < g.kw; ++bb) {
      // Input iw lands on output 2·iw + off = 2·q + p.
      const int64_t off = bb * g.dw - g.pl;
      const int64_t p = ((off % 2) + 2) % 2, half = (off - p) / 2;
      const int64_t lo = std::max<int64_t>(0, half);
      const int64_t hi = std::min(parityRun[p], g.w + half);
      parityTaps[p].push_back({bb, -half, lo, std::max(lo, hi)});
    }
  }
  void planPhases(OpContext& c) {
    phaseRun = (g.wo + g.sw - 1) / g.sw;
    for (int64_t bb = 0; bb < g.kw; ++bb) {
      const int64_t off = bb * g.dw - g.pl;
      const int64_t q = ((off % g.sw) + g.sw) % g.sw;
      tapPhase.push_back(q * phaseRun + (off - q) / g.sw);
    }
    phases = c.scratch(g.sw * phaseRun);
  }

  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    for (int64_t n = 0; n < g.batch; ++n) {
      const Image im{px + n * g.ci * g.h * g.w, w.get(arena), pb,
                     arena + y + n * g.co * g.ho * g.wo, arena};
      switch (strategy) {
        case ConvTransposeStrategy::upsampleRows: upsampleRows(im); break;
        case ConvTransposeStrategy::depthwiseByParity: depthwiseByParity(im); break;
        case ConvTransposeStrategy::phasedRow: phasedRow(im); break;
        case ConvTransposeStrategy::depthwiseScatter: depthwiseScatter(im); break;
        case ConvTransposeStrategy::columnScatter: columnScatter(im); break;
      }
    }
    return true;
  }

  void upsampleRows(const Image& im) const noexcept;
  void depthwiseByParity(const Image& im) const noexcept;
  void phasedRow(const Image& im) const noexcept;
  void depthwiseScatter(const Image& im) const noexcept;
  void columnScatter(const Image& im) const noexcept;

  // Every output its channel's bias (or zero), for the strategies that add taps into it.
  void fillBias(const Image& im) const noexcept {
    const int64_t hwOut = g.ho * g.wo;
    for (int64_t o = 0; o < g.co; ++o)
      std::fill(im.y + o * hwOut, im.y + (o + 1) * hwOut, im.bias ? im.bias[o] : 0.0f);
  }
  void applyFusedRelu(const Image& im) const noexcept {
    if (relu) kernels().relu(im.y, im.y, g.co * g.ho * g.wo);
  }
};

// Depthwise at stride 2 across with three taps, one column of padding on the left and rows of
// whole vectors doubled in length: output 2q of a row is bias + w1·x[q], output 2q + 1 is
// (bias + w0·x[q + 1]) + w2·x[q] (the last of the row without x[q + 1]), each step rounded as
// depthwiseByParity rounds it. A channel's rows go as one stream of vectors, no work per row.
// x [C, H, W], w [C, 1, 1, 3], y [C, H, 2·W], W a multiple of 8. Chosen for those (DeepFilterNet3's
// upsampling) in an AVX2 build.
void ConvTransposeKernel::upsampleRows(const Image& im) const noexcept {
#if VEYRA_RUNTIME_AVX2
  const int64_t n = g.h * g.w;
  const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  const __m256 zero = _mm256_setzero_ps();
  for (int64_t ch = 0; ch < g.ci; ++ch) {
    const float* xc = im.x + ch * n;
    float* yc = im.y + ch * 2 * n;
    const __m256 w0 = _mm256_set1_ps(im.w[ch * 3]), w1 = _mm256_set1_ps(im.w[ch * 3 + 1]),
                 w2 = _mm256_set1_ps(im.w[ch * 3 + 2]);
    const __m256 bias = _mm256_set1_ps(im.bias ? im.bias[ch] : 0.0f);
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
#else
  (void)im;
#endif
}

// Depthwise at stride 2 across: the even and the odd outputs of a row each gather their taps
// from contiguous runs of the input into a buffer of their own (the bias, then the taps in
// order, as the scattering passes add them), then the two are interleaved into the row.
// x [C, H, W], w [C, 1, 1, KW], y [C, H, Wo] with Wo ≤ 2·kMaxParityRun, one tap down, no crop
// above or below. Chosen for those upsampleRows does not take.
void ConvTransposeKernel::depthwiseByParity(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  float run[2][kMaxParityRun];
  for (int64_t ch = 0; ch < g.ci; ++ch) {
    const float* wc = im.w + ch * g.kw;
    const float bias = im.bias ? im.bias[ch] : 0.0f;
    float* yc = im.y + ch * hwOut;
    for (int64_t ih = 0; ih < g.h; ++ih) {
      const float* xr = im.x + ch * hwIn + ih * g.w;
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

// One row in and out, strided across: the column product, then output j·sw + q of a row (phase
// q) takes the taps whose offset bb·dw − pl is q plus a whole number of strides. Each phase sums
// into a run of its own, the bias first and then the taps in order (the sums and roundings of
// the scattering passes), read and written in whole runs; the phases are then interleaved into
// the row.
// x [Ci, 1, W], w [Ci, Co/G, 1, KW] a constant, y [Co, 1, Wo] at a stride sw > 1 across. Chosen
// for those that are not depthwise.
void ConvTransposeKernel::phasedRow(const Image& im) const noexcept {
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, wo = g.wo, sw = g.sw;
  float* col = im.arena + cols;
  float* runs = im.arena + phases;
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    kernels().product(wt.data() + gr * cig * cog * g.kw, im.x + gr * cig * g.w, nullptr, col,
                      cog * g.kw, cig, g.w);
    for (int64_t oc = 0; oc < cog; ++oc) {
      const int64_t o = gr * cog + oc;
      std::fill(runs, runs + sw * phaseRun, im.bias ? im.bias[o] : 0.0f);
      for (int64_t bb = 0; bb < g.kw; ++bb) {
        const float* row = col + (oc * g.kw + bb) * g.w;
        float* t = runs + tapPhase[size_t(bb)];
        const auto [lo, hi] = tapSpans[size_t(bb)];
        for (int64_t iw = lo; iw < hi; ++iw) t[iw] += row[iw];
      }
      float* yr = im.y + o * wo;
      const int64_t whole = wo / sw;  // groups of all sw phases
      joinPhases(runs, phaseRun, sw, yr, whole);
      for (int64_t q = 0; q < wo - whole * sw; ++q) yr[whole * sw + q] = runs[q * phaseRun + whole];
    }
  }
  applyFusedRelu(im);
}

// Depthwise: each tap adds its weight times each input row into the output row it lands on.
// x [C, H, W], w [C, 1, KH, KW], y [C, Ho, Wo]. Chosen for a depthwise transposed convolution
// the parity strategies do not take.
void ConvTransposeKernel::depthwiseScatter(const Image& im) const noexcept {
  fillBias(im);
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  for (int64_t ch = 0; ch < g.ci; ++ch) {
    const float* xc = im.x + ch * hwIn;
    const float* wc = im.w + ch * g.kh * g.kw;
    float* yc = im.y + ch * hwOut;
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
  applyFusedRelu(im);
}

// The column product per group, cols[(oc, a, b), (ih, iw)] = Σ_ic W[ic, oc, a, b]·x[ic, ih, iw]
// (through the hand-written kernel from the weight transposed at load when it is a constant,
// else through the planned product), then each tap's row scattered into the output.
// x [Ci, H, W], w [Ci, Co/G, KH, KW], y [Co, Ho, Wo]. Chosen when no other strategy fits.
void ConvTransposeKernel::columnScatter(const Image& im) const noexcept {
  fillBias(im);
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kk = g.kh * g.kw;
  float* space = scratch.get(im.arena);
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    float* col = im.arena + cols;
    if (!wt.empty()) {
      kernels().product(wt.data() + gr * cig * cog * kk, im.x + gr * cig * hwIn, nullptr, col,
                        cog * kk, cig, hwIn);
    } else {
      CMat W(im.w + gr * cig * cog * kk, cig, cog * kk);
      MMat C(col, cog * kk, hwIn);
      product(C, W.transpose(), CMat(im.x + gr * cig * hwIn, cig, hwIn), plan, space);
    }
    for (int64_t oc = 0; oc < cog; ++oc) {
      float* yc = im.y + (gr * cog + oc) * hwOut;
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
  applyFusedRelu(im);
}

}  // namespace

bool strategyBuilt(ConvTransposeStrategy s) {
#if VEYRA_RUNTIME_AVX2
  (void)s;
  return true;
#else
  return s != ConvTransposeStrategy::upsampleRows;
#endif
}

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
  const bool depthwise = g.groups == g.ci && g.co == g.ci;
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
  const float* constantWeight = c.input(1).operand.weight;
  if (constantWeight && !depthwise) {
    const int64_t cig = g.ci / g.groups, m = (g.co / g.groups) * g.kh * g.kw;
    k->wt.resize(size_t(g.groups * cig * m));
    for (int64_t gr = 0; gr < g.groups; ++gr)
      for (int64_t i = 0; i < cig; ++i)
        for (int64_t j = 0; j < m; ++j)
          k->wt[size_t((gr * m + j) * cig + i)] = constantWeight[(gr * cig + i) * m + j];
  }
  k->strategy = chooseStrategy(g, constantWeight != nullptr);
  c.setStrategy(strategyName(k->strategy));
  if (k->strategy == ConvTransposeStrategy::depthwiseByParity ||
      k->strategy == ConvTransposeStrategy::upsampleRows)
    k->planParity();
  if (k->strategy == ConvTransposeStrategy::phasedRow) k->planPhases(c);
  k->y = c.defineOutput(0, convOutputShape(s, twoD, g));
  int64_t macs = g.batch * g.ci * (g.co / g.groups) * g.kh * g.kw * g.h * g.w;
  c.setKernel(std::move(k), macs);
}

}  // namespace platform::coreml::detail
