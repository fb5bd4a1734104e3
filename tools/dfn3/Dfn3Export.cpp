// Builds the streaming DeepFilterNet3 model from the upstream weights.
#include "Dfn3Export.h"

#include <vector>

namespace tools::dfn3 {

using platform::coreml::Attr;
using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;

namespace {

constexpr auto f32 = ElementType::float32;

// Emits ops with generated labels and tensor names.
class Graph {
 public:
  // Both references are kept, so the builder and the weights must outlive the Graph.
  Graph(ModelBuilder& b, const Weights& w, bool halfGru) : b_(b), w_(w), halfGru_(halfGru) {}

  // Declares upstream tensor (stem, name) as weight `as`, under `shape` (same count).
  std::string weight(const std::string& as, std::string_view stem, std::string_view name,
                     std::vector<int64_t> shape = {}, ElementType type = f32) {
    const Tensor& t = w_.at(stem, name);
    // An empty shape means the upstream one. Otherwise the values are only relabelled, never
    // reordered, so the element count must match: {64, 1, 1, 3} accepts exactly 192 values.
    if (shape.empty()) shape = t.shape;
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    if (count != int64_t(t.values.size()))
      throw WeightError(std::string(stem) + ": constant '" + std::string(name) + "' holds " +
                        std::to_string(t.values.size()) + " values, expected " +
                        std::to_string(count));
    b_.weight(as, std::move(shape), t.values, type);
    return as;
  }

  // Returns the output tensor's name, which callers pass on as an input; that is how the graph is
  // wired. Nested calls run first, so a producer is emitted before its consumer. The counter
  // advances on each op, named output or not: if the third op is a relu, its label is relu_3 and
  // its default output t3.
  std::string op(const std::string& type, std::vector<std::string> in, std::vector<Attr> attrs = {},
                 std::string out = {}) {
    const std::string label = type + "_" + std::to_string(++count_);
    if (out.empty()) {
      out = "t";
      out += std::to_string(count_);
    }
    b_.op(label, type, std::move(in), {out}, std::move(attrs));
    return out;
  }
  std::string relu(const std::string& x, std::string out = {}) {
    return op("relu", {x}, {}, std::move(out));
  }
  std::string reshape(const std::string& x, std::vector<int64_t> shape, std::string out = {}) {
    return op("reshape", {x}, {Attr("shape", shape)}, std::move(out));
  }
  std::string transpose(const std::string& x, std::vector<int64_t> perm) {
    return op("transpose", {x}, {Attr("perm", perm)});
  }
  std::string slice(const std::string& x, int64_t axis, int64_t begin, int64_t end) {
    return op("slice", {x}, {Attr("axis", axis), Attr("begin", begin), Attr("end", end)});
  }
  // With no end given the slice runs to the end of the axis, and a negative begin counts back from
  // there: -2 keeps the last two entries.
  std::string sliceFrom(const std::string& x, int64_t axis, int64_t begin, std::string out = {}) {
    return op("slice", {x}, {Attr("axis", axis), Attr("begin", begin)}, std::move(out));
  }
  std::string concat(std::vector<std::string> parts, int64_t axis) {
    if (parts.size() == 1) return parts.front();
    return op("concat", std::move(parts), {Attr("axis", axis)});
  }
  std::string groupedLinear(const std::string& x, const std::string& w) {
    return op("grouped_linear", {x, w});
  }

  // Separable block over [1, 64, N, F]: depthwise frequency conv (kernel 3,
  // padding 1, stride s), pointwise conv + bias, ReLU.
  std::string separable(const std::string& x, const std::string& label, std::string_view stem,
                        std::string_view dw, std::string_view pw, std::string_view pwBias,
                        int64_t stride) {
    // 64 groups over 64 channels give each channel its own 1×3 kernel. The time kernel is 1, so
    // the block needs no state from earlier calls. Padding touches frequency only; stride 2 halves
    // it, as in (32 + 2 - 3) / 2 + 1 = 16 with the division rounded down.
    const std::string d =
        op("conv2d", {x, weight(label + ".dw", stem, dw, {64, 1, 1, 3})},
           {Attr("groups", 64), Attr("stride", {1, stride}), Attr("pad", {0, 0, 1, 1})});
    return relu(pointwise(d, label, stem, pw, pwBias, 64));
  }
  std::string pointwise(const std::string& x, const std::string& label, std::string_view stem,
                        std::string_view w, std::string_view b, int64_t channels) {
    // The 1×1 kernel mixes channels within one step and bin, and keeps their count, since
    // `channels` is both the input and the output size.
    return op("conv2d", {x, weight(label + ".pw", stem, w, {channels, channels, 1, 1}),
                         weight(label + ".pw_b", stem, b, {channels})});
  }
  // Per-channel affine and ReLU over [1, 64, N, F].
  std::string affineRelu(const std::string& x, const std::string& label, std::string_view stem,
                         std::string_view a, std::string_view b) {
    // The trailing 1s let one value per channel broadcast over all steps and bins.
    const std::string s = weight(label + ".scale", stem, a, {64, 1, 1});
    const std::string t = weight(label + ".shift", stem, b, {64, 1, 1});
    return relu(op("add", {op("mul", {x, s}), t}));
  }
  // Depthwise transposed frequency conv, stride 2 (F -> 2F), then pointwise + bias, ReLU.
  std::string upsample(const std::string& x, const std::string& label, std::string_view stem,
                       std::string_view dw, std::string_view pw, std::string_view pwBias) {
    // Output padding of 1 makes the doubling exact: for F = 8, (8 - 1)·2 - 2 + 3 + 1 = 16. Without
    // it the result would be 15 and could not be added to the encoder map of that size.
    const std::string d =
        op("conv_transpose2d", {x, weight(label + ".dwt", stem, dw, {64, 1, 1, 3})},
           {Attr("groups", 64), Attr("stride", {1, 2}), Attr("pad", {0, 0, 1, 1}),
            Attr("output_padding", {0, 1})});
    return relu(pointwise(d, label, stem, pw, pwBias, 64));
  }

  // GRU layers over rows of x [N, 256], layer after layer, each over the whole
  // sequence; returns the last layer's outputs [N, 256]; `hidden` holds each
  // layer's hidden [1, 256] in and out.
  struct GruLayer {
    std::string w, r, b;
  };
  std::string gruStack(const std::string& x, int64_t frames, const std::vector<GruLayer>& layers,
                       std::vector<std::string>& hidden) {
    std::string in = x;
    for (size_t l = 0; l < layers.size(); ++l) {
      in = op("gru_sequence", {in, hidden[l], layers[l].w, layers[l].r, layers[l].b});
      // A GRU's hidden state is its latest output, so the last row is what the next call must
      // start from. With one frame the output is already [1, 256] and no slice is needed. `hidden`
      // is overwritten here, so callers must read it after this call to get the next state.
      hidden[l] = frames == 1 ? in : slice(in, 0, frames - 1, frames);
    }
    return in;
  }
  GruLayer gruWeights(const std::string& label, std::string_view stem, std::string_view w,
                      std::string_view r, std::string_view b) {
    // Half precision applies to the two matrices only; the bias stays float32. The sizes are those
    // of an ONNX GRU with 256 hidden units: 3·256 = 768 rows per matrix and 6·256 = 1536 bias
    // values.
    const ElementType type = halfGru_ ? ElementType::float16 : f32;
    return {weight(label + ".W", stem, w, {768, 256}, type),
            weight(label + ".R", stem, r, {768, 256}, type), weight(label + ".B", stem, b, {1536})};
  }

 private:
  ModelBuilder& b_;
  const Weights& w_;
  bool halfGru_;
  int count_ = 0;
};

}  // namespace

// The graph is stateless between calls: each state_* input has a state_*_next output of the same
// shape, which the caller feeds back on the next call. The frame count is baked into the shapes,
// so another count needs another model.
ModelBuilder buildModel(const Weights& weights, const ExportOptions& options) {
  const int64_t n = options.frames;
  if (n < 1) throw WeightError("frames per call must be at least 1");
  ModelBuilder b;
  Graph g(b, weights, options.halfGruWeights);

  b.input("feat_erbs", f32, {1, n, 1, 32});
  b.input("feat_specs", f32, {1, n, 1, 96, 2});
  if (options.specsInput) b.input("specs", f32, {1, n, 1, 481, 2});
  b.input("state_enc", f32, {1, 256, 1});
  b.input("state_erb", f32, {1, 512, 1});
  b.input("state_df", f32, {1, 512, 1});
  // The convolution states hold one step fewer than the time kernel they serve, so a call with N
  // new steps yields exactly N outputs and no step sees the future.
  b.input("state_erb_conv", f32, {1, 1, 2, 32});
  b.input("state_df_conv", f32, {1, 2, 2, 96});
  b.input("state_df_convp", f32, {1, 64, 4, 96});

  // ---- Encoder. Convolutional maps are [1, 64, N, F]: channel, step, frequency.
  // ERB window: the two previous steps' features, then this call's N steps.
  const std::string erbWin =
      g.concat({"state_erb_conv", g.reshape("feat_erbs", {1, 1, n, 32})}, 2);  // [1, 1, N+2, 32]
  // The slice is taken from the window, not from the new features, so it works for N = 1 too: the
  // window then holds steps t-2, t-1, t and the next state is t-1, t.
  g.sliceFrom(erbWin, 2, -2, "state_erb_conv_next");
  // Only frequency is padded. The time kernel uses up the two carried steps, taking N+2 steps down
  // to N.
  const std::string e0 = g.relu(g.op("conv2d",
                                     {erbWin, g.weight("enc.erb_conv0.w", "enc", "onnx::Conv_282"),
                                      g.weight("enc.erb_conv0.b", "enc", "onnx::Conv_283")},
                                     {Attr("pad", {0, 0, 1, 1})}));
  // The three blocks take frequency from 32 to 16, 8 and 8. All of e0 to e3 are used again by the
  // ERB decoder, so their sizes must match its stages.
  const std::string e1 = g.separable(e0, "enc.erb_conv1", "enc", "erb_conv1.0.weight",
                                     "onnx::Conv_285", "onnx::Conv_286", 2);
  const std::string e2 = g.separable(e1, "enc.erb_conv2", "enc", "erb_conv2.0.weight",
                                     "onnx::Conv_288", "onnx::Conv_289", 2);
  const std::string e3 = g.separable(e2, "enc.erb_conv3", "enc", "erb_conv3.0.weight",
                                     "onnx::Conv_291", "onnx::Conv_292", 1);

  // Complex window: planes re, im; [1, 2, N+2, 96].
  const std::string specPlanes =
      g.reshape(g.transpose(g.reshape("feat_specs", {n, 96, 2}), {2, 0, 1}), {1, 2, n, 96});
  const std::string dfWin = g.concat({"state_df_conv", specPlanes}, 2);
  g.sliceFrom(dfWin, 2, -2, "state_df_conv_next");
  // Two groups filter the real and imaginary planes apart; the pointwise convolution that follows
  // is where they first mix.
  const std::string g0 =
      g.op("conv2d", {dfWin, g.weight("enc.df_conv0.w", "enc", "df_conv0.1.weight")},
           {Attr("groups", 2), Attr("pad", {0, 0, 1, 1})});
  const std::string c0 =
      g.relu(g.pointwise(g0, "enc.df_conv0", "enc", "onnx::Conv_294", "onnx::Conv_295", 64));
  const std::string c1 = g.separable(c0, "enc.df_conv1", "enc", "df_conv1.0.weight",
                                     "onnx::Conv_297", "onnx::Conv_298", 2);
  // Flatten frequency-major per step: [N, 48·64].
  const std::string c1flat = g.reshape(g.transpose(c1, {0, 2, 3, 1}), {n, 3072});
  const std::string cemb =
      g.relu(g.groupedLinear(c1flat, g.weight("enc.df_fc_emb", "enc", "df_fc_emb.0.weight")));
  const std::string e3flat = g.reshape(g.transpose(e3, {0, 2, 3, 1}), {n, 512});
  // Both branches are 512 wide here, the ERB side being 8 bins × 64 channels, so the linear layer
  // above must bring 3072 values down to 512.
  const std::string u = g.op("add", {e3flat, cemb});
  const std::string xEnc =
      g.relu(g.groupedLinear(u, g.weight("enc.gru_in", "enc", "emb_gru.linear_in.0.weight")));
  std::vector<std::string> hEnc{g.reshape("state_enc", {1, 256})};
  const std::string hsEnc = g.gruStack(xEnc, n,
                                       {g.gruWeights("enc.gru", "enc", "/emb_gru/Constant_3",
                                                     "/emb_gru/Constant_4", "/emb_gru/Constant_5")},
                                       hEnc);
  // Must follow gruStack, which has replaced hEnc[0] with the state after the last step.
  g.reshape(hEnc[0], {1, 256, 1}, "state_enc_next");
  const std::string emb = g.relu(g.groupedLinear(
      hsEnc, g.weight("enc.gru_out", "enc", "emb_gru.linear_out.0.weight")));  // [N, 512]

  // ---- ERB decoder: band gains.
  const std::string yErb =
      g.relu(g.groupedLinear(emb, g.weight("erb.gru_in", "erb_dec", "emb_gru.linear_in.0.weight")));
  const std::string sErb = g.reshape("state_erb", {1, 512});
  // One state tensor packs both layers: layer 0 in entries 0 to 255, layer 1 in 256 to 511. The
  // concat that writes state_erb_next must keep this order.
  std::vector<std::string> hErb{g.slice(sErb, 1, 0, 256), g.slice(sErb, 1, 256, 512)};
  const std::string hsErb =
      g.gruStack(yErb, n,
                 {g.gruWeights("erb.gru0", "erb_dec", "/emb_gru/Constant_3", "/emb_gru/Constant_4",
                               "/emb_gru/Constant_5"),
                  g.gruWeights("erb.gru1", "erb_dec", "/emb_gru/Constant_9", "/emb_gru/Constant_10",
                               "/emb_gru/Constant_11")},
                 hErb);
  g.reshape(g.concat({hErb[0], hErb[1]}, 1), {1, 512, 1}, "state_erb_next");
  const std::string v = g.relu(
      g.groupedLinear(hsErb, g.weight("erb.gru_out", "erb_dec", "emb_gru.linear_out.0.weight")));
  // Undoes the frequency-major flattening used in the encoder: each row of 512 becomes 8 bins × 64
  // channels, then channels move to the front to match e3.
  const std::string y = g.transpose(g.reshape(v, {1, n, 8, 64}), {0, 3, 1, 2});  // [1, 64, N, 8]
  // Numbered upstream names are unique only within a stem: onnx::Conv_288 is a pointwise kernel
  // under "enc" but a per-channel scale here. Keep stem and name together when changing either.
  const std::string p3 =
      g.affineRelu(e3, "erb.conv3p", "erb_dec", "onnx::Conv_288", "onnx::Conv_289");
  const std::string d3 = g.separable(g.op("add", {p3, y}), "erb.convt3", "erb_dec",
                                     "convt3.0.weight", "onnx::Conv_291", "onnx::Conv_292", 1);
  const std::string p2 =
      g.affineRelu(e2, "erb.conv2p", "erb_dec", "onnx::Conv_294", "onnx::Conv_295");
  // The decoder climbs back through the encoder's sizes, adding the encoder map of equal width
  // before each stage: e2 at 8 bins, then e1 at 16, then e0 at 32.
  const std::string d2 = g.upsample(g.op("add", {p2, d3}), "erb.convt2", "erb_dec",
                                    "convt2.0.weight", "onnx::Conv_297", "onnx::Conv_298");
  const std::string p1 =
      g.affineRelu(e1, "erb.conv1p", "erb_dec", "onnx::Conv_300", "onnx::Conv_301");
  const std::string d1 = g.upsample(g.op("add", {p1, d2}), "erb.convt1", "erb_dec",
                                    "convt1.0.weight", "onnx::Conv_303", "onnx::Conv_304");
  const std::string p0 =
      g.affineRelu(e0, "erb.conv0p", "erb_dec", "onnx::Conv_306", "onnx::Conv_307");
  const std::string q = g.op("add", {p0, d1});
  // The sigmoid keeps every band gain between 0 and 1.
  g.op("sigmoid",
       {g.op("conv2d",
             {q, g.weight("erb.conv0_out.w", "erb_dec", "onnx::Conv_309"),
              g.weight("erb.conv0_out.b", "erb_dec", "onnx::Conv_310")},
             {Attr("pad", {0, 0, 1, 1})})},
       {}, "masks");  // [1, 1, N, 32]

  // ---- DF decoder: deep-filter coefficients.
  const std::string yDf =
      g.relu(g.groupedLinear(emb, g.weight("df.gru_in", "df_dec", "df_gru.linear_in.0.weight")));
  const std::string sDf = g.reshape("state_df", {1, 512});
  // Same packing as state_erb: layer 0 first, layer 1 second.
  std::vector<std::string> hDf{g.slice(sDf, 1, 0, 256), g.slice(sDf, 1, 256, 512)};
  const std::string hsDf = g.gruStack(
      yDf, n,
      {g.gruWeights("df.gru0", "df_dec", "onnx::GRU_291", "onnx::GRU_292", "onnx::GRU_293"),
       g.gruWeights("df.gru1", "df_dec", "onnx::GRU_311", "onnx::GRU_312", "onnx::GRU_313")},
      hDf);
  g.reshape(g.concat({hDf[0], hDf[1]}, 1), {1, 512, 1}, "state_df_next");
  // This path carries the embedding around the GRU layers, and its output must be 256 wide to be
  // added to theirs.
  const std::string skip = g.groupedLinear(emb, g.weight("df.skip", "df_dec", "df_skip.weight"));
  // The tanh bounds this term to -1..1. It must give 960 values per step, since it is reshaped
  // below to 96 bins × 10 coefficients.
  const std::string o =
      g.op("tanh", {g.groupedLinear(g.op("add", {hsDf, skip}),
                                    g.weight("df.out", "df_dec", "df_out.0.weight"))});
  // Pathway: c0 of the four previous steps and this call's steps, time kernel 5.
  const std::string cWin = g.concat({"state_df_convp", c0}, 2);  // [1, 64, N+4, 96]
  // Four steps are kept because the time kernel spans five. For N = 1 the window has five steps
  // and the oldest drops out.
  g.sliceFrom(cWin, 2, -4, "state_df_convp_next");
  // The pathway has no padding in time, so N+4 steps give N. The two groups each see 32 of the 64
  // channels, and the pointwise step then mixes the 10 that result.
  const std::string pConv = g.op(
      "conv2d", {cWin, g.weight("df.convp.w", "df_dec", "df_convp.1.weight")}, {Attr("groups", 2)});
  const std::string p =
      g.relu(g.pointwise(pConv, "df.convp", "df_dec", "onnx::Conv_268", "onnx::Conv_269", 10));
  // The pathway is moved from [1, 10, N, 96] to [1, N, 96, 10] to line up with the GRU term. It is
  // added after the tanh, so the coefficients themselves are not limited to -1..1.
  g.op("add", {g.reshape(o, {1, n, 96, 10}), g.transpose(p, {0, 2, 3, 1})}, {}, "df_coefs");

  // These names must match the explicit output names given to the ops above; a tensor left with
  // its default t-number could not be found under them.
  b.output("masks", f32, {1, 1, n, 32});
  b.output("df_coefs", f32, {1, n, 96, 10});
  b.output("state_enc_next", f32, {1, 256, 1});
  b.output("state_erb_next", f32, {1, 512, 1});
  b.output("state_df_next", f32, {1, 512, 1});
  b.output("state_erb_conv_next", f32, {1, 1, 2, 32});
  b.output("state_df_conv_next", f32, {1, 2, 2, 96});
  b.output("state_df_convp_next", f32, {1, 64, 4, 96});
  return b;
}

}  // namespace tools::dfn3
