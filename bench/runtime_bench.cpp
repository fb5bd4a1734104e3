// Model runtime: kernels and one small recurrent network, through the Core ML
// layer (predict) and the BNNS layer (execute), single-threaded.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

#include "platform/bnns/Graph.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/ModelBuilder.h"

namespace {

using namespace platform::coreml;
namespace bnns = platform::bnns;

// Times single kernels and small recurrent networks at two levels: `runModel` calls a loaded
// model's prediction, and `runGraph` executes the compiled graph on buffers the benchmark owns.
// Each network is described with a `ModelBuilder`, written to a temporary folder by `build` and
// loaded back from there. The result sits in a function-local static, so it is made on first use,
// before the timed loop, and is shared by the benchmarks that name it. Weights and model inputs
// are random numbers from fixed seeds, so they repeat from run to run. `main` deletes the folder
// at the end.
std::vector<float> rnd(size_t n, unsigned seed, float scale = 0.1f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The folder is created on the first call and its path is kept for later ones. The process id in
// the name keeps two runs at the same time from writing over each other's models.
std::filesystem::path benchDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("veyra-runtime-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Keeps alive all that a benchmark needs between iterations. `args` holds raw pointers into the
// byte vectors of `buffers`, so those must not be resized once `args` is filled. Moving a `Built`
// is fine, because a moved vector hands over its storage and the pointers stay valid.
struct Built {
  std::shared_ptr<Model> model;
  std::unique_ptr<DictionaryFeatureProvider> input;
  // Stays null for a model without state; `runModel` picks the prediction call by it.
  std::shared_ptr<State> state;
  std::shared_ptr<const bnns::CompiledGraph> graph;
  std::unique_ptr<bnns::Context> context;
  std::vector<std::vector<std::byte>> buffers;
  std::vector<bnns::Argument> args;
  std::vector<std::byte> workspace;
};

Built build(const ModelBuilder& b, const std::string& name) {
  Built r;
  auto url = benchDir() / (name + ".mlmodelc");
  b.write(url);
  r.model = Model::load(url, {ComputeUnits::cpuOnly, {}});
  std::map<std::string, FeatureValue, std::less<>> features;
  unsigned seed = 1;
  for (const auto& d : r.model->modelDescription().inputs) {
    // The array is float32 whatever element type the model declares; the small network, for one,
    // declares its input as float16. The shape comes from the model's own description.
    MultiArray a(d.multiArrayConstraint->shape, MultiArrayDataType::float32);
    // Each input gets its own seed, so two inputs of the same shape do not hold the same values.
    auto v = rnd(size_t(a.count()), seed++, 1.0f);
    a.copyFromFloats(v.data());
    features.emplace(d.name, FeatureValue(a));
  }
  r.input = std::make_unique<DictionaryFeatureProvider>(features);
  if (r.model->isStateful()) r.state = r.model->makeState();
  // The graph is compiled from the same file the model was loaded from, so both ways of running
  // use the same network and weights.
  r.graph = bnns::compileFromFile(url, {true, std::nullopt});
  r.context = bnns::Context::make(r.graph->graph());
  // The buffers start out zeroed and are not filled with the random inputs above, so the graph
  // path begins on zeros while the prediction path gets random values.
  for (size_t i = 0; i < r.context->argumentCount(); ++i)
    r.buffers.emplace_back(r.context->argumentByteSize(i));
  for (auto& buf : r.buffers) r.args.push_back({buf.data(), buf.size()});
  r.workspace.resize(r.context->workspaceSize());
  return r;
}

void runModel(benchmark::State& st, Built& b) {
  // A stateful model gets the same `State` object in each iteration, so its hidden state moves on
  // from step to step while the input stays the same.
  for (auto _ : st) {
    const FeatureProvider& out =
        b.state ? b.model->prediction(*b.input, *b.state) : b.model->prediction(*b.input);
    benchmark::DoNotOptimize(&out);
  }
}

void runGraph(benchmark::State& st, Built& b) {
  // Arguments and workspace are reused in each iteration, so the benchmark itself allocates
  // nothing inside the timed loop.
  for (auto _ : st) {
    int rc =
        b.context->execute(b.args.size(), b.args.data(), b.workspace.size(), b.workspace.data());
    benchmark::DoNotOptimize(rc);
  }
}

// One GRU step, 256 hidden units from 256 inputs, hidden state carried: the
// step DeepFilterNet3's GRUs run (a gru_sequence with float16 weights, one row
// here), and the same cell as a gru op with float32 weights (1.57 MB, more than
// a core's L2 cache) for comparison.
ModelBuilder gruModel(int in, int hid, ElementType weights, const char* type) {
  // The factor 3 stacks the weights of the GRU's two gates and its candidate state, so 256 units
  // give `W` and `R` 768 x 256 values each. Together that is 393,216 values: 1,572,864 bytes as
  // float32, half of that as float16. The `weights` type applies to these two only; `B` is added
  // without it. `hn` goes two ways: `write_state` stores it in `h` for the next step, and
  // `identity` passes it out as `y`.
  ModelBuilder b;
  b.input("x", ElementType::float32, {1, in})
      .state("h", ElementType::float32, {1, hid})
      .weight("W", {3 * hid, in}, rnd(size_t(3 * hid * in), 1), weights)
      .weight("R", {3 * hid, hid}, rnd(size_t(3 * hid * hid), 2), weights)
      .weight("B", {6 * hid}, rnd(size_t(6 * hid), 3))
      .op("gru", type, {"x", "h", "W", "R", "B"}, {"hn"})
      .op("keep", "write_state", {"hn"}, {"h"})
      .op("out", "identity", {"hn"}, {"y"})
      .output("y", ElementType::float32, {1, hid});
  return b;
}

Built& gru256() {
  static Built b = build(gruModel(256, 256, ElementType::float16, "gru_sequence"), "Gru256");
  return b;
}
// Runs the same `Built` as the Execute benchmark below, but through the prediction call, so the
// two can be set side by side.
void BM_GruStep256_Predict(benchmark::State& st) { runModel(st, gru256()); }
void BM_GruStep256_Execute(benchmark::State& st) { runGraph(st, gru256()); }
BENCHMARK(BM_GruStep256_Predict);
BENCHMARK(BM_GruStep256_Execute);

Built& gru256Float() {
  static Built b = build(gruModel(256, 256, ElementType::float32, "gru"), "Gru256Float");
  return b;
}
void BM_GruStep256FloatWeights_Execute(benchmark::State& st) { runGraph(st, gru256Float()); }
BENCHMARK(BM_GruStep256FloatWeights_Execute);

// A dense layer with 512 x 512 = 262,144 weights, each used once per run.
Built& linear512() {
  static Built b = [] {
    ModelBuilder m;
    m.input("x", ElementType::float32, {1, 512})
        .weight("W", {512, 512}, rnd(512 * 512, 4))
        .weight("b", {512}, rnd(512, 5))
        .op("fc", "linear", {"x", "W", "b"}, {"y"})
        .output("y", ElementType::float32, {1, 512});
    return build(m, "Linear512");
  }();
  return b;
}
void BM_Linear512x512(benchmark::State& st) { runGraph(st, linear512()); }
BENCHMARK(BM_Linear512x512);

// Each of the 32 groups maps its own 96 inputs to 16 outputs: 32 x 96 = 3072 in and 32 x 16 = 512
// out. That takes 49,152 weights, where a dense layer of the same size would need 1,572,864.
Built& groupedLinear() {
  static Built b = [] {
    ModelBuilder m;
    m.input("x", ElementType::float32, {1, 3072})
        .weight("W", {32, 96, 16}, rnd(32 * 96 * 16, 6))
        .op("gl", "grouped_linear", {"x", "W"}, {"y"})
        .output("y", ElementType::float32, {1, 512});
    return build(m, "GroupedLinear");
  }();
  return b;
}
void BM_GroupedLinear3072to512G32(benchmark::State& st) { runGraph(st, groupedLinear()); }
BENCHMARK(BM_GroupedLinear3072to512G32);

// FastEnhancer-S encoder conv: 64 -> 64 channels over 128 positions, kernel 3.
Built& conv1d() {
  static Built b = [] {
    ModelBuilder m;
    // One position of padding on each side keeps the length with a kernel of 3: 128 + 2 - 3 + 1 =
    // 128, which is the declared output.
    m.input("x", ElementType::float32, {64, 128})
        .weight("W", {64, 64, 3}, rnd(64 * 64 * 3, 7))
        .weight("b", {64}, rnd(64, 8))
        .op("conv", "conv1d", {"x", "W", "b"}, {"y"}, {{"pad", {1, 1}}})
        .output("y", ElementType::float32, {64, 128});
    return build(m, "Conv1d");
  }();
  return b;
}
void BM_Conv1d64x128k3(benchmark::State& st) { runGraph(st, conv1d()); }
BENCHMARK(BM_Conv1d64x128k3);

// The same conv with the SiLU FastEnhancer-S's encoder and decoder blocks apply (in the
// product's store): against BM_Conv1d64x128k3, the activation's cost.
Built& conv1dSilu() {
  static Built b = [] {
    ModelBuilder m;
    // Sizes and seeds (7 and 8) must stay equal to those in `conv1d`, or the two timings would
    // differ by more than the activation.
    m.input("x", ElementType::float32, {64, 128})
        .weight("W", {64, 64, 3}, rnd(64 * 64 * 3, 7))
        .weight("b", {64}, rnd(64, 8))
        .op("conv", "conv1d", {"x", "W", "b"}, {"y"}, {{"pad", {1, 1}}, {"activation", "silu"}})
        .output("y", ElementType::float32, {64, 128});
    return build(m, "Conv1dSilu");
  }();
  return b;
}
void BM_Conv1d64x128k3Silu(benchmark::State& st) { runGraph(st, conv1dSilu()); }
BENCHMARK(BM_Conv1d64x128k3Silu);

// DFN3 separable block: depthwise stride 2 over [64, 32], then pointwise 64 -> 64.
Built& separable() {
  static Built b = [] {
    ModelBuilder m;
    // With 64 groups each channel has its own filter of 3 values, hence 64 x 3 depthwise weights.
    // The padded length is 34, and stride 2 gives (34 - 3) / 2 + 1 = 16 positions. The pointwise
    // step then mixes channels and keeps that length.
    m.input("x", ElementType::float32, {64, 32})
        .weight("dw", {64, 1, 3}, rnd(64 * 3, 9))
        .weight("pw", {64, 64, 1}, rnd(64 * 64, 10))
        .weight("pb", {64}, rnd(64, 11))
        .op("dw", "conv1d", {"x", "dw"}, {"d"}, {{"groups", 64}, {"stride", {2}}, {"pad", {1, 1}}})
        .op("pw", "conv1d", {"d", "pw", "pb"}, {"p"})
        .op("act", "relu", {"p"}, {"y"})
        .output("y", ElementType::float32, {64, 16});
    return build(m, "Separable");
  }();
  return b;
}
void BM_SeparableConv64x32(benchmark::State& st) { runGraph(st, separable()); }
BENCHMARK(BM_SeparableConv64x32);

// FastEnhancer-S output: transposed conv 64 -> 2 channels, 128 -> 512 positions.
Built& convTranspose() {
  static Built b = [] {
    ModelBuilder m;
    // The output length is (128 - 1) x 4 - 2 x 2 + 8 = 512. The transposed weight lists the 64
    // input channels first, then the 2 output channels.
    m.input("x", ElementType::float32, {64, 128})
        .weight("W", {64, 2, 8}, rnd(64 * 2 * 8, 12))
        .weight("b", {2}, rnd(2, 13))
        .op("ct", "conv_transpose1d", {"x", "W", "b"}, {"y"}, {{"stride", {4}}, {"pad", {2, 2}}})
        .output("y", ElementType::float32, {2, 512});
    return build(m, "ConvT");
  }();
  return b;
}
void BM_ConvTranspose64to2x512(benchmark::State& st) { runGraph(st, convTranspose()); }
BENCHMARK(BM_ConvTranspose64to2x512);

// FastEnhancer-S attention over 48 bands of 48 features, 4 heads.
Built& attention() {
  static Built b = [] {
    ModelBuilder m;
    m.input("x", ElementType::float32, {48, 48});
    // The operator takes its inputs by position, so the order matters: `x`, then weight and bias
    // for q, k, v and o, nine names in all.
    std::vector<std::string> ops{"x"};
    for (const char* n : {"q", "k", "v", "o"}) {
      // All four matrices use the same seed and so hold equal values. With 4 heads, the 48
      // features split into 12 per head.
      m.weight(std::string("W") + n, {48, 48}, rnd(48 * 48, 14))
          .weight(std::string("b") + n, {48}, rnd(48, 15));
      ops.push_back(std::string("W") + n);
      ops.push_back(std::string("b") + n);
    }
    m.op("mha", "attention", ops, {"y"}, {{"heads", 4}})
        .output("y", ElementType::float32, {48, 48});
    return build(m, "Attention");
  }();
  return b;
}
void BM_Attention48x48H4(benchmark::State& st) { runGraph(st, attention()); }
BENCHMARK(BM_Attention48x48H4);

// A batch of 48 GRU cells of 48 units (FastEnhancer-S RNNFormer GRU part).
Built& gruBatch() {
  static Built b = [] {
    ModelBuilder m;
    // `h` is a plain input here and the result is not written back, so each run repeats the same
    // step. The sizes follow from 48 units: 144 = 3 x 48 and 288 = 6 x 48.
    m.input("x", ElementType::float32, {48, 48})
        .input("h", ElementType::float32, {48, 48})
        .weight("W", {144, 48}, rnd(144 * 48, 16))
        .weight("R", {144, 48}, rnd(144 * 48, 17))
        .weight("B", {288}, rnd(288, 18))
        .op("gru", "gru", {"x", "h", "W", "R", "B"}, {"y"})
        .output("y", ElementType::float32, {48, 48});
    return build(m, "GruBatch");
  }();
  return b;
}
void BM_GruBatch48x48(benchmark::State& st) { runGraph(st, gruBatch()); }
BENCHMARK(BM_GruBatch48x48);

// A small recurrent network, one streaming step: a causal time conv over ERB
// features with its window in an fp16 state, a frequency-strided separable conv,
// flatten, grouped linear, GRU 256 (state), linear out, sigmoid mask (fp16).
ModelBuilder smallNetwork() {
  // The two stored rows and the new one make a window of 3. `nextwin` drops the oldest row and
  // `keepwin` stores the other two for the next step. The first conv pads frequency only, so time
  // shrinks from 3 to 1 and the 32 bands stay. The stride of 2 then leaves (32 + 2 - 3) / 2 + 1 =
  // 16 bands of 64 channels.
  ModelBuilder b;
  // Flattening gives 16 x 64 = 1024 values. The transpose must come before the reshape: it puts
  // the 64 channels of one band next to each other, so each of the 16 groups of `emb` sees exactly
  // one band. 16 groups of 16 outputs give the 256 inputs of the GRU, and `head` maps its 256
  // units back to 32 bands.
  b.input("feat", ElementType::float16, {1, 1, 32})
      .state("win", ElementType::float16, {1, 2, 32})
      .state("h", ElementType::float16, {1, 256})
      .weight("c0w", {64, 1, 3, 3}, rnd(64 * 9, 20))
      .weight("c0b", {64}, rnd(64, 21))
      .weight("dw", {64, 1, 1, 3}, rnd(64 * 3, 22))
      .weight("pw", {64, 64, 1, 1}, rnd(64 * 64, 23))
      .weight("pb", {64}, rnd(64, 24))
      .weight("gl", {16, 64, 16}, rnd(16 * 64 * 16, 25))
      .weight("W", {768, 256}, rnd(768 * 256, 26))
      .weight("R", {768, 256}, rnd(768 * 256, 27))
      .weight("B", {1536}, rnd(1536, 28))
      .weight("Wo", {32, 256}, rnd(32 * 256, 29))
      .weight("bo", {32}, rnd(32, 30))
      .op("window", "concat", {"win", "feat"}, {"w3"}, {{"axis", 1}})
      .op("nextwin", "slice", {"w3"}, {"w2"}, {{"axis", 1}, {"begin", 1}})
      .op("keepwin", "write_state", {"w2"}, {"win"})
      .op("conv0", "conv2d", {"w3", "c0w", "c0b"}, {"e0"}, {{"pad", {0, 0, 1, 1}}})
      .op("relu0", "relu", {"e0"}, {"e0r"})
      .op("dw", "conv2d", {"e0r", "dw"}, {"e1d"},
          {{"groups", 64}, {"stride", {1, 2}}, {"pad", {0, 0, 1, 1}}})
      .op("pw", "conv2d", {"e1d", "pw", "pb"}, {"e1p"})
      .op("relu1", "relu", {"e1p"}, {"e1"})
      .op("flat", "transpose", {"e1"}, {"e1t"}, {{"perm", {1, 2, 0}}})
      .op("vec", "reshape", {"e1t"}, {"v"}, {{"shape", {1, 1024}}})
      .op("emb", "grouped_linear", {"v", "gl"}, {"u"})
      .op("relu2", "relu", {"u"}, {"x"})
      .op("gru", "gru", {"x", "h", "W", "R", "B"}, {"hn"})
      .op("keeph", "write_state", {"hn"}, {"h"})
      .op("head", "linear", {"hn", "Wo", "bo"}, {"logits"})
      .op("mask", "sigmoid", {"logits"}, {"m"})
      .output("m", ElementType::float16, {1, 32});
  return b;
}

Built& network() {
  static Built b = build(smallNetwork(), "SmallNetwork");
  return b;
}
void BM_SmallRecurrentNetwork_Predict(benchmark::State& st) { runModel(st, network()); }
void BM_SmallRecurrentNetwork_Execute(benchmark::State& st) { runGraph(st, network()); }
BENCHMARK(BM_SmallRecurrentNetwork_Predict);
BENCHMARK(BM_SmallRecurrentNetwork_Execute);

}  // namespace

// Written out in place of `BENCHMARK_MAIN`, so that the model folder can be removed once the
// benchmarks are done.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // If no benchmark asked for the folder, this call creates it and it is removed at once. With the
  // error code overload a failed removal does not throw, and the exit code stays 0.
  std::filesystem::remove_all(benchDir(), ec);
  return 0;
}
