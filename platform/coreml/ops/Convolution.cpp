// Convolutions (conv1d, conv2d) and the ReLU they take over from the op after them.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/ops/Convolution.h"
#include "platform/coreml/ops/Interleave.h"
#include "platform/coreml/ops/OpFunctions.h"
#include "platform/coreml/ops/Products.h"

namespace platform::coreml::detail {

ConvGeom convInputGeometry(OpContext& c, bool twoD) {
  c.expectInputs(2, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  size_t spatial = twoD ? 2 : 1;
  if (s.size() < spatial + 1)
    c.fail("input needs rank " + std::to_string(spatial + 1) + " or more");
  if (ws.size() != spatial + 2)
    c.fail("weight '" + c.inputName(1) + "' needs rank " + std::to_string(spatial + 2));
  ConvGeom g{};
  g.groups = c.intAttr("groups", 1);
  g.ci = s[s.size() - spatial - 1];
  g.h = twoD ? s[s.size() - 2] : 1;
  g.w = s.back();
  g.batch = prod(s, 0, s.size() - spatial - 1);
  return g;
}

void readConvWindow(OpContext& c, bool twoD, ConvGeom& g, bool countsValid,
                    const char* sizeMessage) {
  size_t spatial = twoD ? 2 : 1;
  auto strides = c.intsAttr("stride", std::vector<int64_t>(spatial, 1));
  auto dil = c.intsAttr("dilation", std::vector<int64_t>(spatial, 1));
  auto pads = c.intsAttr("pad", std::vector<int64_t>(2 * spatial, 0));
  if (strides.size() != spatial || dil.size() != spatial || pads.size() != 2 * spatial ||
      !countsValid)
    c.fail(sizeMessage);
  g.sh = twoD ? strides[0] : 1;
  g.sw = strides.back();
  g.dh = twoD ? dil[0] : 1;
  g.dw = dil.back();
  g.pt = twoD ? pads[0] : 0;
  g.pb = twoD ? pads[1] : 0;
  g.pl = pads[2 * spatial - 2];
  g.pr = pads[2 * spatial - 1];
  for (int64_t v : {g.sh, g.sw, g.dh, g.dw})
    if (v < 1) c.fail("strides and dilations must be positive");
  for (int64_t v : {g.pt, g.pb, g.pl, g.pr})
    if (v < 0) c.fail("padding must not be negative");
}

Shape convOutputShape(const Shape& s, bool twoD, const ConvGeom& g) {
  size_t spatial = twoD ? 2 : 1;
  Shape out = s;
  out[s.size() - spatial - 1] = g.co;
  if (twoD) out[s.size() - 2] = g.ho;
  out.back() = g.wo;
  return out;
}

namespace {

// The outputs [lo, hi) of a row of `outputs` whose input index ow·stride +
// offset falls inside [0, inputs).
inline std::pair<int64_t, int64_t> validSpan(int64_t offset, int64_t stride, int64_t inputs,
                                             int64_t outputs) {
  int64_t lo = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  int64_t hi = inputs - 1 - offset < 0 ? 0 : (inputs - 1 - offset) / stride + 1;
  hi = std::min(hi, outputs);
  return {std::min(lo, hi), hi};
}

// Floats past the end of a row padRow may write (zeros the next row's own writes replace).
constexpr int64_t kPadSpill = 8;

// r = pl zeros, the w values of `in`, pr zeros. With AVX2 and pads of at most eight values,
// whole vectors (no library calls for a few values): zeros over the start, the values, then
// zeros from the row's end on, which may run up to kPadSpill floats past it.
inline void padRow(const float* in, int64_t w, int64_t pl, int64_t pr, float* r) {
#if VEYRA_RUNTIME_AVX2
  if (pl <= kPadSpill && pr <= kPadSpill) {
    _mm256_storeu_ps(r, _mm256_setzero_ps());
    float* d = r + pl;
    int64_t i = 0;
    for (; i + 8 <= w; i += 8) _mm256_storeu_ps(d + i, _mm256_loadu_ps(in + i));
    for (; i < w; ++i) d[i] = in[i];
    _mm256_storeu_ps(d + w, _mm256_setzero_ps());
    return;
  }
#endif
  std::fill(r, r + pl, 0.0f);
  std::copy(in, in + w, r + pl);
  std::fill(r + pl + w, r + pl + w + pr, 0.0f);
}

// The most input rows (channels per group × taps) a convolution reads through
// a table of row pointers on the stack; more take the column matrix.
constexpr int64_t kMaxGatheredRows = 1024;

struct ConvKernel final : Kernel {
  ConvGeom g;
  Operand x, w, b;
  bool hasBias;
  size_t y, cols;
  // 0 depthwise, 1 pointwise, 2 im2col, 3 few output positions, 4 gathered rows, 5 rows in
  // place (one tap across, no padding, stride 1: each (channel, vertical tap) a run of the input),
  // 6 padded image (stride 1: the input padded once, its rows read in place, see there), 7 one
  // row at a stride across (the padded row split into its phases, read in place, see there)
  int path;
  // The activation on every output (an Activation: SiLU, or a following ReLU op fused at
  // load), in the product's store where there is one.
  int activation = kNoActivation;
  // Depthwise: each horizontal tap's valid span of an output row (the same for
  // every channel and row), worked out at load.
  std::vector<std::pair<int64_t, int64_t>> tapSpans;
  // An input concatenation left unmade: its parts, read in place by the
  // pointwise and gathered paths (one image, one group), else joined first into
  // the input's own slot.
  std::shared_ptr<const ConcatParts> parts;
  bool readParts = false;
  bool rowsInPlace = false;  // path 3 over one unpadded input channel: no rows to fill
  // Path 3 with a constant weight whose rows are not a whole number of vectors:
  // rows (and the weight's rows, copied at load) padded with zeros to a
  // multiple of 16 values, so that every vector load is whole and aligned.
  int64_t rowStride = 0;
  ModelVector<float> paddedStorage;
  const float* paddedWeights = nullptr;
  // Path 3 over one row (1-D) with a constant float weight and one group: the weight packed
  // in panels with its inputs in tap-major order (k = tap·ci + channel), so that the product
  // reads its inputs in place from the input padded once (channel c, tap t of position p at
  // c·wp + p·stride + t·dilation); the activation goes with the product's stores.
  std::shared_ptr<const FloatPanels> panels;
  // Depthwise over rows with three taps across and one down, at stride 1 or 2
  // (DeepFilterNet3's): each output sums its taps in one pass, the bias and the
  // taps in order (the sums of the tap-by-tap passes); outputs whose window
  // leaves the row (the ends) take only the taps inside it.
  bool threeTaps = false;
  int64_t fullLo = 0, fullHi = 0;  // outputs whose three taps all fall inside the row
  template <int S, bool Relu>
  void threeTapRow(const float* xr, const float* wc, float bias, float* yr) const noexcept {
    const float w0 = wc[0], w1 = wc[1], w2 = wc[2];
    const float* x0 = xr - g.pl;
    const float* x1 = x0 + g.dw;
    const float* x2 = x1 + g.dw;
    auto edge = [&](int64_t ow) {
      float acc = bias;
      if (ow >= tapSpans[0].first && ow < tapSpans[0].second) acc += w0 * x0[ow * S];
      if (ow >= tapSpans[1].first && ow < tapSpans[1].second) acc += w1 * x1[ow * S];
      if (ow >= tapSpans[2].first && ow < tapSpans[2].second) acc += w2 * x2[ow * S];
      yr[ow] = Relu ? std::max(acc, 0.0f) : acc;
    };
    for (int64_t ow = 0; ow < fullLo; ++ow) edge(ow);
    for (int64_t ow = fullLo; ow < fullHi; ++ow) {
      float acc = bias;
      acc += w0 * x0[ow * S];
      acc += w1 * x1[ow * S];
      acc += w2 * x2[ow * S];
      yr[ow] = Relu ? std::max(acc, 0.0f) : acc;
    }
    for (int64_t ow = std::max(fullHi, fullLo); ow < g.wo; ++ow) edge(ow);
  }
  // The three taps with one column of padding each side over rows of whole
  // vectors of outputs (stride 1, or 2 from rows twice as long): a row goes
  // vector by vector, the first output without its left tap and at stride 1
  // the last without its right one, the sums and roundings of threeTapRow.
  bool threeTapVectors = false;
#if VEYRA_RUNTIME_AVX2
  template <int S, bool Relu>
  void threeTapChannel(const float* xc, const float* wc, float bias, float* yc) const noexcept {
    const __m256 w0 = _mm256_set1_ps(wc[0]), w1 = _mm256_set1_ps(wc[1]), w2 = _mm256_set1_ps(wc[2]),
                 b = _mm256_set1_ps(bias);
    const __m256i prev = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    // The even and the odd ones of 16 floats from p, each as a vector in order.
    auto evens = [](const float* p) {
      return _mm256_castpd_ps(_mm256_permute4x64_pd(
          _mm256_castps_pd(_mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0x88)),
          0xD8));
    };
    auto odds = [](const float* p) {
      return _mm256_castpd_ps(_mm256_permute4x64_pd(
          _mm256_castps_pd(_mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0xDD)),
          0xD8));
    };
    const int64_t last = g.wo - 8;
    for (int64_t oh = 0; oh < g.ho; ++oh) {
      const float* xr = xc + oh * g.w;
      float* yr = yc + oh * g.wo;
      for (int64_t o = 0; o <= last; o += 8) {
        __m256 left, mid, right;
        if constexpr (S == 1) {
          mid = _mm256_loadu_ps(xr + o);
          left = o == 0 ? _mm256_permutevar8x32_ps(mid, prev) : _mm256_loadu_ps(xr + o - 1);
          right = o == last ? _mm256_permutevar8x32_ps(mid, next) : _mm256_loadu_ps(xr + o + 1);
        } else {
          mid = evens(xr + 2 * o);
          right = odds(xr + 2 * o);
          left = o == 0 ? _mm256_permutevar8x32_ps(right, prev) : odds(xr + 2 * o - 2);
        }
        __m256 t = _mm256_fmadd_ps(w0, left, b);
        if (o == 0) t = _mm256_blend_ps(t, b, 0x01);
        t = _mm256_fmadd_ps(w1, mid, t);
        __m256 v = _mm256_fmadd_ps(w2, right, t);
        if (S == 1 && o == last) v = _mm256_blend_ps(v, t, 0x80);
        if (Relu) v = _mm256_max_ps(_mm256_setzero_ps(), v);
        _mm256_storeu_ps(yr + o, v);
      }
    }
  }
#endif
  void activate(float* v, int64_t n) const noexcept {
    if (activation == kSilu) kernels().silu(v, v, n);
    if (activation == kRelu) kernels().relu(v, v, n);
  }
  // Path 7: the padded row's positions per phase.
  int64_t phaseRun() const { return (g.w + g.pl + g.pr + g.sw - 1) / g.sw; }
  bool run(float* arena) const noexcept override {
    if (parts && !readParts) {
      float* dst = arena + x.offset;
      for (size_t i = 0; i < parts->parts.size(); ++i) {
        std::memcpy(dst, parts->parts[i].get(arena), size_t(parts->floats[i]) * sizeof(float));
        dst += parts->floats[i];
      }
    }
    // Channel ch of the input (one image, one group) where it lies.
    const float* channels[kMaxGatheredRows];
    if (readParts) {
      int64_t ch = 0;
      for (size_t i = 0; i < parts->parts.size(); ++i) {
        const float* p = parts->parts[i].get(arena);
        for (int64_t r = 0; r < parts->floats[i] / (g.h * g.w); ++r)
          channels[ch++] = p + r * g.h * g.w;
      }
    }
    const float* px = x.get(arena);
    const float* pw = w.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* py = arena + y;
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    const int64_t cig = g.ci / g.groups, cog = g.co / g.groups;
    for (int64_t n = 0; n < g.batch; ++n) {
      const float* xb = px + n * g.ci * hwIn;
      float* yb = py + n * g.co * hwOut;
#if VEYRA_RUNTIME_AVX2
      if (path == 0 && threeTapVectors) {
        for (int64_t ch = 0; ch < g.co; ++ch) {
          const float* xc = xb + ch * hwIn;
          const float* wc = pw + ch * 3;
          float* yc = yb + ch * hwOut;
          const float bias = pb ? pb[ch] : 0.0f;
          if (activation == kRelu)
            g.sw == 1 ? threeTapChannel<1, true>(xc, wc, bias, yc)
                      : threeTapChannel<2, true>(xc, wc, bias, yc);
          else
            g.sw == 1 ? threeTapChannel<1, false>(xc, wc, bias, yc)
                      : threeTapChannel<2, false>(xc, wc, bias, yc);
          if (activation == kSilu) activate(yc, hwOut);
        }
        continue;
      }
#endif
      if (path == 0 && threeTaps) {
        for (int64_t ch = 0; ch < g.co; ++ch) {
          const float* wc = pw + ch * 3;
          float* yc = yb + ch * hwOut;
          const float bias = pb ? pb[ch] : 0.0f;
          const float* xc = xb + ch * hwIn;
          for (int64_t oh = 0; oh < g.ho; ++oh) {
            float* yr = yc + oh * g.wo;
            const float* xr = xc + oh * g.w;
            if (activation == kRelu)
              g.sw == 1 ? threeTapRow<1, true>(xr, wc, bias, yr)
                        : threeTapRow<2, true>(xr, wc, bias, yr);
            else
              g.sw == 1 ? threeTapRow<1, false>(xr, wc, bias, yr)
                        : threeTapRow<2, false>(xr, wc, bias, yr);
          }
          if (activation == kSilu) activate(yc, hwOut);
        }
        continue;
      }
      if (path == 0) {
        // Tap by tap over whole output rows: each tap adds its weight times a
        // (strided) run of one input row to the valid span of the output row.
        for (int64_t ch = 0; ch < g.co; ++ch) {
          const float* xc = xb + ch * hwIn;
          const float* wc = pw + ch * g.kh * g.kw;
          float* yc = yb + ch * hwOut;
          const float bias = pb ? pb[ch] : 0.0f;
          for (int64_t oh = 0; oh < g.ho; ++oh) {
            float* yr = yc + oh * g.wo;
            std::fill(yr, yr + g.wo, bias);
            for (int64_t a = 0; a < g.kh; ++a) {
              const int64_t ih = oh * g.sh + a * g.dh - g.pt;
              if (ih < 0 || ih >= g.h) continue;
              const float* xr = xc + ih * g.w;
              for (int64_t bb = 0; bb < g.kw; ++bb) {
                const auto [lo, hi] = tapSpans[size_t(bb)];
                const float wv = wc[a * g.kw + bb];
                const float* xs = xr + bb * g.dw - g.pl;
                if (g.sw == 1)
                  for (int64_t ow = lo; ow < hi; ++ow) yr[ow] += wv * xs[ow];
                else if (g.sw == 2)
                  for (int64_t ow = lo; ow < hi; ++ow) yr[ow] += wv * xs[2 * ow];
                else
                  for (int64_t ow = lo; ow < hi; ++ow) yr[ow] += wv * xs[ow * g.sw];
              }
            }
          }
        }
        activate(yb, g.co * hwOut);
        continue;
      }
      const ProductFn product = activation == kSilu   ? kernels().productSilu
                                : activation == kRelu ? kernels().productRelu
                                                      : kernels().product;
      for (int64_t gr = 0; gr < g.groups; ++gr) {
        const float* xg = xb + gr * cig * hwIn;
        const int64_t kdim = cig * g.kh * g.kw;
        if (path == 3 && panels) {
          // Rows of a few values each, written column by column down the channels (no
          // library call per row).
          const int64_t wp = g.w + g.pl + g.pr;
          float* xp = arena + cols;
          for (int64_t i = 0; i < wp; ++i) {
            float* col = xp + i;
            const int64_t iw = i - g.pl;
            if (iw < 0 || iw >= g.w)
              for (int64_t ch = 0; ch < cig; ++ch) col[ch * wp] = 0.0f;
            else
              for (int64_t ch = 0; ch < cig; ++ch) col[ch * wp] = xg[ch * hwIn + iw];
          }
          kernels().densePanels(xp, g.sw, g.dw, wp, g.kw, cig, panels->data, pb, yb, 1, hwOut,
                                hwOut, g.co, activation);
          continue;
        }
        if (path == 3) {
          // One row of inputs per output position, then each position is a
          // weight-matrix-vector product (the few rows the dense kernels suit).
          // A single input channel read without padding is its own rows, one
          // every stride (overlapping where the window is longer than the stride).
          if (rowsInPlace) {
            kernels().dense(xg, g.sw, pw + gr * cog * kdim, pb ? pb + gr * cog : nullptr,
                            yb + gr * cog * hwOut, 1, hwOut, hwOut, kdim, cog);
            continue;
          }
          float* rows = arena + cols;
          for (int64_t j = 0; j < hwOut; ++j) {
            const int64_t oh = j / g.wo, ow = j % g.wo;
            float* row = rows + j * rowStride;
            std::fill(row + kdim, row + rowStride, 0.0f);
            for (int64_t c = 0; c < cig; ++c)
              for (int64_t a = 0; a < g.kh; ++a) {
                const int64_t ih = oh * g.sh + a * g.dh - g.pt;
                float* r = row + (c * g.kh + a) * g.kw;
                if (ih < 0 || ih >= g.h) {
                  std::fill(r, r + g.kw, 0.0f);
                  continue;
                }
                const float* xr = xg + c * hwIn + ih * g.w;
                const int64_t iw0 = ow * g.sw - g.pl;
                for (int64_t bb = 0; bb < g.kw; ++bb) {
                  const int64_t iw = iw0 + bb * g.dw;
                  r[bb] = iw >= 0 && iw < g.w ? xr[iw] : 0.0f;
                }
              }
          }
          const float* wg =
              paddedWeights ? paddedWeights + gr * cog * rowStride : pw + gr * cog * kdim;
          kernels().dense(rows, rowStride, wg, pb ? pb + gr * cog : nullptr, yb + gr * cog * hwOut,
                          1, hwOut, hwOut, rowStride, cog);
          continue;
        }
        float* yg = yb + gr * cog * hwOut;
        const float* bg = pb ? pb + gr * cog : nullptr;
        if (path == 4) {
          // One row of outputs at stride 1: the input rows, zero-padded once,
          // stand in for the column matrix (row (c, tap) is padded row c from
          // the tap's offset on), read in place by the product.
          float* xp = arena + cols;
          const int64_t wp = g.w + g.pl + g.pr;
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch) {
            float* r = xp + ch * wp;
            const float* in = readParts ? channels[ch] : xg + ch * hwIn;
            padRow(in, g.w, g.pl, g.pr, r);
            for (int64_t bb = 0; bb < g.kw; ++bb) rows[ch * g.kw + bb] = r + bb * g.dw;
          }
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, yg, cog, kdim, hwOut,
                                    activation);
        } else if (path == 6) {
          // The group's input padded once into rows of wp = w + pl + pr: tap (c, a, b) is then
          // one run of ho·wp values from row a·dh, column b·dw of padded channel c. The product
          // also gives the wp − wo columns past each output row (they read into the next row or
          // the spare floats at the end), which are left out as the rows are copied to the output.
          const int64_t hp = g.h + g.pt + g.pb, wp = g.w + g.pl + g.pr;
          float* xp = arena + cols;
          float* spread = xp + cig * hp * wp + g.dw * (g.kw - 1);
          std::fill(xp, spread, 0.0f);
          for (int64_t ch = 0; ch < cig; ++ch)
            for (int64_t ih = 0; ih < g.h; ++ih) {
              const float* in = xg + ch * hwIn + ih * g.w;
              std::copy(in, in + g.w, xp + (ch * hp + ih + g.pt) * wp + g.pl);
            }
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch)
            for (int64_t a = 0; a < g.kh; ++a)
              for (int64_t bb = 0; bb < g.kw; ++bb)
                rows[(ch * g.kh + a) * g.kw + bb] = xp + (ch * hp + a * g.dh) * wp + bb * g.dw;
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, spread, cog, kdim, g.ho * wp,
                                    activation);
          for (int64_t o = 0; o < cog; ++o)
            for (int64_t oh = 0; oh < g.ho; ++oh)
              std::copy_n(spread + (o * g.ho + oh) * wp, g.wo, yg + o * hwOut + oh * g.wo);
        } else if (path == 7) {
          // One row at a stride of sw: each channel, padded, split once into its sw phases
          // (phase q holds padded positions q, q + sw, …); the column matrix's row (c, tap)
          // is then a run of one phase of channel c, read in place by the product.
          const int64_t sw = g.sw, run = phaseRun();
          float* xp = arena + cols;
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch) {
            const float* in = xg + ch * hwIn;
            float* phases = xp + ch * sw * run;
            // Positions j·sw … j·sw + sw − 1 all inside the input for j in [inLo, inHi).
            const int64_t inLo = std::min((g.pl + sw - 1) / sw, run);
            const int64_t inHi = std::max((g.w + g.pl) / sw, inLo);
            splitPhases(in + inLo * sw - g.pl, sw, phases + inLo, run, inHi - inLo);
            for (int64_t q = 0; q < sw; ++q) {
              float* r = phases + q * run;
              auto edge = [&](int64_t j) {
                const int64_t iw = j * sw + q - g.pl;
                r[j] = iw >= 0 && iw < g.w ? in[iw] : 0.0f;
              };
              for (int64_t j = 0; j < inLo; ++j) edge(j);
              for (int64_t j = inHi; j < run; ++j) edge(j);
            }
            for (int64_t bb = 0; bb < g.kw; ++bb) {
              const int64_t t = bb * g.dw;
              rows[ch * g.kw + bb] = phases + (t % sw) * run + t / sw;
            }
          }
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, yg, cog, kdim, hwOut,
                                    activation);
        } else if (path == 5) {
          // Row (c, a) of the column matrix is the input's channel c from row a·dh on, whole
          // rows: read in place.
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch)
            for (int64_t a = 0; a < g.kh; ++a)
              rows[ch * g.kh + a] = xg + ch * hwIn + a * g.dh * g.w;
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, yg, cog, kdim, hwOut,
                                    activation);
        } else if (path == 1 && readParts) {
          kernels().productGathered(pw, channels, bg, yg, cog, kdim, hwOut, activation);
        } else if (path == 1) {
          product(pw + gr * cog * kdim, xg, bg, yg, cog, kdim, hwOut);
        } else {
          float* col = arena + cols;
          for (int64_t c = 0; c < cig; ++c)
            for (int64_t a = 0; a < g.kh; ++a)
              for (int64_t bb = 0; bb < g.kw; ++bb) {
                float* row = col + ((c * g.kh + a) * g.kw + bb) * hwOut;
                const auto [lo, hi] = validSpan(bb * g.dw - g.pl, g.sw, g.w, g.wo);
                for (int64_t oh = 0; oh < g.ho; ++oh) {
                  int64_t ih = oh * g.sh + a * g.dh - g.pt;
                  float* r = row + oh * g.wo;
                  if (ih < 0 || ih >= g.h) {
                    std::fill(r, r + g.wo, 0.0f);
                    continue;
                  }
                  const float* xs = xg + c * hwIn + ih * g.w + bb * g.dw - g.pl;
                  std::fill(r, r + lo, 0.0f);
                  if (g.sw == 1)
                    std::copy(xs + lo, xs + hi, r + lo);
                  else
                    for (int64_t ow = lo; ow < hi; ++ow) r[ow] = xs[ow * g.sw];
                  std::fill(r + hi, r + g.wo, 0.0f);
                }
              }
          product(pw + gr * cog * kdim, col, bg, yg, cog, kdim, hwOut);
        }
      }
      if (path == 3 && !panels) activate(yb, g.co * hwOut);
    }
    return true;
  }
};

}  // namespace

// A ReLU op whose input's maker already applied max(·, 0) to every value
// (a convolution that took it over at load): its output is its input.
void fusedReluOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  c.aliasOutput(0, 0, c.input(0).shape);
  c.setKernel(std::make_unique<NopKernel>(), 0);
}

void convOp(OpContext& c, bool twoD) {
  ConvGeom g = convInputGeometry(c, twoD);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  g.co = ws[0];
  g.kh = twoD ? ws[2] : 1;
  g.kw = ws.back();
  readConvWindow(c, twoD, g, true,
                 twoD ? "stride and dilation need 2 values, pad 4 (top, bottom, left, right)"
                      : "stride and dilation need 1 value, pad 2 (left, right)");
  if (g.groups < 1 || g.ci % g.groups || g.co % g.groups)
    c.fail("groups must divide the input and output channels");
  if (ws[1] != g.ci / g.groups)
    c.fail("weight '" + c.inputName(1) + "' has shape " + formatShape(ws) + ", expected " +
           std::to_string(g.ci / g.groups) + " input channels per group");
  int64_t eh = g.h + g.pt + g.pb - g.dh * (g.kh - 1) - 1;
  int64_t ew = g.w + g.pl + g.pr - g.dw * (g.kw - 1) - 1;
  if (eh < 0 || ew < 0) c.fail("kernel is larger than the padded input " + formatShape(s));
  g.ho = eh / g.sh + 1;
  g.wo = ew / g.sw + 1;
  auto k = std::make_unique<ConvKernel>();
  const std::string activation = c.textAttr("activation", "none");
  if (activation != "none" && activation != "silu") c.fail("activation must be none or silu");
  k->activation = activation == "silu" ? kSilu : c.fusedRelu() ? kRelu : kNoActivation;
  k->hasBias = c.inputCount() == 3;
  if (k->hasBias) c.expectShape(2, {g.co}, "bias");
  bool depthwise = g.groups == g.ci && g.co == g.ci;
  bool pointwise = g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt == 0 && g.pb == 0 &&
                   g.pl == 0 && g.pr == 0;
  bool gathered = g.h == 1 && g.kh == 1 && g.pt == 0 && g.pb == 0 && g.sh == 1 && g.sw == 1 &&
                  (g.ci / g.groups) * g.kw <= kMaxGatheredRows;
  bool tallInPlace = g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt == 0 && g.pb == 0 && g.pl == 0 &&
                     g.pr == 0 && (g.ci / g.groups) * g.kh <= kMaxGatheredRows;
  // The padded image where it writes fewer values than the column matrix would hold.
  const int64_t hp = g.h + g.pt + g.pb, wp = g.w + g.pl + g.pr;
  const int64_t paddedFloats =
      (g.ci / g.groups) * hp * wp + g.dw * (g.kw - 1) + (g.co / g.groups) * g.ho * wp;
  bool padded = g.sh == 1 && g.sw == 1 && (g.ci / g.groups) * g.kh * g.kw <= kMaxGatheredRows &&
                paddedFloats < (g.ci / g.groups) * g.kh * g.kw * g.ho * g.wo;
  bool phasedRow = g.h == 1 && g.kh == 1 && g.pt == 0 && g.pb == 0 && g.sh == 1 && g.sw > 1 &&
                   (g.ci / g.groups) * g.kw <= kMaxGatheredRows;
  k->path = depthwise                 ? 0
            : g.ho * g.wo <= kFewRows ? 3
            : pointwise               ? 1
            : gathered                ? 4
            : tallInPlace             ? 5
            : padded                  ? 6
            : phasedRow               ? 7
                                      : 2;
  if (depthwise) {
    for (int64_t bb = 0; bb < g.kw; ++bb)
      k->tapSpans.push_back(validSpan(bb * g.dw - g.pl, g.sw, g.w, g.wo));
    k->threeTaps =
        g.kw == 3 && g.kh == 1 && g.sh == 1 && g.pt == 0 && g.pb == 0 && (g.sw == 1 || g.sw == 2);
    if (k->threeTaps) {
      k->fullLo = std::max({k->tapSpans[0].first, k->tapSpans[1].first, k->tapSpans[2].first});
      k->fullHi = std::min({k->tapSpans[0].second, k->tapSpans[1].second, k->tapSpans[2].second});
      using Span = std::pair<int64_t, int64_t>;
      const int64_t wo = g.wo;
      k->threeTapVectors = g.dw == 1 && g.pl == 1 && wo % 8 == 0 && k->tapSpans[0] == Span{1, wo} &&
                           k->tapSpans[1] == Span{0, wo} &&
                           ((g.sw == 1 && g.w == wo && k->tapSpans[2] == Span{0, wo - 1}) ||
                            (g.sw == 2 && g.w == 2 * wo && k->tapSpans[2] == Span{0, wo}));
    }
  }
  if (const auto& unmade = c.input(0).unmade) {
    k->parts = unmade;
    k->readParts =
        (k->path == 1 || k->path == 4) && g.batch == 1 && g.groups == 1 && g.ci <= kMaxGatheredRows;
  }
  k->rowsInPlace = k->path == 3 && g.ci / g.groups == 1 && g.h == 1 && g.kh == 1 && g.dw == 1 &&
                   g.pl == 0 && g.pr == 0 && !c.input(0).unmade;
  const int64_t kdim = (g.ci / g.groups) * g.kh * g.kw;
  k->rowStride = kdim;
  const Operand& wo = c.input(1).operand;
  if (k->path == 3 && !k->rowsInPlace && wo.weight && !wo.half && !twoD && g.groups == 1) {
    const float* w = wo.weight;
    const int64_t ci = g.ci, kw = g.kw;
    k->panels = packFloatPanels(c, "taps " + c.inputName(1), g.co, kdim, [&](int64_t o, int64_t i) {
      return w[o * kdim + (i % ci) * kw + i / ci];
    });
    k->cols = c.scratch(ci * (g.w + g.pl + g.pr));
    c.readsOwnCopyOf(1);
  } else if (const float* w = c.input(1).operand.weight;
             w && k->path == 3 && !k->rowsInPlace && kdim % 16 != 0) {
    k->rowStride = (kdim + 15) / 16 * 16;
    k->paddedStorage.assign(size_t(g.co * k->rowStride + 16), 0.0f);
    const auto at = reinterpret_cast<uintptr_t>(k->paddedStorage.data());
    float* p = k->paddedStorage.data() + (64 - at % 64) % 64 / sizeof(float);
    for (int64_t o = 0; o < g.co; ++o)
      std::copy(w + o * kdim, w + (o + 1) * kdim, p + o * k->rowStride);
    k->paddedWeights = p;
  }
  if (k->path == 4)
    k->cols = c.scratch((g.ci / g.groups) * (g.w + g.pl + g.pr) + kPadSpill);
  else if (k->path == 7)
    k->cols = c.scratch((g.ci / g.groups) * g.sw * ((g.w + g.pl + g.pr + g.sw - 1) / g.sw));
  else if (k->path == 3 && !k->panels)
    k->cols = k->rowsInPlace ? 0 : c.scratch(k->rowStride * g.ho * g.wo);
  else if (k->path == 2)
    k->cols = c.scratch(kdim * g.ho * g.wo);
  else if (k->path == 6)
    k->cols = c.scratch(paddedFloats);
  k->g = g;
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  k->y = c.defineOutput(0, convOutputShape(s, twoD, g));
  int64_t macs = g.batch * g.co * g.ho * g.wo * (g.ci / g.groups) * g.kh * g.kw;
  c.setKernel(std::move(k), macs);
}

}  // namespace platform::coreml::detail
