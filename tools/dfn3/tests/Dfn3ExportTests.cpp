// Tests of the DeepFilterNet3 export against a step-by-step reference.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Dfn3Export.h"
#include "Dfn3Weights.h"
#include "Reference.h"
#include "platform/coreml/Model.h"
#include "testsupport/TempDir.h"
#include "testsupport/ModelAvailability.h"

namespace {

namespace fs = std::filesystem;
using namespace tools::dfn3;
using platform::coreml::DictionaryFeatureProvider;
using platform::coreml::FeatureValue;
using platform::coreml::Model;
using platform::coreml::MultiArray;
using platform::coreml::MultiArrayDataType;

// Exports models from the real weights, runs them as continuous streams and checks the results
// against stored golden numbers, against each other at different call sizes, and against a
// double-precision reference. Most tests take the same path: build and load a model for some
// number of steps per call, wrap it in a driver that copies each call's output states back into
// its inputs, and compare the per-step results. Other tests damage copies of the weight files and
// inspect the model placed in the bundle.
const fs::path kWeightsDir = DFN3_WEIGHTS_DIR;

// Looks only for the files' presence; their contents are checked when they are loaded.
bool haveWeights() {
  for (const auto& f : sourceFiles())
    if (!fs::exists(kWeightsDir / f.name)) return false;
  return true;
}

// The weights are read once for the whole test program.
const Weights& sharedWeights() {
  // Loaded on first use, so tests that never ask for the weights don't pay for hashing and parsing
  // them.
  static const Weights weights = Weights::load(kWeightsDir);
  return weights;
}

// 960 is 96 bins times 10 coefficients, the length of one step's df_coefs.
constexpr int kErb = 32, kDf = 96, kCoefs = 960;

struct StateSpec {
  const char* name;
  std::vector<int64_t> shape;
};
// The input names; each output is the same name plus "_next" with the same shape. Flattened, they
// hold 256, 512, 512, 64, 384 and 24576 values.
const std::vector<StateSpec> kStates{
    {"state_enc", {1, 256, 1}},       {"state_erb", {1, 512, 1}},
    {"state_df", {1, 512, 1}},        {"state_erb_conv", {1, 1, 2, 32}},
    {"state_df_conv", {1, 2, 2, 96}}, {"state_df_convp", {1, 64, 4, 96}},
};

// One model step's inputs and outputs.
struct Frame {
  // The braces zero the arrays, so Frame{} is the all-zero step that the zero-input tests depend
  // on.
  std::array<float, kErb> erb{};
  std::array<float, kDf> re{}, im{};
};
// Masks and coefficients have one entry per step, while the states are kept for the end of the run
// only.
struct Result {
  std::vector<std::array<float, kErb>> masks;
  std::vector<std::array<float, kCoefs>> coefs;
  std::map<std::string, std::vector<float>> states;  // after the last call
};

// Drives a loaded model call after call, carrying the six states.
class Stream {
 public:
  explicit Stream(std::shared_ptr<Model> model) : model_(std::move(model)) {
    const auto& desc = model_->modelDescription();
    // Takes the steps per call from axis 1 of the model's own input, so one driver serves every
    // call size.
    frames_ = desc.inputDescriptionsByName.at("feat_erbs").multiArrayConstraint->shape[1];
    erbs_ = MultiArray({1, frames_, 1, kErb}, MultiArrayDataType::float32);
    specs_ = MultiArray({1, frames_, 1, kDf, 2}, MultiArrayDataType::float32);
    std::map<std::string, FeatureValue, std::less<>> values{{"feat_erbs", erbs_},
                                                            {"feat_specs", specs_}};
    // Models built without the raw spectrum have no such input, and raw_ then stays
    // default-constructed. Use rawSpecs() only with a model that declares "specs".
    if (desc.inputDescriptionsByName.count("specs")) {
      raw_ = MultiArray({1, frames_, 1, 481, 2}, MultiArrayDataType::float32);
      values["specs"] = raw_;
    }
    for (const auto& s : kStates) {
      states_[s.name] = MultiArray(s.shape, MultiArrayDataType::float32);
      values[s.name] = states_[s.name];
    }
    // The provider is built once. Later writes to the feature and state arrays reach the model
    // only because run() counts on the provider's values sharing storage with these members;
    // replacing a member with a new array would break that link.
    provider_ = DictionaryFeatureProvider(values);
  }
  int64_t frames() const { return frames_; }
  MultiArray& rawSpecs() { return raw_; }

  // Feeds `input` in calls of frames() steps (its size must be a multiple).
  Result run(const std::vector<Frame>& input) {
    Result r;
    for (size_t start = 0; start < input.size(); start += size_t(frames_)) {
      auto* e = static_cast<float*>(erbs_.dataPointer());
      auto* s = static_cast<float*>(specs_.dataPointer());
      for (int64_t i = 0; i < frames_; ++i) {
        // This index is why the input size must be a multiple: 20 steps at 4 per call make five
        // full calls, but 25 steps at 10 per call would index past the end in the third.
        const Frame& f = input[start + size_t(i)];
        std::copy(f.erb.begin(), f.erb.end(), e + i * kErb);
        for (int k = 0; k < kDf; ++k) {
          // Real and imaginary parts alternate. Bin 2 of step 1 goes to (96 + 2) * 2 = 196 for the
          // real part and 197 for the imaginary part.
          s[(i * kDf + k) * 2] = f.re[size_t(k)];
          s[(i * kDf + k) * 2 + 1] = f.im[size_t(k)];
        }
      }
      const auto& out = model_->prediction(provider_);
      // Both outputs are step-major once flattened, [1,1,N,32] and [1,N,96,10], so step i starts
      // at i * 32 and i * 960.
      std::vector<float> masks(size_t(frames_ * kErb)), coefs(size_t(frames_ * kCoefs));
      out.featureValue("masks")->multiArrayValue()->copyToFloats(masks.data());
      out.featureValue("df_coefs")->multiArrayValue()->copyToFloats(coefs.data());
      for (int64_t i = 0; i < frames_; ++i) {
        std::array<float, kErb> m;
        std::copy_n(masks.begin() + i * kErb, kErb, m.begin());
        std::array<float, kCoefs> c;
        std::copy_n(coefs.begin() + i * kCoefs, kCoefs, c.begin());
        r.masks.push_back(m);
        r.coefs.push_back(c);
      }
      // Copying each "_next" output into the matching input is what makes the next call, or a
      // later run() on this object, continue the stream instead of starting again from zero.
      for (const auto& st : kStates) {
        const MultiArray* next =
            out.featureValue(std::string(st.name) + "_next")->multiArrayValue();
        // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function
        // that returns a value.
        EXPECT_EQ(next->shape(), st.shape) << st.name;
        std::vector<float> v(size_t(next->count()));
        next->copyToFloats(v.data());
        states_[st.name].copyFromFloats(v.data());
        // Each call overwrites the entry, so the last one remains. The move comes after the copy
        // into the input array, which still needs v.
        r.states[st.name] = std::move(v);
      }
    }
    return r;
  }

 private:
  std::shared_ptr<Model> model_;
  int64_t frames_ = 0;
  MultiArray erbs_, specs_, raw_;
  std::map<std::string, MultiArray> states_;
  DictionaryFeatureProvider provider_;
};

// The step count in the file name keeps models of different call sizes apart in one directory.
// halfGruWeights keeps its default of false, so the numerical comparisons run on GRU weights that
// were not narrowed to float16.
std::shared_ptr<Model> exportAndLoad(const testsupport::TempDir& dir, int64_t frames,
                                     bool specs = false) {
  const auto builder = buildModel(sharedWeights(), {.frames = frames, .specsInput = specs});
  const fs::path url = dir / ("DFN3_N" + std::to_string(frames) + ".mlmodelc");
  builder.write(url);
  return Model::load(url);
}

// The test signal of the golden values: 20 steps of smooth sinusoids.
std::vector<Frame> goldenInput(int steps = 20) {
  std::vector<Frame> in(static_cast<size_t>(steps));
  for (int t = 0; t < steps; ++t) {
    auto& f = in[size_t(t)];
    // Evaluated in double and then rounded to float. At step 0, band 0 is 0.8 * 0 - 0.3 = -0.3,
    // while bin 0 is re 0 and im 0.5.
    for (int b = 0; b < kErb; ++b)
      f.erb[size_t(b)] = float(0.8 * std::sin(0.37 * t + 0.23 * b) - 0.3);
    for (int k = 0; k < kDf; ++k) {
      f.re[size_t(k)] = float(0.5 * std::sin(0.29 * t + 0.13 * k));
      f.im[size_t(k)] = float(0.5 * std::cos(0.41 * t - 0.07 * k));
    }
  }
  return in;
}

// Adds in double, so that rounding over the 24576 values of state_df_convp stays far below the
// tolerance.
double sum(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += x;
  return s;
}

class Dfn3Export : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, including the bundle test, which itself reads no weight
  // files.
  void SetUp() override {
    if (!haveWeights())
      VEYRA_MODEL_MISSING() << "DeepFilterNet3 weights not found in " << kWeightsDir;
  }
};

// Values, sums and states of the reference run over the golden signal; the
// result does not depend on how many steps one call carries.
TEST_F(Dfn3Export, MatchesGoldenValuesForEveryCallSize) {
  // The sums get a wider tolerance because they gather the small errors of 640 mask values or
  // 19200 coefficients.
  constexpr double tol = 1e-5, sumTol = 1e-3;
  testsupport::TempDir dir("dfn3-golden");
  // All three call sizes divide the 20 steps of the golden signal, as run() requires.
  for (int64_t frames : {1, 4, 10}) {
    SCOPED_TRACE("frames per call " + std::to_string(frames));
    Stream stream(exportAndLoad(dir, frames));
    const Result r = stream.run(goldenInput());
    ASSERT_EQ(r.masks.size(), 20u);

    // Step 0 starts from zero states. Step 19, checked next, also depends on everything carried
    // through the recurrent layers, so a mistake in passing the states on shows there.
    const double mask0[] = {0.345627, 0.468561, 0.503139, 0.470790};
    for (int b = 0; b < 4; ++b) EXPECT_NEAR(r.masks[0][size_t(b)], mask0[b], tol) << "band " << b;
    const std::pair<int, double> mask19[] = {
        {0, 0.511976}, {8, 0.488582}, {16, 0.402750}, {24, 0.299055}, {31, 0.003092}};
    for (auto [b, v] : mask19) EXPECT_NEAR(r.masks[19][size_t(b)], v, tol) << "band " << b;

    struct CoefRow {
      int t, bin;
      std::array<double, 10> v;
    };
    // A value sits at bin * 10 + j, so the last row, bin 95, covers indices 950 to 959, the end of
    // the step's coefficients.
    const CoefRow rows[] = {
        {0,
         0,
         {0.003052, 0.000922, -0.011393, 0.002492, 0.069876, -0.000252, -0.011606, 0.000459,
          0.003087, 0.001401}},
        {19,
         0,
         {-0.004710064, 0.001840182, 0.0000689497, 0.002146246, 0.01607468, 0.001639932,
          -0.001087961, -0.001672841, -0.003023397, 0.001043687}},
        {19,
         95,
         {-0.0001772886, 0.0001384830, 0.0003436958, -0.0003801801, 0.004705168, -0.0006757822,
          -0.0005225733, -0.00001466043, -0.0003339874, -0.0001124619}},
    };
    for (const auto& row : rows)
      for (int j = 0; j < 10; ++j)
        EXPECT_NEAR(r.coefs[size_t(row.t)][size_t(row.bin * 10 + j)], row.v[size_t(j)], tol)
            << "t " << row.t << " bin " << row.bin << " j " << j;

    // Errors of opposite sign can cancel in a plain sum, so the coefficients are summed by
    // magnitude as well. The totals cover the steps and bins that have no golden value of their
    // own.
    double maskSum = 0, coefSum = 0, coefAbs = 0;
    for (const auto& m : r.masks)
      for (float v : m) maskSum += v;
    for (const auto& c : r.coefs)
      for (float v : c) {
        coefSum += v;
        coefAbs += std::abs(v);
      }
    EXPECT_NEAR(maskSum, 259.364191, sumTol);
    EXPECT_NEAR(coefSum, 382.620399, sumTol);
    EXPECT_NEAR(coefAbs, 468.363539, sumTol);

    struct StateRow {
      const char* name;
      double sum;
      std::vector<double> first;
    };
    // For the two-layer GRUs the first values belong to layer 0; layer 1 is covered by the sum.
    // The convolution windows have no single values listed and are checked by sum alone.
    const StateRow states[] = {
        {"state_enc", -20.571865, {0.034687, -0.860217, -0.877903}},
        {"state_erb", 5.512188, {0.504603, -0.247601, 0.851109}},
        {"state_df", -3.045658, {-0.013940, 0.091017, 0.262914}},
        {"state_erb_conv", -13.342963, {}},
        {"state_df_conv", 3.212529, {}},
        {"state_df_convp", 19771.740044, {}},
    };
    for (const auto& s : states) {
      const auto& v = r.states.at(s.name);
      EXPECT_NEAR(sum(v), s.sum, sumTol) << s.name;
      for (size_t i = 0; i < s.first.size(); ++i)
        EXPECT_NEAR(v[i], s.first[i], tol) << s.name << "[" << i << "]";
    }
  }
}

// With zero features and zero states only the network's bias terms can move the output, so a
// misplaced bias shows without the influence of any signal.
TEST_F(Dfn3Export, OneZeroFrameFromZeroStateMatchesGoldenValues) {
  testsupport::TempDir dir("dfn3-zero");
  Stream stream(exportAndLoad(dir, 1));
  const Result r = stream.run({Frame{}});
  const double mask[] = {0.307975, 0.345326, 0.424150, 0.367888};
  for (int b = 0; b < 4; ++b) EXPECT_NEAR(r.masks[0][size_t(b)], mask[b], 1e-5);
  double maskSum = 0;
  for (float v : r.masks[0]) maskSum += v;
  EXPECT_NEAR(maskSum, 6.716329, 1e-4);
  // The ten coefficients of bin 0.
  const double coefs[] = {-0.032524, 0.003397, 0.016344,  0.005684,  0.469408,
                          -0.005923, 0.015817, -0.001789, -0.029963, 0.004219};
  for (int j = 0; j < 10; ++j) EXPECT_NEAR(r.coefs[0][size_t(j)], coefs[j], 1e-5) << j;
  double coefSum = 0;
  for (float v : r.coefs[0]) coefSum += v;
  EXPECT_NEAR(coefSum, 1.516603, 1e-4);
}

// Consecutive calls continue one stream: one step per call and ten steps per
// call agree on every output and state over 30 steps of a varied signal.
TEST_F(Dfn3Export, CallSizeDoesNotChangeTheStream) {
  testsupport::TempDir dir("dfn3-stream");
  std::vector<Frame> input = goldenInput(30);
  // The change falls at step 15, inside the second ten-step call (steps 10 to 19), so the longer
  // call has to follow it partway through. A band at 0.5 becomes 0.25 - 0.4 = -0.15.
  for (size_t t = 0; t < input.size(); ++t)  // a step in level halfway through
    if (t >= 15)
      for (auto& v : input[t].erb) v = v * 0.5f - 0.4f;
  // The same 30 steps take thirty calls in one stream and three in the other.
  Stream one(exportAndLoad(dir, 1)), ten(exportAndLoad(dir, 10));
  const Result a = one.run(input), b = ten.run(input);
  ASSERT_EQ(a.masks.size(), b.masks.size());
  double worst = 0;
  for (size_t t = 0; t < a.masks.size(); ++t) {
    for (int i = 0; i < kErb; ++i)
      worst = std::max(worst, double(std::abs(a.masks[t][size_t(i)] - b.masks[t][size_t(i)])));
    for (int i = 0; i < kCoefs; ++i)
      worst = std::max(worst, double(std::abs(a.coefs[t][size_t(i)] - b.coefs[t][size_t(i)])));
  }
  EXPECT_LT(worst, 1e-5);
  for (const auto& s : kStates) {
    const auto& x = a.states.at(s.name);
    const auto& y = b.states.at(s.name);
    ASSERT_EQ(x.size(), y.size());
    // The error is relative for values above 1 in magnitude and absolute below that. A difference
    // of 1e-4 on a value of 20 counts as 5e-6 and passes; on 0.5 it counts in full and fails.
    double w = 0;
    for (size_t i = 0; i < x.size(); ++i)
      w = std::max(w, double(std::abs(x[i] - y[i])) / std::max(1.0, double(std::abs(x[i]))));
    EXPECT_LT(w, 1e-5) << s.name;
  }
  // A stream fed from carried states differs from a fresh stream on the same steps.
  Stream fresh(exportAndLoad(dir, 10));
  // Ten steps remain from step 20 on, exactly one call. Its first step sees the same features as
  // step 20 of the long run, so a clear difference can only come from the carried states, which
  // proves that they reach the output.
  const Result c = fresh.run(std::vector<Frame>(input.begin() + 20, input.end()));
  EXPECT_GT(std::abs(c.masks[0][0] - b.masks[20][0]), 1e-4);
}

// The whole exported program against a plain double-precision implementation
// of the network, on a random signal, four steps per call: every mask,
// coefficient and state of every step.
TEST_F(Dfn3Export, AgreesWithAPlainReferenceOnRandomInput) {
  testsupport::TempDir dir("dfn3-reference");
  // The fixed seed repeats the same signal on each run with a given standard library.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Eight steps make two calls, so the second begins from carried states and the reference's
  // five-step coefficient window spans the boundary between them.
  std::vector<Frame> input(8);
  for (auto& fr : input) {
    for (auto& v : fr.erb) v = u(rng) - 0.3f;
    for (auto& v : fr.re) v = 0.6f * u(rng);
    for (auto& v : fr.im) v = 0.6f * u(rng);
  }
  Stream stream(exportAndLoad(dir, 4));
  const Result r = stream.run(input);
  // The reference keeps a C++ reference to the weights, which is valid here because the shared
  // object is static.
  dfn3test::Reference ref(sharedWeights());
  double worst = 0;
  // The reference advances its own state with every step, so it must see the steps in stream
  // order, once each.
  for (size_t t = 0; t < input.size(); ++t) {
    const auto& fr = input[t];
    const auto out = ref.step({fr.erb.begin(), fr.erb.end()}, {fr.re.begin(), fr.re.end()},
                              {fr.im.begin(), fr.im.end()});
    for (int b = 0; b < kErb; ++b)
      worst = std::max(worst, std::abs(out.mask[size_t(b)] - r.masks[t][size_t(b)]));
    for (int i = 0; i < kCoefs; ++i)
      worst = std::max(worst, std::abs(out.coefs[size_t(i)] - r.coefs[t][size_t(i)]));
  }
  EXPECT_LT(worst, 2e-5);
  for (const auto& s : kStates) {
    const auto want = ref.state(s.name);
    const auto& got = r.states.at(s.name);
    ASSERT_EQ(want.size(), got.size()) << s.name;
    // The same mixed measure as in the call-size test: absolute up to magnitude 1, relative above
    // it.
    double w = 0;
    for (size_t i = 0; i < want.size(); ++i)
      w = std::max(w, std::abs(want[i] - got[i]) / std::max(1.0, std::abs(want[i])));
    EXPECT_LT(w, 2e-5) << s.name;
  }
}

// Every case damages one file in its own fresh copy, so the source files stay intact and the cases
// can't affect each other.
TEST_F(Dfn3Export, RefusesDamagedOrMissingWeightFiles) {
  struct Case {
    const char* what;
    const char* file;
    void (*damage)(const fs::path&);
    const char* message;
  };
  // The message fragment shows which check fired. A flipped byte keeps the size and is found by
  // the digest, a file four bytes short fails the size comparison first, and a removed file fails
  // when its size is queried.
  const Case cases[] = {
      {"one flipped byte", "df_dec.bin",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(123456);
         char c = 0;
         f.read(&c, 1);
         // A file stream has one position for reading and writing, and the read moved it on by
         // one. Seeking goes back to that byte and is also required when switching from reading to
         // writing.
         f.seekp(123456);
         // Flipping a bit changes the byte whatever it held; writing a fixed value might leave it
         // as it was.
         c = char(c ^ 0x01);
         f.write(&c, 1);
       },
       "SHA-256"},
      {"truncated", "enc.bin", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 4); },
       "bytes"},
      {"missing", "erb_dec.xml", [](const fs::path& p) { fs::remove(p); }, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("dfn3-damaged");
    for (const auto& f : sourceFiles()) fs::copy_file(kWeightsDir / f.name, dir / f.name);
    c.damage(dir / c.file);
    try {
      (void)Weights::load(dir.path());
      // Reached only when load() returns without throwing.
      ADD_FAILURE() << "damaged weights were accepted";
    } catch (const WeightError& e) {
      const std::string msg = e.what();
      // The message must name the damaged file, not just the kind of failure.
      EXPECT_NE(msg.find(c.file), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
  }
  // The intact copy loads.
  testsupport::TempDir dir("dfn3-intact");
  for (const auto& f : sourceFiles()) fs::copy_file(kWeightsDir / f.name, dir / f.name);
  EXPECT_NO_THROW(verifySourceFiles(dir.path()));
}

// The model the build put into the bundle: the engine's tensor contract, and
// the raw spectrum input is accepted but has no effect.
TEST_F(Dfn3Export, BundleModelLoadsWithTheEngineContract) {
  // A compiled model is a directory, so the existence test looks for the program inside it.
  const fs::path url = DFN3_BUNDLE_MODEL;
  ASSERT_TRUE(fs::exists(url / "model.mil")) << url;
  const auto model = Model::load(url);
  const auto& desc = model->modelDescription();
  const std::map<std::string, std::vector<int64_t>> inputs{
      {"feat_erbs", {1, 10, 1, 32}},     {"feat_specs", {1, 10, 1, 96, 2}},
      {"specs", {1, 10, 1, 481, 2}},     {"state_enc", {1, 256, 1}},
      {"state_erb", {1, 512, 1}},        {"state_df", {1, 512, 1}},
      {"state_erb_conv", {1, 1, 2, 32}}, {"state_df_conv", {1, 2, 2, 96}},
      {"state_df_convp", {1, 64, 4, 96}}};
  // The loop visits only expected names, so an extra input would go unnoticed without this
  // comparison of the counts.
  ASSERT_EQ(desc.inputs.size(), inputs.size());
  for (const auto& [name, shape] : inputs) {
    ASSERT_TRUE(desc.inputDescriptionsByName.count(name)) << name;
    EXPECT_EQ(desc.inputDescriptionsByName.at(name).multiArrayConstraint->shape, shape) << name;
    EXPECT_EQ(desc.inputDescriptionsByName.at(name).multiArrayConstraint->dataType,
              MultiArrayDataType::float32);
  }
  std::map<std::string, std::vector<int64_t>> outputs{{"masks", {1, 1, 10, 32}},
                                                      {"df_coefs", {1, 10, 96, 10}}};
  // Every state must come back in exactly its input shape, or it could not be fed to the next
  // call.
  for (const auto& s : kStates) outputs[std::string(s.name) + "_next"] = s.shape;
  ASSERT_EQ(desc.outputs.size(), outputs.size());
  for (const auto& [name, shape] : outputs) {
    ASSERT_TRUE(desc.outputDescriptionsByName.count(name)) << name;
    EXPECT_EQ(desc.outputDescriptionsByName.at(name).multiArrayConstraint->shape, shape) << name;
  }
  // The recurrent memory travels through ordinary inputs and outputs, so the model must declare no
  // states of its own.
  EXPECT_TRUE(desc.states.empty());

  // Ten zero frames from zero state: step 0 is the one-zero-frame golden value,
  // whatever the raw spectrum holds.
  Stream plain(model);
  const Result a = plain.run(std::vector<Frame>(10));
  // A step does not depend on later ones, so the first of ten zero steps must give the same values
  // as a single zero step.
  EXPECT_NEAR(a.masks[0][0], 0.307975, 1e-5);
  EXPECT_NEAR(a.coefs[0][4], 0.469408, 1e-5);
  Stream noisy(model);
  auto& raw = noisy.rawSpecs();
  // Fills the raw spectrum with values between -3 and 3, large enough to show if anything read
  // them. It is written before run(), which never touches this array.
  for (int64_t i = 0; i < raw.count(); ++i) raw.setValueAt(i, std::sin(0.1 * double(i)) * 3.0);
  const Result b = noisy.run(std::vector<Frame>(10));
  // Compared exactly, without a tolerance: an input that is never read can't change even the last
  // bit.
  EXPECT_EQ(a.masks, b.masks);
  EXPECT_EQ(a.coefs, b.coefs);
}

}  // namespace
