// Recurrent cells: GRU (one step, or stepped over a sequence) and LSTM.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/coreml/ops/OpFunctions.h"
#include "platform/coreml/ops/Products.h"

namespace platform::coreml::detail {

namespace {

// The few-rows product with float weights [out, in] read in place, in bands
// of outputs taken last band first when `back`: a band is a whole number of
// the kernel's output blocks, so every output is summed as in one call.
inline void denseFewRowsSwept(const float* x, const float* w, const float* bias, float* y,
                              int64_t rows, int64_t in, int64_t out, bool back) {
  constexpr int64_t band = 64;
  if (!back || out <= band) {
    kernels().dense(x, in, w, bias, y, out, 1, rows, in, out);
    return;
  }
  for (int64_t o = (out - 1) / band * band; o >= 0; o -= band) {
    const int64_t n = std::min(band, out - o);
    kernels().dense(x, in, w + o * in, bias ? bias + o : nullptr, y + o, out, 1, rows, in, n);
  }
}

struct GruKernel final : Kernel {
  Operand x, h, w, r, b;
  bool hasBias;
  bool featuresFirst;  // x [in, rows], h and y [hid, rows]: one cell per column
  size_t y, gx, gh;
  int64_t rows, in, hid;
  GemmPlan inPlan, hidPlan;
  SharedScratch scratch;
  ModelVector<float> wt, rt;
  mutable std::atomic<unsigned> sweeps{0};  // runs so far, for the sweep direction
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* ph = h.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* X = arena + gx;
    float* H = arena + gh;
    float* space = scratch.get(arena);
    const int64_t g3 = 3 * hid;
    if (featuresFirst) {
      // Gates [3·hid, rows]: the weights on the left, read in place.
      const KernelSet& k = kernels();
      k.product(w.get(arena), px, pb, X, g3, in, rows);
      k.product(r.get(arena), ph, pb ? pb + g3 : nullptr, H, g3, hid, rows);
      k.gruColumns(X, H, ph, arena + y, hid, rows);
      return true;
    }
    if (rows <= kFewRows && !w.half && !r.half) {
      // Both weights in place, every other run from the far end: weights
      // somewhat larger than the processor's second-level cache then find the
      // part the last run read there (an output's sum never depends on the order).
      const bool back = sweeps.fetch_add(1, std::memory_order_relaxed) & 1;
      const float* pw = w.get(arena);
      const float* pr = r.get(arena);
      if (back) {
        denseFewRowsSwept(ph, pr, pb ? pb + g3 : nullptr, H, rows, hid, g3, true);
        denseFewRowsSwept(px, pw, pb, X, rows, in, g3, true);
      } else {
        denseFewRowsSwept(px, pw, pb, X, rows, in, g3, false);
        denseFewRowsSwept(ph, pr, pb ? pb + g3 : nullptr, H, rows, hid, g3, false);
      }
    } else {
      dense(px, w, arena, pb, X, rows, in, g3, inPlan, space, wt);
      dense(ph, r, arena, pb ? pb + g3 : nullptr, H, rows, hid, g3, hidPlan, space, rt);
    }
    float* py = arena + y;
    const GruGatesFn gates = kernels().gruGates;
    for (int64_t n = 0; n < rows; ++n)
      gates(X + n * g3, H + n * g3, ph + n * hid, py + n * hid, hid);
    return true;
  }
};

}  // namespace

void gruOp(OpContext& c) {
  c.expectInputs(4, 5);
  c.expectOutputs(1);
  const Shape& xs = c.input(0).shape;
  const Shape& hs = c.input(1).shape;
  auto k = std::make_unique<GruKernel>();
  k->featuresFirst = c.intAttr("features_first", 0) != 0;
  if (k->featuresFirst) {
    if (xs.size() != 2 || hs.size() != 2 || xs[1] != hs[1])
      c.fail("features first needs input [I, N] and hidden state [H, N], got " + formatShape(xs) +
             " and " + formatShape(hs));
    k->in = xs[0];
    k->hid = hs[0];
    k->rows = xs[1];
  } else {
    k->in = xs.back();
    k->hid = hs.back();
    k->rows = elementCount(xs) / k->in;
    if (elementCount(hs) / k->hid != k->rows)
      c.fail("input " + formatShape(xs) + " and hidden state " + formatShape(hs) +
             " hold different batch sizes");
  }
  c.expectShape(2, {3 * k->hid, k->in}, "weight");
  c.expectShape(3, {3 * k->hid, k->hid}, "recurrent weight");
  k->hasBias = c.inputCount() == 5;
  if (k->hasBias) c.expectShape(4, {6 * k->hid}, "bias");
  k->x = c.input(0).operand;
  k->h = c.input(1).operand;
  k->w = c.input(2).operand;
  k->r = c.input(3).operand;
  if (k->hasBias) k->b = c.input(4).operand;
  k->gx = c.scratch(k->rows * 3 * k->hid);
  k->gh = c.scratch(k->rows * 3 * k->hid);
  if (!k->featuresFirst) {
    k->wt = transposedWeight(c, 2, k->rows, k->in, 3 * k->hid);
    k->rt = transposedWeight(c, 3, k->rows, k->hid, 3 * k->hid);
    k->inPlan = planGemm(k->rows, 3 * k->hid, k->in);
    k->hidPlan = planGemm(k->rows, 3 * k->hid, k->hid);
    k->scratch = c.sharedScratch(gemmScratch({k->inPlan, k->hidPlan}));
  }
  k->y = c.defineOutput(0, hs);
  int64_t macs = k->rows * 3 * k->hid * (k->in + k->hid);
  c.setKernel(std::move(k), macs);
}

namespace {

// gives every step's hidden state y [T, H]. The input projection of all T steps
// is one matrix product (the input weights are read once per call); then the
// recurrent product runs step by step, its weights staying in cache across steps.
// Float16 weights are kept as halves, the input weights transposed ([I, 3H];
// for a few steps in panels of columns, which the blocks of steps read from
// the first-level cache in turn) and the recurrent ones transposed in panels
// of columns (one stream per step), made at load: both products keep many
// outputs in flight and widen each weight once for all the rows they serve.
struct GruSequenceKernel final : Kernel {
  Operand x, h, w, r, b;
  bool hasBias;
  size_t y, gx, gh;
  int64_t steps, in, hid;
  GemmPlan inPlan;
  SharedScratch scratch;
  ModelVector<float> wt;
  ModelVector<uint16_t> wtHalf, wtPanels, rtPanels;
  bool run(float* arena) const noexcept override {
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* X = arena + gx;
    float* H = arena + gh;
    const int64_t g3 = 3 * hid;
    if (!wtPanels.empty())
      kernels().denseHalfPanelRows(x.get(arena), in, wtPanels.data(), pb, X, g3, steps, in, g3);
    else if (!wtHalf.empty())
      kernels().denseTransposedHalf(x.get(arena), in, wtHalf.data(), g3, pb, X, g3, steps, in, g3);
    else
      dense(x.get(arena), w, arena, pb, X, steps, in, g3, inPlan, scratch.get(arena), wt);
    const float* hp = h.get(arena);
    float* py = arena + y;
    for (int64_t t = 0; t < steps; ++t) {
      if (!rtPanels.empty())
        kernels().denseHalfPanels(hp, rtPanels.data(), pb ? pb + g3 : nullptr, H, hid, g3);
      else
        dense(hp, r, arena, pb ? pb + g3 : nullptr, H, 1, hid, g3, GemmPlan{}, nullptr);
      kernels().gruGates(X + t * g3, H, hp, py + t * hid, hid);
      hp = py + t * hid;
    }
    return true;
  }
};

// A float16 weight [out, in] transposed to [in, out] halves; empty for any other.
ModelVector<uint16_t> transposedHalves(const Operand& w, int64_t out, int64_t in) {
  ModelVector<uint16_t> t;
  if (!w.half) return t;
  t.resize(size_t(out * in));
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i) t[size_t(i * out + o)] = w.half[o * in + i];
  return t;
}

// A float16 weight [out, in] as panels of p columns: panel j holds columns
// j·p … j·p + p − 1 of the transposed weight ([in, p], zero past out); empty
// for any other weight.
ModelVector<uint16_t> halfPanels(const Operand& w, int64_t out, int64_t in, int64_t p) {
  ModelVector<uint16_t> t;
  if (!w.half) return t;
  const int64_t panels = (out + p - 1) / p;
  t.assign(size_t(panels * p * in), 0);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i)
      t[size_t((o / p) * p * in + i * p + o % p)] = w.half[o * in + i];
  return t;
}

}  // namespace

void gruSequenceOp(OpContext& c) {
  c.expectInputs(4, 5);
  c.expectOutputs(1);
  const Shape& xs = c.input(0).shape;
  const Shape& hs = c.input(1).shape;
  auto k = std::make_unique<GruSequenceKernel>();
  k->in = xs.back();
  k->hid = elementCount(hs);
  k->steps = elementCount(xs) / k->in;
  c.expectShape(2, {3 * k->hid, k->in}, "weight");
  c.expectShape(3, {3 * k->hid, k->hid}, "recurrent weight");
  k->hasBias = c.inputCount() == 5;
  if (k->hasBias) c.expectShape(4, {6 * k->hid}, "bias");
  k->x = c.input(0).operand;
  k->h = c.input(1).operand;
  k->w = c.input(2).operand;
  k->r = c.input(3).operand;
  if (k->hasBias) k->b = c.input(4).operand;
  k->gx = c.scratch(k->steps * 3 * k->hid);
  k->gh = c.scratch(3 * k->hid);
  if (k->steps > 1 && k->steps <= kFewRows)
    k->wtPanels = halfPanels(k->w, 3 * k->hid, k->in, kernels().rowPanel);
  else if (k->steps == 1)
    k->wtHalf = transposedHalves(k->w, 3 * k->hid, k->in);
  if (k->wtHalf.empty() && k->wtPanels.empty())
    k->wt = transposedWeight(c, 2, k->steps, k->in, 3 * k->hid);
  k->rtPanels = halfPanels(k->r, 3 * k->hid, k->hid, kernels().halfPanel);
  // The packed halves are all the kernel reads of a float16 weight.
  if (!k->wtHalf.empty() || !k->wtPanels.empty()) c.readsOwnCopyOf(2);
  if (!k->rtPanels.empty()) c.readsOwnCopyOf(3);
  k->inPlan = planGemm(k->steps, 3 * k->hid, k->in);
  k->scratch = c.sharedScratch(gemmScratch({k->inPlan}));
  Shape out = xs;
  out.back() = k->hid;
  k->y = c.defineOutput(0, out);
  int64_t macs = k->steps * 3 * k->hid * (k->in + k->hid);
  c.setKernel(std::move(k), macs);
}

namespace {

struct LstmKernel final : Kernel {
  Operand x, h, cc, w, r, b;
  bool hasBias;
  size_t yh, yc, gx, gh;
  int64_t rows, in, hid;
  GemmPlan inPlan, hidPlan;
  SharedScratch scratch;
  ModelVector<float> wt, rt;
  // A few rows with constant float weights: both products as one over the row
  // [x, h], the weights packed side by side in panels and the two biases summed
  // at load (xh: the rows [x, h] in scratch).
  std::shared_ptr<const FloatPanels> panels;
  ModelVector<float> biasSum;
  size_t xh = 0;
  bool run(float* arena) const noexcept override {
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* X = arena + gx;
    float* H = arena + gh;
    float* space = scratch.get(arena);
    const int64_t g4 = 4 * hid;
    if (panels) {
      float* row = arena + xh;
      const float* px = x.get(arena);
      const float* ph = h.get(arena);
      const int64_t k = in + hid;
      for (int64_t n = 0; n < rows; ++n) {
        std::memcpy(row + n * k, px + n * in, size_t(in) * sizeof(float));
        std::memcpy(row + n * k + in, ph + n * hid, size_t(hid) * sizeof(float));
      }
      kernels().densePanels(row, k, 0, 1, 1, k, panels->data,
                            biasSum.empty() ? nullptr : biasSum.data(), X, g4, 1, rows, g4,
                            kNoActivation);
    } else {
      dense(x.get(arena), w, arena, pb, X, rows, in, g4, inPlan, space, wt);
      dense(h.get(arena), r, arena, pb ? pb + g4 : nullptr, H, rows, hid, g4, hidPlan, space, rt);
    }
    const float* pc = cc.get(arena);
    for (int64_t n = 0; n < rows; ++n) {
      MArr a(X + n * g4, g4);
      if (!panels) a += CArr(H + n * g4, g4);
      auto ig = a.segment(0, hid).logistic();
      auto fg = a.segment(hid, hid).logistic();
      auto gg = a.segment(2 * hid, hid).tanh();
      auto og = a.segment(3 * hid, hid).logistic();
      MArr cn(arena + yc + n * hid, hid);
      cn = fg * CArr(pc + n * hid, hid) + ig * gg;
      MArr(arena + yh + n * hid, hid) = og * cn.tanh();
    }
    return true;
  }
};

}  // namespace

void lstmOp(OpContext& c) {
  c.expectInputs(5, 6);
  c.expectOutputs(2);
  const Shape& xs = c.input(0).shape;
  const Shape& hs = c.input(1).shape;
  auto k = std::make_unique<LstmKernel>();
  k->in = xs.back();
  k->hid = hs.back();
  k->rows = elementCount(xs) / k->in;
  if (elementCount(hs) / k->hid != k->rows)
    c.fail("input " + formatShape(xs) + " and hidden state " + formatShape(hs) +
           " hold different batch sizes");
  c.expectShape(2, hs, "cell state");
  c.expectShape(3, {4 * k->hid, k->in}, "weight");
  c.expectShape(4, {4 * k->hid, k->hid}, "recurrent weight");
  k->hasBias = c.inputCount() == 6;
  if (k->hasBias) c.expectShape(5, {8 * k->hid}, "bias");
  k->x = c.input(0).operand;
  k->h = c.input(1).operand;
  k->cc = c.input(2).operand;
  k->w = c.input(3).operand;
  k->r = c.input(4).operand;
  if (k->hasBias) k->b = c.input(5).operand;
  k->gx = c.scratch(k->rows * 4 * k->hid);
  const Operand &w = k->w, &r = k->r;
  const float* constBias = k->hasBias ? c.input(5).operand.weight : nullptr;
  if (k->rows <= kFewRows && w.weight && r.weight && !w.half && !r.half &&
      (!k->hasBias || constBias)) {
    const int64_t in = k->in, hid = k->hid;
    const std::string key = "lstm " + c.inputName(3) + " " + c.inputName(4);
    k->panels = packFloatPanels(c, key, 4 * hid, in + hid, [&](int64_t o, int64_t i) {
      return i < in ? w.weight[o * in + i] : r.weight[o * hid + i - in];
    });
    if (constBias)
      for (int64_t o = 0; o < 4 * hid; ++o)
        k->biasSum.push_back(constBias[o] + constBias[4 * hid + o]);
    k->xh = c.scratch(k->rows * (in + hid));
    c.readsOwnCopyOf(3);
    c.readsOwnCopyOf(4);
    if (k->hasBias) c.readsOwnCopyOf(5);
    k->yh = c.defineOutput(0, hs);
    k->yc = c.defineOutput(1, hs);
    const int64_t macs = k->rows * 4 * hid * (in + hid);
    c.setKernel(std::move(k), macs);
    return;
  }
  k->gh = c.scratch(k->rows * 4 * k->hid);
  k->wt = transposedWeight(c, 3, k->rows, k->in, 4 * k->hid);
  k->rt = transposedWeight(c, 4, k->rows, k->hid, 4 * k->hid);
  k->inPlan = planGemm(k->rows, 4 * k->hid, k->in);
  k->hidPlan = planGemm(k->rows, 4 * k->hid, k->hid);
  k->scratch = c.sharedScratch(gemmScratch({k->inPlan, k->hidPlan}));
  k->yh = c.defineOutput(0, hs);
  k->yc = c.defineOutput(1, hs);
  int64_t macs = k->rows * 4 * k->hid * (k->in + k->hid);
  c.setKernel(std::move(k), macs);
}

}  // namespace platform::coreml::detail
