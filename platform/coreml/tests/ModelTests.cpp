// Tests of model loading, prediction and compute plans over models made in code.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "TestModels.h"
#include "TestOps.h"
#include "platform/coreml/ComputePlan.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/detail/Half.h"
#include "testsupport/AllocationCounting.h"

namespace platform::coreml {
namespace {

using testmodels::TempDir;

// Writes the built program to "<name>.mlmodelc" under the temporary directory and loads it from
// there, so each test goes through the real file format. The directory's stem becomes the model's
// name, which is what the checks on error messages such as "model 'Fails'" rely on. Building twice
// with one name in one directory writes to the same path again.
std::shared_ptr<Model> build(const ModelBuilder& b, const TempDir& dir, const std::string& name,
                             ModelConfiguration config = {}) {
  b.write(dir / (name + ".mlmodelc"));
  return Model::load(dir / (name + ".mlmodelc"), config);
}

// Makes a packed float32 array from plain values. Only a pointer is handed to the copy, so the
// vector must hold at least as many values as the shape has elements: {1, 3} needs three.
MultiArray floats(std::vector<int64_t> shape, const std::vector<float>& values) {
  MultiArray a(std::move(shape), MultiArrayDataType::float32);
  a.copyFromFloats(values.data());
  return a;
}

TEST(ModelTest, IdentityRoundTripsAndDescribesItself) {
  TempDir dir;
  auto model = build(testmodels::identityModel(3), dir, "Identity",
                     {ComputeUnits::cpuAndNeuralEngine, {SpecializationStrategy::fastPrediction}});
  EXPECT_EQ(model->name(), "Identity");
  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(model->configuration().optimizationHints.specializationStrategy,
            SpecializationStrategy::fastPrediction);
  const auto& d = model->modelDescription();
  ASSERT_EQ(d.inputs.size(), 1u);
  // The constraint is an optional part of the description, so it is asserted before the next line
  // reads through it.
  ASSERT_TRUE(d.inputDescriptionsByName.at("x").multiArrayConstraint);
  EXPECT_EQ(d.inputDescriptionsByName.at("x").multiArrayConstraint->shape,
            (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(d.outputDescriptionsByName.at("y").multiArrayConstraint->dataType,
            MultiArrayDataType::float32);
  EXPECT_FALSE(model->isStateful());

  DictionaryFeatureProvider in{{"x", floats({1, 3}, {1.5f, -2.0f, 3.25f})}};
  const FeatureProvider& out = model->prediction(in);
  const MultiArray* y = out.featureValue("y")->multiArrayValue();
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->shape(), (std::vector<int64_t>{1, 3}));
  EXPECT_FLOAT_EQ((*y)[0], 1.5f);
  EXPECT_FLOAT_EQ((*y)[2], 3.25f);
  // Asking an output provider for a name it lacks gives a null pointer, not an exception, so
  // callers must test the result before using it.
  EXPECT_EQ(out.featureValue("nope"), nullptr);
}

TEST(ModelTest, Float16InputsAndOutputsRoundThroughHalfPrecision) {
  TempDir dir;
  auto model =
      build(testmodels::identityModel(3, ElementType::float16, ElementType::float16), dir, "Half");
  EXPECT_EQ(model->modelDescription().outputs[0].multiArrayConstraint->dataType,
            MultiArrayDataType::float16);
  // fp32 input: rounded to half; beyond the half range: infinity.
  DictionaryFeatureProvider in{{"x", floats({1, 3}, {0.1f, 70000.0f, -1.0f})}};
  // The largest finite half is 65504, so 70000 overflows, while 0.1 has no exact half and must
  // come back as its nearest one. That is why the first check compares with the rounded value and
  // not with 0.1f.
  const MultiArray* y = model->prediction(in).featureValue("y")->multiArrayValue();
  EXPECT_EQ(y->dataType(), MultiArrayDataType::float16);
  EXPECT_EQ(float((*y)[0]), detail::roundThroughHalf(0.1f));
  EXPECT_TRUE(std::isinf((*y)[1]));
  // An fp32 backing of an fp16 output receives the half-rounded values.
  PredictionOptions options;
  options.outputBackings.emplace("y", MultiArray({1, 3}, MultiArrayDataType::float32));
  model->prediction(in, options);
  // The values are read from the array inside the options, not from the returned provider: a
  // backing is written in place by the prediction. Its float32 elements show the precision lost in
  // the float16 output, although they could hold 0.1f itself.
  EXPECT_EQ(float(options.outputBackings.at("y")[0]), detail::roundThroughHalf(0.1f));
  // A float16 input array is read as halves.
  MultiArray half({1, 3}, MultiArrayDataType::float16);
  // 0.5 and -4.0 are exact in half precision, so the checks below can ask for equality. Element 1
  // is not set and not checked.
  half.setValueAt(0, 0.5);
  half.setValueAt(2, -4.0);
  DictionaryFeatureProvider in16{{"x", half}};
  const MultiArray* y2 = model->prediction(in16).featureValue("y")->multiArrayValue();
  EXPECT_EQ((*y2)[0], 0.5);
  EXPECT_EQ((*y2)[2], -4.0);
}

// The input strides, the backing strides and the packed layout all differ here, so code that
// walked either array as if it were packed would give wrong values from the second row on.
TEST(ModelTest, StridedInputsAndPaddedOutputBackingsAreReadAndWrittenThroughStrides) {
  TempDir dir;
  ModelBuilder b;
  b.input("x", ElementType::float32, {2, 3})
      .weight("g", {1}, {2.0f})
      .op("m", "mul", {"x", "g"}, {"y"})
      .output("y", ElementType::float16, {2, 3});
  auto model = build(b, dir, "Strided");
  // Input with padded rows (stride 5) and an fp16 backing with padded rows (stride 8).
  MultiArray x({2, 3}, MultiArrayDataType::float32, {5, 1});
  // Indices here count elements in row order and the strides place them: i = 3 is row 1, column 0,
  // stored at offset 5. The array therefore holds 1 to 6, with two unused elements after the first
  // row.
  for (int i = 0; i < 6; ++i) x.setValueAt(i, i + 1);
  MultiArray backing({2, 3}, MultiArrayDataType::float16, {8, 1});
  PredictionOptions options;
  // The map gets a copy of the handle, which shares its storage with the local array. The raw
  // reads below thus see what the prediction wrote.
  options.outputBackings.emplace("y", backing);
  DictionaryFeatureProvider in{{"x", x}};
  const MultiArray* y = model->prediction(in, options).featureValue("y")->multiArrayValue();
  EXPECT_TRUE(y->sharesStorageWith(backing));
  EXPECT_FALSE(backing.isContiguous());
  const uint16_t* raw = static_cast<const uint16_t*>(backing.dataPointer());
  // Walks the storage with the backing's own stride of 8. For r = 1 and c = 2 it reads raw[10] and
  // expects 2 * (3 + 2 + 1) = 12, the gain of 2 applied to the sixth input.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(detail::halfToFloat(raw[r * 8 + c]), 2.0f * float(r * 3 + c + 1));
  EXPECT_EQ(detail::halfToFloat(raw[3]), 0.0f);  // padding untouched
}

TEST(ModelTest, OutputsWithoutBackingStayIntactWhenFedBackAsTheNextInput) {
  TempDir dir;
  auto model = build(testmodels::gainModel(2, 2.0f), dir, "Gain");
  DictionaryFeatureProvider in{{"x", floats({1, 2}, {1.0f, 3.0f})}};
  // Copying the array copies a handle, not the elements. The first result stays held while the
  // model runs again, so the second run must write somewhere else: the input {1, 3} gives {2, 6}
  // and then {4, 12}. Had the buffer been reused, first[1] would read 12.
  MultiArray first = *model->prediction(in).featureValue("y")->multiArrayValue();
  DictionaryFeatureProvider again{{"x", first}};
  MultiArray second = *model->prediction(again).featureValue("y")->multiArrayValue();
  EXPECT_FALSE(second.sharesStorageWith(first));
  EXPECT_EQ(first[1], 6.0);
  EXPECT_EQ(second[1], 12.0);
}

TEST(ModelTest, StateIsCarriedPerStateObjectAndStartsAtZero) {
  TempDir dir;
  auto model = build(testmodels::countingModel(), dir, "Counter");
  EXPECT_TRUE(model->isStateful());
  ASSERT_EQ(model->modelDescription().states.size(), 1u);
  EXPECT_EQ(model->modelDescription().states[0].type, FeatureType::state);
  EXPECT_EQ(model->modelDescription().states[0].multiArrayConstraint->dataType,
            MultiArrayDataType::float16);
  auto state = model->makeState();
  DictionaryFeatureProvider in{{"x", floats({1}, {0.0f})}};
  // The input stays 0 in each call, so the rise from 1 to 3 can come only from the state object
  // passed along.
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ((*model->prediction(in, *state).featureValue("count")->multiArrayValue())[0], i);
  // The callback gets the state's live buffer and not a snapshot. After three calls it holds 3;
  // setting it to 10 makes the next prediction return 11.
  state->withMultiArray("calls", [](MultiArray& a) {
    EXPECT_EQ(a.dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(a[0], 3.0);
    a.setValueAt(0, 10.0);  // writing the buffer changes what the next call reads
  });
  EXPECT_EQ((*model->prediction(in, *state).featureValue("count")->multiArrayValue())[0], 11.0);
  auto fresh = model->makeState();  // a new state starts at zero: the reset
  EXPECT_EQ((*model->prediction(in, *fresh).featureValue("count")->multiArrayValue())[0], 1.0);
  // A name that the model does not declare as a state is an error here, unlike an unknown feature
  // name, which gives null.
  EXPECT_THROW(state->multiArrayForState("other"), ModelError);
}

// Covers two groups of failures: an op that fails while the program runs, reported as generic, and
// calls refused for their arguments, reported as featureType. In both, the counter in the state
// must stay at the value left by the last successful call.
TEST(ModelTest, PredictionErrorsNameTheModelAndLeaveStateUntouched) {
  // The test ops must be registered before the model is built, since loading refuses a program
  // that names an unknown op type.
  testops::registerTestOps();
  TempDir dir;
  ModelBuilder b = testmodels::countingModel();
  // The guard is added after the counter's own ops. If state were written straight into the
  // caller's buffer as the ops run, the count could already have moved when this op fails, and the
  // check for 1 below would catch it.
  b.op("guard", "test_fail", {"x"}, {"checked"}, {{"when", "positive"}})
      .output("checked", ElementType::float32, {1});
  auto model = build(b, dir, "Fails");
  auto state = model->makeState();
  DictionaryFeatureProvider ok{{"x", floats({1}, {0.0f})}};
  DictionaryFeatureProvider bad{{"x", floats({1}, {1.0f})}};
  // One good call first brings the counter to 1, so that an untouched state can be told from one
  // that was reset to zero.
  model->prediction(ok, *state);
  try {
    model->prediction(bad, *state);
    FAIL() << "expected a failure";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelErrorKind::generic);
    EXPECT_NE(std::string(e.what()).find("model 'Fails': op 'guard' (test_fail) failed"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(state->multiArrayForState("calls")[0], 1.0);

  // One refused call: a label for the test output, the call itself and a fragment its message must
  // contain. The closures capture by reference, so the providers, options and states they use must
  // live until the loop below is done.
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  DictionaryFeatureProvider missing;
  DictionaryFeatureProvider wrongShape{{"x", floats({2}, {0, 0})}};
  DictionaryFeatureProvider notArray(
      std::map<std::string, FeatureValue, std::less<>>{{"x", FeatureValue::fromDouble(1)}});
  PredictionOptions badBacking;
  badBacking.outputBackings.emplace("count", MultiArray({2}, MultiArrayDataType::float32));
  PredictionOptions unknownBacking;
  unknownBacking.outputBackings.emplace("zzz", MultiArray({1}, MultiArrayDataType::float32));
  // This model has the same program and so a state of the same shape. The foreign state must
  // therefore be refused for belonging to another loaded model, not for a mismatch in its layout.
  auto otherModel = build(testmodels::countingModel(), dir, "Other");
  auto otherState = otherModel->makeState();
  std::vector<Case> cases = {
      {"missing input", [&] { model->prediction(missing, *state); }, "input 'x' is missing"},
      {"wrong shape", [&] { model->prediction(wrongShape, *state); },
       "input 'x' has shape [2], expected [1]"},
      {"not an array", [&] { model->prediction(notArray, *state); },
       "input 'x' is not a multi-array"},
      {"no state", [&] { model->prediction(ok); }, "is stateful"},
      {"foreign state", [&] { model->prediction(ok, *otherState); }, "another model"},
      {"backing shape", [&] { model->prediction(ok, *state, badBacking); },
       "output backing 'count' has shape [2]"},
      {"backing name", [&] { model->prediction(ok, *state, unknownBacking); },
       "output backing 'zzz' names no output"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelErrorKind::featureType) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("model 'Fails'"), std::string::npos) << c.what;
    }
  }
  // Seven refused calls later the count is still 1, so the argument checks come before anything
  // that alters the state. That includes the two backing cases, whose inputs and state are valid.
  EXPECT_EQ(state->multiArrayForState("calls")[0], 1.0);
}

// Checks the helper op that other timing tests can lean on: it must sleep for at least the number
// of microseconds in its input, here 3000. There is no upper bound, because a busy machine may
// wake the thread much later.
TEST(ModelTest, SlowOpTakesTheTimeItIsGiven) {
  testops::registerTestOps();
  TempDir dir;
  ModelBuilder b;
  b.input("us", ElementType::float32, {1})
      .op("wait", "test_sleep", {"us"}, {"y"}, {{"from_input", 1}})
      .output("y", ElementType::float32, {1});
  auto model = build(b, dir, "Slow");
  DictionaryFeatureProvider in{{"us", floats({1}, {3000.0f})}};
  // A steady clock is needed, since a wall clock can be set back during the sleep and make the
  // measured time too short.
  auto start = std::chrono::steady_clock::now();
  model->prediction(in);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(3000));
}

// A prediction on a warmed-up model must not touch the heap. The program mixes the paths that
// might do so: a recurrent cell with state, an output converted from float16 into a caller's
// float32 backing, and a second output without a backing.
TEST(ModelTest, PredictAllocatesNothing) {
  TempDir dir;
  ModelBuilder b;
  int h = 16;
  b.input("x", ElementType::float16, {1, 8})
      .state("h", ElementType::float16, {1, h})
      .weight("W", {3 * h, 8}, testmodels::randomValues(3 * h * 8, 1))
      .weight("R", {3 * h, h}, testmodels::randomValues(3 * h * h, 2))
      .weight("B", {6 * h}, testmodels::randomValues(6 * h, 3))
      .op("cell", "gru", {"x", "h", "W", "R", "B"}, {"hn"})
      .op("keep", "write_state", {"hn"}, {"h"})
      .op("act", "tanh", {"hn"}, {"y"})
      .output("y", ElementType::float16, {1, h})
      .op("copy", "identity", {"hn"}, {"z"})
      .output("z", ElementType::float32, {1, h});
  auto model = build(b, dir, "NoAlloc");
  auto state = model->makeState();
  MultiArray x({1, 8}, MultiArrayDataType::float32);
  DictionaryFeatureProvider in{{"x", x}};
  PredictionOptions options;
  // The outer stride of 1 looks as if rows overlap, but with a single row it is never used to
  // step, so the shape and strides are valid.
  options.outputBackings.emplace("y", MultiArray({1, h}, MultiArrayDataType::float32, {1, 1}));
  // One call runs before counting starts, so whatever is set up on the first prediction is not
  // charged to the ten measured ones. Moving it inside the scope would make the test stricter than
  // it is meant to be.
  model->prediction(in, *state, options);
  testsupport::AllocationScope scope;
  for (int i = 0; i < 10; ++i) {
    const FeatureProvider& out = model->prediction(in, *state, options);
    // The handle ends with each pass, so no earlier result is still held when the next prediction
    // writes its output. Keeping it alive across passes would change what is measured, because a
    // held output must stay intact.
    MultiArray z = *out.featureValue("z")->multiArrayValue();  // handles copy without allocating
    (void)z;
  }
  EXPECT_EQ(scope.allocations(), 0u);
}

// A GRU cell with float weights of more outputs than one band (3·30 = 90 > 64)
// reads them from the far end every other run: the same inputs give the same
// bits run after run, and the plain formula.
TEST(ModelTest, GruCellGivesTheSameBitsWhicheverEndItSweepsFrom) {
  TempDir dir;
  ModelBuilder b;
  const int in = 8, h = 30;
  // Each matrix stacks three blocks of h rows, one block per gate. The bias has 6h values: the
  // first 3h go with the input products and the last 3h with the recurrent ones.
  const auto w = testmodels::randomValues(3 * h * in, 1),
             r = testmodels::randomValues(3 * h * h, 2), bias = testmodels::randomValues(6 * h, 3);
  b.input("x", ElementType::float32, {1, in})
      .input("h", ElementType::float32, {1, h})
      .weight("W", {3 * h, in}, w)
      .weight("R", {3 * h, h}, r)
      .weight("B", {6 * h}, bias)
      .op("cell", "gru", {"x", "h", "W", "R", "B"}, {"y"})
      .output("y", ElementType::float32, {1, h});
  auto model = build(b, dir, "Sweeps");
  const auto xv = testmodels::randomValues(in, 4), hv = testmodels::randomValues(h, 5);
  MultiArray x({1, in}, MultiArrayDataType::float32), hs({1, h}, MultiArrayDataType::float32);
  x.copyFromFloats(xv.data());
  hs.copyFromFloats(hv.data());
  DictionaryFeatureProvider input{{"x", x}, {"h", hs}};
  std::vector<std::vector<float>> runs;
  // Three runs are the fewest that cover both sweep directions and a return to the first one,
  // given that the direction changes every other run.
  for (int i = 0; i < 3; ++i) {
    const MultiArray& y = *model->prediction(input).featureValue("y")->multiArrayValue();
    // The values are copied out at once, because the reference points at the model's own output,
    // which the next prediction may write again. Reading h floats from the data pointer relies on
    // this output being packed.
    runs.emplace_back(static_cast<const float*>(y.dataPointer()),
                      static_cast<const float*>(y.dataPointer()) + h);
  }
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[2], runs[0]);
  for (int i = 0; i < h; ++i) {
    // Returns the input part and the recurrent part of gate g separately, because the reset gate
    // scales only the recurrent part of the candidate, after its product and bias. For g = 1 and i
    // = 2 with h = 30, the matrix row is 32 and the two biases are at 32 and 90 + 32 = 122.
    auto gate = [&](int g) {
      double gx = bias[size_t(g * h + i)], gh = bias[size_t(3 * h + g * h + i)];
      for (int k = 0; k < in; ++k) gx += double(w[size_t((g * h + i) * in + k)]) * xv[size_t(k)];
      for (int k = 0; k < h; ++k) gh += double(r[size_t((g * h + i) * h + k)]) * hv[size_t(k)];
      return std::pair{gx, gh};
    };
    const auto [zx, zh] = gate(0);
    const auto [rx, rh] = gate(1);
    const auto [nx, nh] = gate(2);
    const double z = 1 / (1 + std::exp(-(zx + zh))), rr = 1 / (1 + std::exp(-(rx + rh)));
    // The reset value multiplies the finished recurrent sum nh, its bias included. Applying it to
    // the old state before the matrix product is another form of the cell and gives different
    // numbers.
    const double n = std::tanh(nx + rr * nh);
    // The expected value blends candidate and old state: z = 1 keeps the old value, z = 0 takes
    // the candidate. The reference works in double while the cell works in float, hence a
    // tolerance here although the runs among themselves must be equal.
    EXPECT_NEAR(runs[0][size_t(i)], n + z * (hv[size_t(i)] - n), 1e-5) << "unit " << i;
  }
}

// A float16 GRU sequence reads its weights only as the halves its kernel packed for itself, so
// the program lets its own float and half copies of them go once the op is compiled, and the
// model predicts as one whose weights are the same values in float32; a weight another op still
// reads (a linear op over the stored halves) keeps its copies. A program that kept every copy
// would hold 6 bytes per float16 weight value more than the biases' floats.
TEST(ModelTest, PackedHalfWeightsAreHeldOnlyByTheirKernel) {
  TempDir dir;
  const int64_t h = 8, in = 6, steps = 4;
  const auto w = testmodels::randomValues(3 * h * in, 11, 0.5f);
  const auto r = testmodels::randomValues(3 * h * h, 12, 0.5f);
  const auto bias = testmodels::randomValues(6 * h, 13, 0.5f);
  // Rounds each value to half and back, so that the float32 reference holds exactly the numbers
  // the float16 model has. Without it the comparison would also measure the rounding of the
  // weights.
  auto halves = [](std::vector<float> v) {
    for (float& x : v) x = detail::halfToFloat(detail::floatToHalf(x));
    return v;
  };
  auto model = [&](ElementType type, bool linearReadsW) {
    ModelBuilder b;
    b.input("x", ElementType::float32, {steps, in})
        .input("h", ElementType::float32, {1, h})
        .weight("W", {3 * h, in}, type == ElementType::float16 ? w : halves(w), type)
        .weight("R", {3 * h, h}, type == ElementType::float16 ? r : halves(r), type)
        .weight("B", {6 * h}, bias)
        .op("g", "gru_sequence", {"x", "h", "W", "R", "B"}, {"y"})
        .output("y", ElementType::float32, {steps, h});
    // W has 24 rows of 6 values and each row of x has 6, so the same weight also fits a linear op,
    // giving 24 values per step. This adds a reader that uses the stored copies and not the
    // sequence's packed ones.
    if (linearReadsW)
      b.op("l", "linear", {"x", "W"}, {"z"}).output("z", ElementType::float32, {steps, 3 * h});
    return b;
  };
  struct Case {
    const char* what;
    bool linearReadsW;
    size_t held;  // bytes the program holds
  };
  // The biases are float32 in both models and are held in either case: 48 values make 192 bytes.
  const size_t biasBytes = 6 * h * sizeof(float);
  // A kept float16 weight costs 4 bytes for its float copy and 2 for its half copy. W has 144
  // values, so 864 bytes, and the second case expects 192 + 864 = 1056. R has no reader but the
  // sequence, so it is counted in neither case.
  const size_t wBytes = 3 * h * in * (sizeof(float) + sizeof(std::uint16_t));
  for (const Case& c : {Case{"only the sequence reads them", false, biasBytes},
                        Case{"a linear op reads W too", true, biasBytes + wBytes}}) {
    SCOPED_TRACE(c.what);
    auto packed = build(model(ElementType::float16, c.linearReadsW), dir, "Half");
    auto reference = build(model(ElementType::float32, c.linearReadsW), dir, "Float");
    EXPECT_EQ(packed->program().heldWeightBytes(), c.held);
    const auto x = testmodels::randomValues(steps * in, 14);
    DictionaryFeatureProvider input{{"x", floats({steps, in}, x)},
                                    {"h", floats({1, h}, std::vector<float>(h, 0.25f))}};
    const MultiArray y = *packed->prediction(input).featureValue("y")->multiArrayValue();
    const MultiArray expected = *reference->prediction(input).featureValue("y")->multiArrayValue();
    // The two models run different kernels, half and float, so their sums may round differently
    // and are compared within a tolerance.
    for (int64_t k = 0; k < steps * h; ++k) EXPECT_NEAR(y[k], expected[k], 1e-5) << k;
  }
}

// LSTM cells over one row pack their weights once per program and share them: a program of
// three cells, the first two reading the same weights and the third other weights of the same
// shape, gives the very bits of one-cell programs run one after another with the state carried
// (a third cell handed the first two cells' packed weights would not).
TEST(ModelTest, LstmCellsSharingWeightsGiveTheBitsOfSeparateCells) {
  TempDir dir;
  const int64_t in = 12, h = 20;
  const auto w1 = testmodels::randomValues(4 * h * in, 21, 0.5f),
             r1 = testmodels::randomValues(4 * h * h, 22, 0.5f),
             w2 = testmodels::randomValues(4 * h * in, 23, 0.5f),
             r2 = testmodels::randomValues(4 * h * h, 24, 0.5f),
             bias = testmodels::randomValues(8 * h, 25, 0.5f);
  // Builds a program of one cell around the given weights. The bias is the same in all the
  // programs, so the chain's cells differ only in W and R.
  auto cell = [&](const std::vector<float>& w, const std::vector<float>& r) {
    ModelBuilder b;
    b.input("x", ElementType::float32, {1, in})
        .input("h", ElementType::float32, {1, h})
        .input("c", ElementType::float32, {1, h})
        .weight("W", {4 * h, in}, w)
        .weight("R", {4 * h, h}, r)
        .weight("B", {8 * h}, bias)
        .op("cell", "lstm", {"x", "h", "c", "W", "R", "B"}, {"hn", "cn"})
        .output("hn", ElementType::float32, {1, h})
        .output("cn", ElementType::float32, {1, h});
    return b;
  };
  ModelBuilder chain;
  chain.input("x", ElementType::float32, {3, in})
      .input("h", ElementType::float32, {1, h})
      .input("c", ElementType::float32, {1, h})
      .weight("W", {4 * h, in}, w1)
      .weight("R", {4 * h, h}, r1)
      .weight("W2", {4 * h, in}, w2)
      .weight("R2", {4 * h, h}, r2)
      .weight("B", {8 * h}, bias);
  // Names of the tensors that hold the current hidden and cell state. They start as the inputs and
  // move to each new cell's outputs, which links the cells: cell 1 reads h0 and c0, and the chain
  // ends in h2 and c2.
  std::string hv = "h", cv = "c";
  for (int s = 0; s < 3; ++s) {
    const std::string n = std::to_string(s);
    // Cuts row s out of x as a tensor of shape {1, in}. Each cell sees a single row, the case in
    // which packed weights are shared.
    chain.op("x" + n, "slice", {"x"}, {"x" + n}, {{"axis", 0}, {"begin", s}, {"end", s + 1}})
        .op("cell" + n, "lstm", {"x" + n, hv, cv, s < 2 ? "W" : "W2", s < 2 ? "R" : "R2", "B"},
            {"h" + n, "c" + n});
    hv = "h" + n;
    cv = "c" + n;
  }
  chain.output(hv, ElementType::float32, {1, h}).output(cv, ElementType::float32, {1, h});
  auto chained = build(chain, dir, "Chain");
  auto first = build(cell(w1, r1), dir, "First");
  auto other = build(cell(w2, r2), dir, "Other");
  const auto x = testmodels::randomValues(3 * in, 26);
  // The starting state for both sides. The arrays for the chain are filled from it before the loop
  // below overwrites these vectors with each step's result.
  std::vector<float> hs = testmodels::randomValues(h, 27), cs = testmodels::randomValues(h, 28);
  DictionaryFeatureProvider all{
      {"x", floats({3, in}, x)}, {"h", floats({1, h}, hs)}, {"c", floats({1, h}, cs)}};
  const auto& out = chained->prediction(all);
  const MultiArray gotH = *out.featureValue(hv)->multiArrayValue();
  const MultiArray gotC = *out.featureValue(cv)->multiArrayValue();
  for (int s = 0; s < 3; ++s) {
    std::vector<float> xs(x.begin() + s * in, x.begin() + (s + 1) * in);
    DictionaryFeatureProvider step{
        {"x", floats({1, in}, xs)}, {"h", floats({1, h}, hs)}, {"c", floats({1, h}, cs)}};
    // Steps 0 and 1 run on one model and step 2 on the other, matching the weights the chain's
    // cells read.
    const auto& o = (s < 2 ? first : other)->prediction(step);
    for (int64_t i = 0; i < h; ++i) {
      // The step's outputs become the next step's inputs. They are read before the next
      // prediction, since the reference points at the model's current outputs.
      hs[size_t(i)] = float((*o.featureValue("hn")->multiArrayValue())[i]);
      cs[size_t(i)] = float((*o.featureValue("cn")->multiArrayValue())[i]);
    }
  }
  for (int64_t i = 0; i < h; ++i) {
    // Equality and not a tolerance: both sides must run the same kernel over the same numbers, so
    // a difference of one bit means that a cell read the wrong weights or state.
    EXPECT_EQ(float(gotH[i]), hs[size_t(i)]) << "hidden " << i;
    EXPECT_EQ(float(gotC[i]), cs[size_t(i)]) << "cell " << i;
  }
}

// A value nobody reads any more gives its arena block to later ops, while a
// view, a model output and a value read further on keep theirs: a long chain
// runs in a few blocks and every output still comes out right, prediction
// after prediction.
TEST(ModelTest, ArenaBlocksAreReusedOnlyAfterTheirLastRead) {
  TempDir dir;
  const int64_t n = 256;
  ModelBuilder b;
  b.input("x", ElementType::float32, {1, n})
      .op("double", "scale", {"x"}, {"a"}, {{"mul", 2.0}})
      .op("view", "reshape", {"a"}, {"v"}, {{"shape", {n}}});
  std::string last = "x";
  for (int i = 1; i <= 10; ++i) {
    const std::string next = std::string("c").append(std::to_string(i));
    b.op(std::string("step").append(std::to_string(i)), "scale", {last}, {next}, {{"add", 1.0}});
    // Gives c5 a second reader besides the next step. The result is a model output, so its block
    // must survive the remaining five steps.
    if (i == 5) b.op("middle", "scale", {next}, {"mid"}, {{"mul", 3.0}});
    last = next;
  }
  b.op("back", "reshape", {"v"}, {"w"}, {{"shape", {1, n}}})
      .op("sum", "add", {last, "w"}, {"y"})
      .output("mid", ElementType::float32, {1, n})
      .output("y", ElementType::float32, {1, n});
  auto model = build(b, dir, "Chain");
  // Input, a (held by its views), the two outputs and two links of the chain.
  EXPECT_LE(model->program().arenaFloats(), size_t(6 * n));
  for (int round = 0; round < 2; ++round) {
    // A new seed in each round makes values left over from the previous prediction show up as
    // wrong results.
    auto xs = testmodels::randomValues(size_t(n), unsigned(round) + 1);
    DictionaryFeatureProvider in{{"x", floats({1, n}, xs)}};
    const FeatureProvider& out = model->prediction(in);
    const MultiArray& mid = *out.featureValue("mid")->multiArrayValue();
    const MultiArray& y = *out.featureValue("y")->multiArrayValue();
    for (int64_t i = 0; i < n; ++i) {
      const float x = xs[size_t(i)];
      // By the graph, mid is 3 * (x + 5), and y is x + 10 from the chain plus 2x from the view
      // that was kept.
      ASSERT_FLOAT_EQ(mid[i], 3.0f * (x + 5.0f)) << i;
      ASSERT_FLOAT_EQ(y[i], (x + 10.0f) + 2.0f * x) << i;
    }
  }
}

// Convolutions pad their input rows in scratch memory that earlier ops' values
// were released from: every pad is written on each run, so results equal those
// of the same convolutions alone in a fresh model (one row at stride 1, and at
// stride 2 from the row's phases), bit for bit, across predictions.
TEST(ModelTest, ConvolutionPaddingIgnoresWhatReusedScratchHeld) {
  TempDir dir;
  const auto w1 = testmodels::randomValues(5 * 4 * 3, 11),
             w2 = testmodels::randomValues(3 * 4 * 4, 12);
  auto convs = [&](ModelBuilder& b) -> ModelBuilder& {
    // Both convolutions need padding. The first gives 70 + 2 - 3 + 1 = 70 positions; the second,
    // with kernel 4, stride 2 and three pads on each side, gives (70 + 6 - 4) / 2 + 1 = 37.
    return b.weight("W1", {5, 4, 3}, w1)
        .weight("W2", {3, 4, 4}, w2)
        .op("row", "conv1d", {"z", "W1"}, {"y1"}, {{"pad", {1, 1}}})
        .op("strided", "conv1d", {"z", "W2"}, {"y2"}, {{"stride", {2}}, {"pad", {3, 3}}})
        .output("y1", ElementType::float32, {1, 5, 70})
        .output("y2", ElementType::float32, {1, 3, 37});
  };
  ModelBuilder dirty;
  // The two scale ops come before the convolutions. The value t has no reader after "bigger", so
  // its 1024 floats, mostly far from zero, are free for reuse as scratch when the rows are padded.
  dirty.input("x", ElementType::float32, {1, 16, 64})
      .input("z", ElementType::float32, {1, 4, 70})
      .op("big", "scale", {"x"}, {"t"}, {{"mul", 3.0}, {"add", 7.0}})
      .op("bigger", "scale", {"t"}, {"u"}, {{"add", 1.0}})
      .output("u", ElementType::float32, {1, 16, 64});
  ModelBuilder clean;
  clean.input("z", ElementType::float32, {1, 4, 70});
  auto withScratch = build(convs(dirty), dir, "Dirty");
  auto alone = build(convs(clean), dir, "Clean");
  // The second round also finds in the scratch what the first prediction's convolutions left
  // there.
  for (int round = 0; round < 2; ++round) {
    const auto xs = testmodels::randomValues(16 * 64, unsigned(round) + 20);
    const auto zs = testmodels::randomValues(4 * 70, unsigned(round) + 30);
    DictionaryFeatureProvider in{{"x", floats({1, 16, 64}, xs)}, {"z", floats({1, 4, 70}, zs)}};
    DictionaryFeatureProvider onlyZ{{"z", floats({1, 4, 70}, zs)}};
    const FeatureProvider& got = withScratch->prediction(in);
    const FeatureProvider& want = alone->prediction(onlyZ);
    for (const char* name : {"y1", "y2"}) {
      const MultiArray& g = *got.featureValue(name)->multiArrayValue();
      const MultiArray& e = *want.featureValue(name)->multiArrayValue();
      for (int64_t i = 0; i < e.count(); ++i) ASSERT_EQ(g[i], e[i]) << name << " element " << i;
    }
  }
}

// A channel concatenation read only by convolutions is left unmade: they read
// its parts in place (pointwise, one row at stride 1) or join them first
// (depthwise, grouped). Results equal those through a made concatenation, also
// when its parts are reused afterwards and across predictions.
TEST(ModelTest, ConcatenationsReadOnlyByConvolutionsGiveTheSameResults) {
  TempDir dir;
  struct Case {
    const char* name;
    Shape w;
    std::vector<Attr> attrs;
  };
  // The join has 3 + 5 = 8 channels, and its seam falls inside what the kernels read. In the
  // grouped case each group takes 4 channels, so the first group needs all three channels of a2
  // and the first one of e.
  const Case cases[] = {
      {"pointwise", {5, 8, 1}, {}},
      {"taps", {5, 8, 3}, {{"pad", {1, 1}}, {"activation", "silu"}}},
      {"depthwise", {8, 1, 3}, {{"pad", {1, 1}}, {"groups", 8}}},
      {"grouped", {4, 4, 1}, {{"groups", 2}}},
  };
  const int64_t len = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Model>> models;
    // Index 0 is the model whose concatenation can stay unmade and index 1 the one where it is
    // made; the comparisons below depend on this order.
    for (bool made : {false, true}) {
      ModelBuilder b;
      b.input("a", ElementType::float32, {3, len})
          .input("e", ElementType::float32, {5, len})
          .weight("W", c.w, testmodels::randomValues(size_t(elementCount(c.w)), 5))
          .op("double", "scale", {"a"}, {"a2"}, {{"mul", 2.0}})
          .op("join", "concat", {"a2", "e"}, {"k"}, {{"axis", 0}});
      std::string in = "k";
      if (made) {  // another reader: the concatenation is made
        b.op("copy", "identity", {"k"}, {"k2"});
        in = "k2";
      }
      b.op("conv", "conv1d", {in, "W"}, {"y"}, c.attrs)
          .op("later", "add", {"a2", "a"}, {"z"})  // a part read after the convolution
          .output("y", ElementType::float32, {c.w[0], len})
          .output("z", ElementType::float32, {3, len});
      std::string name = c.name;
      name += made ? "Made" : "Unmade";
      models.push_back(build(b, dir, name));
    }
    for (unsigned round = 0; round < 2; ++round) {
      DictionaryFeatureProvider in{
          {"a", floats({3, len}, testmodels::randomValues(size_t(3 * len), 10 + round))},
          {"e", floats({5, len}, testmodels::randomValues(size_t(5 * len), 20 + round))}};
      std::vector<float> y[2], z[2];
      for (size_t m = 0; m < 2; ++m) {
        const FeatureProvider& out = models[m]->prediction(in);
        const MultiArray& ya = *out.featureValue("y")->multiArrayValue();
        const MultiArray& za = *out.featureValue("z")->multiArrayValue();
        for (int64_t i = 0; i < ya.count(); ++i) y[m].push_back(ya[i]);
        for (int64_t i = 0; i < za.count(); ++i) z[m].push_back(za[i]);
      }
      EXPECT_EQ(y[0], y[1]);
      EXPECT_EQ(z[0], z[1]);
      // The two models could agree and both be wrong, so one element is also checked against the
      // formula: z is 2a + a.
      EXPECT_FLOAT_EQ(z[0][7], 3.0f * in.featureValue("a")->multiArrayValue()->valueAt(7));
    }
  }
}

// A ReLU op that alone reads a convolution's output is taken into the
// convolution's store, on every path of the convolution and its transpose:
// the same values as the separate op, and never when anything else (an op, a
// model output) reads the convolution's output, which keeps its negative values.
TEST(ModelTest, ReluAfterAConvolutionGivesTheSameResultsFusedOrNot) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* type;
    Shape x, w, y;
    std::vector<Attr> attrs;
  };
  // The output shapes are worked out by hand and declared to the loader. For the first case (40 +
  // 2 - 3) / 2 + 1 = 20, the division rounding down; the transposed case of the same kernel gives
  // 19 * 2 - 2 + 3 + 1 = 40.
  const Case cases[] = {
      {"depthwise strided",
       "conv1d",
       {8, 40},
       {8, 1, 3},
       {8, 20},
       {{"groups", 8}, {"stride", {2}}, {"pad", {1, 1}}}},
      {"depthwise 2-D",
       "conv2d",
       {4, 3, 20},
       {4, 1, 1, 3},
       {4, 3, 10},
       {{"groups", 4}, {"stride", {1, 2}}, {"pad", {0, 0, 1, 1}}}},
      {"depthwise 2-D, rows of whole vectors",
       "conv2d",
       {4, 3, 32},
       {4, 1, 1, 3},
       {4, 3, 16},
       {{"groups", 4}, {"stride", {1, 2}}, {"pad", {0, 0, 1, 1}}}},
      {"depthwise 2-D, stride 1, rows of whole vectors",
       "conv2d",
       {4, 2, 16},
       {4, 1, 1, 3},
       {4, 2, 16},
       {{"groups", 4}, {"pad", {0, 0, 1, 1}}}},
      {"pointwise", "conv1d", {8, 40}, {5, 8, 1}, {5, 40}, {}},
      {"taps in place", "conv1d", {8, 40}, {5, 8, 3}, {5, 40}, {{"pad", {1, 1}}}},
      {"column matrix", "conv2d", {2, 6, 20}, {5, 2, 3, 3}, {5, 6, 20}, {{"pad", {1, 1, 1, 1}}}},
      {"few positions", "conv1d", {8, 6}, {5, 8, 3}, {5, 2}, {{"stride", {2}}}},
      {"transposed depthwise",
       "conv_transpose1d",
       {8, 20},
       {8, 1, 3},
       {8, 40},
       {{"groups", 8}, {"stride", {2}}, {"pad", {1, 1}}, {"output_padding", {1}}}},
      {"transposed depthwise, rows of whole vectors",
       "conv_transpose2d",
       {4, 3, 16},
       {4, 1, 1, 3},
       {4, 3, 32},
       {{"groups", 4}, {"stride", {1, 2}}, {"pad", {0, 0, 1, 1}}, {"output_padding", {0, 1}}}},
      {"transposed grouped",
       "conv_transpose1d",
       {8, 20},
       {8, 3, 4},
       {6, 42},
       {{"groups", 2}, {"stride", {2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output channels come from the output shape and not from the kernel: the grouped transposed
    // kernel {8, 3, 4} leads with its 8 input channels, while its 2 groups of 3 give 6 outputs.
    const int64_t co = c.y[0];
    const auto x = testmodels::randomValues(size_t(elementCount(c.x)), 9);
    // 0: the relu op alone reads the convolution; 1: a model output and 2: another op too.
    std::vector<float> y[3], t, z;
    // In variant 0 the activation may be fused; variants 1 and 2 add a reader of t that must see
    // the values before clipping. Their y is the reference for the fused one.
    for (int variant = 0; variant < 3; ++variant) {
      ModelBuilder b;
      b.input("x", ElementType::float32, c.x)
          .weight("W", c.w, testmodels::randomValues(size_t(elementCount(c.w)), 7))
          .weight("b", {co}, testmodels::randomValues(size_t(co), 8))
          .op("conv", c.type, {"x", "W", "b"}, {"t"}, c.attrs)
          .op("act", "relu", {"t"}, {"y"})
          .output("y", ElementType::float32, c.y);
      if (variant == 1) b.output("t", ElementType::float32, c.y);
      if (variant == 2) b.op("other", "neg", {"t"}, {"z"}).output("z", ElementType::float32, c.y);
      auto model = build(b, dir, "Relu" + std::to_string(variant));
      DictionaryFeatureProvider in{{"x", floats(c.x, x)}};
      const FeatureProvider& out = model->prediction(in);
      // Copies an output into a plain vector, because the model and its provider go away at the
      // end of each variant while the results are compared after the loop.
      auto values = [&](const char* name) {
        const MultiArray& a = *out.featureValue(name)->multiArrayValue();
        std::vector<float> v;
        for (int64_t i = 0; i < a.count(); ++i) v.push_back(a[i]);
        return v;
      };
      y[variant] = values("y");
      if (variant == 1) t = values("t");
      if (variant == 2) z = values("z");
    }
    EXPECT_EQ(y[0], y[1]);
    EXPECT_EQ(y[0], y[2]);
    // The sizes are asserted first, since the loop below indexes all three vectors by the length
    // of t.
    ASSERT_EQ(t.size(), y[0].size());
    ASSERT_EQ(z.size(), y[0].size());
    size_t negatives = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      // Counts the inputs that the activation has to change. If nearly all values were positive, a
      // missing or misplaced clip would go unnoticed, so more than an eighth must be negative.
      negatives += t[i] < 0.0f ? 1 : 0;
      EXPECT_EQ(y[0][i], std::max(t[i], 0.0f)) << i;
      EXPECT_EQ(z[i], -t[i]) << i;
    }
    EXPECT_GT(negatives, t.size() / 8);
  }
}

// An input no op reads (DeepFilterNet3's raw spectrum) is still checked at
// each prediction but not copied in; inputs read through a view or named as an
// output directly are copied, fresh at every prediction.
TEST(ModelTest, InputsNoOpReadsAreCheckedButNotCopied) {
  TempDir dir;
  ModelBuilder b;
  // The three inputs take different ways: x is read only through a reshape, "unused" by nothing,
  // and "echo" is itself declared as an output with no op in between.
  b.input("x", ElementType::float32, {2, 2})
      .input("unused", ElementType::float32, {3})
      .input("echo", ElementType::float32, {2})
      .op("flat", "reshape", {"x"}, {"xf"}, {{"shape", {4}}})
      .op("twice", "scale", {"xf"}, {"y"}, {{"mul", 2.0}})
      .output("y", ElementType::float32, {4})
      .output("echo", ElementType::float32, {2});
  auto model = build(b, dir, "Unused");
  // Two rounds with different values: an input copied in just once would pass the first round and
  // return the old value in the second.
  for (float v : {1.0f, -3.0f}) {
    DictionaryFeatureProvider in{{"x", floats({2, 2}, {v, v, v, v})},
                                 {"unused", floats({3}, {7, 7, 7})},
                                 {"echo", floats({2}, {v, 2 * v})}};
    const FeatureProvider& out = model->prediction(in);
    EXPECT_EQ((*out.featureValue("y")->multiArrayValue())[3], 2 * v);
    EXPECT_EQ((*out.featureValue("echo")->multiArrayValue())[1], 2 * v);
  }
  DictionaryFeatureProvider missing{{"x", floats({2, 2}, {0, 0, 0, 0})},
                                    {"echo", floats({2}, {0, 0})}};
  DictionaryFeatureProvider wrongShape{{"x", floats({2, 2}, {0, 0, 0, 0})},
                                       {"unused", floats({2}, {0, 0})},
                                       {"echo", floats({2}, {0, 0})}};
  // Both calls are good but for the input that no op reads, once absent and once with 2 values
  // instead of 3. A provider must still supply everything the model declares.
  EXPECT_THROW(model->prediction(missing), ModelError);
  EXPECT_THROW(model->prediction(wrongShape), ModelError);
}

TEST(ModelTest, MultiArraysValidateShapesAndStrides) {
  EXPECT_THROW(MultiArray({}, MultiArrayDataType::float32), ModelError);
  EXPECT_THROW(MultiArray({2, 0}, MultiArrayDataType::float32), ModelError);
  // With a row stride of 2 and three columns, row 1 would begin at offset 2, which is already
  // column 2 of row 0. The next case fails for another reason: it gives two strides for one
  // dimension.
  EXPECT_THROW(MultiArray({2, 3}, MultiArrayDataType::float32, {2, 1}),
               ModelError);  // rows overlap
  EXPECT_THROW(MultiArray({2}, MultiArrayDataType::float32, {2, 1}), ModelError);
  MultiArray a({2, 3}, MultiArrayDataType::int32, {1, 2});  // column-major is fine
  // Index {1, 2} is element 1 * 3 + 2 = 5 in row order and lies at offset 1 * 1 + 2 * 2 = 5, so
  // the checks below find 7 both ways. The array has no gaps, yet it does not count as contiguous,
  // because its order is not row by row.
  std::vector<int64_t> idx{1, 2};
  a.setValue(idx, 7);
  EXPECT_EQ(a.value(idx), 7.0);
  EXPECT_EQ(a[5], 7.0);
  EXPECT_EQ(a.elementOffset(5), 5);
  EXPECT_FALSE(a.isContiguous());
  // Dimensions of length 1 are never stepped along, so their strides, 99 and 7 here, have no say
  // in whether the data is contiguous.
  EXPECT_TRUE(MultiArray({1, 4, 1}, MultiArrayDataType::float64, {99, 1, 7}).isContiguous());
  // Arms a test hook that lets one creation through, fails the next and then is spent, as the
  // three lines below show. An array created in between would use up one of these counts.
  testing::failMultiArrayCreations(1, 1);
  EXPECT_NO_THROW(MultiArray({1}, MultiArrayDataType::float32));
  EXPECT_THROW(MultiArray({1}, MultiArrayDataType::float32), ModelError);
  EXPECT_NO_THROW(MultiArray({1}, MultiArrayDataType::float32));
}

// ---------------------------------------------------------------------------
// Load validation: every malformed program or weight file is refused with a
// message naming the model (and the op at fault).

struct BadModelCase {
  const char* name;
  // The text of model.mil, byte for byte. A std::string can carry a NUL; the case that needs one
  // passes the length 22 explicitly (20 characters, the NUL and the newline), as a plain literal
  // would end at the NUL.
  std::string program;
  std::vector<std::pair<std::string, size_t>> weightFiles;  // name, bytes
  // A fragment looked for anywhere in the error text, so a case need not repeat the model's name
  // that comes with it.
  const char* message;
};

TEST(ModelLoadTest, MalformedProgramsAndWeightsAreRefusedWithClearErrors) {
  const std::string head = "veyra-mil 1\ninput x fp32 1,4\n";
  // A case that is not about weight sizes gives its files the right size, so that loading gets as
  // far as the fault it tests: fp32 4,3 needs 48 bytes and fp32 2,1,7 needs 56. The size cases
  // miss on purpose, with 44 bytes for 48 and 8 for 4.
  std::vector<BadModelCase> cases = {
      {"no header", "input x fp32 1,4\n", {}, "expected header 'veyra-mil 1'"},
      {"version", "veyra-mil 2\n", {}, "unsupported program version 2"},
      {"empty", "", {}, "model.mil is empty"},
      {"bad type", "veyra-mil 1\ninput x fp64 1,4\n", {}, "unknown element type 'fp64'"},
      {"bad dim", "veyra-mil 1\ninput x fp32 1,0\n", {}, "invalid dimension '0'"},
      {"bad statement", head + "layer foo\n", {}, "line 3: unknown statement 'layer'"},
      {"unknown op",
       head + "op a frobnicate in=x out=y\noutput y fp32 1,4\n",
       {},
       "op 'a': unknown op type 'frobnicate'"},
      {"unknown input",
       head + "op a relu in=q out=y\noutput y fp32 1,4\n",
       {},
       "op 'a' (relu): unknown input tensor 'q'"},
      {"missing weight",
       head + "weight W fp32 3,4\nop fc linear in=x,W out=y\noutput y fp32 1,3\n",
       {},
       "op 'fc' (linear): weight 'W' is missing (weights/W.bin)"},
      {"weight size",
       head + "weight W fp32 3,4\nop fc linear in=x,W out=y\noutput y fp32 1,3\n",
       {{"W", 44}},
       "op 'fc' (linear): weight 'W' (weights/W.bin) has 44 bytes, expected 48"},
      {"unused weight size",
       head + "weight U fp16 2\nop a relu in=x out=y\noutput y fp32 1,4\n",
       {{"U", 8}},
       "weight 'U' (weights/U.bin) has 8 bytes, expected 4"},
      {"weight shape",
       head + "weight W fp32 4,3\nop fc linear in=x,W out=y\noutput y fp32 1,4\n",
       {{"W", 48}},
       "op 'fc' (linear): weight 'W' has shape [4, 3], expected [O, 4]"},
      {"output shape",
       head + "op a relu in=x out=y\noutput y fp32 1,5\n",
       {},
       "output 'y' is declared [1, 5] but its value has shape [1, 4]"},
      {"output missing", head + "output y fp32 1,4\n", {}, "output 'y' is not produced by any op"},
      {"no outputs", head, {}, "declares no outputs"},
      {"duplicate",
       head + "op a relu in=x out=x\noutput x fp32 1,4\n",
       {},
       "tensor 'x' is defined twice"},
      {"duplicate label",
       head + "op a relu in=x out=y\nop a relu in=y out=z\noutput z fp32 1,4\n",
       {},
       "op label 'a' is used twice"},
      {"unknown attribute",
       head + "op a relu in=x out=y speed=9\noutput y fp32 1,4\n",
       {},
       "op 'a' (relu): unknown attribute 'speed'"},
      {"bad attribute",
       head + "op a softmax in=x out=y axis=two\noutput y fp32 1,4\n",
       {},
       "attribute 'axis' is not an integer"},
      {"missing attribute",
       head + "op a concat in=x,x out=y\noutput y fp32 1,8\n",
       {},
       "op 'a' (concat): missing attribute 'axis'"},
      {"broadcast",
       head + "input z fp32 3\nop a add in=x,z out=y\noutput y fp32 1,4\n",
       {},
       "cannot broadcast [1, 4] with [3]"},
      {"arity",
       head + "op a relu in=x,x out=y\noutput y fp32 1,4\n",
       {},
       "op 'a' (relu): expects 1 inputs, got 2"},
      {"state write",
       head + "state s fp16 1,3\nop a write_state in=x out=s\noutput x fp32 1,4\n",
       {},
       "state 's' has shape [1, 3], value has [1, 4]"},
      {"axis",
       head + "op a softmax in=x out=y axis=2\noutput y fp32 1,4\n",
       {},
       "axis 2 out of range"},
      {"slice",
       head + "op a slice in=x out=y axis=1 begin=3 end=9\noutput y fp32 1,1\n",
       {},
       "is empty or outside axis of length 4"},
      {"conv kernel",
       head + "weight W fp32 2,1,7\nop c conv1d in=x,W out=y\noutput y fp32 2,1\n",
       {{"W", 56}},
       "kernel is larger than the padded input"},
      {"conv activation",
       head + "weight W fp32 2,1,1\nop c conv1d in=x,W out=y activation=gelu\noutput y fp32 2,4\n",
       {{"W", 8}},
       "op 'c' (conv1d): activation must be none or silu"},
      {"spectrum window",
       head + "weight w fp32 6\nop s stft_magnitude in=x,w out=y hop=1\noutput y fp32 4,1\n",
       {{"w", 24}},
       "op 's' (stft_magnitude): window 'w' has shape [6], expected [N] with N a power of two"},
      {"spectrum length",
       head + "weight w fp32 8\nop s stft_magnitude in=x,w out=y hop=1\noutput y fp32 5,1\n",
       {{"w", 32}},
       "input of 4 samples is shorter than the window"},
      {"sequence cell",
       head + "input h fp32 2\nweight W fp32 6,4\nweight R fp32 6,3\n"
              "op g gru_sequence in=x,h,W,R out=y\noutput y fp32 1,2\n",
       {{"W", 96}, {"R", 72}},
       "op 'g' (gru_sequence): recurrent weight 'R' has shape [6, 3], expected [6, 2]"},
      {"nul",
       head + std::string("op a relu in=x out=y\0\n", 22) + "output y fp32 1,4\n",
       {},
       "unexpected NUL byte"},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a directory of its own, so weight files of one cannot turn up in the next.
    // The counter moves on here, so the name check further down uses i - 1.
    auto url = dir / ("Bad" + std::to_string(i++) + ".mlmodelc");
    std::filesystem::create_directories(url / "weights");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // load. Binary mode keeps newlines and the NUL as they are.
    std::ofstream(url / "model.mil", std::ios::binary) << c.program;
    for (const auto& [w, bytes] : c.weightFiles) {
      std::ofstream f(url / "weights" / (w + ".bin"), std::ios::binary);
      // Only the length of the file matters to these cases, so its content is zeros.
      f << std::string(bytes, '\0');
    }
    try {
      Model::load(url);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const ModelError& e) {
      std::string what = e.what();
      // A missing weight file counts as an invalid model too, since the program names it; the io
      // kind is for a program that cannot be read, as the next test shows.
      EXPECT_EQ(e.kind(), ModelErrorKind::invalidModel) << c.name;
      EXPECT_NE(what.find("model 'Bad" + std::to_string(i - 1) + "'"), std::string::npos)
          << c.name << ": " << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(ModelLoadTest, MissingDirectoryOrProgramIsAnIoError) {
  TempDir dir;
  try {
    Model::load(dir / "Nothing.mlmodelc");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelErrorKind::io);
    EXPECT_NE(std::string(e.what()).find("model 'Nothing'"), std::string::npos);
  }
  // Only the directory is made. Without a model.mil the error is io, whereas a model.mil that
  // exists but is empty is an invalid model in the table above.
  std::filesystem::create_directories(dir / "Empty.mlmodelc");
  try {
    Model::load(dir / "Empty.mlmodelc");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelErrorKind::io);
    EXPECT_NE(std::string(e.what()).find("cannot read model.mil"), std::string::npos);
  }
}

TEST(ModelLoadTest, BuilderTextParsesBackToTheSameProgram) {
  ModelBuilder b = testmodels::countingModel();
  // The program is only written as text and parsed back, not loaded, so the op's shapes need not
  // fit. Its attributes cover a list of one, a longer list and a fraction.
  b.op("c", "conv1d", {"x", "one"}, {"q"}, {{"stride", {1}}, {"pad", {0, 0}}, {"eps", 0.25}});
  ProgramText parsed = parseProgramText(b.programText(), "m");
  EXPECT_EQ(formatProgramText(parsed), b.programText());
  // Attribute values are kept as text after parsing, so the number has to be printed in its short
  // form for the two texts to match.
  EXPECT_EQ(parsed.ops.back().attributes.back().value, "0.25");
}

// ---------------------------------------------------------------------------
// Compute plans and devices

TEST(ComputePlanTest, ListsOpsWithOperatorNamesDevicesAndCosts) {
  TempDir dir;
  ModelBuilder b;
  b.input("x", ElementType::float32, {1, 4})
      .weight("W", {8, 4}, testmodels::randomValues(32, 4))
      .op("fc", "linear", {"x", "W"}, {"h"})
      .op("act", "relu", {"h"}, {"r"})
      .op("tail", "sigmoid", {"r"}, {"y"}, {{"device", "cpu"}})
      .output("y", ElementType::float32, {1, 8});
  b.write(dir / "Plan.mlmodelc");

  // Clears any simulated device list, so the first part of the test sees the machine's own
  // devices. The same call at the end keeps the simulated engine from leaking into later tests.
  testing::setSimulatedComputeDevices(std::nullopt);
  EXPECT_FALSE(hasNeuralEngine());
  ASSERT_EQ(allComputeDevices().size(), 1u);
  EXPECT_EQ(allComputeDevices()[0].type, ComputeDeviceType::cpu);

  // The configuration permits a Neural Engine that is not there, so loading must succeed and each
  // op must fall back to the CPU.
  auto plan = ComputePlan::load(dir / "Plan.mlmodelc", {ComputeUnits::cpuAndNeuralEngine, {}});
  ASSERT_TRUE(plan->modelStructure().program);
  const auto& ops = plan->modelStructure().program->functions.at("main").block.operations;
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].operatorName, "linear");
  // The linear op costs 8 * 4 = 32 multiply-accumulates, and relu and sigmoid count one per
  // element, 8 each. The total is 48, so the linear op's share is 32 / 48.
  EXPECT_EQ(plan->estimatedCost(ops[0])->multiplyAccumulates, 32);
  EXPECT_EQ(plan->estimatedCost(ops[1])->multiplyAccumulates, 8);
  EXPECT_DOUBLE_EQ(plan->estimatedCost(ops[0])->weight, 32.0 / 48.0);
  for (const auto& op : ops)
    EXPECT_EQ(plan->deviceUsage(op)->preferred.type, ComputeDeviceType::cpu);

  testing::setSimulatedComputeDevices(std::vector<ComputeDevice>{{ComputeDeviceType::cpu, "CPU", 0},
                                                                 testing::simulatedNeuralEngine()});
  EXPECT_TRUE(hasNeuralEngine());
  // The plan is loaded again after the device list changes. Assigning it may free the previous
  // plan, and the operation list above refers into that one, so each plan's operations are fetched
  // under a new name.
  plan = ComputePlan::load(dir / "Plan.mlmodelc", {ComputeUnits::cpuAndNeuralEngine, {}});
  const auto& ops2 = plan->modelStructure().program->functions.at("main").block.operations;
  EXPECT_EQ(plan->deviceUsage(ops2[0])->preferred.type, ComputeDeviceType::neuralEngine);
  // The last op carries a device attribute of "cpu", which holds even though the configuration and
  // the devices would allow the Neural Engine.
  EXPECT_EQ(plan->deviceUsage(ops2[2])->preferred.type, ComputeDeviceType::cpu);
  plan = ComputePlan::load(dir / "Plan.mlmodelc", {ComputeUnits::cpuOnly, {}});
  const auto& ops3 = plan->modelStructure().program->functions.at("main").block.operations;
  EXPECT_EQ(plan->deviceUsage(ops3[0])->preferred.type, ComputeDeviceType::cpu);
  testing::setSimulatedComputeDevices(std::nullopt);
}

// The plan names how each convolution runs (its strategy), and no strategy for an op with one
// way to run.
TEST(ComputePlanTest, NamesTheStrategyOfEachConvolution) {
  TempDir dir;
  ModelBuilder b;
  // Shapes through the chain: the first convolution keeps 20 positions (20 + 4 - 5 + 1), the
  // second mixes 4 channels into 6, and the transposed one keeps 20 again (19 - 2 + 3). The linear
  // op then maps each of the 6 rows from 20 values to 5.
  b.input("x", ElementType::float32, {4, 20})
      .weight("Wd", {4, 1, 5}, testmodels::randomValues(20, 1))
      .weight("Wp", {6, 4, 1}, testmodels::randomValues(24, 2))
      .weight("Wt", {6, 1, 3}, testmodels::randomValues(18, 3))
      .weight("Wl", {5, 20}, testmodels::randomValues(100, 4))
      .op("taps", "conv1d", {"x", "Wd"}, {"d"}, {{"groups", 4}, {"pad", {2, 2}}})
      .op("mix", "conv1d", {"d", "Wp"}, {"p"})
      .op("spread", "conv_transpose1d", {"p", "Wt"}, {"t"}, {{"groups", 6}, {"pad", {1, 1}}})
      .op("fc", "linear", {"t", "Wl"}, {"y"})
      .output("y", ElementType::float32, {6, 5});
  b.write(dir / "Strategies.mlmodelc");
  auto plan = ComputePlan::load(dir / "Strategies.mlmodelc", {});
  const auto& ops = plan->modelStructure().program->functions.at("main").block.operations;
  ASSERT_EQ(ops.size(), 4u);
  // As many groups as channels makes the first convolution depthwise, the kernel of length 1 makes
  // the second pointwise, and the transposed depthwise one has a strategy of its own. These names
  // are compared as plain strings, so renaming a strategy changes this test as well.
  EXPECT_EQ(ops[0].strategy, "depthwiseTaps");
  EXPECT_EQ(ops[1].strategy, "pointwise");
  EXPECT_EQ(ops[2].strategy, "depthwiseScatter");
  EXPECT_EQ(ops[3].strategy, "");
}

}  // namespace
}  // namespace platform::coreml
