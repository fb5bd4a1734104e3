// Real-time proof for DPDFNet: after warm-up a hop allocates nothing on every
// engine, and the asynchronous runtime's caller side neither allocates nor
// locks while its worker allocates nothing and takes its command lock only
// when a command is pending.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "ModelFixtures.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetBNNSEngine.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"
#include "platform/coreml/Model.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/LockCounting.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using platform::coreml::ElementType;
using sonarel::core::ComputeBackend;
using Strategy = sonarel::core::SpecializationStrategy;

namespace {

// Counts heap allocations and lock acquisitions while DPDFNet hops run, and expects none once
// warm-up is over. The first test builds each engine from engineCases() and drives it through an
// enhancer on the test thread. The second puts a counting enhancer behind the asynchronous runtime
// and measures the calling thread and the worker thread separately. In both, the counters are
// armed only after some hops have passed, so one-time setup is not counted. A deterministic
// two-tone signal feeds every run.
std::vector<float> signal(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 0.3f * std::sin(0.031f * static_cast<float>(i)) +
           0.05f * std::sin(1.7f * static_cast<float>(i));
  return x;
}

struct EngineCase {
  const char* name;
  DPDFNetVariant variant;
  // Writes the models into the given bundle and then creates the engine from them, so the fixture
  // must exist before the call and each case gets a fresh one.
  std::function<std::shared_ptr<dp::DPDFNetFramePredicting>(const BundleFixture&)> make;
};

constexpr auto v4 = DPDFNetVariant::dpdfnet4;
constexpr auto v8 = DPDFNetVariant::dpdfnet8_48khz_hr;

std::vector<EngineCase> engineCases() {
  return {
      {"Core ML, state in segments", v4,
       [](const BundleFixture& f) {
         dpdfnet_test::writeInitialState(f, v4);
         dpdfnet_test::writeStatelessModel(f.model("DPDFNet4"), v4, false);
         return std::shared_ptr<dp::DPDFNetFramePredicting>(
             dp::DPDFNetCoreMLEngine::create(v4, ComputeBackend::cpu, Strategy::defaultStrategy));
       }},
      {"Core ML, one state output", v4,
       [](const BundleFixture& f) {
         dpdfnet_test::writeInitialState(f, v4);
         dpdfnet_test::writeStatelessModel(f.model("DPDFNet4"), v4, true, ElementType::float16);
         return std::shared_ptr<dp::DPDFNetFramePredicting>(
             dp::DPDFNetCoreMLEngine::create(v4, ComputeBackend::cpu, Strategy::defaultStrategy));
       }},
      {"Core ML, two stages", v8,
       [](const BundleFixture& f) {
         dpdfnet_test::writeInitialState(f, v8);
         dpdfnet_test::writeStageModels(f, true, true);
         return std::shared_ptr<dp::DPDFNetFramePredicting>(
             dp::DPDFNetCoreMLEngine::create(v8, ComputeBackend::ane, Strategy::defaultStrategy));
       }},
      {"BNNS Graph", v4,
       [](const BundleFixture& f) {
         dpdfnet_test::writeInitialState(f, v4);
         dpdfnet_test::writeStatelessModel(f.model("DPDFNet4"), v4, false);
         return std::shared_ptr<dp::DPDFNetFramePredicting>(dp::DPDFNetBNNSEngine::create(v4));
       }},
      {"stateful", v4,
       [](const BundleFixture& f) {
         dpdfnet_test::writeInitialState(f, v4);
         dpdfnet_test::writeStatelessModel(f.model("DPDFNet4"), v4, false);
         dpdfnet_test::writeStatefulModel(f.model("DPDFNet4_stateful"), v4, 0.5, {});
         // The stateful engine is given a stateless one as its catch-up engine, which is why both
         // model forms are written above. Calling the constructor directly goes round the
         // admission check, so no simulated Neural Engine is needed.
         auto catchUp =
             dp::DPDFNetCoreMLEngine::create(v4, ComputeBackend::cpu, Strategy::defaultStrategy);
         auto model = platform::coreml::Model::load(f.model("DPDFNet4_stateful"));
         return std::shared_ptr<dp::DPDFNetFramePredicting>(
             std::make_shared<dp::DPDFNetStatefulEngine>(v4, model, catchUp, 0));
       }},
  };
}

}  // namespace

TEST(DPDFNetRealTime, EveryEngineRunsHopsWithoutAllocating) {
  for (const EngineCase& c : engineCases()) {
    SCOPED_TRACE(c.name);
    // Declared before the enhancer, so the bundle outlives the engine made from it.
    BundleFixture fixture;
    dp::DPDFNetEnhancer enhancer(c.variant, c.make(fixture));
    const auto hop = static_cast<std::size_t>(dp::schema(c.variant).hopSize);
    const auto input = signal(40 * hop);
    std::vector<float> out;
    // Room for a whole hop is reserved before counting starts, so filling the output need not grow
    // the vector.
    out.reserve(hop);
    // Five uncounted hops let buffers that are set up on first use come into being before the
    // scope opens.
    for (std::size_t h = 0; h < 5; ++h)
      enhancer.processInto(std::span(input).subspan(h * hop, hop), out);
    testsupport::AllocationScope scope;
    std::size_t produced = 0;
    for (std::size_t h = 5; h < 40; ++h) {
      enhancer.processInto(std::span(input).subspan(h * hop, hop), false, out);
      produced += out.size();
    }
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
    // Guards against an empty success: an engine that did nothing would allocate nothing too. For
    // a 160-sample hop the 35 counted hops must yield 5600 samples.
    EXPECT_EQ(produced, 35 * hop);
  }
}

namespace {

/// The real enhancer behind the asynchronous runtime; from the hop it is told
/// to, it arms the worker thread on the given counters for the thread's life.
class CountingWorkerEnhancer final : public dp::DPDFNetAsyncEnhancing {
 public:
  // Keeps references to the counters, which must therefore outlive both this object and the thread
  // it arms.
  CountingWorkerEnhancer(std::shared_ptr<dp::DPDFNetEnhancer> enhancer,
                         testsupport::AllocationCounter& allocations,
                         testsupport::LockCounter& locks)
      : enhancer_(std::move(enhancer)), allocations_(allocations), locks_(locks) {}
  std::int64_t engineSampleRate() const override { return enhancer_->engineSampleRate(); }
  std::int64_t engineHopSize() const override { return enhancer_->engineHopSize(); }
  std::vector<float> process(std::span<const float> samples, bool catchUp) override {
    return enhancer_->process(samples, catchUp);
  }
  void processInto(std::span<const float> samples, bool catchUp, std::vector<float>& out) override {
    // Runs on the worker, so the arms are created on the thread to be measured. They are in place
    // before the hop is delegated, which makes the arming hop the first one counted. The second
    // condition keeps later hops from arming again.
    if (armFromNextHop.load() && !armedAllocations_) {
      armedAllocations_.emplace(allocations_);
      armedLocks_.emplace(locks_);
    }
    enhancer_->processInto(samples, catchUp, out);
  }
  std::vector<float> flush() override { return enhancer_->flush(); }
  void reset() override { enhancer_->reset(); }
  // Set by the test thread and read by the worker, hence atomic.
  std::atomic<bool> armFromNextHop{false};

 private:
  std::shared_ptr<dp::DPDFNetEnhancer> enhancer_;
  testsupport::AllocationCounter& allocations_;
  testsupport::LockCounter& locks_;
  // There is one slot per thread, not per instance, and it is released when the thread ends. A
  // second instance used on an already armed thread would not arm its own counters.
  static thread_local std::optional<testsupport::AllocationCounter::Arm> armedAllocations_;
  static thread_local std::optional<testsupport::LockCounter::Arm> armedLocks_;
};
thread_local std::optional<testsupport::AllocationCounter::Arm>
    CountingWorkerEnhancer::armedAllocations_;
thread_local std::optional<testsupport::LockCounter::Arm> CountingWorkerEnhancer::armedLocks_;

}  // namespace

// At the engine's rate, with real-time mode off and on (as the pipeline runs
// it), and at a host rate that needs the resamplers. The worker's lock count is
// checked where it takes no other lock than the command lock: in real-time mode
// a busy pass opens and closes a workgroup interval (the workgroup guards its
// members with a lock of its own), and with resampling the worker adds to the
// resampler counters under the diagnostic lock (diagnostics reads them as a
// pair).
TEST(DPDFNetRealTime, AsynchronousRuntimeHopsAllocateNothingAndTheRealTimeSideTakesNoLock) {
  struct Case {
    const char* name;
    std::int64_t hostRate;
    bool realtime;
    // Selects the check that the worker takes no lock at all; true only for the first row.
    bool onlyCommandLock;
  };
  for (const Case& c :
       {Case{"engine rate", 16000, false, true}, Case{"engine rate, real-time", 16000, true, false},
        Case{"48 kHz host", 48000, false, false}}) {
    SCOPED_TRACE(c.name);
    BundleFixture fixture;
    dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
    dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4, false);
    auto engine = dp::DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu,
                                                  Strategy::defaultStrategy);
    // Declared before the enhancer and the runtime, so they are destroyed after everything that
    // refers to them.
    testsupport::AllocationCounter workerAllocations;
    testsupport::LockCounter workerLocks;
    auto enhancer = std::make_shared<CountingWorkerEnhancer>(
        std::make_shared<dp::DPDFNetEnhancer>(engine), workerAllocations, workerLocks);
    dp::AsyncDPDFNetEnhancer runtime(enhancer, c.hostRate, 16384, 16384, c.realtime);
    // Both sizes last 10 ms: 160 / 16000 and 480 / 48000. Each chunk is therefore one engine hop,
    // and the number of chunks fed can be compared directly with the processed hop count.
    const std::size_t chunk = c.hostRate == 16000 ? 160 : 480;
    const std::size_t hops = 200;
    const auto input = signal(hops * chunk);
    float buffer[480];
    std::size_t read = 0;
    // One deadline shared by the polling waits of this case; when it passes, they return and the
    // checks after them fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waitForHops = [&](std::uint64_t n) {
      while (runtime.diagnostics().processedHopCount < n &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto feed = [&](std::size_t from, std::size_t to, testsupport::AllocationCounter* allocations,
                    testsupport::LockCounter* locks) {
      for (std::size_t h = from; h < to; ++h) {
        // Holds the backlog to four chunks before each push, 640 samples at the engine rate, so
        // the feed cannot run far ahead of the worker. The polling and sleeping stay outside the
        // armed part.
        while (runtime.pendingInputSamples() > static_cast<std::int64_t>(4 * chunk))
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Created anew in each pass, so the calling thread is armed just for the enqueue and
        // dequeue and disarmed before the next wait. Without counters both stay empty, as in the
        // warm-up.
        std::optional<testsupport::AllocationCounter::Arm> a;
        std::optional<testsupport::LockCounter::Arm> l;
        if (allocations) a.emplace(*allocations), l.emplace(*locks);
        // A failure here leaves only the lambda; the hop count asserted after the feed then ends
        // the test.
        ASSERT_TRUE(runtime.enqueue(input.data() + h * chunk, static_cast<std::int64_t>(chunk)));
        read += static_cast<std::size_t>(runtime.dequeue(buffer, static_cast<std::int64_t>(chunk)));
      }
    };
    feed(0, 20, nullptr, nullptr);
    // Warm-up hops still in progress would otherwise be counted once the worker is armed.
    waitForHops(20);
    enhancer->armFromNextHop = true;
    testsupport::AllocationCounter callerAllocations;
    testsupport::LockCounter callerLocks;
    feed(20, hops, &callerAllocations, &callerLocks);
    waitForHops(hops);
    const auto d = runtime.diagnostics();
    // Asserted before the counters are judged, since their zeros mean nothing unless all 200 hops
    // ran.
    ASSERT_EQ(d.processedHopCount, hops);
    EXPECT_EQ(callerAllocations.allocations(), 0u);
    EXPECT_EQ(callerLocks.acquisitions(), 0u);
    EXPECT_EQ(workerAllocations.allocations(), 0u) << workerAllocations.bytes() << " bytes";
    if (c.onlyCommandLock) EXPECT_EQ(workerLocks.acquisitions(), 0u);
    // Shows that dequeue really delivered samples, so the caller's zero counts cover a working
    // read path.
    EXPECT_GT(read, 0u);

    // The worker still takes the commands.
    const std::uint64_t locksBefore = workerLocks.acquisitions();
    runtime.requestReset();
    while (runtime.diagnostics().completedCommandGeneration < 1 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(runtime.diagnostics().completedCommandGeneration, 1u);
    // Also a check on the measurement: in the first case the count was zero until now, so a rise
    // proves that the worker's lock counter was armed.
    EXPECT_GT(workerLocks.acquisitions(), locksBefore);
    // Ends the runtime's work while the counters and the bundle still exist.
    runtime.stop();
  }
}
