// Tests of the Silero engines against a reference, and of their factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <numbers>
#include <vector>

#include "testsupport/AllocationCounting.h"
#include "SileroReference.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/BNNSVADEngine.h"
#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/StreamingVADSensor.h"
#include "SonarelVAD/VADEngine.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/coreml/ModelBuilder.h"
#include "platform/foundation/Paths.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"
#include "testsupport/ModelAvailability.h"

using namespace sonarel::vad;
using sonarel::core::ComputeBackend;
using sonarel::core::SonarelError;

namespace {

// A voiced, gliding, amplitude-modulated tone with a little hiss: speech-like enough to
// drive the network through varied states, with no digitally silent chunk.
std::vector<float> madeSignal(size_t count) {
  std::vector<float> x(count);
  float phase = 0;
  for (size_t i = 0; i < count; ++i) {
    const double t = double(i) / 16000.0;
    const double f0 = 140.0 + 60.0 * std::sin(2 * std::numbers::pi * 2.5 * t);
    // The phase is accumulated because f0 glides between 80 and 200 Hz. Computing sin(2 pi f0 t)
    // directly would bend the pitch as t grows, since a change of f0 would be multiplied by the
    // whole elapsed time.
    phase += float(2 * std::numbers::pi * f0 / 16000.0);
    const float env = float(0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t));
    float v = 0;
    // Six harmonics falling off as 1/k. The highest reaches 6 * 200 = 1200 Hz, far below the 8000
    // Hz limit of a 16 kHz signal.
    for (int k = 1; k <= 6; ++k) v += std::sin(float(k) * phase) / float(k);
    // The hiss depends on i alone, so each run gets the same samples, and it remains when env
    // falls to 0. The peak stays below 0.15 * 2.45 + 0.003, about 0.37, where 2.45 is the sum of
    // 1/k for k = 1 to 6.
    x[i] = 0.15f * env * v + 0.003f * float(std::sin(12345.678 * double(i) * double(i % 97 + 1)));
  }
  return x;
}

class SileroEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!modelURL(VADModelVariant::silero32ms) || !modelURL(VADModelVariant::silero256ms))
      VEYRA_MODEL_MISSING() << "the Silero models are not in the bundle";
    // The reference gets its weights from the ONNX file, not from the engine under test, so the
    // two sides of a comparison are loaded separately.
    weights_ = std::make_unique<silero::Weights>(silero::readWeightsFile(SILERO_ONNX_PATH));
  }
  // Declared before the override, which needs its path. Destruction runs in reverse, so the
  // override ends before the directory object goes. GoogleTest builds a new fixture for each test,
  // so no test finds a model copy left by another.
  testsupport::TempDir caches_{"vad-caches"};
  platform::foundation::ScopedUserDirectoryOverride cachesOverride_{
      platform::foundation::UserDirectory::caches, caches_.path()};
  std::unique_ptr<silero::Weights> weights_;
};

// Returns the interface type, as the factory does. Tests that look at the hidden state, cell state
// or context cast the result back to VADEngine.
std::unique_ptr<VADPredicting> make(VADModelVariant v) {
  return VADEngine::makeEngine(VADEngine::Config{v, ComputeBackend::cpu});
}

// After warm-up a chunk allocates nothing on either Silero model (the gate runs
// them on real-time threads).
TEST_F(SileroEngineTest, ChunksAllocateNothingAfterWarmUp) {
  for (VADModelVariant v : {VADModelVariant::silero32ms, VADModelVariant::silero256ms}) {
    SCOPED_TRACE(std::string(rawValue(v)));
    auto engine = make(v);
    const auto n = static_cast<std::size_t>(chunkSamples(v));
    const auto x = madeSignal(30 * n);
    // Three of the 30 chunks are warm-up and may allocate; the other 27 are counted. The engine
    // and the signal are made before the scope opens, so their memory is not part of the count.
    for (std::size_t c = 0; c < 3; ++c) engine->predict(std::span(x).subspan(c * n, n));
    testsupport::AllocationScope scope;
    for (std::size_t c = 3; c < 30; ++c) engine->predict(std::span(x).subspan(c * n, n));
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
  }
}

}  // namespace

TEST_F(SileroEngineTest, ThirtyTwoMillisecondModelMatchesTheReference) {
  auto engine = make(VADModelVariant::silero32ms);
  auto* silero = dynamic_cast<VADEngine*>(engine.get());
  ASSERT_NE(silero, nullptr);
  sonarel::vad::testing::SileroReference ref(*weights_);
  const auto signal = madeSignal(512 * 60);
  // One reference step takes 576 samples: 64 of context, then 512 new ones. The zeros stand for
  // the context of an engine that has heard nothing yet.
  std::vector<float> window(576, 0.0f);
  double maxDiff = 0, maxStateDiff = 0;
  // Starts inverted so that the first probability replaces both ends. Were the output constant, lo
  // and hi would stay equal and the last check would fail.
  float lo = 1, hi = 0;
  for (size_t k = 0; k < 60; ++k) {
    std::span<const float> chunk(signal.data() + 512 * k, 512);
    // Keeps the last 64 samples of the previous window as context. This must come before the new
    // chunk is copied in, which overwrites them. The engine receives just the 512 new samples and
    // has to carry this context itself.
    std::copy(window.end() - 64, window.end(), window.begin());
    std::copy(chunk.begin(), chunk.end(), window.begin() + 64);
    const float expected = ref.step(window);
    const float got = engine->predict(chunk);
    maxDiff = std::max(maxDiff, double(std::fabs(got - expected)));
    // The state is compared at each step as well as the probability, because it feeds the next
    // step: a small error there could build up before it showed in the output.
    for (int i = 0; i < 128; ++i)
      maxStateDiff = std::max(maxStateDiff, double(std::fabs(silero->hiddenState()[i] - ref.h[i])));
    lo = std::min(lo, got);
    hi = std::max(hi, got);
  }
  EXPECT_LT(maxDiff, 1e-4);
  EXPECT_LT(maxStateDiff, 1e-4);
  EXPECT_LT(lo, hi);  // the signal moves the probability
}

TEST_F(SileroEngineTest, TwoFiftySixMillisecondModelIsTheMaxOfEightSteps) {
  auto engine = make(VADModelVariant::silero256ms);
  auto* silero = dynamic_cast<VADEngine*>(engine.get());
  sonarel::vad::testing::SileroReference ref(*weights_);
  const auto signal = madeSignal(4096 * 4);
  std::vector<float> window(576, 0.0f);
  for (size_t c = 0; c < 4; ++c) {
    // Restarts for each chunk, while ref and window carry on across chunks. Resetting those two as
    // well would compare the engine with a stream that starts anew every 4096 samples.
    float expected = 0;
    for (size_t k = 0; k < 8; ++k) {
      std::copy(window.end() - 64, window.end(), window.begin());
      // Steps through the chunk in eight pieces of 512. For c = 1 and k = 2 the piece starts at
      // sample 4096 + 1024 = 5120.
      std::copy_n(signal.data() + 4096 * c + 512 * k, 512, window.begin() + 64);
      expected = std::max(expected, ref.step(window));
    }
    const float got = engine->predict(std::span<const float>(signal.data() + 4096 * c, 4096));
    EXPECT_NEAR(got, expected, 1e-4) << "chunk " << c;
    // Samples every seventh cell, 0 to 126. The reference has taken all eight steps by now, so the
    // engine must keep the state of the last step, not that of the step with the highest
    // probability.
    for (int i = 0; i < 128; i += 7) EXPECT_NEAR(silero->cellState()[i], ref.c[i], 1e-3);
  }
}

TEST_F(SileroEngineTest, SilenceShortcutWrongLengthAndReset) {
  auto engine = make(VADModelVariant::silero32ms);
  auto* silero = dynamic_cast<VADEngine*>(engine.get());
  const auto signal = madeSignal(512 * 6);
  // Moves the state away from zero first. On a new engine, a shortcut that wrongly cleared the
  // state would look the same as one that left it alone.
  for (int k = 0; k < 3; ++k) engine->predict(std::span<const float>(signal.data() + 512 * k, 512));
  // Copies of the state, because the comparison after the silent chunk needs the values from
  // before it.
  const std::vector<float> h(silero->hiddenState(), silero->hiddenState() + 128);
  const std::vector<float> c(silero->cellState(), silero->cellState() + 128);

  // A silent chunk: 0, state untouched, its tail becomes the context.
  std::vector<float> silent(512, 0.0f);
  // Small enough to count as silence, yet not zero, so the copy into the context can be seen. The
  // context holds samples 448 to 511: this one lands at index 63, and index 0 gets a zero.
  silent[511] = 5e-8f;
  EXPECT_EQ(engine->predict(silent), 0.0f);
  EXPECT_EQ(std::vector<float>(silero->hiddenState(), silero->hiddenState() + 128), h);
  EXPECT_EQ(std::vector<float>(silero->cellState(), silero->cellState() + 128), c);
  EXPECT_EQ(silero->contextBuffer()[63], 5e-8f);
  EXPECT_EQ(silero->contextBuffer()[0], 0.0f);

  // A wrong length changes nothing.
  try {
    engine->predict(std::vector<float>(480, 0.1f));
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
    EXPECT_EQ(e.message(), "Expected 512 samples for 32ms, got 480");
  }
  // Still the tail of the silent chunk: the length is checked before the context is replaced.
  EXPECT_EQ(silero->contextBuffer()[63], 5e-8f);

  // After reset two engines agree chunk for chunk.
  auto other = make(VADModelVariant::silero32ms);
  engine->reset();
  EXPECT_EQ(silero->contextBuffer()[63], 0.0f);
  EXPECT_TRUE(std::all_of(silero->hiddenState(), silero->hiddenState() + 128,
                          [](float v) { return v == 0; }));
  for (int k = 0; k < 6; ++k) {
    std::span<const float> chunk(signal.data() + 512 * k, 512);
    // Exact equality, since both engines run the same model on the same input. Anything reset()
    // left behind from the earlier chunks would show up as a difference.
    EXPECT_EQ(engine->predict(chunk), other->predict(chunk));
  }
}

TEST_F(SileroEngineTest, FactoryChecksTheBackendFirst) {
  struct Case {
    VADModelVariant v;
    ComputeBackend b;
    const char* message;
  };
  for (auto c : {Case{VADModelVariant::tenVad, ComputeBackend::cpu,
                      "VADModelVariant tenVad does not support backend .cpu. Supported: .bnns"},
                 Case{VADModelVariant::silero32ms, ComputeBackend::bnns,
                      "VADModelVariant silero32ms does not support backend .bnns. Supported: .ane, "
                      ".auto, .cpu, .gpu"}}) {
    try {
      VADEngine::makeEngine(VADEngine::Config{c.v, c.b});
      ADD_FAILURE();
    } catch (const SonarelError& e) {
      // The error must be about the configuration, not about a model that could not be found or
      // loaded. That is how the test sees that the backend is checked before loading.
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Covers the four backends that the message above lists for a Silero model. It checks that an
  // engine is made for each, not what hardware it runs on.
  for (auto b :
       {ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::ane, ComputeBackend::auto_})
    EXPECT_EQ(VADEngine::makeEngine(VADEngine::Config{VADModelVariant::silero256ms, b})->variant(),
              VADModelVariant::silero256ms);
  // The model is loaded from the stable copy under the user's Caches.
  EXPECT_TRUE(std::filesystem::exists(caches_.path() / "Sonarel" / "models" /
                                      "silero_vad_v6_256ms.mlmodelc"));
}

// The gate with the real model: speech opens it; silence and steady noise keep it closed.
TEST_F(SileroEngineTest, GateOpensOnSpeechOnly) {
  const auto& speech = testsupport::standardSpeech(48000);
  const std::vector<float> silence(48000 * 3, 0.0f);
  const auto noise =
      testsupport::pinkNoise(48000 * 3, 7, 0.03f);  // about -30 dBFS, above the energy floor
  const auto white = testsupport::whiteNoise(48000 * 3, 11, 0.03f);
  struct Case {
    const char* name;
    // Points at the vectors above, which outlive the loop, so the clips are not copied.
    const std::vector<float>* audio;
    bool opens;
  };
  for (auto c : {Case{"speech", &speech, true}, Case{"silence", &silence, false},
                 Case{"pink noise", &noise, false}, Case{"white noise", &white, false}}) {
    SCOPED_TRACE(c.name);
    // A new gate for each clip, so that speech in the first case cannot leave it open for the next
    // ones.
    StreamingVADGate gate(StreamingVADGate::Config::defaults);
    int openHops = 0, hops = 0;
    // A hop is 480 samples, 10 ms at 48 kHz. The three-second clips give 144000 / 480 = 300 hops;
    // a partial hop at the end of a clip is dropped.
    for (size_t i = 0; i + 480 <= c.audio->size(); i += 480, ++hops)
      openHops += gate.processHop(c.audio->data() + i, 480).first.shouldRunDenoiser;
    if (c.opens) {
      // A quarter leaves room for pauses and for the time the gate needs to open. The comparison
      // is strict, so a clip too short for a single hop fails instead of passing with 0 open hops.
      EXPECT_GT(openHops, hops / 4);
    } else {
      EXPECT_EQ(openHops, 0);
    }
  }
}

TEST_F(SileroEngineTest, SensorReportsSpeech) {
  const auto& speech = testsupport::standardSpeech(48000);
  StreamingVADSensor sensor(StreamingVADSensor::Config::default_);
  int speechHops = 0;
  for (size_t i = 0; i + 480 <= speech.size(); i += 480)
    speechHops += sensor.process(std::span<const float>(speech.data() + i, 480)).isSpeech;
  // A weaker check than the gate's: one hop reported as speech is enough.
  EXPECT_GT(speechHops, 0);
}

TEST_F(SileroEngineTest, GraphEngineMatchesTheModelEngine) {
  for (auto v : {VADModelVariant::silero32ms, VADModelVariant::silero256ms}) {
    SCOPED_TRACE(std::string(rawValue(v)));
    BNNSVADEngine graph(v);
    auto model = make(v);
    // Matches the tensors named in ConstructionFailures: audio_input, hidden_state and cell_state
    // going in, vad_output, new_hidden_state and new_cell_state coming out.
    EXPECT_EQ(graph.argCount(), 6u);
    const size_t n = size_t(chunkSamples(v));
    const auto signal = madeSignal(n * 6);
    std::vector<float> first;
    for (size_t k = 0; k < 6; ++k) {
      std::span<const float> chunk(signal.data() + n * k, n);
      const float p = graph.predict(chunk);
      // Kept for the replay after reset. That one compares the graph engine with itself and must
      // be exact, whereas two different engines need only agree within 1e-5.
      first.push_back(p);
      EXPECT_NEAR(p, model->predict(chunk), 1e-5);
    }
    // Silent chunk: exactly 0, state kept, tail becomes the context.
    const std::vector<float> h(graph.hiddenState(), graph.hiddenState() + 128);
    std::vector<float> silent(n, 0.0f);
    // A tiny negative sample still counts as silence, and must reach the context with its sign.
    silent.back() = -1e-7f;
    EXPECT_EQ(graph.predict(silent), 0.0f);
    EXPECT_EQ(std::vector<float>(graph.hiddenState(), graph.hiddenState() + 128), h);
    EXPECT_EQ(graph.contextBuffer()[63], -1e-7f);
    // Reset reproduces the same probabilities.
    graph.reset();
    // The first run began on a new engine, so an exact match also shows that reset() cleared the
    // context left by the silent chunk.
    for (size_t k = 0; k < 6; ++k)
      EXPECT_EQ(graph.predict(std::span<const float>(signal.data() + n * k, n)), first[k]);
    try {
      // 500 samples fit neither variant, whose chunks are 512 and 4096 samples long.
      graph.predict(std::vector<float>(500, 0.1f));
      ADD_FAILURE();
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
      EXPECT_EQ(e.message(), "Expected " + std::to_string(n) + " samples for " +
                                 std::string(rawValue(v)) + ", got 500");
    }
  }
}

// A plain TEST, without the fixture, because none of its cases needs the bundled models or the
// reference weights.
TEST(BNNSVADEngine, ConstructionFailures) {
  try {
    BNNSVADEngine e(VADModelVariant::tenVad);
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
    // The name before the extension is empty: tenVad has no model resource for this engine to look
    // up.
    EXPECT_EQ(e.message(), "Model not found: .mlmodelc");
  }
  testsupport::TempDir dir("vad-graph");
  namespace cm = platform::coreml;
  // A model without a cell_state argument.
  cm::ModelBuilder b;
  // Apart from the absent input the model is complete. new_cell_state is fed from hidden_state so
  // that all three outputs exist and the failure can be pinned on cell_state.
  b.input("audio_input", cm::ElementType::float32, {1, 576})
      .input("hidden_state", cm::ElementType::float32, {1, 128})
      .op("h", "identity", {"hidden_state"}, {"new_hidden_state"})
      .op("c", "identity", {"hidden_state"}, {"new_cell_state"})
      .op("p", "reduce_max", {"audio_input"}, {"vad_output"}, {{"axis", -1}})
      .output("vad_output", cm::ElementType::float32, {1, 1})
      .output("new_hidden_state", cm::ElementType::float32, {1, 128})
      .output("new_cell_state", cm::ElementType::float32, {1, 128});
  b.write(dir / "nocell.mlmodelc");
  try {
    BNNSVADEngine e(VADModelVariant::silero32ms, dir / "nocell.mlmodelc");
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::modelLoadFailed);
    EXPECT_EQ(e.message(), "BNNS argument 'cell_state' not found");
  }
  try {
    // With an explicit path a missing file is a load failure, unlike the first case, where the
    // variant itself has no resource and the kind is resourceNotFound.
    BNNSVADEngine e(VADModelVariant::silero256ms, dir / "absent.mlmodelc");
    ADD_FAILURE();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::modelLoadFailed);
    EXPECT_EQ(e.message(), "BNNS graph compilation failed for silero_vad_v6 (256ms)");
  }
}

TEST_F(SileroEngineTest, AsyncFactoryReportsProgressInOrder) {
  using S = sonarel::core::ModelLoadingState;
  std::vector<S> seen;
  // Captures seen by reference, which is sound because syncWait does not return until the task has
  // ended.
  auto record = [&](const S& s) { seen.push_back(s); };
  auto engine = platform::concurrency::syncWait(VADEngine::makeEngineAsync(
      VADEngine::Config{VADModelVariant::silero32ms, ComputeBackend::cpu}, record));
  EXPECT_EQ(engine->variant(), VADModelVariant::silero32ms);
  EXPECT_EQ(seen, (std::vector<S>{S::specializing(), S::loading(), S::ready()}));

  // A backend that is not supported reports nothing.
  seen.clear();
  // The backend is checked before the first report, so the error arrives without a failed state.
  // Code that follows progress alone would not learn of it.
  EXPECT_THROW(platform::concurrency::syncWait(VADEngine::makeEngineAsync(
                   VADEngine::Config{VADModelVariant::silero32ms, ComputeBackend::bnns}, record)),
               SonarelError);
  EXPECT_TRUE(seen.empty());
}

// Bad samples: NaN and infinities are refused before anything changes; huge
// finite samples are taken, and when they overflow inside the model the chunk
// fails and the state and context start over, so later probabilities are those
// of a new engine, never NaN for the rest of the stream.
TEST_F(SileroEngineTest, BadSamplesNeverPoisonTheState) {
  const float inf = std::numeric_limits<float>::infinity();
  // Two of these are finite. 1e20 fits in a float but its square, 1e40, does not, and 3e38 lies
  // just under the largest float, about 3.4e38.
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, 3e38f};
  const size_t n = size_t(chunkSamples(VADModelVariant::silero32ms));
  const auto signal = madeSignal(n * 10);
  auto chunk = [&](size_t k) { return std::span<const float>(signal.data() + n * k, n); };
  using Maker = std::function<std::unique_ptr<VADPredicting>()>;
  const std::pair<const char*, Maker> engines[] = {
      {"model", [] { return make(VADModelVariant::silero32ms); }},
      {"graph", [] { return std::make_unique<BNNSVADEngine>(VADModelVariant::silero32ms); }}};
  for (const auto& [name, makeEngine] : engines) {
    for (const float value : bads) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
      auto engine = makeEngine();
      for (size_t k = 0; k < 3; ++k) engine->predict(chunk(k));
      // Changes a copy of chunk 3, because the comparison below needs the original samples.
      std::vector<float> bad(chunk(3).begin(), chunk(3).end());
      bad[100] = value;
      // The chunk where both go on, and where a reference engine starts.
      size_t continueAt = 3, referenceFrom = 0;
      try {
        EXPECT_TRUE(std::isfinite(engine->predict(bad)));
        // Reached when predict() accepted the chunk, which is allowed for finite samples alone. A
        // NaN or infinity that gets this far fails here.
        EXPECT_TRUE(std::isfinite(value));
        for (size_t k = 4; k < 10; ++k) EXPECT_TRUE(std::isfinite(engine->predict(chunk(k))));
        // No comparison with a reference here: the accepted chunk has rightly become part of the
        // state, so later probabilities may differ from those of an undisturbed engine. They need
        // only be finite.
        continue;
      } catch (const SonarelError& e) {
        if (std::isfinite(value)) {
          EXPECT_EQ(e.kind(), SonarelError::Kind::predictionFailed) << e.what();
          // The failed chunk has wiped the state, so the reference starts new at chunk 4 and its
          // catch-up loop runs zero times.
          continueAt = referenceFrom = 4;
        } else {
          EXPECT_EQ(e.kind(), SonarelError::Kind::invalidAudio);
        }
      }
      auto reference = makeEngine();
      // After a refusal the reference first plays chunks 0 to 2, as the engine did. Both then take
      // chunks 3 to 9, with chunk 3 in its unchanged form, so the refusal must have left no trace.
      for (size_t k = referenceFrom; k < continueAt; ++k) reference->predict(chunk(k));
      for (size_t k = continueAt; k < 10; ++k) {
        const float p = engine->predict(chunk(k));
        EXPECT_TRUE(std::isfinite(p));
        EXPECT_EQ(p, reference->predict(chunk(k))) << k;
      }
    }
  }
}

namespace {

namespace cc = platform::concurrency;
using State = sonarel::core::ModelLoadingState;

struct AsyncRun {
  std::vector<State> states;
  std::exception_ptr error;
  bool made = false;
  bool reportedOffTheLoop = false;
};

// config and progress are taken by value so that they live in the coroutine's frame. loop and run
// are plain pointers, and the caller must keep both alive until the task has ended.
cc::Task<void> makeThenStop(VADEngine::Config config, sonarel::core::ModelLoadingProgress progress,
                            cc::RealRunLoop* loop, AsyncRun* run) {
  try {
    auto task = VADEngine::makeEngineAsync(config, std::move(progress));
    // Records just whether an engine came back. The engine itself is a temporary and is destroyed
    // at the end of this statement.
    run->made = co_await std::move(task) != nullptr;
  } catch (...) {
    // Storing the exception instead of letting it escape also ensures that stop() below is
    // reached. Without that call loop.run() in runCancelled would not return.
    run->error = std::current_exception();
  }
  loop->stop();
}

// makeEngineAsync spawned on a run loop this thread drives, cancelled before it starts
// (`cancelAt` empty) or when it reports a state of kind `*cancelAt`.
AsyncRun runCancelled(VADEngine::Config config, std::optional<State::Kind> cancelAt) {
  cc::RealRunLoop loop;
  AsyncRun run;
  cc::TaskHandle<void> handle;
  auto progress = [&](const State& state) {
    run.states.push_back(state);
    // Noted here and checked by the test. Reports must come on the loop's thread, because this
    // callback changes run and handle without a lock.
    if (!loop.isCurrent()) run.reportedOffTheLoop = true;
    if (cancelAt && state.kind() == *cancelAt) handle.cancel();
  };
  // The task does not begin until loop.run(), so handle is already set when progress uses it to
  // cancel the task that is reporting.
  handle = cc::spawn(loop, makeThenStop(config, progress, &loop, &run));
  if (!cancelAt) handle.cancel();
  loop.run();
  // stop() is called from inside the coroutine, so this waits for the coroutine itself to end
  // before run is returned and the loop it points to is destroyed.
  handle.wait();
  return run;
}

// A cancelled factory makes no engine and throws CancellationError: before it starts
// it reports nothing, later the cancellation is its `failed` state and nothing is
// reported after it.
TEST_F(SileroEngineTest, AsyncFactoryHonoursCancellation) {
  // Built from the exception's own text, so the expected state follows the message if that
  // changes.
  const State cancelled = State::failed(cc::CancellationError().what());
  struct Case {
    const char* name;
    std::optional<State::Kind> cancelAt;
    std::vector<State> states;
  };
  const Case cases[] = {
      {"before the start", std::nullopt, {}},
      {"at specializing", State::Kind::specializing, {State::specializing(), cancelled}},
      {"at loading", State::Kind::loading, {State::specializing(), State::loading(), cancelled}},
  };
  const VADEngine::Config config{VADModelVariant::silero32ms, ComputeBackend::cpu};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AsyncRun run = runCancelled(config, c.cancelAt);
    EXPECT_FALSE(run.made);
    // An ASSERT, because rethrowing a null exception_ptr on the next line would be undefined
    // behaviour.
    ASSERT_NE(run.error, nullptr);
    EXPECT_THROW(std::rethrow_exception(run.error), cc::CancellationError);
    EXPECT_EQ(run.states, c.states);
    EXPECT_FALSE(run.reportedOffTheLoop);
  }
  // Cancelled at its last report the engine is already made: the task ends normally.
  const AsyncRun ready = runCancelled(config, State::Kind::ready);
  EXPECT_TRUE(ready.made);
  EXPECT_EQ(ready.error, nullptr);
  EXPECT_EQ(ready.states,
            (std::vector<State>{State::specializing(), State::loading(), State::ready()}));
}

}  // namespace
