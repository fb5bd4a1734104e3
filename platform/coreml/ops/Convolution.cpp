// Convolutions (conv1d, conv2d) and the ReLU they take over from the op after them.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/ops/ConvStrategy.h"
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

// Whether the strategy reads the parts of an input concatenation left unmade where they lie;
// the others read it joined (into the input's own slot, before each run).
constexpr bool readsParts(ConvStrategy s) {
  return s == ConvStrategy::pointwiseParts || s == ConvStrategy::rowGatheredParts;
}

// Depthwise: each horizontal tap's valid span of an output row (the same for every channel and
// row).
std::vector<std::pair<int64_t, int64_t>> depthwiseTapSpans(const ConvGeom& g) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (int64_t bb = 0; bb < g.kw; ++bb)
    spans.push_back(validSpan(bb * g.dw - g.pl, g.sw, g.w, g.wo));
  return spans;
}

// Depthwise over rows with three taps across and one down, at stride 1 or 2 (DeepFilterNet3's).
bool threeTapsAcross(const ConvGeom& g) {
  return g.kw == 3 && g.kh == 1 && g.sh == 1 && g.pt == 0 && g.pb == 0 && (g.sw == 1 || g.sw == 2);
}

// Three taps with one column of padding each side over rows of whole vectors of outputs (stride
// 1, or 2 from rows twice as long).
bool threeTapsOverVectors(const ConvGeom& g) {
  using Span = std::pair<int64_t, int64_t>;
  const auto spans = depthwiseTapSpans(g);
  const int64_t wo = g.wo;
  return g.dw == 1 && g.pl == 1 && wo % 8 == 0 && spans[0] == Span{1, wo} &&
         spans[1] == Span{0, wo} &&
         ((g.sw == 1 && g.w == wo && spans[2] == Span{0, wo - 1}) ||
          (g.sw == 2 && g.w == 2 * wo && spans[2] == Span{0, wo}));
}

// The floats of the padded image (paddedImage): the group's input padded, the spill of the last
// taps, and the output rows at the padded width.
int64_t paddedImageFloats(const ConvGeom& g) {
  const int64_t hp = g.h + g.pt + g.pb, wp = g.w + g.pl + g.pr;
  return (g.ci / g.groups) * hp * wp + g.dw * (g.kw - 1) + (g.co / g.groups) * g.ho * wp;
}

// What the choice reads besides the geometry.
struct ConvOperands {
  bool twoD = false;                 // conv2d
  bool constantFloatWeight = false;  // the weight is a constant stored as floats
  bool unmadeInput = false;          // the input is a concatenation left unmade
};

// The strategy for a convolution of geometry g: the first that fits, in this order.
ConvStrategy chooseStrategy(const ConvGeom& g, const ConvOperands& in) {
  const int64_t cig = g.ci / g.groups;
  const bool noPadding = g.pt == 0 && g.pb == 0 && g.pl == 0 && g.pr == 0;
  const bool oneRow = g.h == 1 && g.kh == 1 && g.pt == 0 && g.pb == 0 && g.sh == 1;
  if (g.groups == g.ci && g.co == g.ci) {
    if (!threeTapsAcross(g)) return ConvStrategy::depthwiseTaps;
#if VEYRA_RUNTIME_AVX2
    if (threeTapsOverVectors(g)) return ConvStrategy::depthwiseThreeTapVectors;
#endif
    return ConvStrategy::depthwiseThreeTaps;
  }
  if (g.ho * g.wo <= kFewRows) {
    if (cig == 1 && g.h == 1 && g.kh == 1 && noPadding && g.dw == 1 && !in.unmadeInput)
      return ConvStrategy::fewPositionsWindowsInPlace;
    if (in.constantFloatWeight && !in.twoD && g.groups == 1)
      return ConvStrategy::fewPositionsPanels;
    return ConvStrategy::fewPositions;
  }
  // An unmade input concatenation read in place: one image, one group.
  const bool partsInPlace =
      in.unmadeInput && g.batch == 1 && g.groups == 1 && g.ci <= kMaxGatheredRows;
  if (g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && noPadding)
    return partsInPlace ? ConvStrategy::pointwiseParts : ConvStrategy::pointwise;
  if (oneRow && g.sw == 1 && cig * g.kw <= kMaxGatheredRows)
    return partsInPlace ? ConvStrategy::rowGatheredParts : ConvStrategy::rowGathered;
  if (g.kw == 1 && g.sh == 1 && g.sw == 1 && noPadding && cig * g.kh <= kMaxGatheredRows)
    return ConvStrategy::tallTapsInPlace;
  // The padded image where it writes fewer values than the column matrix would hold.
  if (g.sh == 1 && g.sw == 1 && cig * g.kh * g.kw <= kMaxGatheredRows &&
      paddedImageFloats(g) < cig * g.kh * g.kw * g.ho * g.wo)
    return ConvStrategy::paddedImage;
  if (oneRow && g.sw > 1 && cig * g.kw <= kMaxGatheredRows) return ConvStrategy::phasedRow;
  return ConvStrategy::columnMatrix;
}

struct ConvKernel final : Kernel {
  ConvGeom g;
  ConvStrategy strategy = ConvStrategy::columnMatrix;
  Operand x, w, b;
  bool hasBias;
  size_t y, cols = 0;
  // The activation on every output (an Activation: SiLU, or a following ReLU op fused at
  // load), in the product's store where there is one.
  int activation = kNoActivation;
  // Depthwise: each horizontal tap's valid span of an output row, worked out at load.
  std::vector<std::pair<int64_t, int64_t>> tapSpans;
  // An input concatenation left unmade: its parts, read in place by the *Parts strategies,
  // else joined first into the input's own slot.
  std::shared_ptr<const ConcatParts> parts;
  // fewPositions with a constant weight whose rows are not a whole number of vectors: rows (and
  // the weight's rows, copied at load) padded with zeros to a multiple of 16 values, so that
  // every vector load is whole and aligned; rowStride is the rows' length either way.
  int64_t rowStride = 0;
  ModelVector<float> paddedStorage;
  const float* paddedWeights = nullptr;
  // fewPositionsPanels: the weight packed in panels with its inputs in tap-major order
  // (k = tap·ci + channel), so that the product reads its inputs in place from the input padded
  // once (channel c, tap t of position p at c·wp + p·stride + t·dilation).
  std::shared_ptr<const FloatPanels> panels;
  // depthwiseThreeTaps: the outputs whose three taps all fall inside the row.
  int64_t fullLo = 0, fullHi = 0;

  // One image of the batch: its input [Ci, H, W] and output [Co, Ho, Wo], the weight, the bias
  // (or null), the arena (for the scratch at `cols`) and, for the *Parts strategies, where each
  // input channel lies.
  struct Image {
    const float* x;
    const float* w;
    const float* bias;
    float* y;
    float* arena;
    const float* const* channels;
  };

  bool run(float* arena) const noexcept override {
    if (parts && !readsParts(strategy)) {
      float* dst = arena + x.offset;
      for (size_t i = 0; i < parts->parts.size(); ++i) {
        std::memcpy(dst, parts->parts[i].get(arena), size_t(parts->floats[i]) * sizeof(float));
        dst += parts->floats[i];
      }
    }
    // Channel ch of the input (one image, one group) where it lies.
    const float* channels[kMaxGatheredRows];
    if (readsParts(strategy)) {
      int64_t ch = 0;
      for (size_t i = 0; i < parts->parts.size(); ++i) {
        const float* p = parts->parts[i].get(arena);
        for (int64_t r = 0; r < parts->floats[i] / (g.h * g.w); ++r)
          channels[ch++] = p + r * g.h * g.w;
      }
    }
    const float* px = x.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    for (int64_t n = 0; n < g.batch; ++n) {
      const Image im{px + n * g.ci * g.h * g.w,          w.get(arena), pb,
                     arena + y + n * g.co * g.ho * g.wo, arena,        channels};
      switch (strategy) {
        case ConvStrategy::depthwiseTaps: depthwiseTaps(im); break;
        case ConvStrategy::depthwiseThreeTaps: depthwiseThreeTaps(im); break;
        case ConvStrategy::depthwiseThreeTapVectors: depthwiseThreeTapVectors(im); break;
        case ConvStrategy::fewPositions: fewPositions(im); break;
        case ConvStrategy::fewPositionsWindowsInPlace: fewPositionsWindowsInPlace(im); break;
        case ConvStrategy::fewPositionsPanels: fewPositionsPanels(im); break;
        case ConvStrategy::pointwise: pointwise(im); break;
        case ConvStrategy::pointwiseParts: pointwiseParts(im); break;
        case ConvStrategy::rowGathered: rowGathered(im); break;
        case ConvStrategy::rowGatheredParts: rowGatheredParts(im); break;
        case ConvStrategy::tallTapsInPlace: tallTapsInPlace(im); break;
        case ConvStrategy::paddedImage: paddedImage(im); break;
        case ConvStrategy::phasedRow: phasedRow(im); break;
        case ConvStrategy::columnMatrix: columnMatrix(im); break;
      }
    }
    return true;
  }

  void depthwiseTaps(const Image& im) const noexcept;
  void depthwiseThreeTaps(const Image& im) const noexcept;
  void depthwiseThreeTapVectors(const Image& im) const noexcept;
  void fewPositions(const Image& im) const noexcept;
  void fewPositionsWindowsInPlace(const Image& im) const noexcept;
  void fewPositionsPanels(const Image& im) const noexcept;
  void pointwise(const Image& im) const noexcept;
  void pointwiseParts(const Image& im) const noexcept;
  void rowGathered(const Image& im) const noexcept;
  void rowGatheredParts(const Image& im) const noexcept;
  void tallTapsInPlace(const Image& im) const noexcept;
  void paddedImage(const Image& im) const noexcept;
  void phasedRow(const Image& im) const noexcept;
  void columnMatrix(const Image& im) const noexcept;

  // The activation over n outputs, for the strategies whose stores do not apply it.
  void activate(float* v, int64_t n) const noexcept {
    if (activation == kSilu) kernels().silu(v, v, n);
    if (activation == kRelu) kernels().relu(v, v, n);
  }
  // The product with the activation in its stores.
  ProductFn activatedProduct() const noexcept {
    return activation == kSilu   ? kernels().productSilu
           : activation == kRelu ? kernels().productRelu
                                 : kernels().product;
  }
  // One row of the three taps (depthwiseThreeTaps): each output sums its taps in one pass, the
  // bias and the taps in order (the sums of the tap-by-tap passes); outputs whose window leaves
  // the row (the ends) take only the taps inside it.
  template <int S, bool Relu>
  void threeTapRow(const float* xr, const float* wc, float bias, float* yr) const noexcept;
#if VEYRA_RUNTIME_AVX2
  // One channel of the three taps in vectors (depthwiseThreeTapVectors).
  template <int S, bool Relu>
  void threeTapChannel(const float* xc, const float* wc, float bias, float* yc) const noexcept;
#endif
  // rowGathered(Parts) over group gr, its input channel ch at channel(ch).
  template <class ChannelAt>
  void gatheredRow(const Image& im, int64_t gr, const ChannelAt& channel) const noexcept;
};

// Depthwise, tap by tap: each tap adds its weight times a (strided) run of one input row to the
// valid span of the output row.
// x [C, H, W], w [C, 1, KH, KW], y [C, Ho, Wo]. Chosen for a depthwise convolution (one input
// and one output channel per group) other than three taps across.
void ConvKernel::depthwiseTaps(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  for (int64_t ch = 0; ch < g.co; ++ch) {
    const float* xc = im.x + ch * hwIn;
    const float* wc = im.w + ch * g.kh * g.kw;
    float* yc = im.y + ch * hwOut;
    const float bias = im.bias ? im.bias[ch] : 0.0f;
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
  activate(im.y, g.co * hwOut);
}

// Depthwise, three taps across summed in one pass per output (threeTapRow).
// x [C, H, W], w [C, 1, 1, 3], y [C, H, Wo] at stride 1 or 2 across, 1 down, no padding above or
// below (DeepFilterNet3's). Chosen for those, unless their rows are whole vectors in an AVX2
// build (depthwiseThreeTapVectors).
void ConvKernel::depthwiseThreeTaps(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  for (int64_t ch = 0; ch < g.co; ++ch) {
    const float* wc = im.w + ch * 3;
    float* yc = im.y + ch * hwOut;
    const float bias = im.bias ? im.bias[ch] : 0.0f;
    const float* xc = im.x + ch * hwIn;
    for (int64_t oh = 0; oh < g.ho; ++oh) {
      float* yr = yc + oh * g.wo;
      const float* xr = xc + oh * g.w;
      if (activation == kRelu)
        g.sw == 1 ? threeTapRow<1, true>(xr, wc, bias, yr) : threeTapRow<2, true>(xr, wc, bias, yr);
      else
        g.sw == 1 ? threeTapRow<1, false>(xr, wc, bias, yr)
                  : threeTapRow<2, false>(xr, wc, bias, yr);
    }
    if (activation == kSilu) activate(yc, hwOut);
  }
}

template <int S, bool Relu>
void ConvKernel::threeTapRow(const float* xr, const float* wc, float bias,
                             float* yr) const noexcept {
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

// Depthwise, three taps over rows of whole vectors of outputs: a row goes vector by vector, the
// first output without its left tap and at stride 1 the last without its right one, the sums
// and roundings of threeTapRow.
// x [C, H, W], w [C, 1, 1, 3], y [C, H, Wo], one column of padding each side, Wo a multiple of 8,
// W = Wo at stride 1 or 2·Wo at stride 2. Chosen for those in an AVX2 build.
void ConvKernel::depthwiseThreeTapVectors(const Image& im) const noexcept {
#if VEYRA_RUNTIME_AVX2
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  for (int64_t ch = 0; ch < g.co; ++ch) {
    const float* xc = im.x + ch * hwIn;
    const float* wc = im.w + ch * 3;
    float* yc = im.y + ch * hwOut;
    const float bias = im.bias ? im.bias[ch] : 0.0f;
    if (activation == kRelu)
      g.sw == 1 ? threeTapChannel<1, true>(xc, wc, bias, yc)
                : threeTapChannel<2, true>(xc, wc, bias, yc);
    else
      g.sw == 1 ? threeTapChannel<1, false>(xc, wc, bias, yc)
                : threeTapChannel<2, false>(xc, wc, bias, yc);
    if (activation == kSilu) activate(yc, hwOut);
  }
#else
  (void)im;
#endif
}

#if VEYRA_RUNTIME_AVX2
template <int S, bool Relu>
void ConvKernel::threeTapChannel(const float* xc, const float* wc, float bias,
                                 float* yc) const noexcept {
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

// A few output positions: one row of inputs per position (zero where the window leaves the
// input), then each position is a weight-matrix-vector product (the few rows the dense kernels
// suit).
// x [Ci, H, W], w [Co, Ci/G, KH, KW], y [Co, Ho, Wo] with Ho·Wo ≤ kFewRows. Chosen for those the
// other fewPositions strategies do not take.
void ConvKernel::fewPositions(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    const float* xg = im.x + gr * cig * hwIn;
    float* rows = im.arena + cols;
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
    const float* wg = paddedWeights ? paddedWeights + gr * cog * rowStride : im.w + gr * cog * kdim;
    kernels().dense(rows, rowStride, wg, im.bias ? im.bias + gr * cog : nullptr,
                    im.y + gr * cog * hwOut, 1, hwOut, hwOut, rowStride, cog);
  }
  activate(im.y, g.co * hwOut);
}

// A few output positions over one input channel per group without padding: the input row is
// its own rows of inputs, one every stride (overlapping where the window is longer than the
// stride), read in place.
// x [G, 1, W], w [Co, 1, 1, KW], y [Co, 1, Wo] with Wo ≤ kFewRows, no dilation across. Chosen
// for those unless the input is a concatenation left unmade.
void ConvKernel::fewPositionsWindowsInPlace(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  for (int64_t gr = 0; gr < g.groups; ++gr)
    kernels().dense(im.x + gr * cig * hwIn, g.sw, im.w + gr * cog * kdim,
                    im.bias ? im.bias + gr * cog : nullptr, im.y + gr * cog * hwOut, 1, hwOut,
                    hwOut, kdim, cog);
  activate(im.y, g.co * hwOut);
}

// A few output positions of a 1-D convolution from the weight packed in panels: the input
// padded once, written column by column down the channels (no library call per row), read in
// place by the panel product, the activation in its stores.
// x [Ci, W], w [Co, Ci, KW] a constant of floats, y [Co, Wo] with Wo ≤ kFewRows, one group.
// Chosen for those (conv1d) the windows in place do not take.
void ConvKernel::fewPositionsPanels(const Image& im) const noexcept {
  const int64_t hwOut = g.ho * g.wo, wp = g.w + g.pl + g.pr;
  float* xp = im.arena + cols;
  for (int64_t i = 0; i < wp; ++i) {
    float* col = xp + i;
    const int64_t iw = i - g.pl;
    if (iw < 0 || iw >= g.w)
      for (int64_t ch = 0; ch < g.ci; ++ch) col[ch * wp] = 0.0f;
    else
      for (int64_t ch = 0; ch < g.ci; ++ch) col[ch * wp] = im.x[ch * g.h * g.w + iw];
  }
  kernels().densePanels(xp, g.sw, g.dw, wp, g.kw, g.ci, panels->data, im.bias, im.y, 1, hwOut,
                        hwOut, g.co, activation);
}

// One product per group: the input's channels are the product's rows.
// x [Ci, H, W], w [Co, Ci/G, 1, 1], y [Co, H, W] (no stride, no padding). Chosen for those
// (more positions than fewPositions takes).
void ConvKernel::pointwise(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups;
  const ProductFn product = activatedProduct();
  for (int64_t gr = 0; gr < g.groups; ++gr)
    product(im.w + gr * cog * cig, im.x + gr * cig * hwIn, im.bias ? im.bias + gr * cog : nullptr,
            im.y + gr * cog * hwOut, cog, cig, hwOut);
}

// pointwise with the input's channels read where the parts of its concatenation lie.
// x [Ci, H, W] in parts, w [Co, Ci, 1, 1], y [Co, H, W]. Chosen for pointwise over a
// concatenation left unmade, one image and one group.
void ConvKernel::pointwiseParts(const Image& im) const noexcept {
  kernels().productGathered(im.w, im.channels, im.bias, im.y, g.co, g.ci, g.ho * g.wo, activation);
}

template <class ChannelAt>
void ConvKernel::gatheredRow(const Image& im, int64_t gr, const ChannelAt& channel) const noexcept {
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  float* xp = im.arena + cols;
  const int64_t wp = g.w + g.pl + g.pr;
  const float* rows[kMaxGatheredRows];
  for (int64_t ch = 0; ch < cig; ++ch) {
    float* r = xp + ch * wp;
    padRow(channel(ch), g.w, g.pl, g.pr, r);
    for (int64_t bb = 0; bb < g.kw; ++bb) rows[ch * g.kw + bb] = r + bb * g.dw;
  }
  kernels().productGathered(im.w + gr * cog * kdim, rows, im.bias ? im.bias + gr * cog : nullptr,
                            im.y + gr * cog * g.ho * g.wo, cog, kdim, g.ho * g.wo, activation);
}

// One row of outputs at stride 1: the input rows, zero-padded once, stand in for the column
// matrix (row (c, tap) is padded row c from the tap's offset on), read in place by the product.
// x [Ci, 1, W], w [Co, Ci/G, 1, KW], y [Co, 1, Wo] (no padding above or below), at most
// kMaxGatheredRows (channel, tap) rows per group. Chosen for those (more positions than
// fewPositions takes).
void ConvKernel::rowGathered(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, cig = g.ci / g.groups;
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    const float* xg = im.x + gr * cig * hwIn;
    gatheredRow(im, gr, [&](int64_t ch) { return xg + ch * hwIn; });
  }
}

// rowGathered with the input's channels read where the parts of its concatenation lie.
// x [Ci, 1, W] in parts, w [Co, Ci, 1, KW], y [Co, 1, Wo]. Chosen for rowGathered over a
// concatenation left unmade, one image and one group.
void ConvKernel::rowGatheredParts(const Image& im) const noexcept {
  gatheredRow(im, 0, [&](int64_t ch) { return im.channels[ch]; });
}

// One tap across, taps down, no padding, stride 1: row (c, a) of the column matrix is the
// input's channel c from row a·dh on, whole rows, read in place by the product.
// x [Ci, H, W], w [Co, Ci/G, KH, 1], y [Co, Ho, W], at most kMaxGatheredRows (channel, tap) rows
// per group. Chosen for those the strategies above do not take.
void ConvKernel::tallTapsInPlace(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    const float* xg = im.x + gr * cig * hwIn;
    const float* rows[kMaxGatheredRows];
    for (int64_t ch = 0; ch < cig; ++ch)
      for (int64_t a = 0; a < g.kh; ++a) rows[ch * g.kh + a] = xg + ch * hwIn + a * g.dh * g.w;
    kernels().productGathered(im.w + gr * cog * kdim, rows, im.bias ? im.bias + gr * cog : nullptr,
                              im.y + gr * cog * hwOut, cog, kdim, hwOut, activation);
  }
}

// The group's input padded once into rows of wp = w + pl + pr: tap (c, a, b) is then one run of
// ho·wp values from row a·dh, column b·dw of padded channel c. The product also gives the
// wp − wo columns past each output row (they read into the next row or the spare floats at the
// end), which are left out as the rows are copied to the output.
// x [Ci, H, W], w [Co, Ci/G, KH, KW], y [Co, Ho, Wo] at stride 1, at most kMaxGatheredRows
// (channel, tap) rows per group. Chosen for those the strategies above do not take where the
// padded image holds fewer values than the column matrix would.
void ConvKernel::paddedImage(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  const int64_t hp = g.h + g.pt + g.pb, wp = g.w + g.pl + g.pr;
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    const float* xg = im.x + gr * cig * hwIn;
    float* yg = im.y + gr * cog * hwOut;
    float* xp = im.arena + cols;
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
    kernels().productGathered(im.w + gr * cog * kdim, rows, im.bias ? im.bias + gr * cog : nullptr,
                              spread, cog, kdim, g.ho * wp, activation);
    for (int64_t o = 0; o < cog; ++o)
      for (int64_t oh = 0; oh < g.ho; ++oh)
        std::copy_n(spread + (o * g.ho + oh) * wp, g.wo, yg + o * hwOut + oh * g.wo);
  }
}

// One row at a stride of sw: each channel, padded, split once into its sw phases (phase q holds
// padded positions q, q + sw, …); the column matrix's row (c, tap) is then a run of one phase of
// channel c, read in place by the product.
// x [Ci, 1, W], w [Co, Ci/G, 1, KW], y [Co, 1, Wo] at a stride sw > 1 across (no padding above or
// below), at most kMaxGatheredRows (channel, tap) rows per group. Chosen for those the
// strategies above do not take.
void ConvKernel::phasedRow(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  const int64_t sw = g.sw, run = (g.w + g.pl + g.pr + g.sw - 1) / g.sw;
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    const float* xg = im.x + gr * cig * hwIn;
    float* xp = im.arena + cols;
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
    kernels().productGathered(im.w + gr * cog * kdim, rows, im.bias ? im.bias + gr * cog : nullptr,
                              im.y + gr * cog * hwOut, cog, kdim, hwOut, activation);
  }
}

// The column matrix (a row per (channel, tap down, tap across), a column per output position,
// zero where the tap falls in the padding), then one product per group.
// x [Ci, H, W], w [Co, Ci/G, KH, KW], y [Co, Ho, Wo]. Chosen when no other strategy fits.
void ConvKernel::columnMatrix(const Image& im) const noexcept {
  const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
  const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, kdim = cig * g.kh * g.kw;
  const ProductFn product = activatedProduct();
  for (int64_t gr = 0; gr < g.groups; ++gr) {
    const float* xg = im.x + gr * cig * hwIn;
    float* col = im.arena + cols;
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
    product(im.w + gr * cog * kdim, col, im.bias ? im.bias + gr * cog : nullptr,
            im.y + gr * cog * hwOut, cog, kdim, hwOut);
  }
}

}  // namespace

bool strategyBuilt(ConvStrategy s) {
#if VEYRA_RUNTIME_AVX2
  (void)s;
  return true;
#else
  return s != ConvStrategy::depthwiseThreeTapVectors;
#endif
}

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
  const Operand& wo = c.input(1).operand;
  k->strategy = chooseStrategy(g, {twoD, wo.weight && !wo.half, bool(c.input(0).unmade)});
  const ConvStrategy strategy = k->strategy;
  c.setStrategy(strategyName(strategy));
  if (strategy == ConvStrategy::depthwiseTaps || strategy == ConvStrategy::depthwiseThreeTaps ||
      strategy == ConvStrategy::depthwiseThreeTapVectors)
    k->tapSpans = depthwiseTapSpans(g);
  if (strategy == ConvStrategy::depthwiseThreeTaps) {
    k->fullLo = std::max({k->tapSpans[0].first, k->tapSpans[1].first, k->tapSpans[2].first});
    k->fullHi = std::min({k->tapSpans[0].second, k->tapSpans[1].second, k->tapSpans[2].second});
  }
  k->parts = c.input(0).unmade;
  const int64_t kdim = (g.ci / g.groups) * g.kh * g.kw;
  k->rowStride = kdim;
  if (strategy == ConvStrategy::fewPositionsPanels) {
    const float* w = wo.weight;
    const int64_t ci = g.ci, kw = g.kw;
    k->panels = packFloatPanels(c, "taps " + c.inputName(1), g.co, kdim, [&](int64_t o, int64_t i) {
      return w[o * kdim + (i % ci) * kw + i / ci];
    });
    k->cols = c.scratch(ci * (g.w + g.pl + g.pr));
    c.readsOwnCopyOf(1);
  } else if (const float* w = wo.weight;
             w && strategy == ConvStrategy::fewPositions && kdim % 16 != 0) {
    k->rowStride = (kdim + 15) / 16 * 16;
    k->paddedStorage.assign(size_t(g.co * k->rowStride + 16), 0.0f);
    const auto at = reinterpret_cast<uintptr_t>(k->paddedStorage.data());
    float* p = k->paddedStorage.data() + (64 - at % 64) % 64 / sizeof(float);
    for (int64_t o = 0; o < g.co; ++o)
      std::copy(w + o * kdim, w + (o + 1) * kdim, p + o * k->rowStride);
    k->paddedWeights = p;
  }
  switch (strategy) {
    case ConvStrategy::rowGathered:
    case ConvStrategy::rowGatheredParts:
      k->cols = c.scratch((g.ci / g.groups) * (g.w + g.pl + g.pr) + kPadSpill);
      break;
    case ConvStrategy::phasedRow:
      k->cols = c.scratch((g.ci / g.groups) * g.sw * ((g.w + g.pl + g.pr + g.sw - 1) / g.sw));
      break;
    case ConvStrategy::fewPositions: k->cols = c.scratch(k->rowStride * g.ho * g.wo); break;
    case ConvStrategy::columnMatrix: k->cols = c.scratch(kdim * g.ho * g.wo); break;
    case ConvStrategy::paddedImage: k->cols = c.scratch(paddedImageFloats(g)); break;
    default: break;  // no scratch, or taken above
  }
  k->g = g;
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  k->y = c.defineOutput(0, convOutputShape(s, twoD, g));
  int64_t macs = g.batch * g.co * g.ho * g.wo * (g.ci / g.groups) * g.kh * g.kw;
  c.setKernel(std::move(k), macs);
}

}  // namespace platform::coreml::detail
