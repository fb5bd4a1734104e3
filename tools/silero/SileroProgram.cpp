// The Silero VAD v6 network as a program of the model runtime.
#include "SileroProgram.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace silero {

namespace cm = platform::coreml;

namespace {

// Assembles the voice detection network op by op, for one window or for several in a single run.
// Builder wraps the model builder and gives each op a numbered label and, unless the caller names
// it, an output tensor derived from that label; passing the returned name to the next op is what
// wires the graph. buildProgram declares inputs, outputs and weights first, then runs the encoder
// on all windows as a batch and the LSTM window by window, because its state links them.
// stftWindow reduces the stored transform matrix to the one row the program needs.
struct Builder {
  cm::ModelBuilder b;
  int counter = 0;

  std::string op(const std::string& type, std::vector<std::string> inputs,
                 std::vector<cm::Attr> attrs = {}, std::string out = {}) {
    const std::string label = type + "_" + std::to_string(counter++);
    if (out.empty()) out = label + "_out";
    b.op(label, type, std::move(inputs), {out}, std::move(attrs));
    return out;
  }
};

}  // namespace

std::vector<float> stftWindow(const std::vector<float>& basis) {
  // The basis is 2 * 129 * 256 = 66048 values: 129 cosine rows, then 129 sine rows.
  constexpr int n = 256, bins = n / 2 + 1;
  if (basis.size() != size_t(2 * bins * n))
    throw std::runtime_error("STFT basis holds " + std::to_string(basis.size()) + " values");
  // Row 0 is the window itself (bin 0's cosine is 1).
  std::vector<float> window(basis.begin(), basis.begin() + n);
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < bins; ++k)
    for (int i = 0; i < n; ++i) {
      // Computed in double so that rounding here stays far below the 1e-6 tolerance. For k = 1, i
      // = 64 the angle is a quarter turn: basis[320] must be about 0 and basis[33344] about
      // -window[64].
      const double a = 2 * pi * double(k) * double(i) / n;
      const double re = window[size_t(i)] * std::cos(a), im = -window[size_t(i)] * std::sin(a);
      if (std::fabs(basis[size_t(k * n + i)] - re) > 1e-6 ||
          std::fabs(basis[size_t((bins + k) * n + i)] - im) > 1e-6)
        throw std::runtime_error("STFT basis row " + std::to_string(k) +
                                 " is not the windowed DFT of its first row");
    }
  return window;
}

cm::ModelBuilder buildProgram(const Weights& w, int steps) {
  if (steps < 1) throw std::invalid_argument("steps must be at least 1");
  // Successive windows share 64 samples, so each step adds 512 and the last one needs 64 more: 576
  // for one step, 4160 for eight.
  const int64_t inputLength = 512 * int64_t(steps) + 64;
  const auto f32 = cm::ElementType::float32;
  Builder g;
  auto& b = g.b;
  b.input("audio_input", f32, {1, inputLength})
      .input("hidden_state", f32, {1, 128})
      .input("cell_state", f32, {1, 128})
      .output("vad_output", f32, {1, 1})
      .output("new_hidden_state", f32, {1, 128})
      .output("new_cell_state", f32, {1, 128});

  // Weights as stored upstream; only the two LSTM biases are joined and the head flattened,
  // and the STFT basis is replaced by its window (see stftWindow).
  b.weight("stft_window", {256}, stftWindow(w.at("stft.forward_basis_buffer").values));
  for (int i = 0; i < 4; ++i) {
    const std::string layer = "encoder." + std::to_string(i) + ".reparam_conv.";
    const auto& wt = w.at(layer + "weight");
    b.weight("enc" + std::to_string(i) + "_w", wt.shape, wt.values);
    b.weight("enc" + std::to_string(i) + "_b", w.at(layer + "bias").shape,
             w.at(layer + "bias").values);
  }
  b.weight("lstm_w", {512, 128}, w.at("decoder.rnn.weight_ih").values);
  b.weight("lstm_r", {512, 128}, w.at("decoder.rnn.weight_hh").values);
  // Taken as a copy because the second bias is appended to it; the input-side half must come
  // first, giving 512 + 512 = 1024 values.
  std::vector<float> bias = w.at("decoder.rnn.bias_ih").values;
  const auto& bh = w.at("decoder.rnn.bias_hh").values;
  bias.insert(bias.end(), bh.begin(), bh.end());
  b.weight("lstm_b", {1024}, std::move(bias));
  b.weight("head_w", {1, 128}, w.at("decoder.decoder.2.weight").values);
  b.weight("head_b", {1}, w.at("decoder.decoder.2.bias").values);

  // The windows: 576 samples starting every 512, stacked on the batch axis.
  std::string windows = "audio_input";
  // With one step the input already is the single window, so slice and concat are left out.
  // Otherwise the last slice ends at 512 * (steps - 1) + 576, exactly inputLength.
  if (steps > 1) {
    std::vector<std::string> parts;
    for (int64_t k = 0; k < steps; ++k)
      parts.push_back(g.op("slice", {"audio_input"},
                           {{"axis", 1}, {"begin", 512 * k}, {"end", 512 * k + 576}}));
    windows = g.op("concat", parts, {{"axis", 0}});
  }
  // Encoder (stateless): every window at once.
  auto x = g.op("reshape", {windows}, {{"shape", {int64_t(steps), 1, 576}}});
  // Reflecting 64 samples at the end makes 640, which yields (640 - 256) / 128 + 1 = 4 frames.
  x = g.op("pad", {x}, {{"axis", 2}, {"after", 64}, {"mode", "reflect"}});
  x = g.op("stft_magnitude", {x, "stft_window"}, {{"hop", 128}});  // [steps, 129, 4]
  // The strides have to shrink the 4 frames until each window is left with 128 values, or the
  // reshape after the loop cannot hold. With kernels of length 3 the frame count goes 4, 2, 1, 1.
  const int64_t strides[4] = {1, 2, 2, 1};
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    x = g.op("conv1d", {x, "enc" + n + "_w", "enc" + n + "_b"},
             {{"stride", {strides[i]}}, {"pad", {1, 1}}});
    x = g.op("relu", {x});
  }
  auto features = g.op("reshape", {x}, {{"shape", {int64_t(steps), 128}}});

  // Decoder: the LSTM cell once per window, in order, state carried.
  std::string h = "hidden_state", c = "cell_state";
  std::vector<std::string> hiddens;
  for (int64_t k = 0; k < steps; ++k) {
    const std::string v =
        steps == 1 ? features
                   : g.op("slice", {features}, {{"axis", 0}, {"begin", k}, {"end", k + 1}});
    // The last step writes straight to the declared state outputs, so the caller receives the
    // state after the final window. With one step, k = 0 is already the last.
    const bool last = k == steps - 1;
    const std::string label = "lstm_" + std::to_string(k);
    const std::string hn = last ? "new_hidden_state" : label + "_h";
    const std::string cn = last ? "new_cell_state" : label + "_c";
    // Added directly to b because Builder::op handles a single output. Every step names the same
    // three weights, so the cell is unrolled without duplicating them.
    b.op(label, "lstm", {v, h, c, "lstm_w", "lstm_r", "lstm_b"}, {hn, cn});
    h = hn;
    c = cn;
    hiddens.push_back(h);
  }
  const std::string hs =
      steps == 1 ? hiddens[0] : g.op("concat", hiddens, {{"axis", 0}});  // [steps, 128]
  const std::string logits =
      g.op("linear", {g.op("relu", {hs}), "head_w", "head_b"});  // [steps, 1]
  if (steps == 1) {
    g.op("sigmoid", {logits}, {}, "vad_output");
  } else {
    // Reducing over the steps with keepdims turns [steps, 1] into the declared [1, 1].
    g.op("reduce_max", {g.op("sigmoid", {logits})}, {{"axis", 0}, {"keepdims", 1}}, "vad_output");
  }
  // A member of a local is not moved implicitly on return, so without std::move the builder and
  // its weights would be copied. The reference b must not be used after this.
  return std::move(g.b);
}

}  // namespace silero
