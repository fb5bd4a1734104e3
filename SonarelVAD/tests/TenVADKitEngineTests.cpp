// The TEN VAD engine adapter: sample conversion, bad chunks, the gate over it, the factory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/TenVADKitEngine.h"
#include "SonarelVAD/VADEngine.h"
#include "TenVADKit/TenVADInference.h"
#include "TenVADKit/tests/TenVADModelFixtures.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/TempDir.h"

namespace sonarel::vad {
namespace {

using tenvad::TenVAD;
using tenvad::TenVADInferring;

struct Log {
  int calls = 0;
  int resets = 0;
};

class CountingInference final : public TenVADInferring {
 public:
  explicit CountingInference(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  float infer(std::span<const float> features) override {
    log_->calls += 1;
    // Letting one feature through makes the result depend on the audio and on the preprocessor's
    // state; a constant would make the twin comparisons pass whatever happened. The span must hold
    // at least 123 values.
    return 0.25f + 0.001f * features[122];
  }
  void reset() override { log_->resets += 1; }

 private:
  std::shared_ptr<Log> log_;
};

std::unique_ptr<TenVADKitEngine> makeEngine(std::shared_ptr<Log> log) {
  return std::make_unique<TenVADKitEngine>(
      std::make_unique<TenVAD>(std::make_unique<CountingInference>(std::move(log)), 0.5f));
}

TEST(TenVADKitEngine, FloatToInt16Table) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32768, as -0.999 shows: it gives -32735.2 and so -32735, where 32767 would give
  // -32734. Positive full scale does not fit and saturates at 32767. NaN has a fixed result too,
  // since a plain cast of it would be undefined.
  const Case cases[] = {
      {1.0f, 32767},
      {2.0f, 32767},
      {-1.0f, -32768},
      {-3.0f, -32768},
      {0.99999f, 32767},
      {-0.00001f, 0},
      {0.00001f, 0},
      {0.5f, 16384},
      {-0.5f, -16384},
      {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 32767},
      {-0.999f, -32735},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) EXPECT_EQ(floatToInt16(c.in), c.out) << c.in;
}

TEST(TenVADKitEngine, WrongChunkThrowsBeforeAnyStateChanges) {
  auto logA = std::make_shared<Log>();
  auto logB = std::make_shared<Log>();
  auto clean = makeEngine(logA);
  auto faulty = makeEngine(logB);
  EXPECT_EQ(faulty->variant(), VADModelVariant::tenVad);
  std::vector<float> chunk(256);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i)
      chunk[i] = 0.3f * std::sin(0.07f * static_cast<float>(c * 256 + i));
    // The bad chunk comes second, when the engine already holds state from the first that a late
    // check could have damaged.
    if (c == 1) {
      std::vector<float> bad(255, 0.1f);
      try {
        faulty->predict(bad);
        FAIL();
      } catch (const core::SonarelError& e) {
        EXPECT_EQ(e.kind(), core::SonarelError::Kind::invalidAudio);
        EXPECT_STREQ(e.what(), "Invalid audio: TenVADKitEngine expected 256 samples, got 255");
      }
    }
    // The first chunk after construction already yields a probability.
    EXPECT_EQ(clean->predict(chunk), faulty->predict(chunk)) << c;
  }
  // Three good chunks, three calls: the short one never reached the network.
  EXPECT_EQ(logB->calls, 3);
  faulty->reset();
  EXPECT_EQ(logB->resets, 1);
}

// Bad samples: NaN and infinities are refused before anything changes; huge
// finite samples saturate the 16-bit scale and are taken like any loud chunk.
TEST(TenVADKitEngine, BadSamplesNeverPoisonTheStream) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, 3e38f};
  std::vector<float> chunk(256);
  for (int i = 0; i < 256; ++i) chunk[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  for (const float value : bads) {
    SCOPED_TRACE(value);
    // A fresh pair per value keeps one case from affecting the next.
    auto engine = makeEngine(std::make_shared<Log>());
    auto reference = makeEngine(std::make_shared<Log>());
    EXPECT_EQ(engine->predict(chunk), reference->predict(chunk));
    std::vector<float> bad = chunk;
    bad[10] = value;
    if (std::isfinite(value)) {
      EXPECT_TRUE(std::isfinite(engine->predict(bad)));
      // An accepted chunk advances the stream, so the twin must take it as well to stay in step.
      // In the refused case the twin gets nothing.
      reference->predict(bad);
    } else {
      try {
        engine->predict(bad);
        ADD_FAILURE();
      } catch (const core::SonarelError& e) {
        EXPECT_STREQ(e.what(), "Invalid audio: Input contains NaN or Inf");
      }
    }
    // Comparing several chunks also catches damage that shows up only later, through state carried
    // from chunk to chunk.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(engine->predict(chunk), reference->predict(chunk));
  }
}

TEST(TenVADKitEngine, GateRunsFiveChunksInEveryEightHops) {
  auto log = std::make_shared<Log>();
  StreamingVADGate::Config config(VADModelVariant::tenVad, std::nullopt, ComputeBackend::bnns,
                                  -60.0f, 6.0f, 2000, 1);
  StreamingVADGate gate(config, makeEngine(log));
  std::vector<float> hop(480);
  std::vector<bool> updates;
  for (int h = 0; h < 24; ++h) {
    // The RMS is about -17 dB, far above the -60 dB floor, so the bypass does not disturb the
    // rhythm.
    for (int i = 0; i < 480; ++i) hop[i] = 0.2f * std::sin(0.05f * static_cast<float>(h * 480 + i));
    updates.push_back(gate.processReportingUpdate(hop).second);
  }
  EXPECT_EQ(log->calls, 15);
  // Samples waiting after each hop, with 256 taken when possible: 160, 64, 224, 128, 32, 192, 96,
  // 0. It ends at 0, so the pattern repeats every 8 hops, and 24 hops give 15 chunks.
  const std::vector<bool> eight = {false, true, false, true, true, false, true, true};
  for (int h = 0; h < 24; ++h) EXPECT_EQ(updates[h], eight[h % 8]) << h;
}

// No trained model ships in the module's bundle: the factories build the engine
// with no set-up call and pass the facade's error on.
TEST(TenVADKitEngine, FactoriesReportTheMissingModel) {
  EXPECT_THROW(VADEngine::makeEngine({VADModelVariant::tenVad, ComputeBackend::bnns}),
               tenvad::TenVADGraphInferenceError);
  using S = core::ModelLoadingState;
  std::vector<S> seen;
  try {
    // syncWait blocks until the task ends, so the callback may safely refer to seen, and the list
    // is complete when the exception arrives.
    platform::concurrency::syncWait(VADEngine::makeEngineAsync(
        {VADModelVariant::tenVad, ComputeBackend::bnns}, [&](const S& s) { seen.push_back(s); }));
    ADD_FAILURE();
  } catch (const tenvad::TenVADGraphInferenceError& e) {
    // The failure is reported as a state as well as thrown, with the same text in both.
    EXPECT_EQ(seen, (std::vector<S>{S::specializing(), S::loading(), S::failed(e.what())}));
  }
}

// Over every backend, after warm-up a chunk allocates nothing: the scratch, the
// preprocessor's output and the result are reused. The three allocations per chunk
// of a fresh result, feature vector and int16 copy would each break it.
TEST(TenVADKitEngine, ChunksAllocateNothingOverEveryBackend) {
  testsupport::TempDir dir{"tenvad-models"};
  // The models must be on disk before the backends below are built from the bundle.
  tenvad_test::writeStatefulModel(dir.path() / "TenVAD_state.mlmodelc");
  tenvad_test::writeStatelessModel(dir.path() / "TenVAD.mlmodelc");
  const platform::foundation::Bundle bundle{dir.path()};
  std::vector<std::pair<const char*, std::unique_ptr<TenVADInferring>>> backends;
  backends.emplace_back("neural network", std::make_unique<tenvad::TenVADInference>(bundle));
  backends.emplace_back("ML state", std::make_unique<tenvad::TenVADInferenceMLState>(bundle));
  backends.emplace_back("BNNS Graph", std::make_unique<tenvad::TenVADInferenceBNNSGraph>(bundle));
  std::vector<float> chunk(256);
  for (auto& [name, backend] : backends) {
    SCOPED_TRACE(name);
    TenVADKitEngine engine(std::make_unique<TenVAD>(std::move(backend), 0.5f));
    // t lives in the closure and keeps counting, so successive chunks form one continuous sine.
    // The shared buffer is refilled in place, which keeps the test's own code from allocating.
    auto next = [&, t = 0]() mutable {
      for (float& v : chunk) v = 0.3f * std::sin(0.05f * static_cast<float>(t++));
      return engine.predict(chunk);
    };
    // First calls may still grow buffers, so they run before counting starts.
    for (int i = 0; i < 5; ++i) next();
    float sum = 0.0f;
    // Opened after the engine, the trace and the warm-up, so that their allocations are not
    // counted.
    testsupport::AllocationScope scope;
    for (int i = 0; i < 40; ++i) sum += next();
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
    EXPECT_TRUE(std::isfinite(sum));
  }
}

}  // namespace
}  // namespace sonarel::vad
