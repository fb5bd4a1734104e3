// The FastEnhancer network as a model program.
#include "FastEnhancerExport.h"

#include <stdexcept>

namespace tools::fastenhancer {

using platform::coreml::Attr;
using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;

std::string resourceName(const Hyper& h) {
  const char letter = h.size == "tiny" ? 'T' : h.size == "base" ? 'B' : 'S';
  return std::string("FastEnhancer_") + letter + "_48kHz";
}

namespace {

// Emits ops with generated labels and tensor names.
class Graph {
 public:
  Graph(ModelBuilder& b, const TensorMap& w) : b_(b), w_(w) {}

  // Declares a file tensor as a weight, optionally under another shape.
  std::string weight(const std::string& name, std::vector<int64_t> shape = {}) {
    const Tensor& t = w_.at(name);
    b_.weight(name, shape.empty() ? t.shape : shape, t.values);
    return name;
  }
  std::string constant(const std::string& name, std::vector<int64_t> shape,
                       std::vector<float> values) {
    b_.weight(name, std::move(shape), std::move(values));
    return name;
  }
  std::string op(const std::string& type, std::vector<std::string> in, std::vector<Attr> attrs = {},
                 std::string out = {}) {
    const std::string label = type + "_" + std::to_string(++count_);
    if (out.empty()) out = std::string("t").append(std::to_string(count_));
    b_.op(label, type, std::move(in), {out}, std::move(attrs));
    return out;
  }
  // conv1d followed by the folded BatchNorm, as one convolution: each output
  // channel's kernel scaled by s[o], b[o] as the bias; with silu, the SiLU after
  // it runs inside the convolution too.
  std::string convAffine(const std::string& x, const std::string& w, std::vector<int64_t> shape,
                         const std::string& prefix, const std::string& suffix, int64_t stride,
                         int64_t pad, bool silu = false) {
    const Tensor& t = w_.at(w);
    if (shape.empty()) shape = t.shape;
    const std::vector<float>& scale = w_.at(prefix + ".s" + suffix).values;
    const std::vector<float>& shift = w_.at(prefix + ".b" + suffix).values;
    const std::size_t channels = static_cast<std::size_t>(shape[0]);
    if (scale.size() != channels || shift.size() != channels || t.values.size() % channels != 0)
      throw std::runtime_error(prefix + ": BatchNorm of " + std::to_string(scale.size()) +
                               " channels after a convolution of " + std::to_string(channels));
    std::vector<float> folded = t.values;
    const std::size_t per = folded.size() / channels;
    for (std::size_t o = 0; o < channels; ++o)
      for (std::size_t i = 0; i < per; ++i) folded[o * per + i] *= scale[o];
    const std::string fw = constant(w + ".folded", shape, std::move(folded));
    const std::string fb = constant(prefix + ".bias" + suffix, {shape[0]}, shift);
    std::vector<Attr> attrs = {Attr("stride", stride), Attr("pad", {pad, pad})};
    if (silu) attrs.emplace_back("activation", "silu");
    return op("conv1d", {x, fw, fb}, std::move(attrs));
  }

 private:
  ModelBuilder& b_;
  const TensorMap& w_;
  int count_ = 0;
};

}  // namespace

ModelBuilder buildModel(const TensorMap& weights, const Hyper& h) {
  ModelBuilder b;
  Graph g(b, weights);
  const int64_t c1 = h.c1, c2 = h.c2, f2 = h.f2;
  const auto f32 = ElementType::float32;

  b.input("compressed_spec", f32, {1, 512, 1, 2});
  for (int i = 0; i < h.r; ++i) b.input("gru_h_" + std::to_string(i), f32, {1, c2, f2});

  // [1,512,1,2] -> [2,512]: real parts in row 0, imaginary parts in row 1.
  const std::string x0 =
      g.op("transpose", {g.op("reshape", {"compressed_spec"}, {Attr("shape", {512, 2})})},
           {Attr("perm", {1, 0})});

  // Encoder along frequency; every block's output is kept for the skips.
  std::vector<std::string> enc;
  enc.push_back(g.convAffine(x0, "enc_pre.w", {}, "enc_pre", "", 4, 2, true));
  for (int j = 1; j <= h.e; ++j) {
    const std::string p = "enc" + std::to_string(j);
    enc.push_back(g.convAffine(enc.back(), p + ".w", {}, p, "", 1, 1, true));
  }

  // RNNFormer entry: frequency linear 128 -> F2, 1x1 conv C1 -> C2, affine. The
  // F2 tokens of C2 values stay features first, [C2, F2] (token g in column g),
  // which is also the layout of the GRU states: no transposes in the blocks.
  const std::string a = g.op("linear", {enc.back(), g.weight("rf_pre.fw")});
  std::string tokens = g.convAffine(a, "rf_pre.w", {c2, c1, 1}, "rf_pre", "", 1, 0);

  for (int i = 0; i < h.r; ++i) {
    const std::string p = "rf" + std::to_string(i) + ".";
    const std::string state = "gru_h_" + std::to_string(i);
    const auto& W = [&](const std::string& n) -> const std::vector<float>& {
      return weights.at(p + n).values;
    };

    // GRU weights in the runtime's gate order z, r, n; z and r biases are
    // already summed, the candidate keeps input and hidden biases apart.
    std::vector<float> wih, whh, bias;
    for (const char* gate : {"z", "r", "n"}) {
      const auto& wi = W(std::string("gru.W") + gate);
      const auto& wh = W(std::string("gru.U") + gate);
      wih.insert(wih.end(), wi.begin(), wi.end());
      whh.insert(whh.end(), wh.begin(), wh.end());
    }
    const std::vector<float> zeros(static_cast<std::size_t>(c2), 0.0f);
    for (const char* part : {"gru.bz", "gru.br", "gru.bin"})
      bias.insert(bias.end(), W(part).begin(), W(part).end());
    bias.insert(bias.end(), zeros.begin(), zeros.end());
    bias.insert(bias.end(), zeros.begin(), zeros.end());
    bias.insert(bias.end(), W("gru.bhn").begin(), W("gru.bhn").end());
    const std::string gw = g.constant(p + "gru.W", {3 * c2, c2}, wih);
    const std::string gr = g.constant(p + "gru.R", {3 * c2, c2}, whh);
    const std::string gb = g.constant(p + "gru.B", {6 * c2}, bias);

    // State [1, C2, F2]: band g's hidden vector in column g, as the tokens.
    const std::string hPrev = g.op("reshape", {state}, {Attr("shape", {c2, f2})});
    const std::string hNext = g.op("gru", {tokens, hPrev, gw, gr, gb}, {Attr("features_first", 1)});
    g.op("reshape", {hNext}, {Attr("shape", {1, c2, f2})}, state + "_next");

    // fc on every token: a 1x1 convolution over the bands.
    const std::string fc =
        g.op("conv1d", {hNext, g.weight(p + "fc.W", {c2, c2, 1}), g.weight(p + "fc.b")});
    tokens = g.op("add", {tokens, fc});
    if (i == 0) {
      const std::vector<float>& pe = W("pe");  // [F2, C2]
      std::vector<float> peT(pe.size());
      for (int64_t t = 0; t < f2; ++t)
        for (int64_t c = 0; c < c2; ++c)
          peT[static_cast<std::size_t>(c * f2 + t)] = pe[static_cast<std::size_t>(t * c2 + c)];
      tokens = g.op("add", {tokens, g.constant(p + "pe.t", {c2, f2}, std::move(peT))});
    }
    const std::string att =
        g.op("attention",
             {tokens, g.weight(p + "att.Wq"), g.weight(p + "att.bq"), g.weight(p + "att.Wk"),
              g.weight(p + "att.bk"), g.weight(p + "att.Wv"), g.weight(p + "att.bv"),
              g.weight(p + "att.Wo"), g.weight(p + "att.bo")},
             {Attr("heads", h.heads), Attr("features_first", 1)});
    tokens = g.op("add", {tokens, att});
  }

  // RNNFormer exit: frequency linear F2 -> 128 on [C2, F2], then 1x1 conv and affine.
  const std::string u = g.op("linear", {tokens, g.weight("rf_post.fw")});
  std::string d = g.convAffine(u, "rf_post.w", {c1, c2, 1}, "rf_post", "", 1, 0);

  // Decoder with skips from the encoder, deepest first.
  for (int j = 0; j < h.e; ++j) {
    const std::string p = "dec" + std::to_string(j);
    const std::string k =
        g.op("concat", {d, enc[static_cast<std::size_t>(h.e - j)]}, {Attr("axis", 0)});
    const std::string d1 = g.convAffine(k, p + ".w1", {c1, 2 * c1, 1}, p, "1", 1, 0, true);
    d = g.convAffine(d1, p + ".w3", {}, p, "3", 1, 1, true);
  }
  const std::string k = g.op("concat", {d, enc[0]}, {Attr("axis", 0)});
  const std::string gpost =
      g.convAffine(k, "dec_post.w1", {c1, 2 * c1, 1}, "dec_post", "1", 1, 0, true);
  const std::string m =
      g.op("conv_transpose1d", {gpost, g.weight("dec_post.wt"), g.weight("dec_post.bt")},
           {Attr("stride", 4), Attr("pad", {2, 2})});
  // [2, 512] -> [1, 512, 1, 2].
  g.op("reshape", {g.op("transpose", {m}, {Attr("perm", {1, 0})})}, {Attr("shape", {1, 512, 1, 2})},
       "mask");

  b.output("mask", f32, {1, 512, 1, 2});
  for (int i = 0; i < h.r; ++i) b.output("gru_h_" + std::to_string(i) + "_next", f32, {1, c2, f2});
  return b;
}

}  // namespace tools::fastenhancer
