#pragma once

// A plain, unoptimised forward pass of the 16 kHz Silero VAD v6 network, written
// straight from the network's description: reflect pad, STFT as a convolution,
// magnitude, four conv+ReLU layers, one LSTM cell, a linear head and a sigmoid.
// Used as the independent reference for the exported models.

#include <cmath>
#include <vector>

#include "tools/silero/SileroWeights.h"

namespace sonarel::vad::testing {

class SileroReference {
 public:
  explicit SileroReference(const silero::Weights& w) : w_(w) {}

  // One 32 ms call: x holds 64 context samples followed by 512 new ones.
  float step(const std::vector<float>& x) {
    // 1. reflect pad on the right by 64
    std::vector<float> xp(640);
    for (int n = 0; n < 576; ++n) xp[n] = x[n];
    for (int j = 0; j < 64; ++j) xp[576 + j] = x[574 - j];
    // 2. STFT: 4 frames of 256, hop 128
    const auto& B = at("stft.forward_basis_buffer");
    std::vector<std::vector<float>> S(258, std::vector<float>(4));
    for (int r = 0; r < 258; ++r)
      for (int t = 0; t < 4; ++t) {
        float s = 0;
        for (int n = 0; n < 256; ++n) s += B[r * 256 + n] * xp[128 * t + n];
        S[r][t] = s;
      }
    // 3. magnitude
    std::vector<std::vector<float>> M(129, std::vector<float>(4));
    for (int k = 0; k < 129; ++k)
      for (int t = 0; t < 4; ++t)
        M[k][t] = std::sqrt(S[k][t] * S[k][t] + S[129 + k][t] * S[129 + k][t]);
    // 4. encoder
    auto e0 = conv(M, "encoder.0", 1);
    auto e1 = conv(e0, "encoder.1", 2);
    auto e2 = conv(e1, "encoder.2", 2);
    auto e3 = conv(e2, "encoder.3", 1);
    std::vector<float> v(128);
    for (int i = 0; i < 128; ++i) v[i] = e3[i][0];
    // 5. LSTM cell, gate order i, f, g, o
    const auto& Wi = at("decoder.rnn.weight_ih");
    const auto& Wh = at("decoder.rnn.weight_hh");
    const auto& bi = at("decoder.rnn.bias_ih");
    const auto& bh = at("decoder.rnn.bias_hh");
    std::vector<float> a(512);
    for (int r = 0; r < 512; ++r) {
      float s = bi[r] + bh[r];
      for (int k = 0; k < 128; ++k) s += Wi[r * 128 + k] * v[k] + Wh[r * 128 + k] * h[k];
      a[r] = s;
    }
    for (int k = 0; k < 128; ++k) {
      const float ig = sigmoid(a[k]), fg = sigmoid(a[128 + k]), gg = std::tanh(a[256 + k]),
                  og = sigmoid(a[384 + k]);
      c[k] = fg * c[k] + ig * gg;
      h[k] = og * std::tanh(c[k]);
    }
    // 6. head
    const auto& hw = at("decoder.decoder.2.weight");
    float z = at("decoder.decoder.2.bias")[0];
    for (int k = 0; k < 128; ++k) z += hw[k] * std::max(h[k], 0.0f);
    return sigmoid(z);
  }

  void reset() {
    h.assign(128, 0.0f);
    c.assign(128, 0.0f);
  }

  std::vector<float> h = std::vector<float>(128, 0.0f);
  std::vector<float> c = std::vector<float>(128, 0.0f);

 private:
  static float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }
  const std::vector<float>& at(const char* name) const { return w_.at(name).values; }

  std::vector<std::vector<float>> conv(const std::vector<std::vector<float>>& in,
                                       const std::string& layer, int stride) const {
    const auto& W = w_.at(layer + ".reparam_conv.weight");
    const auto& b = at((layer + ".reparam_conv.bias").c_str());
    const int cout = int(W.shape[0]), cin = int(W.shape[1]);
    const int lin = int(in[0].size()), lout = (lin - 1) / stride + 1;
    std::vector<std::vector<float>> y(cout, std::vector<float>(lout));
    for (int o = 0; o < cout; ++o)
      for (int t = 0; t < lout; ++t) {
        float s = b[o];
        for (int i = 0; i < cin; ++i)
          for (int j = 0; j < 3; ++j) {
            const int u = stride * t + j - 1;
            if (u >= 0 && u < lin) s += W.values[(o * cin + i) * 3 + j] * in[i][u];
          }
        y[o][t] = std::max(s, 0.0f);
      }
    return y;
  }

  const silero::Weights& w_;
};

}  // namespace sonarel::vad::testing
