// Tests with the real DeepFilterNet3 weights: the exported model against the
// published golden values, the engines and the whole denoiser on speech.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "Dfn3Export.h"
#include "FakePredictor.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/AsyncStreamingDenoiser.h"
#include "SonarelDFN/CoreMLEngine.h"
#include "SonarelDFN/DenoiseEngine.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "platform/foundation/Log.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/LockCounting.h"
#include "testsupport/TempDir.h"
#include "testsupport/ModelAvailability.h"

namespace sonarel::dfn {
namespace {

using core::ComputeBackend;
using core::ModelLoadingState;
using core::SonarelError;

const std::filesystem::path kWeights = std::filesystem::path(VEYRA_MODELS_DIR) / "dfn3";

/// Models exported once per process into a temporary folder.
class Models {
 public:
  static Models& shared() {
    static Models models;
    return models;
  }
  bool available() const { return std::filesystem::exists(kWeights / "enc.xml"); }
  std::filesystem::path model(int frames, bool specs) {
    // The lock spans the existence check and the export, so two callers cannot write the same
    // model at once. It also guards weights_.
    std::lock_guard lock(mutex_);
    const std::string name =
        "DFN3_N" + std::to_string(frames) + (specs ? "_specs" : "") + ".mlmodelc";
    const std::filesystem::path url = dir_ / name;
    // The path doubles as the cache key: a name such as DFN3_N10_specs.mlmodelc is exported on
    // first request and found on disk afterwards. The weights are loaded with the first export and
    // kept for the others.
    if (!std::filesystem::exists(url)) {
      if (!weights_) weights_ = tools::dfn3::Weights::load(kWeights);
      tools::dfn3::buildModel(*weights_, {frames, specs}).write(url);
    }
    return url;
  }
  std::shared_ptr<CoreMLEngine> engine(ModelVariant variant) {
    // The variant's contract picks the export, so variants with equal batch size and inputs share
    // one file. The engine runs on the CPU alone, whose arithmetic the golden tolerances are
    // checked against.
    const auto contract = coreMLContract(variant);
    auto loaded = platform::coreml::Model::load(
        model(static_cast<int>(contract.batchFrames), contract.hasSpecsInput));
    return std::make_shared<CoreMLEngine>(variant, std::move(loaded),
                                          platform::coreml::ComputeUnits::cpuOnly);
  }

 private:
  // Member initializers run before this body, so cache_ already has its path here. Since SetUp
  // calls shared() before each test of the fixture, the variable is set before those tests load a
  // model.
  Models() {
    // Stable model copies go to a private Caches folder, not the user's.
    setenv("XDG_CACHE_HOME", (cache_.path()).c_str(), 1);
  }
  testsupport::TempDir dir_{"dfn3-models"};
  testsupport::TempDir cache_{"dfn3-cache"};
  std::optional<tools::dfn3::Weights> weights_;
  std::mutex mutex_;
};

class DFN3ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looks for enc.xml only; other weight files are first touched when a model is exported.
    if (!Models::shared().available())
      VEYRA_MODEL_MISSING() << "no DeepFilterNet3 weights at " << kWeights;
  }
};

// Golden input of models/dfn3/MODEL.md: 20 steps from zero state.
struct GoldenInput {
  // The outer index is the step. Each step holds 32 ERB values and the real and imaginary parts of
  // 96 complex feature bins.
  std::vector<std::vector<float>> erb, re, im;
  GoldenInput() {
    for (int t = 0; t < 20; ++t) {
      std::vector<float> e(32), r(96), i(96);
      // The formulas are evaluated in double and narrowed once. At t = 0 and index 0 they give erb
      // = -0.3, re = 0 and im = 0.5.
      for (int b = 0; b < 32; ++b)
        e[static_cast<std::size_t>(b)] =
            static_cast<float>(0.8 * std::sin(0.37 * t + 0.23 * b) - 0.3);
      for (int k = 0; k < 96; ++k) {
        r[static_cast<std::size_t>(k)] = static_cast<float>(0.5 * std::sin(0.29 * t + 0.13 * k));
        i[static_cast<std::size_t>(k)] = static_cast<float>(0.5 * std::cos(0.41 * t - 0.07 * k));
      }
      erb.push_back(e);
      re.push_back(r);
      im.push_back(i);
    }
  }
};

DFBatchPrediction runGolden(CoreMLPredicting& engine) {
  const GoldenInput in;
  // The batch size has to divide 20, as 1, 4 and 10 do; otherwise the last batch would index past
  // the golden steps.
  const auto n = static_cast<std::size_t>(engine.modelContract().batchFrames);
  // One zero spectrum serves as both the real and the imaginary input of every frame.
  const std::vector<float> spec(481, 0.0f);
  DFBatchPrediction all;
  for (std::size_t start = 0; start < 20; start += n) {
    // These are views into the vectors of `in`, which outlives the predictBatch call.
    std::vector<std::span<const float>> s(n, spec), e, r, i;
    for (std::size_t t = start; t < start + n; ++t) {
      e.emplace_back(in.erb[t]);
      r.emplace_back(in.re[t]);
      i.emplace_back(in.im[t]);
    }
    // There is no reset between batches, so the recurrent state runs through all 20 steps whatever
    // the batch size. The results are appended in step order, which lets callers index them by
    // step.
    auto p = engine.predictBatch(s, s, e, r, i);
    for (std::size_t t = 0; t < n; ++t) {
      all.masks.push_back(p.masks[t]);
      all.coefs.push_back(p.coefs[t]);
    }
  }
  return all;
}

TEST_F(DFN3ModelTest, ExportedModelMatchesTheGoldenValues) {
  // All three variants are held to the same numbers, so splitting the steps into batches must not
  // change the result.
  for (ModelVariant variant :
       {ModelVariant::v2b_n1, ModelVariant::v2b_n4, ModelVariant::standard}) {
    SCOPED_TRACE(std::string(rawValue(variant)));
    auto engine = Models::shared().engine(variant);
    const DFBatchPrediction out = runGolden(*engine);
    ASSERT_EQ(out.masks.size(), 20u);
    const float mask0[] = {0.345627f, 0.468561f, 0.503139f, 0.470790f};
    for (int b = 0; b < 4; ++b)
      EXPECT_NEAR(out.masks[0][static_cast<std::size_t>(b)], mask0[b], 1e-5f);
    const std::pair<int, float> mask19[] = {
        {0, 0.511976f}, {8, 0.488582f}, {16, 0.402750f}, {24, 0.299055f}, {31, 0.003092f}};
    for (auto [b, v] : mask19) EXPECT_NEAR(out.masks[19][static_cast<std::size_t>(b)], v, 1e-5f);
    const float coefs0[] = {0.003052f,  0.000922f,  -0.011393f, 0.002492f, 0.069876f,
                            -0.000252f, -0.011606f, 0.000459f,  0.003087f, 0.001401f};
    for (int j = 0; j < 10; ++j)
      EXPECT_NEAR(out.coefs[0][static_cast<std::size_t>(j)], coefs0[j], 1e-5f);
    const float coefs19bin95[] = {-0.0001772886f, 0.0001384830f,  0.0003436958f,  -0.0003801801f,
                                  0.004705168f,   -0.0006757822f, -0.0005225733f, -0.00001466043f,
                                  -0.0003339874f, -0.0001124619f};
    // Bin 95 starts at 95 * 10 = 950, the last ten coefficients of the frame.
    for (int j = 0; j < 10; ++j)
      EXPECT_NEAR(out.coefs[19][static_cast<std::size_t>(950 + j)], coefs19bin95[j], 1e-5f);
    // The sums run over every output value, so they catch errors in entries that are not listed
    // above. The sum of absolute values also exposes errors that cancel out in the signed sum.
    double maskSum = 0, coefSum = 0, coefAbs = 0;
    for (const auto& m : out.masks) maskSum += std::accumulate(m.begin(), m.end(), 0.0);
    for (const auto& c : out.coefs) {
      for (float v : c) {
        coefSum += v;
        coefAbs += std::abs(v);
      }
    }
    EXPECT_NEAR(maskSum, 259.364191, 1e-3);
    EXPECT_NEAR(coefSum, 382.620399, 1e-3);
    EXPECT_NEAR(coefAbs, 468.363539, 1e-3);

    // Reset returns to zero state: one all-zero frame gives its golden mask.
    engine->resetState();
    // The batch is filled with identical zero frames, but just frame 0 is compared: later frames
    // already depend on the state the earlier ones left behind.
    const auto n = static_cast<std::size_t>(engine->modelContract().batchFrames);
    const std::vector<float> spec(481, 0.0f), zeroERB(32, 0.0f), zeroF(96, 0.0f);
    const std::vector<std::span<const float>> s(n, spec), e(n, zeroERB), f(n, zeroF);
    const auto p = engine->predictBatch(s, s, e, f, f);
    EXPECT_NEAR(p.masks[0][0], 0.307975f, 1e-5f);
    EXPECT_NEAR(std::accumulate(p.masks[0].begin(), p.masks[0].end(), 0.0), 6.716329, 1e-4);
    EXPECT_NEAR(std::accumulate(p.coefs[0].begin(), p.coefs[0].end(), 0.0), 1.516603, 1e-4);
  }
}

TEST_F(DFN3ModelTest, BundledModelThroughTheFactories) {
  // Whole sequences are compared, so a missing, repeated or reordered state fails the test. The
  // list is cleared before each new stage.
  std::vector<ModelLoadingState> states;
  const auto progress = [&](const ModelLoadingState& s) { states.push_back(s); };
  StreamingDenoiser::Config config = StreamingDenoiser::Config::defaults;
  auto denoiser = platform::concurrency::syncWait(StreamingDenoiser::create(config, progress));
  EXPECT_EQ(states, (std::vector<ModelLoadingState>{ModelLoadingState::specializing(),
                                                    ModelLoadingState::loading(),
                                                    ModelLoadingState::ready()}));
  // (10 batch frames + 2 look-ahead frames) * 480 samples = 5760.
  EXPECT_EQ(denoiser->latencySamples(), 5760);
  EXPECT_EQ(denoiser->ncModelContract().inputLayout, core::NCInputLayout::spectrum);

  states.clear();
  platform::concurrency::syncWait(StreamingDenoiser::prewarm(config, progress));
  EXPECT_EQ(states, (std::vector<ModelLoadingState>{ModelLoadingState::specializing(),
                                                    ModelLoadingState::specialized()}));

  // Variants without a shipped model fail with the resource's name.
  states.clear();
  config.variant = ModelVariant::enhanced;
  try {
    StreamingDenoiser::createSynchronously(config, progress);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
    EXPECT_EQ(e.message(), "DeepFilterNet3_Enhanced_ANE.mlmodelc");
    // Only the last state is pinned: it must be the failure, carrying the same text as the thrown
    // error.
    EXPECT_EQ(states.back(), ModelLoadingState::failed(e.localizedDescription()));
  }
  // With the bnns backend, creation throws even for the shipped variant, while prewarming returns
  // quietly even for a variant that has no model. The list is checked once after both calls, so
  // neither may report progress.
  config.variant = ModelVariant::standard;
  config.backend = ComputeBackend::bnns;
  states.clear();
  EXPECT_THROW(StreamingDenoiser::createSynchronously(config, progress), SonarelError);
  EXPECT_NO_THROW(StreamingDenoiser::prewarmSynchronously(
      StreamingDenoiser::Config{ModelVariant::enhanced, ComputeBackend::bnns, true, false, {}},
      progress));
  EXPECT_TRUE(states.empty());

  // Capturing starts just before the verification, so log entries from the earlier steps cannot
  // enter the comparison.
  platform::foundation::ScopedLogCapture capture;
  const ANEVerificationResult ane =
      platform::concurrency::syncWait(CoreMLEngine::verifyANE(ModelVariant::standard));
  EXPECT_GT(ane.totalOps, 100);
  // Each operation must be assigned to exactly one kind of unit for the three counts to add up to
  // the total.
  EXPECT_EQ(ane.totalOps, ane.cpuOps + ane.gpuOps + ane.aneOps);
  // The verification logs its printed form, and nothing else.
  EXPECT_EQ(capture.entries(),
            (std::vector<platform::foundation::LogEntry>{
                {"com.sonarel", "ANE", platform::foundation::LogLevel::info, ane.description()}}));
}

// Feeds x in blocks of `block` samples, the last one possibly shorter, and appends the flushed
// tail. The denoiser is left flushed, so it needs a reset before another run, and the result can
// be longer than x because the flush pads to a full batch.
std::vector<float> streamAll(StreamingDenoiser& den, std::span<const float> x, std::size_t block) {
  std::vector<float> y;
  for (std::size_t at = 0; at < x.size(); at += block) {
    const auto out = den.process(x.subspan(at, std::min(block, x.size() - at)));
    y.insert(y.end(), out.begin(), out.end());
  }
  const auto tail = den.flush();
  y.insert(y.end(), tail.begin(), tail.end());
  return y;
}

TEST_F(DFN3ModelTest, ImpulseShowsTheDeclaredLatency) {
  auto den = StreamingDenoiser::createSynchronously(StreamingDenoiser::Config::defaults);
  std::vector<float> x(480 * 40, 0.0f);
  // Sample 4923 lies 123 samples into hop 10, counting from zero. The odd offset shows shifts
  // smaller than a hop as well as whole-hop errors.
  const std::size_t at = 4800 + 123;
  x[at] = 0.5f;
  std::size_t given = 0;
  std::size_t firstOutputAt = 0;
  std::vector<float> y;
  for (std::size_t h = 0; h < 40; ++h) {
    const auto out = den->process(std::span<const float>(x).subspan(h * 480, 480));
    // The current hop is added before the check, so the recorded figure includes the hop that
    // triggered the output. Zero means no output yet.
    given += 480;
    if (!out.empty() && firstOutputAt == 0) firstOutputAt = given;
    y.insert(y.end(), out.begin(), out.end());
  }
  // The first output needs (N + conv look-ahead) hops of input ...
  EXPECT_EQ(firstOutputAt, static_cast<std::size_t>(den->latencySamples()));
  // ... and, with the delay compensated, output sample j is input sample j.
  std::size_t peak = 0;
  // No flush is needed: batches at hops 12, 22 and 32 give 30 hops less the 480 trimmed samples,
  // or 13920 samples, well past the impulse.
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::abs(y[i]) > std::abs(y[peak])) peak = i;
  }
  EXPECT_EQ(peak, at);
}

TEST_F(DFN3ModelTest, ResetReproducesTheFirstRunBitForBit) {
  auto den = StreamingDenoiser::createSynchronously(StreamingDenoiser::Config::defaults);
  const std::vector<float> x = testsupport::mixAtSnr(testsupport::standardSpeech(48000),
                                                     testsupport::pinkNoise(48000, 3), 5.0);
  // At most two seconds are used.
  const std::span<const float> part(x.data(), std::min<std::size_t>(x.size(), 48000 * 2));
  const auto first = streamAll(*den, part, 480);
  den->reset();
  // The second run uses 1000-sample blocks instead of 480, so exact equality shows both that reset
  // restores the initial state and that block boundaries do not influence the samples.
  const auto second = streamAll(*den, part, 1000);
  EXPECT_EQ(first, second);
}

TEST_F(DFN3ModelTest, StreamingMatchesTheOfflineEngine) {
  const std::vector<float>& speech = testsupport::standardSpeech(48000);
  const std::vector<float> x =
      testsupport::mixAtSnr(speech, testsupport::whiteNoise(speech.size(), 5), 5.0);
  DenoiseEngine offline(ModelVariant::standard);
  const auto [expected, durations] = offline.denoiseTimed(x, 48000);
  ASSERT_EQ(expected.size(), x.size());
  // One duration per batch of ten, rounded up over the input hops plus two look-ahead hops. For
  // 100 hops, (100 + 2 + 9) / 10 gives 11 batches.
  EXPECT_EQ(durations.size(), (x.size() / 480 + 2 + 9) / 10);

  auto den = StreamingDenoiser::createSynchronously(StreamingDenoiser::Config::defaults);
  // The streaming result may be longer than the input because of the flush padding, while the
  // offline result has exactly the input's length.
  const auto y = streamAll(*den, x, 480);
  ASSERT_GE(y.size(), x.size());
  // The last hop of a flush is filtered with a shortened history.
  const std::size_t compared = x.size() - 960;
  double maxDiff = 0;
  for (std::size_t i = 0; i < compared; ++i)
    maxDiff = std::max(maxDiff, static_cast<double>(std::abs(y[i] - expected[i])));
  EXPECT_LT(maxDiff, 1e-4);

  // A second offline call starts from the same reset state.
  EXPECT_EQ(offline.denoise(x, 48000), expected);
  // A sample rate other than 48 kHz is refused, not resampled.
  EXPECT_THROW(offline.denoise(x, 44100), SonarelError);
}

// Besides the floor on the gain, each mixture's output SI-SDR is pinned to the
// figure the network gave when the kernels were last changed on purpose: a
// kernel change that moves quality by more than 0.01 dB fails here.
TEST_F(DFN3ModelTest, ImprovesSpeechInNoise) {
  const std::vector<float>& speech = testsupport::standardSpeech(48000);
  // Each case has its own fixed seed, so the noise, and with it the frozen figure, can be
  // reproduced.
  struct Case {
    double snr;
    std::uint64_t seed;
    bool pink;
    double frozen;  // output SI-SDR, dB
  };
  for (const Case c : {Case{0.0, 11, false, 13.2089}, Case{5.0, 12, false, 16.2889},
                       Case{0.0, 13, true, 10.2104}, Case{5.0, 14, true, 13.5681}}) {
    SCOPED_TRACE(::testing::Message() << c.snr << " dB " << (c.pink ? "pink" : "white"));
    const auto noise = c.pink ? testsupport::pinkNoise(speech.size(), c.seed)
                              : testsupport::whiteNoise(speech.size(), c.seed);
    const auto noisy = testsupport::mixAtSnr(speech, noise, c.snr);
    auto den = StreamingDenoiser::createSynchronously(StreamingDenoiser::Config::defaults);
    auto y = streamAll(*den, noisy, 480);
    // Cuts off the flush padding, so that the output and the clean speech have equal length for
    // the comparison.
    y.resize(noisy.size());
    // Both figures are taken against the clean speech. Pink noise at 5 dB comes closest to the
    // floor: 13.5681 dB out is a gain of about 8.6 dB, where white noise at 0 dB gains about 13.2.
    const double before = testsupport::siSdr(noisy, speech);
    const double after = testsupport::siSdr(y, speech);
    RecordProperty("si_sdr_gain", std::to_string(after - before));
    std::printf("SI-SDR %.1f dB %s: %.2f -> %.4f dB\n", c.snr, c.pink ? "pink" : "white", before,
                after);
    EXPECT_GE(after - before, 8.0);
    EXPECT_NEAR(after, c.frozen, 0.01);
  }
}

TEST_F(DFN3ModelTest, AsynchronousRuntimeWithTheRealModel) {
  const std::vector<float>& speech = testsupport::standardSpeech(48000);
  const auto noisy = testsupport::mixAtSnr(speech, testsupport::whiteNoise(speech.size(), 21), 5.0);
  auto sync = StreamingDenoiser::createSynchronously(StreamingDenoiser::Config::defaults);
  // The synchronous result is the reference. Both sides use the default configuration, so the
  // worker thread must give the very same samples.
  const auto expected = streamAll(*sync, noisy, 480);

  // Room for the whole output: this test is about equality, not back-pressure.
  auto runtime = platform::concurrency::syncWait(
      AsyncStreamingDenoiser::create(StreamingDenoiser::Config::defaults, 16384, 65536));
  std::vector<float> got;
  float buffer[480];
  // Reads until dequeue returns zero. It is called during feeding and while waiting, so finished
  // output does not pile up in the runtime.
  auto drain = [&] {
    for (std::int64_t n; (n = runtime->dequeue(buffer, 480)) > 0;)
      got.insert(got.end(), buffer, buffer + n);
  };
  for (std::size_t at = 0; at < noisy.size();) {
    const std::size_t n = std::min<std::size_t>(480, noisy.size() - at);
    // The position moves on only when the block was accepted. After a refusal the same samples are
    // offered again on the next turn, with output drained in between.
    if (runtime->enqueue(noisy.data() + at, static_cast<std::int64_t>(n))) at += n;
    drain();
  }
  runtime->requestFlush();
  // Bounds the wait, so a worker that never reaches the flushed state leads to failed checks below
  // instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (runtime->diagnostics().state != AsyncStreamingDenoiser::State::flushed &&
         std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The worker may have delivered samples between the last drain and the moment its flushed state
  // was seen, so the queue is emptied once more.
  drain();
  const auto d = runtime->diagnostics();
  EXPECT_EQ(d.droppedOutputSampleCount, 0u);
  ASSERT_EQ(got.size(), expected.size()) << d.processedHopCount;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
}

// Real-time proof, on both engines of the real model: after warm-up a hop
// allocates nothing, through the caller-owned-buffer form.
TEST_F(DFN3ModelTest, HopsAllocateNothingAfterWarmUp) {
  const auto noisy = testsupport::mixAtSnr(testsupport::standardSpeech(48000),
                                           testsupport::whiteNoise(48000 * 3, 5), 5.0);
  for (ComputeBackend backend : {ComputeBackend::cpu, ComputeBackend::ane}) {
    SCOPED_TRACE(core::rawValue(backend));
    StreamingDenoiser::Config config = StreamingDenoiser::Config::defaults;
    config.backend = backend;
    auto den = StreamingDenoiser::createSynchronously(config);
    std::vector<float> out;
    // A batch returns at most 10 * 480 = 4800 samples, so 7680 leaves room and the buffer need not
    // grow while allocations are counted.
    out.reserve(16 * 480);
    const std::size_t hops = noisy.size() / 480;
    std::size_t produced = 0;
    // Fifty hops take the stream through batches at hops 12, 22, 32 and 42, so first-use
    // allocations happen before counting starts.
    for (std::size_t h = 0; h < 50; ++h)
      den->processInto(std::span(noisy).subspan(h * 480, 480), out);
    testsupport::AllocationScope scope;
    for (std::size_t h = 50; h < hops; ++h) {
      den->processInto(std::span(noisy).subspan(h * 480, 480), out);
      produced += out.size();
    }
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes over " << hops - 50 << " hops";
    // Guards against an empty proof: the counted hops must have included batches that gave output.
    EXPECT_GT(produced, 0u);
  }
}

/// The real engine behind the asynchronous runtime; from the hop it is told
/// to, it arms the worker thread on the given counters for the thread's life,
/// so everything the worker does from then on is counted.
class CountingWorkerEngine final : public AsyncDenoising {
 public:
  // The counters are held by reference and the worker's arms use them until that thread ends, so
  // they must outlive the runtime.
  CountingWorkerEngine(std::shared_ptr<StreamingDenoiser> engine,
                       testsupport::AllocationCounter& allocations, testsupport::LockCounter& locks)
      : engine_(std::move(engine)), allocations_(allocations), locks_(locks) {}
  std::vector<float> process(std::span<const float> samples) override {
    return engine_->process(samples);
  }
  void processInto(std::span<const float> samples, std::vector<float>& out) override {
    // Arming happens here because this runs on the worker thread, the one to be counted. The
    // second condition arms a thread once, and doing it before the call below includes the current
    // hop.
    if (armFromNextHop.load() && !armedAllocations_) {
      armedAllocations_.emplace(allocations_);
      armedLocks_.emplace(locks_);
    }
    engine_->processInto(samples, out);
  }
  std::vector<float> flush() override { return engine_->flush(); }
  void reset() override { engine_->reset(); }
  // Set by the test thread while the worker reads it, hence atomic.
  std::atomic<bool> armFromNextHop{false};

 private:
  std::shared_ptr<StreamingDenoiser> engine_;
  testsupport::AllocationCounter& allocations_;
  testsupport::LockCounter& locks_;
  // Being thread-local, the arms end when the worker thread exits, and on that same thread, not
  // when the engine is destroyed elsewhere.
  static thread_local std::optional<testsupport::AllocationCounter::Arm> armedAllocations_;
  static thread_local std::optional<testsupport::LockCounter::Arm> armedLocks_;
};
thread_local std::optional<testsupport::AllocationCounter::Arm>
    CountingWorkerEngine::armedAllocations_;
thread_local std::optional<testsupport::LockCounter::Arm> CountingWorkerEngine::armedLocks_;

// The asynchronous runtime around the real model: enqueue and dequeue neither
// allocate nor lock; the worker allocates nothing per hop and, with no command
// pending, takes no lock (it looks at the requested command generation first).
TEST_F(DFN3ModelTest, AsynchronousRuntimeHopsAllocateNothingAndTheRealTimeSideTakesNoLock) {
  const auto noisy = testsupport::mixAtSnr(testsupport::standardSpeech(48000),
                                           testsupport::whiteNoise(48000 * 3, 9), 5.0);
  // Declared before the engine and the runtime, so they are destroyed after both.
  testsupport::AllocationCounter workerAllocations;
  testsupport::LockCounter workerLocks;
  StreamingDenoiser::Config config = StreamingDenoiser::Config::defaults;
  config.backend = ComputeBackend::cpu;
  auto engine = std::make_shared<CountingWorkerEngine>(
      StreamingDenoiser::createSynchronously(config), workerAllocations, workerLocks);
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const std::size_t hops = noisy.size() / 480;
  float buffer[480];
  std::size_t read = 0;
  auto feed = [&](std::size_t from, std::size_t to, testsupport::AllocationCounter* allocations,
                  testsupport::LockCounter* locks) {
    for (std::size_t h = from; h < to; ++h) {
      // Waiting until at most four hops are pending keeps room in the queue, so the enqueue below
      // may be asserted to succeed. The sleep comes before the arms are set and is not counted.
      while (runtime.pendingInputSamples() > 4 * 480)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      // The arms last for one turn of the loop, so just the enqueue, the dequeue and the check
      // around them are measured.
      std::optional<testsupport::AllocationCounter::Arm> a;
      std::optional<testsupport::LockCounter::Arm> l;
      if (allocations) a.emplace(*allocations), l.emplace(*locks);
      ASSERT_TRUE(runtime.enqueue(noisy.data() + h * 480, 480));
      read += static_cast<std::size_t>(runtime.dequeue(buffer, 480));
    }
  };
  feed(0, 50, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Arming has to wait until the worker has finished the warm-up hops; enqueued hops may still be
  // unprocessed at this point.
  while (runtime.diagnostics().processedHopCount < 50 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine->armFromNextHop = true;

  testsupport::AllocationCounter callerAllocations;
  testsupport::LockCounter callerLocks;
  feed(50, hops, &callerAllocations, &callerLocks);
  while (runtime.diagnostics().processedHopCount < hops &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The counters mean something only once all hops have run, so this is asserted before they are
  // read.
  ASSERT_EQ(runtime.diagnostics().processedHopCount, hops);
  EXPECT_EQ(callerAllocations.allocations(), 0u);
  EXPECT_EQ(callerLocks.acquisitions(), 0u);
  EXPECT_EQ(workerAllocations.allocations(), 0u) << workerAllocations.bytes() << " bytes";
  EXPECT_EQ(workerLocks.acquisitions(), 0u);
  EXPECT_GT(read, 0u);

  // A command still reaches the worker, which then takes its lock.
  runtime.requestReset();
  while (runtime.diagnostics().completedCommandGeneration < 1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runtime.diagnostics().completedCommandGeneration, 1u);
  // This also proves that the worker's lock counter was armed, so the zero above is a real
  // measurement.
  EXPECT_GT(workerLocks.acquisitions(), 0u);
  runtime.stop();
}

}  // namespace
}  // namespace sonarel::dfn
