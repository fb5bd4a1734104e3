// Tests of graph compilation, contexts and execution over small models.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "../../coreml/tests/TestModels.h"
#include "../../coreml/tests/TestOps.h"
#include "platform/bnns/Graph.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/detail/Half.h"
#include "testsupport/AllocationCounting.h"

namespace platform::bnns {
namespace {

using coreml::ElementType;
using coreml::ModelBuilder;
using coreml::testmodels::TempDir;

// A small recurrent model with fp16 features and outputs, an unknown extra
// output "lsnr" (a hole for callers that know only the other names) and
// explicit state in/out tensors.
ModelBuilder recurrentModel() {
  // The recurrent state is an ordinary input and output here, so the graph has five arguments and
  // no states, and the caller must copy state_h_next into state_h. Mixing half and float tensors,
  // with one float16 weight among float32 ones, exercises both type codes of the weight table and
  // both copy paths of execute. The weight seeds are fixed, so every run builds the same model.
  const int I = 6, H = 8;
  ModelBuilder b;
  b.input("feat", ElementType::float16, {1, I})
      .input("state_h", ElementType::float32, {1, H})
      .weight("W", {3 * H, I}, coreml::testmodels::randomValues(3 * H * I, 11))
      .weight("R", {3 * H, H}, coreml::testmodels::randomValues(3 * H * H, 12))
      .weight("B", {6 * H}, coreml::testmodels::randomValues(6 * H, 13), ElementType::float16)
      .weight("Wo", {4, H}, coreml::testmodels::randomValues(4 * H, 14))
      .op("gru", "gru", {"feat", "state_h", "W", "R", "B"}, {"h"})
      .op("head", "linear", {"h", "Wo"}, {"logits"})
      .op("mask", "sigmoid", {"logits"}, {"masks"})
      .op("snr", "reduce_mean", {"logits"}, {"lsnr"})
      .op("next", "identity", {"h"}, {"state_h_next"})
      .output("lsnr", ElementType::float32, {1, 1})
      .output("masks", ElementType::float16, {1, 4})
      .output("state_h_next", ElementType::float32, {1, H});
  return b;
}

std::shared_ptr<const CompiledGraph> compile(const ModelBuilder& b, const TempDir& dir,
                                             const std::string& name, CompileOptions options = {}) {
  b.write(dir / (name + ".mlmodelc"));
  std::string error;
  auto graph = compileFromFile(dir / (name + ".mlmodelc"), options, &error);
  // EXPECT is used because a fatal ASSERT needs a function that returns void.
  EXPECT_TRUE(graph) << error;
  return graph;
}

// Owns one buffer per argument, in position order, plus a workspace of exactly the required size.
// All bytes start at zero, so inputs and states are zero until a test writes them. The args
// entries point into data, whose vectors must not be resized afterwards.
struct Buffers {
  std::vector<std::vector<std::byte>> data;
  std::vector<Argument> args;
  std::vector<std::byte> workspace;
  explicit Buffers(const Context& c, size_t slack = 0) {
    // slack makes each buffer larger than its argument, which execute must accept.
    for (size_t i = 0; i < c.argumentCount(); ++i) data.emplace_back(c.argumentByteSize(i) + slack);
    for (auto& d : data) args.push_back({d.data(), d.size()});
    workspace.resize(c.workspaceSize());
  }
  template <class T>
  T* at(const Context& c, std::string_view name) {
    // The name must exist in the context: a position of -1 would turn into a huge index.
    return reinterpret_cast<T*>(data[size_t(c.argumentPosition(name))].data());
  }
  int run(const Context& c) {
    return c.execute(args.size(), args.data(), workspace.size(), workspace.data());
  }
};

// Uses the model runtime as the reference for the graph: both get the same features over three
// steps, and each feeds its own state output back in. The masks must match exactly, so a
// difference in state handling would show from the second step on.
TEST(GraphTest, CompiledGraphRunsLikeTheModelAndCarriesState) {
  TempDir dir;
  // The braces set targetSingleThread and the output path, so this one compile covers the flag and
  // the written file as well.
  auto graph = compile(recurrentModel(), dir, "Rec", {true, dir / "Rec.bnnsgraph"});
  auto context = Context::make(graph->graph());
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->targetsSingleThread());
  EXPECT_EQ(context->setArgumentType(ArgumentType::pointer), 0);
  // Outputs first, then inputs.
  EXPECT_EQ(context->argumentCount(), 5u);
  EXPECT_EQ(context->argumentPosition("lsnr"), 0);
  EXPECT_EQ(context->argumentPosition("masks"), 1);
  EXPECT_EQ(context->argumentPosition("state_h_next"), 2);
  EXPECT_EQ(context->argumentPosition("feat"), 3);
  EXPECT_EQ(context->argumentPosition("state_h"), 4);
  EXPECT_EQ(context->argumentPosition("df_coefs"), -1);
  EXPECT_EQ(context->argumentName(1), "masks");
  // masks has 4 half values, 4 * 2 = 8 bytes; feat has 6, which makes 12.
  EXPECT_EQ(context->argumentByteSize(1), 8u);
  EXPECT_EQ(context->argumentByteSize(3), 12u);
  // The free functions parse the blob again by themselves and must agree with the context's
  // positions.
  EXPECT_EQ(argumentPosition(graph->graph(), "state_h"), 4);
  EXPECT_EQ(argumentPosition(graph->graph(), "nope"), -1);
  EXPECT_EQ(argumentCount(graph->graph()), 5);

  // The written file holds the same bytes.
  std::ifstream f(dir / "Rec.bnnsgraph", std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(file.size(), graph->bytes().size());
  EXPECT_EQ(std::memcmp(file.data(), graph->bytes().data(), file.size()), 0);

  auto model = coreml::Model::load(dir / "Rec.mlmodelc");
  coreml::MultiArray feat({1, 6}, coreml::MultiArrayDataType::float32),
      hm({1, 8}, coreml::MultiArrayDataType::float32);
  coreml::DictionaryFeatureProvider in{{"feat", feat}, {"state_h", hm}};
  Buffers buf(*context, 100);  // larger buffers are fine
  for (int step = 0; step < 3; ++step) {
    // A different seed per step gives each step new features, the same ones in every test run.
    auto x = coreml::testmodels::randomValues(6, 100 + unsigned(step), 2.0f);
    feat.copyFromFloats(x.data());
    // The graph takes feat as half values, so the floats are narrowed into its buffer by hand.
    coreml::detail::floatToHalf(x.data(), buf.at<uint16_t>(*context, "feat"), 6);
    ASSERT_EQ(buf.run(*context), kStatusOK);
    const auto& out = model->prediction(in);
    const coreml::MultiArray* masks = out.featureValue("masks")->multiArrayValue();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(coreml::detail::halfToFloat(buf.at<uint16_t>(*context, "masks")[i]),
                float((*masks)[i]));
    // Hand the state over like an engine: next -> in.
    std::memcpy(buf.at<float>(*context, "state_h"), buf.at<float>(*context, "state_h_next"), 32);
    // Gives the model its own next state, so the two recurrences run independently and are
    // compared only through their outputs.
    out.featureValue("state_h_next")
        ->multiArrayValue()
        ->copyToFloats(static_cast<float*>(hm.dataPointer()));
  }
  // If the state had stayed zero, the comparison above could pass without testing the hand-over at
  // all.
  EXPECT_NE(buf.at<float>(*context, "state_h")[0], 0.0f);
}

TEST(GraphTest, StatesAreReadAndWrittenInPlace) {
  TempDir dir;
  auto graph = compile(coreml::testmodels::countingModel(ElementType::float32), dir, "Count");
  auto context = Context::make(graph->graph());
  ASSERT_TRUE(context);
  // With one argument of each kind, the positions show the full order: output, input, state.
  EXPECT_EQ(context->argumentPosition("count"), 0);
  EXPECT_EQ(context->argumentPosition("x"), 1);
  EXPECT_EQ(context->argumentPosition("calls"), 2);
  Buffers buf(*context);
  // The state buffer starts at zero and is never touched by the test in this loop, so the count
  // can reach 1, 2, 3 only if execute writes the state back.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(buf.run(*context), kStatusOK);
    EXPECT_EQ(*buf.at<float>(*context, "count"), float(i));
  }
  *buf.at<float>(*context, "calls") = 0;  // the caller's reset
  ASSERT_EQ(buf.run(*context), kStatusOK);
  EXPECT_EQ(*buf.at<float>(*context, "count"), 1.0f);
}

TEST(GraphTest, ExecuteReportsBadArgumentsWorkspaceAndFailingOps) {
  // The test op must be registered before the model is compiled, because compileFromFile refuses
  // unknown op types.
  coreml::testops::registerTestOps();
  TempDir dir;
  ModelBuilder b = coreml::testmodels::identityModel(4);
  // The guard op lets a single model both succeed and fail, depending on the values in x.
  b.op("guard", "test_fail", {"x"}, {"g"}, {{"when", "positive"}})
      .output("g", ElementType::float32, {1, 4});
  auto graph = compile(b, dir, "Guard");
  auto context = Context::make(graph->graph());
  ASSERT_TRUE(context);
  Buffers buf(*context);
  // x is still all zeros, so the guard does not trip; this shows that the buffers are good before
  // each one is spoilt in turn.
  EXPECT_EQ(buf.run(*context), kStatusOK);
  EXPECT_EQ(context->execute(2, buf.args.data(), buf.workspace.size(), buf.workspace.data()),
            kStatusArgumentCount);
  // Works on a copy of the table so that buf.args stays valid for the later checks.
  auto args = buf.args;
  // The argument needs 4 floats, 16 bytes, so 15 is one byte short. The entry after it has the
  // right size and fails only for its null pointer.
  args[1].size = 15;
  EXPECT_EQ(context->execute(args.size(), args.data(), buf.workspace.size(), buf.workspace.data()),
            kStatusArgument);
  args[1] = {nullptr, 16};
  EXPECT_EQ(context->execute(args.size(), args.data(), buf.workspace.size(), buf.workspace.data()),
            kStatusArgument);
  // One byte below workspaceSize() is already refused, even if the workspace happens to be
  // aligned.
  EXPECT_EQ(context->execute(buf.args.size(), buf.args.data(), buf.workspace.size() - 1,
                             buf.workspace.data()),
            kStatusWorkspace);
  EXPECT_EQ(context->execute(buf.args.size(), buf.args.data(), buf.workspace.size(), nullptr),
            kStatusWorkspace);
  // A positive value trips the guard while every argument is valid, which leaves the op itself as
  // the only cause of failure.
  buf.at<float>(*context, "x")[0] = 1.0f;
  EXPECT_EQ(buf.run(*context), kStatusFailed);
}

TEST(GraphTest, ExecuteAllocatesNothing) {
  TempDir dir;
  auto graph = compile(recurrentModel(), dir, "Rec");
  auto context = Context::make(graph->graph());
  ASSERT_TRUE(context);
  Buffers buf(*context);
  // Buffers are built and one run is made before the scope opens, so the count covers repeated
  // runs alone.
  buf.run(*context);
  testsupport::AllocationScope scope;
  for (int i = 0; i < 10; ++i) buf.run(*context);
  EXPECT_EQ(scope.allocations(), 0u);
}

// Takes three separate causes in turn: no model directory, a program with an unknown op, and a
// good model whose output path cannot be opened. The message is checked each time because a null
// result alone would not tell them apart.
TEST(GraphTest, CompileRefusesMissingOrInvalidModelsAndUnwritableOutputs) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(compileFromFile(dir / "None.mlmodelc", {}, &error));
  EXPECT_NE(error.find("model 'None'"), std::string::npos) << error;
  std::filesystem::create_directories(dir / "Bad.mlmodelc");
  std::ofstream(dir / "Bad.mlmodelc" / "model.mil")
      << "veyra-mil 1\ninput x fp32 2\nop a blur in=x out=y\noutput y fp32 2\n";
  EXPECT_FALSE(compileFromFile(dir / "Bad.mlmodelc", {}, &error));
  EXPECT_NE(error.find("unknown op type 'blur'"), std::string::npos) << error;
  coreml::testmodels::identityModel(2).write(dir / "Ok.mlmodelc");
  // The stream does not create missing directories, so opening the file fails after the blob has
  // been built.
  EXPECT_FALSE(compileFromFile(dir / "Ok.mlmodelc",
                               {false, dir / "no" / "such" / "dir" / "g.bnnsgraph"}, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

// Repeats the checksum of Graph.cpp, with 64 as the header size and 24 as the offset of the
// checksum field. A change to the hash or the header there must be made here too, or the
// structural checks would no longer be reached.
uint64_t rehash(std::vector<std::byte>& blob) {
  // Recompute the checksum so that structural checks, not the checksum, are tested.
  uint64_t n = blob.size() - 64;
  const std::byte* p = blob.data() + 64;
  uint64_t h = 0xcbf29ce484222325ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  h = (h ^ tail) * 0x100000001b3ull;
  h ^= h >> 29;
  std::memcpy(blob.data() + 24, &h, 8);
  return h;
}

TEST(GraphTest, TruncatedOrCorruptedBlobsGiveNoContext) {
  TempDir dir;
  auto graph = compile(recurrentModel(), dir, "Rec");
  const auto& good = graph->bytes();
  ASSERT_TRUE(Context::make(graph->graph()));
  // The null pointer must be caught before the size of 100 is believed.
  EXPECT_FALSE(Context::make(Graph{nullptr, 100}));
  EXPECT_EQ(argumentCount(Graph{good.data(), 10}), -1);
  std::string error;
  // Every truncation.
  for (size_t n = 0; n < good.size(); n += (n < 256 ? 1 : 37)) {
    // Tries every length below 256, then every 37th. The copy holds exactly n bytes, so a read
    // past the end would leave its storage instead of landing in the good blob.
    std::vector<std::byte> cut(good.begin(), good.begin() + int64_t(n));
    EXPECT_FALSE(Context::make(Graph{cut.data(), cut.size()}, &error)) << n;
  }
  // Bit flips anywhere.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so a failing position can be reproduced.
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::byte> bad = good;
    size_t at = rng() % bad.size();
    bad[at] ^= std::byte(1u << (rng() % 8));
    EXPECT_FALSE(Context::make(Graph{bad.data(), bad.size()}, &error)) << at;
  }
  // Corruption with a matching checksum: random values in every header and table
  // field, and random bytes in the program text.
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::byte> bad = good;
    size_t region = rng() % 3;
    // Region 0 hits header bytes 8 to 63, after the magic; region 1 hits the 400 bytes from 64 on,
    // where the program text begins; region 2 can hit any byte.
    size_t at = region == 0 ? 8 + rng() % 56 : region == 1 ? 64 + rng() % 400 : rng() % bad.size();
    // Overwrites 1, 2, 4 or 8 bytes, cut off at the end of the blob.
    size_t width = 1u << (rng() % 4);
    for (size_t k = 0; k < width && at + k < bad.size(); ++k) bad[at + k] = std::byte(rng());
    // Changes that start inside the checksum field, bytes 24 to 31, are left alone, since
    // rehashing would simply undo them.
    if (at < 24 || at >= 32) rehash(bad);
    auto context = Context::make(Graph{bad.data(), bad.size()}, &error);
    refused += context ? 0 : 1;
    if (context) {  // a change that keeps a valid graph (e.g. a weight value): it must still run
      Buffers buf(*context);
      // The status is ignored on purpose: changed values may produce any result, but the run has
      // to stay within its buffers.
      context->execute(buf.args.size(), buf.args.data(), buf.workspace.size(),
                       buf.workspace.data());
    }
  }
  // Some changes leave a valid graph, so the test asks for more than half of the 3000 to be
  // refused rather than all.
  EXPECT_GT(refused, 1500);
  EXPECT_NE(error.find("invalid"), std::string::npos);
}

}  // namespace
}  // namespace platform::bnns
