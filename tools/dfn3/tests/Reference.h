/*
 * Computes the network one step at a time. Each step appends the new features to short history
 * windows, runs the encoder, feeds the resulting embedding to the mask decoder and to the
 * coefficient decoder, and finally drops the oldest window entries. The windows and GRU hidden
 * vectors persist between steps, so steps must be given in stream order, and the states are to be
 * read between steps. Weights are looked up by name on every use and indexed as flat row-major
 * arrays.
 */
#pragma once
// A plain, loop-by-loop DeepFilterNet3 in double precision, one step at a time,
// written straight from the network's description: the yardstick the exported
// program is compared with. Slow and simple on purpose.

#include <array>
#include <cmath>
#include <deque>
#include <string_view>
#include <vector>

#include "Dfn3Weights.h"

namespace dfn3test {

using Map = std::vector<std::vector<double>>;  // [channel][frequency]

class Reference {
 public:
  // The windows start with the zero steps that precede the stream: two for the three-step input
  // kernels and four for the five-step kernel over c0. The Weights object must outlive this one.
  explicit Reference(const tools::dfn3::Weights& w) : w_(w) {
    erbHist_.assign(2, std::vector<double>(32, 0.0));
    reHist_.assign(2, std::vector<double>(96, 0.0));
    imHist_.assign(2, std::vector<double>(96, 0.0));
    c0Hist_.assign(4, Map(64, std::vector<double>(96, 0.0)));
    hEnc_.assign(256, 0.0);
    hErb_.assign(2, std::vector<double>(256, 0.0));
    hDf_.assign(2, std::vector<double>(256, 0.0));
  }

  struct Output {
    std::vector<double> mask;   // 32
    std::vector<double> coefs;  // 96 × 10, bin-major
  };

  Output step(const std::vector<double>& erb, const std::vector<double>& re,
              const std::vector<double>& im) {
    // ---- encoder
    erbHist_.push_back(erb);
    reHist_.push_back(re);
    imHist_.push_back(im);
    const auto& w0 = f("enc", "onnx::Conv_282");
    const auto& b0 = f("enc", "onnx::Conv_283");
    Map e0(64, std::vector<double>(32));
    for (int c = 0; c < 64; ++c)
      for (int fr = 0; fr < 32; ++fr) {
        // Starts from the channel's bias and adds a kernel of three steps, tau 0 being the oldest,
        // by three neighbouring bands. For channel 5, tau 2 and k 1 the weight is number 45 + 6 +
        // 1 = 52.
        double acc = b0[c];
        for (int tau = 0; tau < 3; ++tau)
          for (int k = 0; k < 3; ++k)
            acc += w0[c * 9 + tau * 3 + k] * at(erbHist_[tau], fr + k - 1);
        e0[c][fr] = relu(acc);
      }
    // The bands shrink from 32 to 16 to 8 and then stay at 8. All four maps are kept because the
    // mask decoder adds them back in.
    Map e1 = separable(e0, "enc", "erb_conv1.0.weight", "onnx::Conv_285", "onnx::Conv_286", 2);
    Map e2 = separable(e1, "enc", "erb_conv2.0.weight", "onnx::Conv_288", "onnx::Conv_289", 2);
    Map e3 = separable(e2, "enc", "erb_conv3.0.weight", "onnx::Conv_291", "onnx::Conv_292", 1);

    const auto& wd = f("enc", "df_conv0.1.weight");
    Map g0(64, std::vector<double>(96));
    for (int c = 0; c < 64; ++c)
      for (int fr = 0; fr < 96; ++fr) {
        double acc = 0;
        for (int tau = 0; tau < 3; ++tau) {
          // Two groups: channels 0 to 31 filter the real plane and 32 to 63 the imaginary one. The
          // pointwise layer after this loop is the first to mix them.
          const auto& plane = c < 32 ? reHist_[tau] : imHist_[tau];
          for (int k = 0; k < 3; ++k) acc += wd[c * 9 + tau * 3 + k] * at(plane, fr + k - 1);
        }
        g0[c][fr] = acc;
      }
    Map c0 = pointwiseRelu(g0, "enc", "onnx::Conv_294", "onnx::Conv_295", 64);
    // Halves 96 bins to 48, and 64 channels of 48 bins give the 3072 inputs of the next layer.
    Map c1 = separable(c0, "enc", "df_conv1.0.weight", "onnx::Conv_297", "onnx::Conv_298", 2);
    std::vector<double> cemb =
        reluv(gl(flatten(c1), f("enc", "df_fc_emb.0.weight"), 32, 3072, 512));
    // 8 bands of 64 channels make 512 values, the length of cemb, so the two branches can be added
    // element by element.
    std::vector<double> u = flatten(e3);
    for (size_t i = 0; i < u.size(); ++i) u[i] += cemb[i];
    std::vector<double> x = reluv(gl(u, f("enc", "emb_gru.linear_in.0.weight"), 16, 512, 256));
    hEnc_ =
        gru(x, hEnc_, "enc", "/emb_gru/Constant_3", "/emb_gru/Constant_4", "/emb_gru/Constant_5");
    std::vector<double> emb =
        reluv(gl(hEnc_, f("enc", "emb_gru.linear_out.0.weight"), 16, 256, 512));

    // ---- ERB decoder
    std::vector<double> y =
        reluv(gl(emb, f("erb_dec", "emb_gru.linear_in.0.weight"), 16, 512, 256));
    hErb_[0] = gru(y, hErb_[0], "erb_dec", "/emb_gru/Constant_3", "/emb_gru/Constant_4",
                   "/emb_gru/Constant_5");
    // Layer 1 takes the hidden vector that layer 0 has just produced in this step, so the two
    // updates can't change places.
    hErb_[1] = gru(hErb_[0], hErb_[1], "erb_dec", "/emb_gru/Constant_9", "/emb_gru/Constant_10",
                   "/emb_gru/Constant_11");
    std::vector<double> v =
        reluv(gl(hErb_[1], f("erb_dec", "emb_gru.linear_out.0.weight"), 16, 256, 512));
    Map Y(64, std::vector<double>(8));
    // The inverse of flatten(): channel 3 of band 2 comes from v[2 * 64 + 3] = v[131].
    for (int c = 0; c < 64; ++c)
      for (int fr = 0; fr < 8; ++fr) Y[c][fr] = v[size_t(fr * 64 + c)];
    // Each level adds the encoder map of the same width, scaled per channel, and the width grows
    // back from 8 to 16 to 32. Some names, such as onnx::Conv_288, also occur in the encoder but
    // are read from erb_dec here.
    Map d3 = separable(add(affineRelu(e3, "onnx::Conv_288", "onnx::Conv_289"), Y), "erb_dec",
                       "convt3.0.weight", "onnx::Conv_291", "onnx::Conv_292", 1);
    Map d2 = upsample(add(affineRelu(e2, "onnx::Conv_294", "onnx::Conv_295"), d3),
                      "convt2.0.weight", "onnx::Conv_297", "onnx::Conv_298");
    Map d1 = upsample(add(affineRelu(e1, "onnx::Conv_300", "onnx::Conv_301"), d2),
                      "convt1.0.weight", "onnx::Conv_303", "onnx::Conv_304");
    Map q = add(affineRelu(e0, "onnx::Conv_306", "onnx::Conv_307"), d1);
    const auto& wo = f("erb_dec", "onnx::Conv_309");
    const double bo = f("erb_dec", "onnx::Conv_310")[0];
    Output out;
    out.mask.resize(32);
    for (int fr = 0; fr < 32; ++fr) {
      double acc = bo;
      for (int c = 0; c < 64; ++c)
        for (int k = 0; k < 3; ++k) acc += wo[c * 3 + k] * at(q[c], fr + k - 1);
      out.mask[size_t(fr)] = 1.0 / (1.0 + std::exp(-acc));
    }

    // ---- DF decoder
    std::vector<double> yd = reluv(gl(emb, f("df_dec", "df_gru.linear_in.0.weight"), 8, 512, 256));
    hDf_[0] = gru(yd, hDf_[0], "df_dec", "onnx::GRU_291", "onnx::GRU_292", "onnx::GRU_293");
    hDf_[1] = gru(hDf_[0], hDf_[1], "df_dec", "onnx::GRU_311", "onnx::GRU_312", "onnx::GRU_313");
    std::vector<double> cc = gl(emb, f("df_dec", "df_skip.weight"), 16, 512, 256);
    // The skip path gets no ReLU, so negative values reach the output layer.
    for (size_t i = 0; i < cc.size(); ++i) cc[i] += hDf_[1][i];
    std::vector<double> o = gl(cc, f("df_dec", "df_out.0.weight"), 16, 256, 960);
    for (double& t : o) t = std::tanh(t);
    // Pushed only now, which makes five maps with the current one last, as the kernel below
    // expects.
    c0Hist_.push_back(c0);
    const auto& wp = f("df_dec", "df_convp.1.weight");
    Map p0(10, std::vector<double>(96));
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 96; ++k) {
        // Coefficients 0 to 4 read channels 0 to 31 and coefficients 5 to 9 read channels 32 to
        // 63, each over five steps at one bin. For j 7, i 3 and tau 2 the weight is 1120 + 15 + 2
        // = 1137 and the channel is 35.
        double acc = 0;
        for (int i = 0; i < 32; ++i)
          for (int tau = 0; tau < 5; ++tau)
            acc += wp[j * 160 + i * 5 + tau] *
                   c0Hist_[size_t(tau)][size_t(32 * (j / 5) + i)][size_t(k)];
        p0[j][k] = acc;
      }
    Map p = pointwiseRelu(p0, "df_dec", "onnx::Conv_268", "onnx::Conv_269", 10);
    out.coefs.resize(960);
    // The GRU branch is already bin-major, while p is indexed by coefficient first. Bin 2,
    // coefficient 3 lands at 23.
    for (int k = 0; k < 96; ++k)
      for (int j = 0; j < 10; ++j) out.coefs[size_t(k * 10 + j)] = o[size_t(k * 10 + j)] + p[j][k];

    // Brings the windows back to two and four entries. Without this, tau 0 would no longer be the
    // oldest step the kernels need, and state() would return too many rows.
    erbHist_.pop_front();
    reHist_.pop_front();
    imHist_.pop_front();
    c0Hist_.pop_front();
    return out;
  }

  // The states in the exported model's layout (flattened row-major).
  std::vector<double> state(std::string_view name) const {
    // An unknown name leaves this empty, which a caller can detect by its size.
    std::vector<double> s;
    if (name == "state_enc") s = hEnc_;
    if (name == "state_erb" || name == "state_df") {
      const auto& h = name == "state_erb" ? hErb_ : hDf_;
      s = h[0];
      s.insert(s.end(), h[1].begin(), h[1].end());
    }
    if (name == "state_erb_conv")
      for (const auto& r : erbHist_) s.insert(s.end(), r.begin(), r.end());
    if (name == "state_df_conv") {
      for (const auto& r : reHist_) s.insert(s.end(), r.begin(), r.end());
      for (const auto& r : imHist_) s.insert(s.end(), r.begin(), r.end());
    }
    // The history is stored by step, but the exported layout has the channel outermost, so the
    // channel loop goes outside.
    if (name == "state_df_convp")
      for (int c = 0; c < 64; ++c)
        for (const auto& m : c0Hist_) s.insert(s.end(), m[size_t(c)].begin(), m[size_t(c)].end());
    return s;
  }

 private:
  const std::vector<float>& f(std::string_view stem, std::string_view name) const {
    return w_.at(stem, name).values;
  }
  static double relu(double x) { return x > 0 ? x : 0; }
  static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
  static std::vector<double> reluv(std::vector<double> x) {
    for (double& v : x) v = relu(v);
    return x;
  }
  // Positions beyond either end read as zero, which gives the convolutions their zero padding.
  static double at(const std::vector<double>& row, int i) {
    return i < 0 || i >= int(row.size()) ? 0.0 : row[size_t(i)];
  }
  static std::vector<double> flatten(const Map& m) {  // frequency-major: f·C + c
    std::vector<double> out(m.size() * m[0].size());
    for (size_t c = 0; c < m.size(); ++c)
      for (size_t fr = 0; fr < m[0].size(); ++fr) out[fr * m.size() + c] = m[c][fr];
    return out;
  }
  static Map add(Map a, const Map& b) {
    for (size_t c = 0; c < a.size(); ++c)
      for (size_t fr = 0; fr < a[c].size(); ++fr) a[c][fr] += b[c][fr];
    return a;
  }
  // A grouped linear layer without bias: each slice of the input reaches only its own slice of the
  // output. With 16 groups from 512 to 256, a group has 32 inputs and 16 outputs; for g 1, h 2 and
  // i 3, x[35] times w[35 * 16 + 2] = w[562] goes into y[18].
  static std::vector<double> gl(const std::vector<double>& x, const std::vector<float>& w,
                                int groups, int in, int out) {
    const int ig = in / groups, hg = out / groups;
    std::vector<double> y(size_t(out), 0.0);
    for (int g = 0; g < groups; ++g)
      for (int h = 0; h < hg; ++h) {
        double acc = 0;
        for (int i = 0; i < ig; ++i)
          acc += x[size_t(g * ig + i)] * w[size_t((g * ig + i) * hg + h)];
        y[size_t(g * hg + h)] = acc;
      }
    return y;
  }
  // Mixes all channels at each frequency separately. The weight row is the output channel and the
  // column the input channel, with ch of both.
  Map pointwiseRelu(const Map& x, std::string_view stem, std::string_view wn, std::string_view bn,
                    int ch) const {
    const auto& w = f(stem, wn);
    const auto& b = f(stem, bn);
    Map y(size_t(ch), std::vector<double>(x[0].size()));
    for (int o = 0; o < ch; ++o)
      for (size_t fr = 0; fr < x[0].size(); ++fr) {
        double acc = b[size_t(o)];
        for (int i = 0; i < ch; ++i) acc += w[size_t(o * ch + i)] * x[size_t(i)][fr];
        y[size_t(o)][fr] = relu(acc);
      }
    return y;
  }
  // Filters each channel on its own along frequency, then mixes the channels. At stride 2, output
  // 5 is centred on input 10 and reads 9 to 11; output 0 reads a padded zero on its left.
  Map separable(const Map& x, std::string_view stem, std::string_view dw, std::string_view pw,
                std::string_view pb, int stride) const {
    const auto& w = f(stem, dw);
    const int fo = int(x[0].size()) / stride;
    Map d(64, std::vector<double>(size_t(fo)));
    for (int c = 0; c < 64; ++c)
      for (int fr = 0; fr < fo; ++fr) {
        double acc = 0;
        for (int k = 0; k < 3; ++k)
          acc += w[size_t(c * 3 + k)] * at(x[size_t(c)], stride * fr + k - 1);
        d[size_t(c)][size_t(fr)] = acc;
      }
    return pointwiseRelu(d, stem, pw, pb, 64);
  }
  Map affineRelu(const Map& x, std::string_view an, std::string_view bn) const {
    const auto& a = f("erb_dec", an);
    const auto& b = f("erb_dec", bn);
    Map y = x;
    for (size_t c = 0; c < 64; ++c)
      for (double& v : y[c]) v = relu(a[c] * v + b[c]);
    return y;
  }
  // A transposed convolution that doubles the width. Even outputs take only the middle weight; odd
  // ones take the last weight of their left input and the first of the right. From 8 inputs,
  // output 5 uses inputs 2 and 3, and output 15 has zero on its right.
  Map upsample(const Map& x, std::string_view dw, std::string_view pw, std::string_view pb) const {
    const auto& w = f("erb_dec", dw);
    const int fi = int(x[0].size());
    Map d(64, std::vector<double>(size_t(2 * fi)));
    for (int c = 0; c < 64; ++c)
      for (int fr = 0; fr < fi; ++fr) {
        d[size_t(c)][size_t(2 * fr)] = w[size_t(c * 3 + 1)] * x[size_t(c)][size_t(fr)];
        d[size_t(c)][size_t(2 * fr + 1)] = w[size_t(c * 3 + 2)] * x[size_t(c)][size_t(fr)] +
                                           w[size_t(c * 3)] * at(x[size_t(c)], fr + 1);
      }
    return pointwiseRelu(d, "erb_dec", pw, pb, 64);
  }
  // One GRU step. W and R stack 256 rows each for update gate, reset gate and candidate; B holds
  // the 768 input biases and then the 768 recurrent ones. The result goes into a new vector
  // because every row needs the complete old hidden state.
  std::vector<double> gru(const std::vector<double>& x, const std::vector<double>& h,
                          std::string_view stem, std::string_view wn, std::string_view rn,
                          std::string_view bn) const {
    const auto& W = f(stem, wn);
    const auto& R = f(stem, rn);
    const auto& B = f(stem, bn);
    auto mv = [](const std::vector<float>& m, int row, const std::vector<double>& v) {
      double acc = 0;
      for (size_t j = 0; j < v.size(); ++j) acc += m[size_t(row) * v.size() + j] * v[j];
      return acc;
    };
    std::vector<double> out(256);
    for (int i = 0; i < 256; ++i) {
      const double z = sigmoid(mv(W, i, x) + B[size_t(i)] + mv(R, i, h) + B[size_t(768 + i)]);
      const double r =
          sigmoid(mv(W, 256 + i, x) + B[size_t(256 + i)] + mv(R, 256 + i, h) + B[size_t(1024 + i)]);
      // The reset gate scales the recurrent product together with its bias, after the
      // multiplication. Scaling h beforehand would give different numbers.
      const double n = std::tanh(mv(W, 512 + i, x) + B[size_t(512 + i)] +
                                 r * (mv(R, 512 + i, h) + B[size_t(1280 + i)]));
      // An update gate near 1 keeps the old value, and one near 0 takes the candidate.
      out[size_t(i)] = (1 - z) * n + z * h[size_t(i)];
    }
    return out;
  }

  const tools::dfn3::Weights& w_;
  // The oldest entry is at the front. Between steps each holds two rows, and during a step three.
  std::deque<std::vector<double>> erbHist_, reHist_, imHist_;
  std::deque<Map> c0Hist_;
  std::vector<double> hEnc_;
  std::vector<std::vector<double>> hErb_, hDf_;
};

}  // namespace dfn3test
