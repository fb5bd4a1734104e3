// The exported FastEnhancer models: the weight reader's checks, the model
// program against a plain reference of the network, and real enhancement.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "testsupport/AllocationCounting.h"
#include "FastEnhancerExport.h"
#include "FastEnhancerWeights.h"
#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "platform/coreml/Model.h"
#include "platform/foundation/Paths.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"
#include "testsupport/ModelAvailability.h"

namespace sonarel::fastenhancer {
namespace {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
namespace fetool = tools::fastenhancer;

#ifndef VEYRA_MODELS_DIR
// Tests the FastEnhancer models from weight file to enhanced speech, in three stages that build on
// one another. The weight reader is checked against known values and damaged files; its tensors
// then feed both the exported model and Reference, a slow loop-by-loop version of the network,
// whose masks and states must agree over several hops. Last, engines made through createBlocking
// enhance noisy speech and are checked for quality, repeatability after reset and allocations.
// Tests that need a size's weight file check for it first through REQUIRE_WEIGHTS.
#define VEYRA_MODELS_DIR ""
#endif

// Takes the full word "tiny", "base" or "small", not the one-letter value from rawValue.
fs::path weightFile(const std::string& size) {
  return fs::path(VEYRA_MODELS_DIR) / "fastenhancer" / ("fe_" + size + "_48k.bin");
}

// Ends without a semicolon, which the caller supplies, and lets the caller stream more text into
// the message.
#define REQUIRE_WEIGHTS(size) \
  if (!fs::exists(weightFile(size))) VEYRA_MODEL_MISSING() << "no weights for " << size

TEST(FastEnhancerWeights, AnchorValuesOfEverySize) {
  struct Anchor {
    const char* size;
    float first, encS0, lastRe, lastIm;
  };
  const Anchor anchors[] = {{"tiny", -0.00363337f, 11.223459f, 0.6063534f, 0.00458859f},
                            {"base", -0.00170404f, 11.331027f, 0.49442875f, 0.0044034f},
                            {"small", 0.00282935f, 11.710431f, 0.46623397f, -0.00341787f}};
  for (const Anchor& a : anchors) {
    REQUIRE_WEIGHTS(a.size);
    const auto t = fetool::readWeights(weightFile(a.size), fetool::hyperFor(a.size));
    // The published anchors carry eight significant digits.
    auto near = [](float got, float want) {
      // Works out to 1e-6, relative for values above 1 and absolute below: 11.223459 may differ by
      // about 1.1e-5, 0.6063534 by 1e-6.
      return std::fabs(got - want) <= 1e-7f * std::max(1.0f, std::fabs(want)) * 10;
    };
    EXPECT_TRUE(near(t.at("enc_pre.w").values[0], a.first)) << a.size;
    EXPECT_TRUE(near(t.at("enc_pre.s").values[0], a.encS0)) << a.size;
    EXPECT_TRUE(near(t.at("dec_post.bt").values[0], a.lastRe)) << a.size;
    EXPECT_TRUE(near(t.at("dec_post.bt").values[1], a.lastIm)) << a.size;
  }
}

TEST(FastEnhancerWeights, DamagedFilesAreRefused) {
  REQUIRE_WEIGHTS("tiny");
  std::ifstream in(weightFile("tiny"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::string bytes;
    // The size whose dimensions are passed to the reader, which may differ from the size the file
    // was written for.
    const char* size;
    const char* expected;
  };
  std::string flipped = good;
  // One flipped bit leaves the length and header as they were, so just the checksum can catch it.
  flipped[1000] ^= 0x01;
  std::string badMagic = good;
  badMagic[0] = 'X';
  // Each case must fail with its own message. The truncated file would also have a wrong checksum,
  // yet the length has to be what is reported.
  const Case cases[] = {
      {"payload bit flip", flipped, "tiny", "CRC-32"},
      {"truncated", good.substr(0, good.size() - 4), "tiny", "length"},
      {"magic", badMagic, "tiny", "magic"},
      {"wrong size id", good, "base", "size id"},
      {"header only", good.substr(0, 12), "tiny", "header"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const auto file = dir / "w.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before readWeights opens it.
    std::ofstream(file, std::ios::binary) << c.bytes;
    try {
      fetool::readWeights(file, fetool::hyperFor(c.size));
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// A plain reference of the network, written straight from its description.

using Mat = std::vector<std::vector<float>>;  // [channel][position]

// Holds the tensor map by reference, so the map must outlive it. Tensors are looked up by name,
// and at() throws on a missing one instead of quietly using zeros.
struct Reference {
  const fetool::TensorMap& w;
  fetool::Hyper h;

  const std::vector<float>& v(const std::string& n) const { return w.at(n).values; }
  static float silu(float x) { return x / (1.0f + std::exp(-x)); }
  static float sigm(float x) { return 1.0f / (1.0f + std::exp(-x)); }

  // Plain cross-correlation with weights laid out [output][input][kernel]. Positions outside the
  // input count as zero, and sums are kept in double to limit rounding. Kernel 8, stride 4 and
  // padding 2 turn 512 positions into (512 + 4 - 8) / 4 + 1 = 128; kernel 3 with padding 1 keeps
  // the length. The bias comes later, in affine.
  Mat conv(const Mat& x, const std::vector<float>& W, int O, int K, int stride, int pad) const {
    const int I = static_cast<int>(x.size()), L = static_cast<int>(x[0].size());
    const int Lo = (L + 2 * pad - K) / stride + 1;
    Mat y(O, std::vector<float>(Lo, 0.0f));
    for (int o = 0; o < O; ++o)
      for (int f = 0; f < Lo; ++f) {
        double acc = 0;
        for (int i = 0; i < I; ++i)
          for (int k = 0; k < K; ++k) {
            const int q = stride * f + k - pad;
            if (q >= 0 && q < L) acc += W[(o * I + i) * K + k] * x[i][q];
          }
        y[o][f] = static_cast<float>(acc);
      }
    return y;
  }
  // Applies one scale and one bias per channel, then SiLU if asked. x is taken by value, so the
  // caller's matrix is left alone.
  Mat affine(Mat x, const std::string& s, const std::string& b, bool act) const {
    for (std::size_t o = 0; o < x.size(); ++o)
      for (float& e : x[o]) {
        e = v(s)[o] * e + v(b)[o];
        if (act) e = silu(e);
      }
    return x;
  }
  // Mixes positions, not channels: the same [Fout][Fin] matrix is applied to each channel
  // separately.
  Mat freqLinear(const Mat& x, const std::vector<float>& W, int Fout) const {
    const int Fin = static_cast<int>(x[0].size());
    Mat y(x.size(), std::vector<float>(Fout, 0.0f));
    for (std::size_t c = 0; c < x.size(); ++c)
      for (int g = 0; g < Fout; ++g) {
        double acc = 0;
        for (int f = 0; f < Fin; ++f) acc += W[g * Fin + f] * x[c][f];
        y[c][g] = static_cast<float>(acc);
      }
    return y;
  }
  // The column count comes from x, so W must hold O * x.size() values, row by row.
  static std::vector<float> matvec(const std::vector<float>& W, const std::vector<float>& x,
                                   int O) {
    std::vector<float> y(O, 0.0f);
    const std::size_t I = x.size();
    for (int o = 0; o < O; ++o) {
      double acc = 0;
      for (std::size_t i = 0; i < I; ++i) acc += W[o * I + i] * x[i];
      y[o] = static_cast<float>(acc);
    }
    return y;
  }

  // One hop: spec [2][512] and states [block][c*F2 + g] in; mask [2][512] out.
  Mat run(const Mat& x0, std::vector<std::vector<float>>& states) const {
    const int c1 = h.c1, c2 = h.c2, f2 = h.f2;
    std::vector<Mat> enc;
    // enc[0] is this first layer, and each later layer appends its output. The decoder reads them
    // back from the end, so the order matters.
    enc.push_back(affine(conv(x0, v("enc_pre.w"), c1, 8, 4, 2), "enc_pre.s", "enc_pre.b", true));
    for (int j = 1; j <= h.e; ++j) {
      const std::string p = "enc" + std::to_string(j);
      enc.push_back(affine(conv(enc.back(), v(p + ".w"), c1, 3, 1, 1), p + ".s", p + ".b", true));
    }
    // Squeezes the 128 positions into f2 bands, then a kernel of 1 changes the channels from c1 to
    // c2.
    Mat a = freqLinear(enc.back(), v("rf_pre.fw"), f2);
    Mat b = affine(conv(a, v("rf_pre.w"), c2, 1, 1, 0), "rf_pre.s", "rf_pre.b", false);
    std::vector<std::vector<float>> t(f2, std::vector<float>(c2));
    // Turns the matrix around to one c2-long vector per band, the form the recurrent and attention
    // steps work on.
    for (int g = 0; g < f2; ++g)
      for (int c = 0; c < c2; ++c) t[g][c] = b[c][g];

    for (int i = 0; i < h.r; ++i) {
      const std::string p = "rf" + std::to_string(i) + ".";
      for (int g = 0; g < f2; ++g) {
        std::vector<float> hv(c2);
        // States are stored channel first, as in the model's {1, c2, f2} array: with f2 = 24,
        // channel 2 of band 5 is at 2 * 24 + 5 = 53. hv is a copy, so writing the new state below
        // can't disturb this step.
        for (int c = 0; c < c2; ++c) hv[c] = states[i][c * f2 + g];
        const auto wz = matvec(v(p + "gru.Wz"), t[g], c2), uz = matvec(v(p + "gru.Uz"), hv, c2);
        const auto wr = matvec(v(p + "gru.Wr"), t[g], c2), ur = matvec(v(p + "gru.Ur"), hv, c2);
        const auto wn = matvec(v(p + "gru.Wn"), t[g], c2), un = matvec(v(p + "gru.Un"), hv, c2);
        std::vector<float> hn(c2);
        for (int c = 0; c < c2; ++c) {
          const float z = sigm(wz[c] + uz[c] + v(p + "gru.bz")[c]);
          const float r = sigm(wr[c] + ur[c] + v(p + "gru.br")[c]);
          // The reset gate scales the recurrent product after the matrix multiplication, bias
          // included; gating hv beforehand would give different numbers.
          const float n =
              std::tanh(wn[c] + v(p + "gru.bin")[c] + r * (un[c] + v(p + "gru.bhn")[c]));
          // z weighs the old state: at z = 1 the state is kept, at z = 0 it is fully replaced by
          // the candidate n.
          hn[c] = (1 - z) * n + z * hv[c];
          states[i][c * f2 + g] = hn[c];
        }
        const auto fc = matvec(v(p + "fc.W"), hn, c2);
        for (int c = 0; c < c2; ++c) t[g][c] += fc[c] + v(p + "fc.b")[c];
        // The position term is added in the first block only, after its recurrent step and before
        // its attention, so bands become distinguishable there.
        if (i == 0)
          for (int c = 0; c < c2; ++c) t[g][c] += v(p + "pe")[g * c2 + c];
      }
      // Attention over the bands.
      std::vector<std::vector<float>> Q(f2), K(f2), V(f2), O(f2, std::vector<float>(c2, 0.0f));
      // Needs its own loop: a band attends to all the others, so each must have finished its
      // recurrent step first.
      for (int g = 0; g < f2; ++g) {
        Q[g] = matvec(v(p + "att.Wq"), t[g], c2);
        K[g] = matvec(v(p + "att.Wk"), t[g], c2);
        V[g] = matvec(v(p + "att.Wv"), t[g], c2);
      }
      // Heads split the c2 channels into equal runs, so heads must divide c2; otherwise the last
      // channels of O would stay zero.
      const int d = c2 / h.heads;
      for (int hd = 0; hd < h.heads; ++hd)
        for (int g = 0; g < f2; ++g) {
          std::vector<double> s(f2);
          double mx = -1e30;
          for (int q = 0; q < f2; ++q) {
            double acc = 0;
            for (int j = 0; j < d; ++j) acc += Q[g][hd * d + j] * K[q][hd * d + j];
            s[q] = acc / std::sqrt(static_cast<double>(d));
            mx = std::max(mx, s[q]);
          }
          double sum = 0;
          // Subtracting the largest score makes the biggest exponential exactly 1, so exp can't
          // overflow and the sum can't be zero. The exponentials replace the scores in place and
          // are divided by the sum below.
          for (double& e : s) sum += (e = std::exp(e - mx));
          for (int j = 0; j < d; ++j) {
            double acc = 0;
            for (int q = 0; q < f2; ++q) acc += s[q] / sum * V[q][hd * d + j];
            O[g][hd * d + j] = static_cast<float>(acc);
          }
        }
      // Adds the result to t only after O is complete for all bands.
      for (int g = 0; g < f2; ++g) {
        const auto o = matvec(v(p + "att.Wo"), O[g], c2);
        for (int c = 0; c < c2; ++c) t[g][c] += o[c] + v(p + "att.bo")[c];
      }
    }
    // Back to [channel][band], so the layers below can expand the f2 bands to 128 positions and
    // return to c1 channels.
    Mat tc(c2, std::vector<float>(f2));
    for (int g = 0; g < f2; ++g)
      for (int c = 0; c < c2; ++c) tc[c][g] = t[g][c];
    Mat u = freqLinear(tc, v("rf_post.fw"), 128);
    Mat dmat = affine(conv(u, v("rf_post.w"), c1, 1, 1, 0), "rf_post.s", "rf_post.b", false);
    for (int j = 0; j < h.e; ++j) {
      const std::string p = "dec" + std::to_string(j);
      Mat k = dmat;
      // Skips are used in reverse: with e = 2, the decoder layers take enc[2] and then enc[1],
      // leaving enc[0] for the final step.
      const Mat& skip = enc[h.e - j];
      // Decoder channels come first and skip channels second, giving 2 * c1 inputs; the weights of
      // the next layer depend on that order.
      k.insert(k.end(), skip.begin(), skip.end());
      Mat d1 = affine(conv(k, v(p + ".w1"), c1, 1, 1, 0), p + ".s1", p + ".b1", true);
      dmat = affine(conv(d1, v(p + ".w3"), c1, 3, 1, 1), p + ".s3", p + ".b3", true);
    }
    Mat k = dmat;
    k.insert(k.end(), enc[0].begin(), enc[0].end());
    Mat g = affine(conv(k, v("dec_post.w1"), c1, 1, 1, 0), "dec_post.s1", "dec_post.b1", true);
    Mat m(2, std::vector<float>(512));
    // Transposed convolution with stride 4 and padding 2, solved for its inputs: output q gets
    // input pp through tap kk when q = 4 * pp + kk - 2. For q = 0, tap 2 reaches input 0, while
    // tap 6 would need input -1 and is dropped. Unlike in conv, the weights are laid out
    // [input][output][kernel].
    const auto& wt = v("dec_post.wt");
    for (int o = 0; o < 2; ++o)
      for (int q = 0; q < 512; ++q) {
        double acc = v("dec_post.bt")[o];
        for (int i = 0; i < c1; ++i)
          for (int kk = 0; kk < 8; ++kk) {
            const int num = q + 2 - kk;
            if (num % 4 != 0) continue;
            const int pp = num / 4;
            if (pp >= 0 && pp < 128) acc += wt[(i * 2 + o) * 8 + kk] * g[i][pp];
          }
        m[o][q] = static_cast<float>(acc);
      }
    return m;
  }
};

// The exported program computes the network: masks and next states of several
// consecutive hops (so a state layout mistake shows) match the reference.
TEST(FastEnhancerModel, ProgramMatchesReferenceOverConsecutiveHops) {
  for (const char* size : {"tiny", "base"}) {
    REQUIRE_WEIGHTS(size);
    const auto hyper = fetool::hyperFor(size);
    const auto weights = fetool::readWeights(weightFile(size), hyper);
    testsupport::TempDir dir;
    const auto url = dir / "FE.mlmodelc";
    fetool::buildModel(weights, hyper).write(url);
    const auto model = cm::Model::load(url);
    Reference ref{weights, hyper};

    // Reseeded for each size, so a size's input doesn't depend on which sizes ran before it.
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<std::vector<float>> refStates(hyper.r,
                                              std::vector<float>(hyper.c2 * hyper.f2, 0.0f));
    std::vector<cm::MultiArray> states;
    for (int i = 0; i < hyper.r; ++i)
      states.emplace_back(std::vector<int64_t>{1, hyper.c2, hyper.f2},
                          cm::MultiArrayDataType::float32);
    for (int hopIndex = 0; hopIndex < 4; ++hopIndex) {
      Mat x0(2, std::vector<float>(512));
      cm::MultiArray spec({1, 512, 1, 2}, cm::MultiArrayDataType::float32);
      for (int k = 0; k < 512; ++k) {
        x0[0][k] = dist(rng);
        x0[1][k] = dist(rng);
        // The reference keeps real and imaginary parts in separate rows, while the model's input
        // interleaves them per bin.
        spec.setValueAt(2 * k, x0[0][k]);
        spec.setValueAt(2 * k + 1, x0[1][k]);
      }
      std::map<std::string, cm::FeatureValue, std::less<>> values{{"compressed_spec", spec}};
      for (int i = 0; i < hyper.r; ++i) values.emplace("gru_h_" + std::to_string(i), states[i]);
      cm::DictionaryFeatureProvider in(values);
      const auto& out = model->prediction(in);
      // Updates refStates in place, so it must run once per hop, before the state comparison
      // below.
      const Mat expected = ref.run(x0, refStates);
      const cm::MultiArray& mask = *out.featureValue("mask")->multiArrayValue();
      double worst = 0;
      for (int k = 0; k < 512; ++k)
        for (int part = 0; part < 2; ++part)
          worst = std::max(worst, std::fabs(mask.valueAt(2 * k + part) - expected[part][k]));
      EXPECT_LT(worst, 1e-4) << size << " hop " << hopIndex;
      for (int i = 0; i < hyper.r; ++i) {
        const cm::MultiArray next =
            *out.featureValue("gru_h_" + std::to_string(i) + "_next")->multiArrayValue();
        double stateWorst = 0;
        for (int e = 0; e < hyper.c2 * hyper.f2; ++e)
          stateWorst = std::max(stateWorst, std::fabs(next.valueAt(e) - refStates[i][e]));
        EXPECT_LT(stateWorst, 1e-4) << size << " state " << i << " hop " << hopIndex;
        // Copy: the model reuses its output arrays.
        cm::MultiArray copy({1, hyper.c2, hyper.f2}, cm::MultiArrayDataType::float32);
        for (int e = 0; e < hyper.c2 * hyper.f2; ++e) copy.setValueAt(e, next.valueAt(e));
        states[i] = copy;
      }
    }
  }
}

// Member order matters: caches is built first because the override needs its path, and the
// override is undone before the directory goes away.
struct RealEngineFixture : ::testing::Test {
  testsupport::TempDir caches;
  platform::foundation::ScopedUserDirectoryOverride cacheOverride{
      platform::foundation::UserDirectory::caches, caches.path()};
};

// Leaves the engine flushed, so reset must come before the next call. For 48000 samples, process
// gives 93 hops (47616) and flush adds the filled-up last hop and the carry hop, 48640 in total.
std::vector<float> render(FastEnhancerEngine& e, std::span<const float> in) {
  std::vector<float> out = e.process(in);
  const auto tail = e.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Besides the floor on the gain, each output SI-SDR is pinned to the figure the
// network gave when the kernels were last changed on purpose (0 dB, then 5 dB
// mixture): a kernel change that moves quality by more than 0.01 dB fails here.
TEST_F(RealEngineFixture, EachSizeImprovesSpeechInNoise) {
  struct Goal {
    FastEnhancerVariant variant;
    const char* size;
    double minImprovement;
    double frozen[2];  // output SI-SDR at 0 and 5 dB, dB
  };
  const Goal goals[] = {{FastEnhancerVariant::tiny, "tiny", 6.0, {11.9699, 15.7891}},
                        {FastEnhancerVariant::base, "base", 7.0, {12.9774, 16.4233}},
                        {FastEnhancerVariant::small, "small", 8.0, {13.1897, 16.5774}}};
  const auto& clean = testsupport::standardSpeech(48000);
  for (const Goal& g : goals) {
    REQUIRE_WEIGHTS(g.size);
    std::vector<core::ModelLoadingState> reports;
    auto engine = FastEnhancerEngine::createBlocking(
        {g.variant, core::ComputeBackend::cpu},
        [&](const core::ModelLoadingState& s) { reports.push_back(s); });
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back(), core::ModelLoadingState::ready());
    for (int i = 0; i < 2; ++i) {
      const double snr = i == 0 ? 0.0 : 5.0;
      const auto noisy =
          testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 21), snr);
      // The previous render closed the stream, and the second mixture must not start from the
      // first one's states.
      engine->reset();
      const auto out = render(*engine, noisy);
      // Guarantees that skipping the 512-sample delay still leaves a full clean.size() samples to
      // compare.
      ASSERT_GE(out.size(), noisy.size() + 512);
      const std::span<const float> aligned(out.data() + 512, clean.size());
      const double before = testsupport::siSdr(noisy, clean, true);
      // SI-SDR compares sample by sample, so output still shifted by a hop would score badly
      // however good the enhancement is.
      const double after = testsupport::siSdr(aligned, clean, true);
      EXPECT_GT(after - before, g.minImprovement)
          << g.size << " at " << snr << " dB: " << before << " -> " << after;
      EXPECT_NEAR(after, g.frozen[i], 0.01) << g.size << " at " << snr << " dB";
    }
  }
}

TEST_F(RealEngineFixture, ResetReproducesTheFirstRun) {
  REQUIRE_WEIGHTS("small");
  auto engine =
      FastEnhancerEngine::createBlocking({FastEnhancerVariant::small, core::ComputeBackend::cpu});
  const auto noisy = testsupport::mixAtSnr(testsupport::standardSpeech(48000),
                                           testsupport::whiteNoise(48000, 3), 5.0);
  const std::span<const float> in(noisy.data(), 48000);
  const auto first = render(*engine, in);
  engine->reset();
  // Exact equality, so a state that reset missed would show up as soon as it changed a sample.
  EXPECT_EQ(render(*engine, in), first);
}

// After warm-up a hop allocates nothing, through the caller-owned-buffer form
// (the engine runs on real-time threads).
TEST_F(RealEngineFixture, HopsAllocateNothingAfterWarmUp) {
  const auto noisy = testsupport::mixAtSnr(testsupport::standardSpeech(48000),
                                           testsupport::whiteNoise(48000, 13), 5.0);
  for (const auto& [variant, size] :
       {std::pair{FastEnhancerVariant::tiny, "tiny"}, std::pair{FastEnhancerVariant::base, "base"},
        std::pair{FastEnhancerVariant::small, "small"}}) {
    SCOPED_TRACE(size);
    REQUIRE_WEIGHTS(size);
    auto engine = FastEnhancerEngine::createBlocking({variant, core::ComputeBackend::cpu});
    const auto hop = static_cast<std::size_t>(engine->hopSize());
    std::vector<float> out;
    // Each call receives exactly one hop and returns one, so this capacity is enough and out never
    // has to grow.
    out.reserve(hop);
    for (std::size_t h = 0; h < 5; ++h)
      engine->processInto(std::span(noisy).subspan(h * hop, hop), out);
    // Counting starts here, after five warm-up hops, so allocations made on first use are left
    // out.
    testsupport::AllocationScope scope;
    std::size_t produced = 0;
    for (std::size_t h = 5; h < 100; ++h) {
      engine->processInto(std::span(noisy).subspan(h * hop, hop), out);
      // Each call replaces the contents of out rather than appending, so the sizes add up to the
      // 95 hops from 5 to 99.
      produced += out.size();
    }
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
    EXPECT_EQ(produced, 95 * hop);
  }
}

}  // namespace
}  // namespace sonarel::fastenhancer
