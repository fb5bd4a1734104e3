// Each op, built into a model, loaded and run, against a naive reference; and
// every op kind predicting without a heap allocation once loaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestModels.h"
#include "TestOps.h"
#include "platform/coreml/ComputePlan.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/Kernels.h"
#include "platform/coreml/detail/Ops.h"
#include "platform/coreml/ops/ConvStrategy.h"
#include "testsupport/AllocationCounting.h"

namespace platform::coreml {
namespace {

using Values = std::map<std::string, std::vector<float>>;

// A tensor by name and shape. The name is the key into Values and the name used inside the built
// model, so it must be unique across one case's inputs, weights and outputs.
struct Spec {
  std::string name;
  Shape shape;
};

// One row of the test table. The rows are filled by position, so a new field belongs at the end
// with a default, otherwise the existing initialisers would land in the wrong fields. Output
// shapes are written by hand or computed in cases(), never asked of the runtime, so they check its
// shape inference too.
struct OpCase {
  std::string name;
  // The op kind as the model names it. The allocation test also collects these to show that every
  // kind in the runtime's table has a case.
  std::string type;
  std::vector<Spec> inputs;   // model inputs (random values)
  std::vector<Spec> weights;  // weights (random values)
  // Names from inputs and weights in the order the op takes its arguments. A weight missing here
  // would be stored in the model but not passed to the op.
  std::vector<std::string> operands;
  std::vector<Attr> attrs;
  // The order matters: the reference returns one flat vector for each entry, in this same order.
  std::vector<Spec> outputs;
  // Computes the expected outputs from the values by name, row-major. It takes the map by
  // non-const reference because it reads with operator[], which would quietly add an empty vector
  // for a misspelt name.
  std::function<std::vector<std::vector<float>>(Values&)> reference;
  // Applied to each model input but not to the weights. It may be negative: the convolutions with
  // fused SiLU use -6.
  float positiveOffset = 0;  // added to random values (e.g. for sqrt, log, pow)
  bool halfWeights = false;  // weights stored as float16 (the reference sees the rounded values)
  // Above 0: input 0 ([1, C, ...]) arrives as a concatenation along its channels (axis 1) made
  // in the model, of its first `joinedAt` channels and the rest (the reference sees the whole).
  int64_t joinedAt = 0;
};

// Computed in float, like the values it is compared with; the comparison tolerance has to absorb
// its rounding.
float sigm(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Plain conv2d over x [B, Ci, H, W], w [Co, Ci/g, KH, KW].
std::vector<float> refConv2d(const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>* b, int B, int Ci, int H, int W, int Co,
                             int KH, int KW, int sh, int sw, int pt, int pl, int dh, int dw, int g,
                             int Ho, int Wo) {
  std::vector<float> y(size_t(B * Co * Ho * Wo));
  // Channels per group on each side. With Ci 4, Co 6 and g 2 they are 2 and 3, so outputs 3 to 5
  // belong to group 1 and read inputs 2 and 3. Both divisions must be exact.
  int cig = Ci / g, cog = Co / g;
  for (int n = 0; n < B; ++n)
    for (int o = 0; o < Co; ++o)
      for (int oh = 0; oh < Ho; ++oh)
        for (int ow = 0; ow < Wo; ++ow) {
          // The sum runs in double and is narrowed once at the end, so that the reference adds
          // almost no rounding of its own to the tolerance.
          double acc = b ? (*b)[size_t(o)] : 0.0;
          int gr = o / cog;
          for (int i = 0; i < cig; ++i)
            for (int a = 0; a < KH; ++a)
              for (int c = 0; c < KW; ++c) {
                // The input position under this tap, which may fall outside the image. With stride
                // 4 and left padding 2, output 0 has its taps at -2, -1, 0 and on, so its first
                // two taps see padding.
                int ih = oh * sh + a * dh - pt, iw = ow * sw + c * dw - pl;
                // Padding counts as zero, so a tap there is skipped. An output whose taps all fall
                // in padding keeps the bias alone, or zero without a bias.
                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                // The weight's second axis counts channels within the group (i), while the input
                // needs the absolute channel (gr * cig + i).
                acc += double(w[size_t(((o * cig + i) * KH + a) * KW + c)]) *
                       x[size_t(((n * Ci + gr * cig + i) * H + ih) * W + iw)];
              }
          y[size_t(((n * Co + o) * Ho + oh) * Wo + ow)] = float(acc);
        }
  return y;
}

// Transposed conv: input j adds w[i, o, k] x[i, j] to output j*s + k*d - pad.
std::vector<float> refConvT2d(const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>* b, int Ci, int H, int W, int Co, int KH,
                              int KW, int sh, int sw, int pt, int pl, int g, int Ho, int Wo) {
  // Kept in double until the end because many inputs add into the same output element. There is no
  // batch axis: the transposed cases have shapes that begin with the channels.
  std::vector<double> y(size_t(Co * Ho * Wo));
  int cig = Ci / g, cog = Co / g;
  // The bias goes in first, once for each output element. Added inside the loops below it would be
  // counted once for every tap that reaches the element.
  for (int o = 0; o < Co; ++o)
    for (int q = 0; q < Ho * Wo; ++q) y[size_t(o * Ho * Wo + q)] = b ? (*b)[size_t(o)] : 0.0;
  for (int i = 0; i < Ci; ++i) {
    // Here the group follows from the input channel, since the loops scatter from inputs to
    // outputs instead of gathering.
    int gr = i / cig;
    for (int oc = 0; oc < cog; ++oc)
      for (int a = 0; a < KH; ++a)
        for (int c = 0; c < KW; ++c)
          for (int ih = 0; ih < H; ++ih)
            for (int iw = 0; iw < W; ++iw) {
              // Neighbouring taps land on neighbouring outputs; the cases use no dilation. With
              // stride 4 and crop 2, input 1 sends tap 0 to output 1 * 4 + 0 - 2 = 2.
              int oh = ih * sh + a - pt, ow = iw * sw + c - pl;
              // Padding of a transposed convolution crops its output, so what lands before the
              // start or past the end is dropped.
              if (oh < 0 || oh >= Ho || ow < 0 || ow >= Wo) continue;
              int o = gr * cog + oc;
              // The weights are [input channel, output channel within the group, tap down, tap
              // across], with the input channel first, the reverse of refConv2d.
              y[size_t((o * Ho + oh) * Wo + ow)] +=
                  double(w[size_t(((i * cog + oc) * KH + a) * KW + c)]) *
                  x[size_t((i * H + ih) * W + iw)];
            }
  }
  return std::vector<float>(y.begin(), y.end());
}

// Matrix product of x [rows, in] with weights stored [out, in], plus a bias. The bias is a bare
// pointer so that callers can pass null for none, or a position inside a longer vector, as the
// recurrent cells do for their second half.
std::vector<float> refDense(const std::vector<float>& x, const std::vector<float>& w,
                            const float* b, int rows, int in, int out) {
  std::vector<float> y(size_t(rows * out));
  for (int r = 0; r < rows; ++r)
    for (int o = 0; o < out; ++o) {
      double acc = b ? b[o] : 0.0;
      for (int i = 0; i < in; ++i) acc += double(w[size_t(o * in + i)]) * x[size_t(r * in + i)];
      y[size_t(r * out + o)] = float(acc);
    }
  return y;
}

// m [rows, cols] -> [cols, rows].
std::vector<float> transposed(const std::vector<float>& m, int rows, int cols) {
  // rows and cols describe m as it comes in, not the result. For a 2 × 3 matrix, element (1, 0)
  // moves from index 3 to index 0 * 2 + 1 = 1.
  std::vector<float> t(m.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) t[size_t(c * rows + r)] = m[size_t(r * cols + c)];
  return t;
}

// The case once more with its input/hidden operands and output given
// features first ([features, batch]); the reference sees them transposed back.
OpCase featuresFirst(OpCase c, const std::vector<std::string>& names) {
  c.name += " features first";
  // Tells the op about the layout. The swapped shapes below must go with it, as the weights stay
  // as they were.
  c.attrs.push_back({"features_first", 1});
  // The batch size of each swapped input, noted before its shape is turned round. The reference
  // needs it later to undo the layout, since Values holds no shapes.
  std::map<std::string, int> rows;
  for (auto& in : c.inputs)
    if (std::find(names.begin(), names.end(), in.name) != names.end()) {
      rows[in.name] = int(in.shape[0]);
      in.shape = {in.shape[1], in.shape[0]};
    }
  // Each output is swapped, whatever names says, so a case passed here must have only
  // two-dimensional outputs that follow the layout.
  for (auto& o : c.outputs) o.shape = {o.shape[1], o.shape[0]};
  auto outs = c.outputs;
  // The capture copies the old reference before the assignment replaces it; calling c.reference
  // inside the body instead would recurse. The swapped output shapes are copied too, because c is
  // gone when the lambda runs.
  c.reference = [rows, outs, ref = c.reference](Values& v) {
    Values rowMajor = v;
    // The random values were drawn for the swapped shape [features, rows], so the first dimension
    // is the size divided by r. Only the named inputs are turned; the weights go through as
    // copied.
    for (const auto& [name, r] : rows)
      rowMajor[name] = transposed(v[name], int(v[name].size()) / r, r);
    auto y = ref(rowMajor);
    // The old reference answers in [rows, features], while outs holds [features, rows]. That is
    // why shape[1] is passed as the row count: a 4 × 5 result meets a shape of {5, 4}.
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = transposed(y[i], int(outs[i].shape[1]), int(outs[i].shape[0]));
    return y;
  };
  return c;
}

// The table that all the OpTest tests walk. A case's position in it selects its random seed and
// its model's file name, so inserting a case in the middle gives different random values to those
// after it; appending leaves them as they are.
std::vector<OpCase> cases() {
  std::vector<OpCase> c;
  // Adds an elementwise case over a fixed 2 × 3 × 5 input, where the op kind also serves as the
  // case's name. The function is copied into the reference, which outlives this call.
  auto unary = [&](std::string type, std::function<float(float)> f, std::vector<Attr> attrs = {},
                   float offset = 0) {
    c.push_back({type,
                 type,
                 {{"x", {2, 3, 5}}},
                 {},
                 {"x"},
                 attrs,
                 {{"y", {2, 3, 5}}},
                 [f](Values& v) {
                   std::vector<float> y;
                   for (float x : v["x"]) y.push_back(f(x));
                   return std::vector<std::vector<float>>{y};
                 },
                 offset});
  };
  unary("relu", [](float x) { return std::max(x, 0.0f); });
  unary("sigmoid", sigm);
  unary("tanh", [](float x) { return std::tanh(x); });
  unary("silu", [](float x) { return x * sigm(x); });
  unary("abs", [](float x) { return std::fabs(x); });
  // The offset moves the random inputs up towards positive values, because the square root of a
  // negative one would be NaN and could not be compared. The same holds for log below.
  unary(
      "sqrt", [](float x) { return std::sqrt(x); }, {}, 1.5f);
  unary("exp", [](float x) { return std::exp(x); });
  unary(
      "log", [](float x) { return std::log(x); }, {}, 1.5f);
  unary("neg", [](float x) { return -x; });
  unary("square", [](float x) { return x * x; });
  // Shifted away from zero, where a tiny change of the input would change the result without
  // bound.
  unary(
      "reciprocal", [](float x) { return 1.0f / x; }, {}, 1.5f);
  // The bounds lie at different distances from zero, so swapping or negating them would show in
  // the result.
  unary("clip", [](float x) { return std::clamp(x, -0.25f, 0.5f); },
        {{"min", -0.25}, {"max", 0.5}});
  // Multiplies first and adds after: an input of 1 gives 2.5, where adding first would give 1.5.
  unary("scale", [](float x) { return x * 3.0f - 0.5f; }, {{"mul", 3.0}, {"add", -0.5}});
  unary("leaky_relu", [](float x) { return x > 0 ? x : 0.2f * x; }, {{"alpha", 0.2}});

  // Adds a two-operand case. The output shape is passed in, so the broadcast rule is stated by
  // each case and not derived by the code under test.
  auto binary = [&](std::string name, std::string type, Shape a, Shape b, Shape out,
                    std::function<float(float, float)> f, float offset = 0) {
    c.push_back({name,
                 type,
                 {{"a", a}, {"b", b}},
                 {},
                 {"a", "b"},
                 {},
                 {{"y", out}},
                 [=](Values& v) {
                   // Index the broadcast by hand.
                   std::vector<float> y(size_t(elementCount(out)));
                   for (int64_t i = 0; i < elementCount(out); ++i) {
                     // Takes the flat output index apart from the last axis to the first and
                     // builds each operand's index beside it. For {3, 4} with b {3, 1}, i = 6 is
                     // column 2 of row 1: ia becomes 2 + 1 * 4 = 6 and ib becomes 0 + 1 * 1 = 1.
                     int64_t rem = i, ia = 0, ib = 0, sa = 1, sb = 1;
                     for (size_t k = 0; k < out.size(); ++k) {
                       size_t d = out.size() - 1 - k;
                       int64_t idx = rem % out[d];
                       rem /= out[d];
                       // Shapes align at their last axis, and an operand with fewer axes counts as
                       // having ones in front.
                       int64_t da = k < a.size() ? a[a.size() - 1 - k] : 1,
                               db = k < b.size() ? b[b.size() - 1 - k] : 1;
                       // An axis of length 1 is repeated, so the index does not move along it.
                       if (da > 1) ia += idx * sa;
                       if (db > 1) ib += idx * sb;
                       // Each stride grows by the operand's own dimension, not the output's. A
                       // repeated axis multiplies by 1 and leaves the stride alone.
                       sa *= da;
                       sb *= db;
                     }
                     y[size_t(i)] = f(v["a"][size_t(ia)], v["b"][size_t(ib)]);
                   }
                   return std::vector<std::vector<float>>{y};
                 },
                 offset});
  };
  binary("add same", "add", {2, 4}, {2, 4}, {2, 4}, std::plus<float>());
  binary("sub scalar", "sub", {2, 4}, {1}, {2, 4}, std::minus<float>());
  binary("mul channel", "mul", {3, 4}, {3, 1}, {3, 4}, std::multiplies<float>());
  // The offset applies to both operands, which keeps the divisors away from zero. The row {4} has
  // no leading axes and so repeats over 2 × 3 rows.
  binary("div row", "div", {2, 3, 4}, {4}, {2, 3, 4}, std::divides<float>(), 1.5f);
  // Dimensions both operands walk alike run as one: a per-channel scale over
  // maps, a row broadcast in the middle, and leading dimensions merged while
  // the last stays apart.
  binary("mul channel maps", "mul", {1, 3, 2, 4}, {3, 1, 1}, {1, 3, 2, 4},
         std::multiplies<float>());
  binary("add middle broadcast", "add", {2, 3, 4}, {2, 1, 4}, {2, 3, 4}, std::plus<float>());
  binary("sub outer and inner", "sub", {2, 3, 1}, {1, 1, 5}, {2, 3, 5}, std::minus<float>());
  // Both operands are repeated, each along the axis the other one has, so neither shape equals the
  // output's.
  binary("maximum both", "maximum", {3, 1}, {1, 4}, {3, 4},
         [](float x, float y) { return std::max(x, y); });
  binary("minimum scalar first", "minimum", {1}, {5}, {5},
         [](float x, float y) { return std::min(x, y); });
  // The base has to be positive, since a negative base with a fractional exponent gives NaN; the
  // offset shifts the exponents as well.
  binary(
      "pow", "pow", {2, 3}, {2, 3}, {2, 3}, [](float x, float y) { return std::pow(x, y); }, 1.5f);

  // The axis is in the middle, with 3 slices outside it and 2 elements inside. Neighbours along it
  // are therefore 2 apart and element (o, j, i) sits at o * 8 + j * 2 + i.
  c.push_back({"softmax",
               "softmax",
               {{"x", {3, 4, 2}}},
               {},
               {"x"},
               {{"axis", 1}},
               {{"y", {3, 4, 2}}},
               [](Values& v) {
                 std::vector<float> y(24);
                 for (int o = 0; o < 3; ++o)
                   for (int i = 0; i < 2; ++i) {
                     // The sum is taken apart for each (o, i) pair; the four values along the axis
                     // then add up to 1.
                     double s = 0;
                     for (int j = 0; j < 4; ++j) s += std::exp(v["x"][size_t(o * 8 + j * 2 + i)]);
                     for (int j = 0; j < 4; ++j)
                       y[size_t(o * 8 + j * 2 + i)] =
                           float(std::exp(v["x"][size_t(o * 8 + j * 2 + i)]) / s);
                   }
                 return std::vector<std::vector<float>>{y};
               }});
  for (auto [type, keep] : std::vector<std::pair<std::string, int>>{
           {"reduce_sum", 1}, {"reduce_mean", 0}, {"reduce_max", 1}}) {
    // keepdims changes only the shape, from {3, 2} to {3, 1, 2}; the six values and their order
    // are the same. The axis is given as -2, which in three dimensions is axis 1.
    Shape out = keep ? Shape{3, 1, 2} : Shape{3, 2};
    std::string t = type;
    c.push_back({type,
                 type,
                 {{"x", {3, 4, 2}}},
                 {},
                 {"x"},
                 {{"axis", -2}, {"keepdims", keep}},
                 {{"y", out}},
                 [t](Values& v) {
                   std::vector<float> y(6);
                   for (int o = 0; o < 3; ++o)
                     for (int i = 0; i < 2; ++i) {
                       // The maximum starts far below the inputs so that the first element
                       // replaces it, while sums and means start at zero.
                       float acc = t == "reduce_max" ? -1e30f : 0;
                       for (int j = 0; j < 4; ++j) {
                         float x = v["x"][size_t(o * 8 + j * 2 + i)];
                         acc = t == "reduce_max" ? std::max(acc, x) : acc + x;
                       }
                       // The mean divides only after the four elements are summed.
                       y[size_t(o * 2 + i)] = t == "reduce_mean" ? acc / 4 : acc;
                     }
                   return std::vector<std::vector<float>>{y};
                 }});
  }
  // Joined on an inner axis, so the parts alternate: for each of the two outer slices, 2 * 3 = 6
  // values from a and then 1 * 3 = 3 from b.
  c.push_back({"concat axis 1",
               "concat",
               {{"a", {2, 2, 3}}, {"b", {2, 1, 3}}},
               {},
               {"a", "b"},
               {{"axis", 1}},
               {{"y", {2, 3, 3}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int o = 0; o < 2; ++o) {
                   y.insert(y.end(), v["a"].begin() + o * 6, v["a"].begin() + o * 6 + 6);
                   y.insert(y.end(), v["b"].begin() + o * 3, v["b"].begin() + o * 3 + 3);
                 }
                 return std::vector<std::vector<float>>{y};
               }});
  // A negative end counts from the back and is exclusive: -1 over 7 elements is 6, so positions 1,
  // 3 and 5 are taken.
  c.push_back({"slice step",
               "slice",
               {{"x", {2, 7}}},
               {},
               {"x"},
               {{"axis", 1}, {"begin", 1}, {"end", -1}, {"step", 2}},
               {{"y", {2, 3}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int o = 0; o < 2; ++o)
                   for (int j = 1; j < 6; j += 2) y.push_back(v["x"][size_t(o * 7 + j)]);
                 return std::vector<std::vector<float>>{y};
               }});
  c.push_back({"pad reflect",
               "pad",
               {{"x", {2, 5}}},
               {},
               {"x"},
               {{"axis", 1}, {"before", 2}, {"after", 3}, {"mode", "reflect"}},
               {{"y", {2, 10}}},
               [](Values& v) {
                 std::vector<float> y;
                 // Reflection does not repeat the edge element. Two before and three after the
                 // positions 0 to 4 read 2 1 | 0 1 2 3 4 | 3 2 1.
                 int idx[] = {2, 1, 0, 1, 2, 3, 4, 3, 2, 1};
                 for (int o = 0; o < 2; ++o)
                   for (int j : idx) y.push_back(v["x"][size_t(o * 5 + j)]);
                 return std::vector<std::vector<float>>{y};
               }});
  // Leaves out both the mode and the amount after, so it relies on their defaults: a constant fill
  // and nothing behind. One row of 7 goes before the two input rows.
  c.push_back({"pad constant",
               "pad",
               {{"x", {2, 2}}},
               {},
               {"x"},
               {{"axis", 0}, {"before", 1}, {"value", 7.0}},
               {{"y", {3, 2}}},
               [](Values& v) {
                 std::vector<float> y{7, 7};
                 y.insert(y.end(), v["x"].begin(), v["x"].end());
                 return std::vector<std::vector<float>>{y};
               }});
  // Reflection of whole rows (the padded axis is not the last one).
  c.push_back({"pad reflect rows",
               "pad",
               {{"x", {3, 2}}},
               {},
               {"x"},
               {{"axis", 0}, {"before", 1}, {"after", 2}, {"mode", "reflect"}},
               {{"y", {6, 2}}},
               [](Values& v) {
                 std::vector<float> y;
                 // The rows in output order: 1 row reflected in front, the three input rows, then
                 // 2 reflected behind, again without repeating an edge.
                 for (int j : {1, 0, 1, 2, 1, 0})
                   for (int k = 0; k < 2; ++k) y.push_back(v["x"][size_t(j * 2 + k)]);
                 return std::vector<std::vector<float>>{y};
               }});
  c.push_back({"transpose matrix",
               "transpose",
               {{"x", {3, 5}}},
               {},
               {"x"},
               {{"perm", {1, 0}}},
               {{"y", {5, 3}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int j = 0; j < 5; ++j)
                   for (int i = 0; i < 3; ++i) y.push_back(v["x"][size_t(i * 5 + j)]);
                 return std::vector<std::vector<float>>{y};
               }});
  // Axis d of the output is axis perm[d] of the input, so {2, 3, 4} becomes {4, 2, 3}. The loops
  // run in output order (k, i, j), while the index uses the input's strides 12, 4 and 1.
  c.push_back({"transpose",
               "transpose",
               {{"x", {2, 3, 4}}},
               {},
               {"x"},
               {{"perm", {2, 0, 1}}},
               {{"y", {4, 2, 3}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int k = 0; k < 4; ++k)
                   for (int i = 0; i < 2; ++i)
                     for (int j = 0; j < 3; ++j) y.push_back(v["x"][size_t(i * 12 + j * 4 + k)]);
                 return std::vector<std::vector<float>>{y};
               }});
  // Larger maps: whole 8 × 8 tiles and the edges around them, matrix by
  // matrix over a leading axis (two input axes that stay together become one);
  // and a permutation that keeps the innermost axis, copied in runs.
  // Pairs split into two rows and two rows joined into pairs (a spectrum's real and imaginary
  // parts), in whole vectors and a tail, or a tail alone; unit axes dropped first.
  for (auto [xs, perm] : {std::pair<Shape, std::vector<int64_t>>{{2, 20, 3, 11}, {0, 2, 3, 1}},
                          {{1, 64, 3, 16}, {0, 2, 3, 1}},
                          {{3, 4, 5}, {1, 0, 2}},
                          {{21, 2}, {1, 0}},
                          {{2, 21}, {1, 0}},
                          {{1, 19, 1, 2}, {3, 1, 0, 2}},
                          {{2, 3}, {1, 0}}}) {
    // For example {2, 20, 3, 11} with {0, 2, 3, 1} gives {2, 3, 11, 20}.
    Shape ys(xs.size());
    for (size_t i = 0; i < perm.size(); ++i) ys[i] = xs[size_t(perm[i])];
    c.push_back({"transpose " + formatShape(xs),
                 "transpose",
                 {{"x", xs}},
                 {},
                 {"x"},
                 {{"perm", perm}},
                 {{"y", ys}},
                 [xs, ys, perm](Values& v) {
                   // Row-major strides of the input, built from the back: {3, 4, 5} gives {20, 5,
                   // 1}.
                   std::vector<int64_t> stride(xs.size(), 1);
                   for (int i = int(xs.size()) - 2; i >= 0; --i)
                     stride[size_t(i)] = stride[size_t(i) + 1] * xs[size_t(i) + 1];
                   std::vector<float> y(size_t(elementCount(ys)));
                   for (int64_t o = 0; o < elementCount(ys); ++o) {
                     // Takes the output index apart and moves each coordinate to its input axis.
                     // For {3, 4, 5} with {1, 0, 2} the output is {4, 3, 5}; o = 17 is (1, 0, 2),
                     // which reads input (0, 1, 2) at 5 + 2 = 7.
                     int64_t rem = o, src = 0;
                     for (int d = int(ys.size()) - 1; d >= 0; --d) {
                       src += rem % ys[size_t(d)] * stride[size_t(perm[size_t(d)])];
                       rem /= ys[size_t(d)];
                     }
                     y[size_t(o)] = v["x"][size_t(src)];
                   }
                   return std::vector<std::vector<float>>{y};
                 }});
  }
  // The -1 stands for whatever is left: 24 elements over 4 rows gives 6. The data stay in order,
  // so the input itself is the expected output.
  c.push_back({"reshape",
               "reshape",
               {{"x", {2, 3, 4}}},
               {},
               {"x"},
               {{"shape", {4, -1}}},
               {{"y", {4, 6}}},
               [](Values& v) { return std::vector<std::vector<float>>{v["x"]}; }});
  c.push_back({"identity", "identity", {{"x", {5}}}, {}, {"x"}, {}, {{"y", {5}}}, [](Values& v) {
                 return std::vector<std::vector<float>>{v["x"]};
               }});

  c.push_back({"linear batch",
               "linear",
               {{"x", {3, 5}}},
               {{"W", {4, 5}}, {"b", {4}}},
               {"x", "W", "b"},
               {},
               {{"y", {3, 4}}},
               [](Values& v) {
                 return std::vector<std::vector<float>>{
                     refDense(v["x"], v["W"], v["b"].data(), 3, 5, 4)};
               }});
  // All leading axes count as rows, so 2 × 20 is one product of 40 rows. None of 20, 33 and 21
  // hides a swapped dimension by being equal to another.
  c.push_back({"linear many rows",
               "linear",
               {{"x", {2, 20, 33}}},
               {{"W", {21, 33}}, {"b", {21}}},
               {"x", "W", "b"},
               {},
               {{"y", {2, 20, 21}}},
               [](Values& v) {
                 return std::vector<std::vector<float>>{
                     refDense(v["x"], v["W"], v["b"].data(), 40, 33, 21)};
               }});
  // A single row and no bias: the op gets two operands only, and the reference gets null.
  c.push_back({"linear vector",
               "linear",
               {{"x", {1, 1, 37}}},
               {{"W", {19, 37}}},
               {"x", "W"},
               {},
               {{"y", {1, 1, 19}}},
               [](Values& v) {
                 return std::vector<std::vector<float>>{
                     refDense(v["x"], v["W"], nullptr, 1, 37, 19)};
               }});
  // The last two values are the offset and halfWeights. The reference needs no change for this,
  // because write() rounds the weights through float16 before it stores them in the values.
  c.push_back({"linear vector half weights",
               "linear",
               {{"x", {1, 37}}},
               {{"W", {19, 37}}, {"b", {19}}},
               {"x", "W", "b"},
               {},
               {{"y", {1, 19}}},
               [](Values& v) {
                 return std::vector<std::vector<float>>{
                     refDense(v["x"], v["W"], v["b"].data(), 1, 37, 19)};
               },
               0,
               true});
  // b is stored as [5, 4] for each batch, so its row j already is the column the product needs,
  // and both factors are read along k without a stride.
  c.push_back({"matmul transpose_b",
               "matmul",
               {{"a", {2, 3, 4}}, {"b", {2, 5, 4}}},
               {},
               {"a", "b"},
               {{"transpose_b", 1}},
               {{"y", {2, 3, 5}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int n = 0; n < 2; ++n)
                   for (int i = 0; i < 3; ++i)
                     for (int j = 0; j < 5; ++j) {
                       double acc = 0;
                       for (int k = 0; k < 4; ++k)
                         acc += double(v["a"][size_t(n * 12 + i * 4 + k)]) *
                                v["b"][size_t(n * 20 + j * 4 + k)];
                       y.push_back(float(acc));
                     }
                 return std::vector<std::vector<float>>{y};
               }});
  // B is a weight with no batch axis and serves both batches, so a's 2 × 3 rows are treated as
  // six.
  c.push_back({"matmul shared b",
               "matmul",
               {{"a", {2, 3, 4}}},
               {{"B", {4, 2}}},
               {"a", "B"},
               {},
               {{"y", {2, 3, 2}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int r = 0; r < 6; ++r)
                   for (int j = 0; j < 2; ++j) {
                     double acc = 0;
                     for (int k = 0; k < 4; ++k)
                       acc += double(v["a"][size_t(r * 4 + k)]) * v["B"][size_t(k * 2 + j)];
                     y.push_back(float(acc));
                   }
                 return std::vector<std::vector<float>>{y};
               }});
  // One row and several rows as separate cases. The 12 inputs are split into 4 groups of 3, and
  // each group yields 2 of the 8 outputs from its own matrix.
  for (int rows : {1, 3}) {
    c.push_back({"grouped_linear rows " + std::to_string(rows),
                 "grouped_linear",
                 {{"x", {rows, 12}}},
                 {{"W", {4, 3, 2}}},
                 {"x", "W"},
                 {},
                 {{"y", {rows, 8}}},
                 [rows](Values& v) {
                   std::vector<float> y;
                   for (int r = 0; r < rows; ++r)
                     for (int g = 0; g < 4; ++g)
                       for (int h = 0; h < 2; ++h) {
                         double acc = 0;
                         // A group's matrix is stored [in, out], the other way round from linear's
                         // [out, in], so the input index i multiplies the inner size 2.
                         for (int i = 0; i < 3; ++i)
                           acc += double(v["x"][size_t(r * 12 + g * 3 + i)]) *
                                  v["W"][size_t((g * 3 + i) * 2 + h)];
                         y.push_back(float(acc));
                       }
                   return std::vector<std::vector<float>>{y};
                 }});
  }

  // Products large enough that the matrix library would want a packing space
  // beyond its stack limit: the runtime must have planned it at load.
  c.push_back({"linear large",
               "linear",
               {{"x", {300, 256}}},
               {{"W", {256, 256}}, {"b", {256}}},
               {"x", "W", "b"},
               {},
               {{"y", {300, 256}}},
               [](Values& v) {
                 return std::vector<std::vector<float>>{
                     refDense(v["x"], v["W"], v["b"].data(), 300, 256, 256)};
               }});
  for (bool tb : {false, true}) {
    // Three different sizes, so a product with two of them mixed up cannot match by accident.
    const int M = 200, K = 192, N = 256;
    // The same N columns of length K, stored along rows when the op is asked to transpose b.
    Shape bs = tb ? Shape{1, N, K} : Shape{1, K, N};
    c.push_back({std::string("matmul large") + (tb ? " transpose_b" : ""),
                 "matmul",
                 {{"a", {1, M, K}}, {"b", bs}},
                 {},
                 {"a", "b"},
                 {{"transpose_b", tb ? 1 : 0}},
                 {{"y", {1, M, N}}},
                 [=](Values& v) {
                   std::vector<float> y;
                   for (int i = 0; i < M; ++i)
                     for (int j = 0; j < N; ++j) {
                       double acc = 0;
                       // With tb, element k of column j is at j * K + k; without it, at k * N + j.
                       for (int k = 0; k < K; ++k)
                         acc += double(v["a"][size_t(i * K + k)]) *
                                v["b"][size_t(tb ? j * K + k : k * N + j)];
                       y.push_back(float(acc));
                     }
                   return std::vector<std::vector<float>>{y};
                 }});
  }
  c.push_back({"grouped_linear large",
               "grouped_linear",
               {{"x", {256, 512}}},
               {{"W", {2, 256, 256}}},
               {"x", "W"},
               {},
               {{"y", {256, 512}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int r = 0; r < 256; ++r)
                   for (int g = 0; g < 2; ++g)
                     for (int h = 0; h < 256; ++h) {
                       double acc = 0;
                       for (int i = 0; i < 256; ++i)
                         acc += double(v["x"][size_t(r * 512 + g * 256 + i)]) *
                                v["W"][size_t((g * 256 + i) * 256 + h)];
                       y.push_back(float(acc));
                     }
                 return std::vector<std::vector<float>>{y};
               }});

  // Windowed spectra of overlapping frames (batched), against the DFT summed directly; the
  // smallest window too, one whose first radix-4 step is its whole transform, and Silero's.
  for (const auto& [nFft, hop, length] :
       std::vector<std::array<int, 3>>{{16, 6, 40}, {4, 1, 6}, {8, 3, 20}, {256, 128, 640}}) {
    // Only whole frames count, and a real input needs only the bins from 0 to the middle. The case
    // 16, 6, 40 gives (40 - 16) / 6 + 1 = 5 frames of 9 bins, and 256, 128, 640 gives 4 frames of
    // 129.
    const int frames = (length - nFft) / hop + 1, bins = nFft / 2 + 1;
    c.push_back({"stft_magnitude " + std::to_string(nFft),
                 "stft_magnitude",
                 {{"x", {2, 1, length}}},
                 {{"w", {nFft}}},
                 {"x", "w"},
                 {{"hop", hop}},
                 {{"y", {2, bins, frames}}},
                 [=](Values& v) {
                   std::vector<float> y(size_t(2 * bins * frames));
                   const double pi = 3.14159265358979323846;
                   for (int b = 0; b < 2; ++b)
                     for (int t = 0; t < frames; ++t)
                       for (int k = 0; k < bins; ++k) {
                         double re = 0, im = 0;
                         for (int i = 0; i < nFft; ++i) {
                           // The window is applied before the transform, and i counts from the
                           // start of the frame. Counting from the start of the signal would only
                           // turn the phase, which the magnitude drops.
                           const double a =
                               double(v["w"][size_t(i)]) * v["x"][size_t(b * length + t * hop + i)];
                           re += a * std::cos(2 * pi * k * i / nFft);
                           im -= a * std::sin(2 * pi * k * i / nFft);
                         }
                         // Bins come before frames in the output: one bin's values over time lie
                         // next to each other.
                         y[size_t((b * bins + k) * frames + t)] = float(std::hypot(re, im));
                       }
                   return std::vector<std::vector<float>>{y};
                 }});
  }
  // A convolution described in two dimensions, whichever op it is for. A 1-D case must keep H, KH,
  // sh and dh at 1 and pt and pb at 0: the op receives only the values across, while the reference
  // uses them all.
  struct ConvCase {
    std::string name;
    // Batch, input channels, height, width, output channels, kernel, strides, padding (top,
    // bottom, left, right), dilations and groups. Ci and Co must both be multiples of g.
    int B, Ci, H, W, Co, KH, KW, sh, sw, pt, pb, pl, pr, dh, dw, g;
    bool twoD, bias;
    bool silu = false;  // fused activation; inputs then offset so outputs reach far past ±9
    int joinedAt = 0;   // the input joined in the model from two parts (OpCase::joinedAt)
  };
  // The rows are positional. The first one reads as batch 1, 2 channels of 1 × 32, 6 output
  // channels, kernel 1 × 8, strides 1 and 4, padding 0, 0, 2, 2, dilations 1 and 1, one group,
  // then 1-D with a bias.
  std::vector<ConvCase> convs = {
      {"conv1d stride 4 pad 2", 1, 2, 1, 32, 6, 1, 8, 1, 4, 0, 0, 2, 2, 1, 1, 1, false, true},
      // Strided rows of more positions: each padded row split into its phases, read in place
      // (stride 4 in vectors of eight phase groups and a tail, with edges padded on both sides;
      // stride 2 dilated; stride 3 grouped; padding wider than the stride).
      {"conv1d stride 4 phases silu",
       1,
       2,
       1,
       150,
       7,
       1,
       8,
       1,
       4,
       0,
       0,
       2,
       2,
       1,
       1,
       1,
       false,
       true,
       true},
      {"conv1d stride 2 phases dilated batch", 2, 3, 1, 61, 5, 1, 3, 1, 2, 0, 0, 1, 0, 1, 2, 1,
       false, true},
      {"conv1d stride 3 phases grouped", 1, 4, 1, 70, 4, 1, 5, 1, 3, 0, 0, 3, 1, 1, 1, 2, false,
       false},
      {"conv1d stride 4 phases wide pad", 1, 1, 1, 90, 3, 1, 12, 1, 4, 0, 0, 5, 5, 1, 1, 1, false,
       true},
      {"conv1d stride 2 pad 1 batch", 2, 3, 1, 9, 4, 1, 3, 1, 2, 0, 0, 1, 1, 1, 1, 1, false, true},
      {"conv1d grouped dilated", 1, 4, 1, 10, 6, 1, 3, 1, 1, 0, 0, 2, 2, 1, 2, 2, false, false},
      {"conv1d depthwise stride 2", 1, 5, 1, 8, 5, 1, 3, 1, 2, 0, 0, 1, 1, 1, 1, 5, false, false},
      {"conv1d pointwise", 1, 6, 1, 7, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, false, true},
      // Outputs wide enough for the column-matrix and the row-by-tap depthwise paths.
      {"conv1d grouped dilated strided wide", 2, 4, 1, 75, 6, 1, 3, 1, 2, 0, 0, 3, 1, 1, 2, 2,
       false, true},
      {"conv2d depthwise dilated wide", 1, 3, 4, 41, 3, 3, 3, 1, 1, 1, 0, 2, 3, 1, 2, 3, true,
       true},
      {"conv2d depthwise strided wide", 1, 2, 3, 50, 2, 2, 5, 2, 3, 1, 1, 4, 0, 1, 1, 2, true,
       false},
      {"conv2d causal time", 1, 1, 4, 8, 5, 3, 3, 1, 1, 0, 0, 1, 1, 1, 1, 1, true, true},
      {"conv2d grouped", 1, 2, 3, 6, 4, 3, 3, 1, 1, 0, 0, 1, 1, 1, 1, 2, true, false},
      {"conv2d strided", 2, 3, 5, 6, 2, 2, 3, 2, 2, 1, 0, 1, 0, 1, 1, 1, true, true},
      {"conv2d depthwise", 1, 4, 3, 5, 4, 1, 3, 1, 2, 0, 0, 1, 1, 1, 1, 4, true, true},
      {"conv1d pointwise large", 1, 256, 1, 512, 256, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, false, true},
      {"conv2d large", 1, 64, 32, 32, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, true},
      // The column matrix: 2-D at a stride (SiLU after), and at stride 1 where the padded image
      // would hold more (four outputs from each input channel; grouped, batched).
      {"conv2d column matrix strided silu",
       1,
       3,
       6,
       20,
       4,
       3,
       3,
       2,
       2,
       1,
       1,
       1,
       1,
       1,
       1,
       1,
       true,
       true,
       true},
      {"conv2d column matrix grouped batch", 2, 2, 4, 10, 8, 2, 2, 1, 1, 0, 0, 0, 0, 1, 1, 2, true,
       false},
      // Rows read in place (one output row at stride 1): dilated, grouped, batched; a 2-D one-row
      // case.
      {"conv1d dilated grouped wide", 2, 6, 1, 45, 4, 1, 3, 1, 1, 0, 0, 3, 1, 1, 2, 2, false, true},
      {"conv2d one row", 1, 3, 1, 40, 5, 1, 4, 1, 1, 0, 0, 2, 1, 1, 1, 1, true, true},
      // Few positions over one unpadded input channel per group: overlapping windows read in
      // place (batched; grouped).
      {"conv1d windows in place", 2, 1, 1, 40, 5, 1, 16, 1, 8, 0, 0, 0, 0, 1, 1, 1, false, true},
      {"conv1d grouped windows in place", 1, 2, 1, 30, 4, 1, 12, 1, 6, 0, 0, 0, 0, 1, 1, 2, false,
       false},
      // One row of a 2-D convolution padded above or below: rows of outputs from the padding
      // alone (the bias), beside the row's own (at a stride down, only those).
      {"conv2d one row padded above", 1, 1, 1, 8, 2, 1, 3, 1, 1, 1, 0, 0, 0, 1, 1, 1, true, true},
      {"conv2d one row padded, strided down", 1, 2, 1, 9, 4, 1, 4, 2, 2, 1, 1, 0, 0, 1, 1, 2, true,
       true},
      // One tap across at stride 1, no padding: each (channel, tap down) a run of the input read
      // in place (dilated, grouped, batched).
      {"conv2d tall taps in place", 1, 4, 6, 20, 4, 3, 1, 1, 1, 0, 0, 0, 0, 2, 1, 2, true, true},
      {"conv2d tall taps batch", 2, 8, 7, 24, 4, 5, 1, 1, 1, 0, 0, 0, 0, 1, 1, 2, true, false},
      // Stride 1 with many input channels to few outputs: the input padded once and read in
      // place, the columns past each output row left out (batched; dilated, grouped, padded
      // above).
      {"conv2d padded image", 2, 16, 5, 20, 1, 1, 3, 1, 1, 0, 0, 1, 1, 1, 1, 1, true, true},
      {"conv2d padded image dilated grouped", 1, 8, 4, 16, 2, 2, 3, 1, 1, 1, 0, 2, 2, 1, 2, 2, true,
       false},
      // Three taps across in one pass: dilated, at stride 2, over a row shorter than the window.
      {"conv1d depthwise three taps dilated", 2, 3, 1, 30, 3, 1, 3, 1, 1, 0, 0, 1, 3, 1, 2, 3,
       false, true},
      {"conv1d depthwise three taps short row", 1, 3, 1, 2, 3, 1, 3, 1, 2, 0, 0, 2, 2, 1, 2, 3,
       false, true},
      // Few positions of a 1-D convolution from weights packed in panels, the input padded once
      // and read in place: Silero's layers (129 channels to 128 over four positions; stride 2 down
      // to one position), batched and dilated, outputs not a whole number of vectors.
      {"conv1d few positions many channels", 1, 129, 1, 4, 128, 1, 3, 1, 1, 0, 0, 1, 1, 1, 1, 1,
       false, true},
      {"conv1d few positions to one", 2, 64, 1, 2, 70, 1, 3, 1, 2, 0, 0, 1, 1, 1, 1, 1, false,
       true},
      {"conv1d few positions dilated", 2, 7, 1, 9, 19, 1, 3, 1, 2, 0, 0, 2, 1, 1, 2, 1, false,
       false},
      // Three taps over rows of whole vectors of outputs (at stride 1 and 2): one vector a row
      // (both row ends in it), then three (first, inner, last), batched; SiLU after.
      {"conv2d depthwise three taps rows of 8", 2, 3, 3, 8, 3, 1, 3, 1, 1, 0, 0, 1, 1, 1, 1, 3,
       true, true},
      {"conv2d depthwise three taps rows of 24", 1, 2, 2, 24, 2, 1, 3, 1, 1, 0, 0, 1, 1, 1, 1, 2,
       true, false},
      {"conv2d depthwise three taps stride 2 rows of 8", 2, 4, 3, 16, 4, 1, 3, 1, 2, 0, 0, 1, 1, 1,
       1, 4, true, true},
      {"conv2d depthwise three taps stride 2 rows of 24", 1, 2, 2, 48, 2, 1, 3, 1, 2, 0, 0, 1, 1, 1,
       1, 2, true, false},
      {"conv1d depthwise three taps vectors silu",
       1,
       4,
       1,
       32,
       4,
       1,
       3,
       1,
       2,
       0,
       0,
       1,
       1,
       1,
       1,
       4,
       false,
       true,
       true},
      // SiLU fused on each path: rows in place, padded image, pointwise product, depthwise,
      // few positions.
      {"conv1d silu", 2, 5, 1, 75, 13, 1, 3, 1, 1, 0, 0, 1, 1, 1, 1, 1, false, true, true},
      {"conv2d silu", 1, 2, 3, 20, 3, 2, 3, 1, 1, 1, 0, 1, 1, 1, 1, 1, true, true, true},
      {"conv1d pointwise silu",
       1,
       24,
       1,
       40,
       7,
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       0,
       1,
       1,
       1,
       false,
       true,
       true},
      {"conv1d depthwise silu", 1, 4, 1, 50, 4, 1, 3, 1, 1, 0, 0, 1, 1, 1, 1, 4, false, true, true},
      {"conv1d few positions silu",
       1,
       9,
       1,
       5,
       21,
       1,
       3,
       1,
       1,
       0,
       0,
       1,
       1,
       1,
       1,
       1,
       false,
       true,
       true},
      {"conv2d few positions silu",
       1,
       6,
       3,
       3,
       5,
       3,
       3,
       1,
       1,
       1,
       1,
       1,
       1,
       1,
       1,
       1,
       true,
       false,
       true},
      // A concatenation of channels read only by the convolution, its parts read in place: a
      // pointwise product and one row at stride 1 (SiLU after).
      {"conv1d pointwise from parts",
       1,
       8,
       1,
       40,
       5,
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       0,
       1,
       1,
       1,
       false,
       true,
       false,
       3},
      {"conv1d taps from parts",
       1,
       8,
       1,
       40,
       5,
       1,
       3,
       1,
       1,
       0,
       0,
       1,
       1,
       1,
       1,
       1,
       false,
       true,
       true,
       5},
  };
  for (const auto& cc : convs) {
    // The dilated kernel spans d * (K - 1) + 1 positions, and the division rounds down, dropping a
    // last partial step. Width 32 with padding 2 + 2, kernel 8 and stride 4 gives (36 - 7 - 1) / 4
    // + 1 = 8.
    int Ho = (cc.H + cc.pt + cc.pb - cc.dh * (cc.KH - 1) - 1) / cc.sh + 1;
    int Wo = (cc.W + cc.pl + cc.pr - cc.dw * (cc.KW - 1) - 1) / cc.sw + 1;
    // The 1-D op takes the same values without the height axis, which has length 1, so the flat
    // data serve both forms.
    Shape xs = cc.twoD ? Shape{cc.B, cc.Ci, cc.H, cc.W} : Shape{cc.B, cc.Ci, cc.W};
    // The second axis holds the channels of one group only: a depthwise case has 1 there.
    Shape ws =
        cc.twoD ? Shape{cc.Co, cc.Ci / cc.g, cc.KH, cc.KW} : Shape{cc.Co, cc.Ci / cc.g, cc.KW};
    Shape ys = cc.twoD ? Shape{cc.B, cc.Co, Ho, Wo} : Shape{cc.B, cc.Co, Wo};
    std::vector<Attr> attrs = {{"groups", cc.g}};
    if (cc.twoD) {
      attrs.push_back({"stride", {cc.sh, cc.sw}});
      // Padding is given as begin and end of each axis in turn, not as all begins and then all
      // ends.
      attrs.push_back({"pad", {cc.pt, cc.pb, cc.pl, cc.pr}});
      attrs.push_back({"dilation", {cc.dh, cc.dw}});
    } else {
      attrs.push_back({"stride", {cc.sw}});
      attrs.push_back({"pad", {cc.pl, cc.pr}});
      attrs.push_back({"dilation", {cc.dw}});
    }
    if (cc.silu) attrs.push_back({"activation", "silu"});
    // The bias is a third operand that is simply absent when not wanted, so weights and operands
    // must be extended together.
    std::vector<Spec> weights = {{"W", ws}};
    std::vector<std::string> operands = {"x", "W"};
    if (cc.bias) {
      weights.push_back({"b", {cc.Co}});
      operands.push_back("b");
    }
    c.push_back({cc.name,
                 cc.twoD ? "conv2d" : "conv1d",
                 {{"x", xs}},
                 weights,
                 operands,
                 attrs,
                 {{"y", ys}},
                 [cc, Ho, Wo](Values& v) {
                   // Only the padding before the image is passed. The padding behind it acts
                   // through Ho and Wo alone, since taps past the end are skipped anyway.
                   auto y = refConv2d(v["x"], v["W"], cc.bias ? &v["b"] : nullptr, cc.B, cc.Ci,
                                      cc.H, cc.W, cc.Co, cc.KH, cc.KW, cc.sh, cc.sw, cc.pt, cc.pl,
                                      cc.dh, cc.dw, cc.g, Ho, Wo);
                   // The activation follows the bias, as the op applies it to the finished sum: e
                   // becomes e * sigm(e).
                   if (cc.silu)
                     for (float& e : y) e *= sigm(e);
                   return std::vector<std::vector<float>>{y};
                 },
                 cc.silu ? -6.0f : 0.0f});
    // Set on the finished entry because it is the last field; the half-weights flag in between
    // keeps its default.
    c.back().joinedAt = cc.joinedAt;
  }
  // As ConvCase, but without batch and dilation, and with oph and opw as the extra output
  // positions down and across. The input channel count comes first, and Ci and Co must both be
  // multiples of g.
  struct ConvTCase {
    std::string name;
    int Ci, H, W, Co, KH, KW, sh, sw, pt, pb, pl, pr, oph, opw, g;
    bool twoD, bias;
  };
  // Positional again. The first row is 6 channels of 1 × 16 to 2 channels, kernel 1 × 8, strides 1
  // and 4, crops 0, 0, 2, 2, no output padding, one group, 1-D with a bias.
  std::vector<ConvTCase> convts = {
      {"conv_transpose1d stride 4 crop 2", 6, 1, 16, 2, 1, 8, 1, 4, 0, 0, 2, 2, 0, 0, 1, false,
       true},
      // One row at a stride: each phase of the output summed in a run of its own, then joined
      // (stride 4 with a tail after the whole groups of phases, stride 2 grouped, stride 3 with
      // one phase no tap reaches: the bias alone).
      {"conv_transpose1d stride 4 phases tail", 5, 1, 21, 3, 1, 8, 1, 4, 0, 0, 2, 1, 0, 2, 1, false,
       true},
      {"conv_transpose1d stride 2 phases grouped", 4, 1, 19, 6, 1, 5, 1, 2, 0, 0, 1, 2, 0, 0, 2,
       false, true},
      {"conv_transpose1d stride 3 phase without taps", 3, 1, 10, 2, 1, 2, 1, 3, 0, 0, 0, 0, 0, 0, 1,
       false, true},
      {"conv_transpose1d depthwise stride 2", 4, 1, 8, 4, 1, 3, 1, 2, 0, 0, 1, 1, 0, 1, 4, false,
       false},
      {"conv_transpose2d grouped", 4, 2, 3, 6, 2, 3, 1, 2, 0, 0, 1, 0, 0, 1, 2, true, true},
      // Depthwise at stride 2 across, one tap down: even and odd outputs gathered apart (rows
      // of even and of odd length).
      {"conv_transpose2d depthwise across even", 3, 4, 9, 3, 1, 4, 1, 2, 0, 0, 2, 1, 0, 1, 3, true,
       true},
      {"conv_transpose2d depthwise across odd", 3, 2, 9, 3, 1, 4, 1, 2, 0, 0, 2, 2, 0, 1, 3, true,
       false},
      {"conv_transpose2d large", 256, 8, 64, 64, 1, 3, 1, 2, 0, 0, 1, 1, 0, 1, 1, true, true},
      // Three taps doubling rows of whole vectors: one vector a row (each the row's last),
      // then three (the first two reading past their own lanes into the next).
      {"conv_transpose2d depthwise doubling rows of 8", 5, 3, 8, 5, 1, 3, 1, 2, 0, 0, 1, 1, 0, 1, 5,
       true, true},
      {"conv_transpose2d depthwise doubling rows of 24", 4, 2, 24, 4, 1, 3, 1, 2, 0, 0, 1, 1, 0, 1,
       4, true, false},
      // Depthwise with two taps down: each tap added into the output rows.
      {"conv_transpose2d depthwise two taps down", 3, 3, 5, 3, 2, 3, 1, 1, 0, 0, 1, 1, 0, 0, 3,
       true, true},
  };
  for (const auto& t : convts) {
    // The inverse of the size rule for convolutions: the last input starts at (n - 1) * stride and
    // its kernel reaches K further, less the crops. Width 16 at stride 4, kernel 8 and crops of 2
    // gives 60 + 8 - 4 = 64.
    int Ho = (t.H - 1) * t.sh + t.KH - t.pt - t.pb + t.oph;
    int Wo = (t.W - 1) * t.sw + t.KW - t.pl - t.pr + t.opw;
    Shape xs = t.twoD ? Shape{t.Ci, t.H, t.W} : Shape{t.Ci, t.W};
    // Input channels come first here and output channels are counted per group, the opposite of
    // the weights of conv1d and conv2d.
    Shape ws = t.twoD ? Shape{t.Ci, t.Co / t.g, t.KH, t.KW} : Shape{t.Ci, t.Co / t.g, t.KW};
    Shape ys = t.twoD ? Shape{t.Co, Ho, Wo} : Shape{t.Co, Wo};
    std::vector<Attr> attrs = {{"groups", t.g}};
    if (t.twoD) {
      attrs.push_back({"stride", {t.sh, t.sw}});
      attrs.push_back({"pad", {t.pt, t.pb, t.pl, t.pr}});
      // Lengthens the output at its end only. It is needed because a stride above 1 lets several
      // output sizes correspond to one input size. Positions added beyond the reach of the last
      // tap hold the bias alone.
      attrs.push_back({"output_padding", {t.oph, t.opw}});
    } else {
      attrs.push_back({"stride", {t.sw}});
      attrs.push_back({"pad", {t.pl, t.pr}});
      attrs.push_back({"output_padding", {t.opw}});
    }
    std::vector<Spec> weights = {{"W", ws}};
    std::vector<std::string> operands = {"x", "W"};
    if (t.bias) {
      weights.push_back({"b", {t.Co}});
      operands.push_back("b");
    }
    c.push_back({t.name,
                 t.twoD ? "conv_transpose2d" : "conv_transpose1d",
                 {{"x", xs}},
                 weights,
                 operands,
                 attrs,
                 {{"y", ys}},
                 [t, Ho, Wo](Values& v) {
                   return std::vector<std::vector<float>>{
                       refConvT2d(v["x"], v["W"], t.bias ? &v["b"] : nullptr, t.Ci, t.H, t.W, t.Co,
                                  t.KH, t.KW, t.sh, t.sw, t.pt, t.pl, t.g, Ho, Wo)};
                 }});
  }

  struct CellCase {
    int rows, I, H;
    bool half;
  };
  for (auto [rows, I, H, half] :
       {CellCase{1, 6, 5, false}, CellCase{4, 6, 5, false}, CellCase{1, 19, 9, true},
        CellCase{64, 128, 128, false}, CellCase{12, 20, 100, true},
        // Float weights over a few rows: both products as one from panels (Silero's cell; four
        // gates of 37, no whole number of vectors).
        CellCase{1, 128, 128, false}, CellCase{3, 40, 37, false}}) {
    // The three gates are stacked in blocks of H rows in W and R. B holds the 3 * H biases of the
    // input product followed by the 3 * H of the recurrent one.
    c.push_back({"gru rows " + std::to_string(rows) + " hidden " + std::to_string(H) +
                     (half ? " half weights" : ""),
                 "gru",
                 {{"x", {rows, I}}, {"h", {rows, H}}},
                 {{"W", {3 * H, I}}, {"R", {3 * H, H}}, {"B", {6 * H}}},
                 {"x", "h", "W", "R", "B"},
                 {},
                 {{"y", {rows, H}}},
                 [=](Values& v) {
                   auto gx = refDense(v["x"], v["W"], v["B"].data(), rows, I, 3 * H);
                   auto gh = refDense(v["h"], v["R"], v["B"].data() + 3 * H, rows, H, 3 * H);
                   std::vector<float> y;
                   for (int r = 0; r < rows; ++r)
                     for (int i = 0; i < H; ++i) {
                       size_t o = size_t(r * 3 * H);
                       // The gate blocks lie in the order update, reset, candidate, so gate k of
                       // unit i in a row is at k * H + i.
                       float z = sigm(gx[o + size_t(i)] + gh[o + size_t(i)]);
                       float rr = sigm(gx[o + size_t(H + i)] + gh[o + size_t(H + i)]);
                       // The reset gate scales the recurrent product after its bias is added, not
                       // the state before the product. The two forms give different results, and
                       // this one allows R * h to be computed once for all gates.
                       float n =
                           std::tanh(gx[o + size_t(2 * H + i)] + rr * gh[o + size_t(2 * H + i)]);
                       // z is the share of the old state that is kept: with z = 1 the state passes
                       // through unchanged, with z = 0 it becomes n.
                       y.push_back((1 - z) * n + z * v["h"][size_t(r * H + i)]);
                     }
                   return std::vector<std::vector<float>>{y};
                 },
                 0,
                 half});
    // The case just added, again in the other layout. It is left out for a single row and for half
    // weights. The new case is built whole from a copy before push_back can move the vector's
    // storage.
    if (rows > 1 && !half) c.push_back(featuresFirst(c.back(), {"x", "h"}));
    // The same cell stepped over the rows as one sequence (at most 12 steps:
    // random recurrent weights amplify rounding over long runs).
    const int steps = std::min(rows, 12);
    // Here the rows are successive steps of one sequence, so there is a single initial state of
    // shape {1, H}, while the output holds the state after each step.
    c.push_back({"gru_sequence steps " + std::to_string(steps) + " hidden " + std::to_string(H) +
                     (half ? " half weights" : ""),
                 "gru_sequence",
                 {{"x", {steps, I}}, {"h", {1, H}}},
                 {{"W", {3 * H, I}}, {"R", {3 * H, H}}, {"B", {6 * H}}},
                 {"x", "h", "W", "R", "B"},
                 {},
                 {{"y", {steps, H}}},
                 [=](Values& v) {
                   // The input product does not depend on the state, so it can be taken for all
                   // steps at once; the recurrent one has to wait for the step before.
                   auto gx = refDense(v["x"], v["W"], v["B"].data(), steps, I, 3 * H);
                   std::vector<float> h = v["h"], y;
                   for (int r = 0; r < steps; ++r) {
                     // Computed in full from the old state before the loop below starts to
                     // overwrite h.
                     auto gh = refDense(h, v["R"], v["B"].data() + 3 * H, 1, H, 3 * H);
                     const float* g = gx.data() + r * 3 * H;
                     for (int i = 0; i < H; ++i) {
                       float z = sigm(g[i] + gh[size_t(i)]);
                       float rr = sigm(g[H + i] + gh[size_t(H + i)]);
                       float n = std::tanh(g[2 * H + i] + rr * gh[size_t(2 * H + i)]);
                       // Updating in place works because unit i reads no other element of h here;
                       // the dependence on the other units is already in gh.
                       h[size_t(i)] = (1 - z) * n + z * h[size_t(i)];
                     }
                     y.insert(y.end(), h.begin(), h.end());
                   }
                   return std::vector<std::vector<float>>{y};
                 },
                 0,
                 half});
    // Four gates, so W and R have 4 * H rows and B holds 8 * H values, again the input half and
    // then the recurrent half. There are two states and two outputs, the hidden one first.
    c.push_back(
        {"lstm rows " + std::to_string(rows) + " hidden " + std::to_string(H) +
             (half ? " half weights" : ""),
         "lstm",
         {{"x", {rows, I}}, {"h", {rows, H}}, {"c", {rows, H}}},
         {{"W", {4 * H, I}}, {"R", {4 * H, H}}, {"B", {8 * H}}},
         {"x", "h", "c", "W", "R", "B"},
         {},
         {{"yh", {rows, H}}, {"yc", {rows, H}}},
         [=](Values& v) {
           auto gx = refDense(v["x"], v["W"], v["B"].data(), rows, I, 4 * H);
           auto gh = refDense(v["h"], v["R"], v["B"].data() + 4 * H, rows, H, 4 * H);
           std::vector<float> yh, yc;
           for (int r = 0; r < rows; ++r)
             for (int i = 0; i < H; ++i) {
               // Input and recurrent parts of one gate of this unit, before any activation. The
               // callers choose the activation, since blocks 0, 1 and 3 take a sigmoid and block 2
               // takes tanh.
               auto a = [&](int gate) {
                 return gx[size_t(r * 4 * H + gate * H + i)] + gh[size_t(r * 4 * H + gate * H + i)];
               };
               // Block 1 decides how much of the old cell stays, block 0 how much of the candidate
               // in block 2 is added. The two shares are independent and need not add up to 1.
               float cn = sigm(a(1)) * v["c"][size_t(r * H + i)] + sigm(a(0)) * std::tanh(a(2));
               yc.push_back(cn);
               // The hidden output is taken from the new cell value, so cn has to be finished
               // first.
               yh.push_back(sigm(a(3)) * std::tanh(cn));
             }
           return std::vector<std::vector<float>>{yh, yc};
         },
         0,
         half});
  }
  // Normalising from axis 1 takes all axes behind it together: each of the 3 rows has one mean and
  // variance over its 2 * 4 = 8 values. Gain and bias have one value for each of the eight.
  c.push_back({"layer_norm",
               "layer_norm",
               {{"x", {3, 2, 4}}},
               {{"g", {2, 4}}, {"b", {2, 4}}},
               {"x", "g", "b"},
               {{"axis", 1}, {"eps", 0.001}},
               {{"y", {3, 2, 4}}},
               [](Values& v) {
                 std::vector<float> y;
                 for (int r = 0; r < 3; ++r) {
                   double m = 0, s = 0;
                   for (int i = 0; i < 8; ++i) m += v["x"][size_t(r * 8 + i)];
                   m /= 8;
                   // A second pass, because the deviations need the finished mean. The variance
                   // divides by 8 and not by 7.
                   for (int i = 0; i < 8; ++i) s += std::pow(v["x"][size_t(r * 8 + i)] - m, 2);
                   s /= 8;
                   // eps is added to the variance inside the root, which keeps the divisor above
                   // zero even when a row is constant.
                   for (int i = 0; i < 8; ++i)
                     y.push_back(float((v["x"][size_t(r * 8 + i)] - m) / std::sqrt(s + 0.001) *
                                           v["g"][size_t(i)] +
                                       v["b"][size_t(i)]));
                 }
                 return std::vector<std::vector<float>>{y};
               }});
  for (auto [T, D, heads] : {std::array<int, 3>{5, 8, 2}, std::array<int, 3>{37, 12, 3},
                             std::array<int, 3>{48, 48, 4}, std::array<int, 3>{64, 64, 4}}) {
    // The features of one head. D must be a multiple of heads, or the last features would belong
    // to none: 12 features over 3 heads gives 4 each.
    const int hd = D / heads;
    c.push_back(
        {"attention tokens " + std::to_string(T),
         "attention",
         {{"x", {T, D}}},
         {{"Wq", {D, D}},
          {"bq", {D}},
          {"Wk", {D, D}},
          {"bk", {D}},
          {"Wv", {D, D}},
          {"bv", {D}},
          {"Wo", {D, D}},
          {"bo", {D}}},
         {"x", "Wq", "bq", "Wk", "bk", "Wv", "bv", "Wo", "bo"},
         {{"heads", heads}},
         {{"y", {T, D}}},
         [=](Values& v) {
           // Queries, keys and values are three products of the same x. Head h then uses the
           // features from h * hd to h * hd + hd - 1 of each.
           auto q = refDense(v["x"], v["Wq"], v["bq"].data(), T, D, D);
           auto k = refDense(v["x"], v["Wk"], v["bk"].data(), T, D, D);
           auto val = refDense(v["x"], v["Wv"], v["bv"].data(), T, D, D);
           std::vector<float> o(size_t(T * D));
           for (int h = 0; h < heads; ++h)
             for (int i = 0; i < T; ++i) {
               std::vector<double> s(static_cast<size_t>(T));
               double mx = -1e30, sum = 0;
               for (int j = 0; j < T; ++j) {
                 double acc = 0;
                 for (int e = 0; e < hd; ++e)
                   acc += double(q[size_t(i * D + h * hd + e)]) * k[size_t(j * D + h * hd + e)];
                 // Divided by the root of the head's size, not of D.
                 s[size_t(j)] = acc / std::sqrt(double(hd));
                 mx = std::max(mx, s[size_t(j)]);
               }
               // Subtracting the largest score keeps exp from overflowing and cancels out in the
               // quotient. The assignment inside the sum replaces each score by its exponential,
               // which the loop below divides by sum.
               for (auto& x : s) sum += (x = std::exp(x - mx));
               for (int e = 0; e < hd; ++e) {
                 double acc = 0;
                 for (int j = 0; j < T; ++j)
                   acc += s[size_t(j)] / sum * val[size_t(j * D + h * hd + e)];
                 o[size_t(i * D + h * hd + e)] = float(acc);
               }
             }
           // The heads' results already lie side by side in o, so the output product runs over the
           // full D features.
           return std::vector<std::vector<float>>{refDense(o, v["Wo"], v["bo"].data(), T, D, D)};
         }});
    // With T equal to D the swapped shape would be the same as the original, and a shape check
    // could not tell the layouts apart.
    if (T != D) c.push_back(featuresFirst(c.back(), {"x"}));
  }
  return c;
}

// One case built into a model and loaded, with its random inputs.
struct LoadedCase {
  // Every tensor of the case by name, inputs and weights alike, just as the reference reads them.
  // A joined input is present whole and also as its two parts.
  Values values;
  std::shared_ptr<Model> model;
  DictionaryFeatureProvider inputs;
};

// The case's model written to dir, its random inputs and weights put into `values` and the
// model's inputs (as named and shaped in the model) into `modelInputs`.
std::filesystem::path write(const OpCase& c, const testmodels::TempDir& dir, int index,
                            Values& values, std::vector<Spec>& modelInputs) {
  // Each case draws from its own range of 100 seeds, one for each input and weight in turn, so a
  // run repeats exactly and no two tensors share their values as long as a case has at most 100 of
  // them.
  unsigned seed = 10 + 100 * unsigned(index);
  ModelBuilder b;
  for (const auto& in : c.inputs) {
    values[in.name] = testmodels::randomValues(size_t(elementCount(in.shape)), seed++);
    // Applied before the split below, so that the parts and the whole agree.
    for (auto& x : values[in.name]) x += c.positiveOffset;
    // The loop runs over references, so comparing addresses finds the first input. Everything else
    // goes into the model under its own name and shape.
    if (&in != &c.inputs.front() || c.joinedAt <= 0) {
      modelInputs.push_back(in);
      continue;
    }
    // The cut is made in the flat data, which matches a cut along the channels only because the
    // batch is 1. A {1, 8, 40} input joined at 3 gives parts of 120 and 200 values.
    Spec head{in.name + "_head", in.shape}, tail{in.name + "_tail", in.shape};
    head.shape[1] = c.joinedAt;
    tail.shape[1] -= c.joinedAt;
    // The iterator stays valid while the parts are added below, because inserting into a std::map
    // does not move the entries already there.
    const auto split = values[in.name].begin() + elementCount(head.shape);
    values[head.name].assign(values[in.name].begin(), split);
    values[tail.name].assign(split, values[in.name].end());
    modelInputs.push_back(head);
    modelInputs.push_back(tail);
    // The join's output takes the name of the whole input, so the case's operands fit without
    // change and the op under test does not need to know of the split.
    b.op("join", "concat", {head.name, tail.name}, {in.name}, {{"axis", 1}});
  }
  for (const auto& in : modelInputs) b.input(in.name, ElementType::float32, in.shape);
  for (const auto& w : c.weights) {
    values[w.name] = testmodels::randomValues(size_t(elementCount(w.shape)), seed++, 0.7f);
    // Rounded in the values themselves, before the weight is written. The reference then works
    // with the same numbers as the model, and the loss of precision is not counted as an error of
    // the op.
    if (c.halfWeights)
      for (auto& x : values[w.name]) x = detail::roundThroughHalf(x);
    b.weight(w.name, w.shape, values[w.name],
             c.halfWeights ? ElementType::float16 : ElementType::float32);
  }
  std::vector<std::string> outs;
  for (const auto& o : c.outputs) outs.push_back(o.name);
  b.op("op", c.type, c.operands, outs, c.attrs);
  for (const auto& o : c.outputs) b.output(o.name, ElementType::float32, o.shape);
  // The index keeps apart the models that one test writes into the same directory.
  auto url = dir / ("Op" + std::to_string(index) + ".mlmodelc");
  b.write(url);
  return url;
}

// Builds, loads and fills the inputs for one case. Callers pass the case's position in the table
// as index, so the same case gets the same data in each test.
LoadedCase load(const OpCase& c, const testmodels::TempDir& dir, int index) {
  LoadedCase l;
  std::vector<Spec> modelInputs;
  // write() also fills l.values and modelInputs, which the loop below reads, so it has to run
  // first.
  l.model = Model::load(write(c, dir, index, l.values, modelInputs));
  std::map<std::string, FeatureValue, std::less<>> features;
  // Goes by the model's inputs and not by the case's: a joined input must be fed as its head and
  // tail, as the model has no input of the original name.
  for (const auto& in : modelInputs) {
    MultiArray a(in.shape, MultiArrayDataType::float32);
    a.copyFromFloats(l.values[in.name].data());
    features.emplace(in.name, FeatureValue(a));
  }
  l.inputs = DictionaryFeatureProvider(features);
  return l;
}

TEST(OpTest, EveryOpMatchesItsReference) {
  testmodels::TempDir dir;
  int index = 0;
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    LoadedCase l;
    try {
      // index++ is evaluated before load() runs, so a case that throws still uses up its index and
      // the later cases keep their seeds.
      l = load(c, dir, index++);
    } catch (const ModelError& e) {
      // A model that does not load is recorded and the table goes on. The assertions below are
      // stricter: the first one to fail ends the whole test, and the cases after it do not run.
      ADD_FAILURE() << e.what();
      continue;
    }
    const FeatureProvider& result = l.model->prediction(l.inputs);
    auto expected = c.reference(l.values);
    // Guards the indexing of expected in the loop below, should a reference return fewer vectors
    // than the case names outputs.
    ASSERT_EQ(expected.size(), c.outputs.size());
    for (size_t o = 0; o < c.outputs.size(); ++o) {
      const MultiArray* y = result.featureValue(c.outputs[o].name)->multiArrayValue();
      ASSERT_EQ(y->shape(), c.outputs[o].shape);
      // Checked before the elements are read, so that a wrong shape in the table cannot lead the
      // loop past the end of the array.
      ASSERT_EQ(size_t(y->count()), expected[o].size());
      // The tolerance is absolute near zero and relative for large values: 0.0001 for an expected
      // 0, about 0.01 for an expected 100.
      for (size_t i = 0; i < expected[o].size(); ++i)
        ASSERT_NEAR((*y)[int64_t(i)], expected[o][i], 1e-4 * (1 + std::fabs(expected[o][i])))
            << "element " << i;
    }
  }
}

// Prediction runs on audio threads: once a model is loaded, no op kind may touch
// the heap, whatever its shape (large products included).
TEST(OpTest, EveryOpKindPredictsWithoutAllocating) {
  testmodels::TempDir dir;
  std::set<std::string> covered;
  int index = 0;
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    covered.insert(c.type);
    LoadedCase l = load(c, dir, index++);
    // Made before the counting starts, so that work done only on a first prediction is not held
    // against the later ones.
    l.model->prediction(l.inputs);  // warm-up
    // Counts from here to the end of the iteration. Loading and the building of the inputs must
    // stay above this line, as they do allocate.
    testsupport::AllocationScope scope;
    for (int i = 0; i < 3; ++i) l.model->prediction(l.inputs);
    // Must come after the predictions and before anything else that could allocate. As an EXPECT
    // it lets the remaining cases run, so one pass lists every op that fails.
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
  }
  {
    // write_state needs a stateful model.
    SCOPED_TRACE("write_state");
    // Entered by hand, since this case is not from the table and the check at the end would
    // otherwise report the kind as missing.
    covered.insert("write_state");
    ModelBuilder b;
    // The model computes y = x + s and then stores y as the new s, so each prediction reads what
    // the one before wrote. Only the allocations are checked here, not the values.
    b.input("x", ElementType::float32, {1, 4})
        .state("s", ElementType::float32, {1, 4})
        .op("sum", "add", {"x", "s"}, {"y"})
        .op("keep", "write_state", {"y"}, {"s"})
        .output("y", ElementType::float32, {1, 4});
    b.write(dir / "State.mlmodelc");
    auto model = Model::load(dir / "State.mlmodelc");
    // One state for all the predictions, made outside the counted part.
    auto state = model->makeState();
    DictionaryFeatureProvider in{{"x", MultiArray({1, 4}, MultiArrayDataType::float32)}};
    model->prediction(in, *state);
    testsupport::AllocationScope scope;
    for (int i = 0; i < 3; ++i) model->prediction(in, *state);
    EXPECT_EQ(scope.allocations(), 0u);
  }
  // The table covers every op kind the runtime has.
  for (const auto& type : detail::allOpTypes())
    EXPECT_TRUE(covered.count(type)) << "no case for op kind '" << type << "'";
}

// Every convolution strategy this build can choose is reached by some case of the table above
// (the compute plan names the strategy each op chose): a strategy no case reaches would go
// untested. It runs on each ISA form of the runtime: the widest the processor runs, AVX2
// (VEYRA_RUNTIME_ISA=avx2, the .avx2 tests) and the portable build (the .portable tests).
TEST(OpTest, EveryConvolutionStrategyIsReachedByACase) {
  // The set of strategies depends on the kernels in use, so a failure message has to say which
  // ones ran.
  SCOPED_TRACE(std::string("kernels ") + detail::kernels().isa);
#if VEYRA_RUNTIME_PORTABLE_TESTS
  // In the portable tests any other kernels would make the checks below describe a different
  // build.
  EXPECT_STREQ(detail::kernels().isa, "portable");
#endif
  testmodels::TempDir dir;
  // Kept apart because the two directions have separate lists of strategies; a name reached in one
  // must not count for the other.
  std::set<std::string> reached, reachedTransposed;
  int index = 0;
  for (const auto& c : cases()) {
    // Taken before the skip, so a case has the same index here as in the other tests, and with it
    // the same seed and file name.
    const int caseIndex = index++;
    // rfind with position 0 asks whether the text starts with the prefix. This lets through the
    // plain and the transposed convolutions alike.
    if (c.type.rfind("conv", 0) != 0) continue;
    Values values;
    std::vector<Spec> modelInputs;
    // Loading the plan is enough, as the strategy can be read from it without a prediction. That
    // is why values and modelInputs are filled but not used.
    auto plan = ComputePlan::load(write(c, dir, caseIndex, values, modelInputs), {});
    for (const auto& op : plan->modelStructure().program->functions.at("main").block.operations) {
      // The transposed kinds have to be tested first, since their names begin with "conv" too.
      // Other ops, such as the concatenation in the joined cases, match neither and are passed
      // over.
      if (op.operatorName.rfind("conv_transpose", 0) == 0)
        reachedTransposed.insert(op.strategy);
      else if (op.operatorName.rfind("conv", 0) == 0)
        reached.insert(op.strategy);
    }
  }
  // Only the strategies that this build contains are required, so a strategy tied to another
  // instruction set does not count as untested.
  std::set<std::string> built, builtTransposed;
  for (const auto s : detail::kConvStrategies)
    if (detail::strategyBuilt(s)) built.emplace(detail::strategyName(s));
  for (const auto s : detail::kConvTransposeStrategies)
    if (detail::strategyBuilt(s)) builtTransposed.emplace(detail::strategyName(s));
  // The check runs over the names built, so adding a strategy without a case that selects it makes
  // this test fail with the strategy's name.
  for (const auto& name : built)
    EXPECT_TRUE(reached.count(name)) << "no case reaches the convolution strategy " << name;
  for (const auto& name : builtTransposed)
    EXPECT_TRUE(reachedTransposed.count(name))
        << "no case reaches the transposed convolution strategy " << name;
  // And every strategy a case reached is one this build has.
  for (const auto& name : reached) EXPECT_TRUE(built.count(name)) << name;
  for (const auto& name : reachedTransposed) EXPECT_TRUE(builtTransposed.count(name)) << name;
}

// The fault-injection ops are the tests' own: the runtime's table has none, the tests register
// them, and registering adds op kinds without ever replacing one.
TEST(OpTableTest, TestOpsComeFromTheTestsAndReplaceNothing) {
  // Read before the registration below, so that the ops this test registers itself cannot appear
  // in the list.
  for (const auto& type : detail::allOpTypes())
    EXPECT_NE(type.rfind("test_", 0), 0u) << "the runtime ships '" << type << "'";
  testops::registerTestOps();
  testops::registerTestOps();  // once more: harmless
  // Kept to compare with later lookups: refusing a registration must also leave the entry as it
  // was.
  const detail::OpFunction fail = detail::findOp("test_fail");
  ASSERT_NE(fail, nullptr);
  ASSERT_NE(detail::findOp("test_sleep"), nullptr);
  const detail::OpFunction relu = detail::findOp("relu");
  // The return value and the lookup are checked separately, since a function could report a
  // refusal and still have replaced the entry.
  EXPECT_FALSE(detail::registerOp("relu", fail));  // the runtime's own kinds stay its own
  EXPECT_EQ(detail::findOp("relu"), relu);
  EXPECT_FALSE(detail::registerOp("test_fail", relu));  // nor is a registered kind replaced
  EXPECT_EQ(detail::findOp("test_fail"), fail);
  // The same function under the same name is accepted, in contrast to a different function two
  // lines above. This is what lets registerTestOps() be called more than once.
  EXPECT_TRUE(detail::registerOp("test_fail", fail));
  // An empty name or a null function is refused, and the lookup at the end shows that the refused
  // name left no entry behind.
  EXPECT_FALSE(detail::registerOp("", fail));
  EXPECT_FALSE(detail::registerOp("test_nothing", nullptr));
  EXPECT_EQ(detail::findOp("test_nothing"), nullptr);
}

}  // namespace
}  // namespace platform::coreml
