// One typed suite over both asynchronous runtime faces: races, reset during failure, stop in flush.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/AsyncStreamingDenoiser.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"

namespace {

using sonarel::core::SonarelError;
using namespace std::chrono_literals;

constexpr std::int64_t kHop = 480;

/// An identity engine behind both faces' engine interfaces. It can hold one
/// chosen kind of call at a gate, fail the next process call, fail every
/// n-th process call, and fail its flush or reset. Every member is safe to
/// use from the test thread while the worker calls it.
class ScriptedEngine {
 public:
  enum class Call { none, process, flush, reset };

  std::vector<float> process(std::span<const float> samples) {
    const int call = processCalls_.fetch_add(1) + 1;
    hold(Call::process);
    if (onProcess) onProcess();
    if (failNextProcess.exchange(false)) throw SonarelError::predictionFailed("hop refused");
    const int every = failEvery.load();
    if (every > 0 && call % every == 0) throw SonarelError::predictionFailed("hop refused");
    return {samples.begin(), samples.end()};
  }
  std::vector<float> flush() {
    flushCalls_.fetch_add(1);
    hold(Call::flush);
    if (failFlush.load()) throw SonarelError::predictionFailed("flush refused");
    return {};
  }
  void reset() {
    resetCalls_.fetch_add(1);
    hold(Call::reset);
    if (failReset.load()) throw SonarelError::modelLoadFailed("reset refused");
  }

  /// The next call of `kind` waits at the gate until `release`.
  void holdNext(Call kind) {
    std::lock_guard lock(mutex_);
    gate_ = kind;
    held_ = false;
    released_ = false;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      gate_ = Call::none;
    }
    changed_.notify_all();
  }

  int processCalls() const { return processCalls_.load(); }
  int flushCalls() const { return flushCalls_.load(); }
  int resetCalls() const { return resetCalls_.load(); }

  std::atomic<bool> failNextProcess{false};
  std::atomic<int> failEvery{0};
  std::atomic<bool> failFlush{false};
  std::atomic<bool> failReset{false};
  std::function<void()> onProcess;  // set before the worker's first hop

 private:
  void hold(Call kind) {
    std::unique_lock lock(mutex_);
    if (gate_ != kind) return;
    gate_ = Call::none;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

  std::atomic<int> processCalls_{0};
  std::atomic<int> flushCalls_{0};
  std::atomic<int> resetCalls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  Call gate_ = Call::none;
  bool held_ = false;
  bool released_ = true;
};

class DFNEngine final : public sonarel::dfn::AsyncDenoising {
 public:
  explicit DFNEngine(std::shared_ptr<ScriptedEngine> e) : e_(std::move(e)) {}
  std::vector<float> process(std::span<const float> samples) override {
    return e_->process(samples);
  }
  std::vector<float> flush() override { return e_->flush(); }
  void reset() override { e_->reset(); }

 private:
  std::shared_ptr<ScriptedEngine> e_;
};

class DPDFNetEngine final : public sonarel::dpdfnet::DPDFNetAsyncEnhancing {
 public:
  explicit DPDFNetEngine(std::shared_ptr<ScriptedEngine> e) : e_(std::move(e)) {}
  std::int64_t engineSampleRate() const override { return 48000; }
  std::int64_t engineHopSize() const override { return kHop; }
  std::vector<float> process(std::span<const float> samples, bool) override {
    return e_->process(samples);
  }
  std::vector<float> flush() override { return e_->flush(); }
  void reset() override { e_->reset(); }

 private:
  std::shared_ptr<ScriptedEngine> e_;
};

struct DFNFace {
  using Runtime = sonarel::dfn::AsyncStreamingDenoiser;
  static std::shared_ptr<Runtime> make(std::shared_ptr<ScriptedEngine> e, std::int64_t capacity) {
    return std::make_shared<Runtime>(std::make_shared<DFNEngine>(std::move(e)), capacity, capacity);
  }
};

struct DPDFNetFace {
  using Runtime = sonarel::dpdfnet::AsyncDPDFNetEnhancer;
  static std::shared_ptr<Runtime> make(std::shared_ptr<ScriptedEngine> e, std::int64_t capacity) {
    return std::make_shared<Runtime>(std::make_shared<DPDFNetEngine>(std::move(e)), std::nullopt,
                                     capacity, capacity, false);
  }
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(200us);
  }
  return condition();
}

template <typename Face>
class AsyncRuntimeFaces : public ::testing::Test {
 protected:
  using Runtime = typename Face::Runtime;
  using State = typename Runtime::State;

  void SetUp() override { runtime = Face::make(engine, 16384); }

  bool commandsDone() const {
    const auto d = runtime->diagnostics();
    return d.completedCommandGeneration == d.requestedCommandGeneration;
  }
  /// Samples numbered from `first`, so that any output sample says which input it was.
  static std::vector<float> numbered(std::int64_t first, std::int64_t count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = float(first + i);
    return v;
  }
  std::vector<float> readAll() {
    std::vector<float> out;
    float buffer[kHop];
    for (std::int64_t n; (n = runtime->dequeue(buffer, kHop)) > 0;) {
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<Runtime> runtime;
};

using Faces = ::testing::Types<DFNFace, DPDFNetFace>;
class FaceNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, DFNFace> ? "DeepFilterNet" : "DPDFNet";
  }
};
TYPED_TEST_SUITE(AsyncRuntimeFaces, Faces, FaceNames);

// Producer, consumer and a control thread race while the engine fails now and
// then. The identity engine keeps every output sample equal to an input
// sample, so a read that overlapped a ring reset, a stale or torn sample, or
// output from a discarded stream shows up as a value out of order.
TYPED_TEST(AsyncRuntimeFaces, RacingProducerConsumerAndControlKeepTheStreamInOrder) {
  using State = typename TestFixture::State;
  std::int64_t acceptedTotal = 0;
  for (const int failEvery : {0, 37}) {
    SCOPED_TRACE(failEvery);
    this->engine->failEvery = failEvery;
    auto& runtime = *this->runtime;
    std::atomic<bool> producing{true};
    std::atomic<bool> consuming{true};
    std::atomic<std::int64_t> accepted{0};
    std::int64_t outOfOrder = 0;
    std::int64_t notAnInput = 0;
    std::int64_t read = 0;
    const float base = failEvery == 0 ? 0.0f : 4'000'000.0f;  // above the first round's values

    std::thread producer([&] {
      std::int64_t next = static_cast<std::int64_t>(base);
      while (producing.load() && next < static_cast<std::int64_t>(base) + 3'000'000) {
        const auto block = TestFixture::numbered(next, kHop);
        if (runtime.enqueue(block.data(), kHop)) {
          next += kHop;
          accepted.fetch_add(kHop);
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::thread consumer([&] {
      float buffer[kHop];
      float last = base - 1.0f;
      while (consuming.load()) {
        const std::int64_t n = runtime.dequeue(buffer, kHop);
        if (n == 0) std::this_thread::yield();
        for (std::int64_t i = 0; i < n; ++i) {
          const float v = buffer[i];
          if (v != std::floor(v) || v < base) notAnInput += 1;
          if (v <= last) outOfOrder += 1;
          last = v;
        }
        read += n;
      }
    });
    // At least 40 rounds, and on until five commands were taken (requests
    // made while one is pending join it; a loaded machine takes fewer).
    for (int i = 0; i < 40 || (runtime.diagnostics().requestedCommandGeneration < 5 && i < 4000);
         ++i) {
      std::this_thread::sleep_for(1ms);
      if (i % 3 == 0) runtime.requestFlush();
      if (i % 2 == 1) runtime.requestReset();
      (void)runtime.diagnostics();
    }
    runtime.requestReset();
    ASSERT_TRUE(eventually([&] { return this->commandsDone(); }));
    producing = false;
    producer.join();
    consuming = false;
    consumer.join();

    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(notAnInput, 0);
    acceptedTotal += accepted.load();
    EXPECT_LE(read, accepted.load());
    const auto d = runtime.diagnostics();
    EXPECT_LE(d.processedInputSampleCount, static_cast<std::uint64_t>(acceptedTotal));
    EXPECT_GE(d.requestedCommandGeneration, 5u);
    // The runtime keeps working after the race; the next round starts empty.
    this->engine->failEvery = 0;
    runtime.requestReset();
    ASSERT_TRUE(eventually([&] { return this->commandsDone(); }));
    EXPECT_EQ(runtime.state(), State::running);
    EXPECT_EQ(runtime.availableOutputSamples(), 0);
  }
  this->runtime->stop();
  EXPECT_EQ(this->runtime->state(), State::stopped);
}

// A hop that fails while a reset waits must not reopen `dequeue` before the
// reset has emptied the rings; a reset that fails leaves the runtime failed
// with empty rings; a later successful reset recovers it.
TYPED_TEST(AsyncRuntimeFaces, ResetDuringFailure) {
  using State = typename TestFixture::State;
  auto& runtime = *this->runtime;
  auto& engine = *this->engine;

  // 1. The engine holds its first hop; a reset is queued behind it; the hop
  //    then fails. Reads stay closed until the rings are reset.
  engine.holdNext(ScriptedEngine::Call::process);
  const auto first = TestFixture::numbered(0, 2 * kHop);
  ASSERT_TRUE(runtime.enqueue(first.data(), kHop));
  ASSERT_TRUE(engine.waitUntilHeld());
  ASSERT_TRUE(runtime.enqueue(first.data() + kHop, kHop));
  engine.failNextProcess = true;
  runtime.requestReset();
  EXPECT_EQ(runtime.state(), State::resetRequested);
  engine.release();
  float buffer[kHop];
  bool sawFailed = false;
  std::int64_t readWhileReset = 0;
  ASSERT_TRUE(eventually([&] {
    const State s = runtime.state();
    if (s == State::failed) sawFailed = true;
    const std::int64_t n = runtime.dequeue(buffer, kHop);
    if (s == State::resetRequested) readWhileReset += n;
    return this->commandsDone();
  }));
  EXPECT_FALSE(sawFailed);
  EXPECT_EQ(readWhileReset, 0);
  EXPECT_EQ(runtime.state(), State::running);
  EXPECT_EQ(runtime.diagnostics().lastErrorDescription, std::nullopt);
  EXPECT_EQ(runtime.availableOutputSamples(), 0);
  EXPECT_EQ(runtime.pendingInputSamples(), 0);

  // 2. A hop fails, then the engine's reset fails too: failed, with the
  //    reset's error, both rings empty and input refused.
  engine.failNextProcess = true;
  ASSERT_TRUE(runtime.enqueue(first.data(), kHop));
  ASSERT_TRUE(eventually([&] { return runtime.state() == State::failed; }));
  EXPECT_NE(runtime.diagnostics().lastErrorDescription.value_or("").find("hop refused"),
            std::string::npos);
  engine.failReset = true;
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return this->commandsDone(); }));
  auto d = runtime.diagnostics();
  EXPECT_EQ(d.state, State::failed);
  EXPECT_NE(d.lastErrorDescription.value_or("").find("reset refused"), std::string::npos);
  EXPECT_EQ(d.availableOutputSamples, 0);
  EXPECT_EQ(d.pendingInputSamples, 0);
  EXPECT_FALSE(runtime.enqueue(first.data(), kHop));

  // 3. A successful reset recovers it; the stream flows again.
  engine.failReset = false;
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return this->commandsDone(); }));
  d = runtime.diagnostics();
  EXPECT_EQ(d.state, State::running);
  EXPECT_EQ(d.lastErrorDescription, std::nullopt);
  EXPECT_EQ(d.droppedOutputSampleCount, 0u);
  const auto again = TestFixture::numbered(100, kHop);
  ASSERT_TRUE(runtime.enqueue(again.data(), kHop));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == kHop; }));
  EXPECT_EQ(this->readAll(), again);

  // 4. A hop fails while a flush is queued: the flush finds the failure and
  //    never calls the engine's flush; the output made before stays readable.
  engine.holdNext(ScriptedEngine::Call::process);
  const auto more = TestFixture::numbered(1000, 2 * kHop);
  ASSERT_TRUE(runtime.enqueue(more.data(), kHop));
  ASSERT_TRUE(engine.waitUntilHeld());
  ASSERT_TRUE(runtime.enqueue(more.data() + kHop, kHop));
  runtime.requestFlush();
  engine.failNextProcess = true;
  engine.release();
  ASSERT_TRUE(eventually([&] { return this->commandsDone(); }));
  EXPECT_EQ(runtime.state(), State::failed);
  EXPECT_EQ(engine.flushCalls(), 0);
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return this->commandsDone(); }));
  EXPECT_EQ(runtime.state(), State::running);
}

// `stop` while the worker is inside a flush waits for the worker, wins over
// the flush's final `flushed` and over a reset queued behind it, and leaves
// nothing running in the engine.
TYPED_TEST(AsyncRuntimeFaces, StopDuringFlush) {
  using State = typename TestFixture::State;
  struct Case {
    const char* name;
    ScriptedEngine::Call heldCall;
    bool resetQueuedBehind;
  };
  const Case cases[] = {
      {"held in a hop while the flush waits", ScriptedEngine::Call::process, false},
      {"held in the engine's flush", ScriptedEngine::Call::flush, false},
      {"held in the engine's flush, reset queued", ScriptedEngine::Call::flush, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->engine = std::make_shared<ScriptedEngine>();
    this->runtime = TypeParam::make(this->engine, 16384);
    auto& runtime = *this->runtime;
    auto& engine = *this->engine;

    const auto input = TestFixture::numbered(0, 1000);
    engine.holdNext(c.heldCall);
    ASSERT_TRUE(runtime.enqueue(input.data(), 1000));
    runtime.requestFlush();
    ASSERT_TRUE(engine.waitUntilHeld());
    if (c.resetQueuedBehind) runtime.requestReset();
    const int resetsBefore = engine.resetCalls();

    std::atomic<bool> stopReturned{false};
    std::thread stopper([&] {
      runtime.stop();
      stopReturned = true;
    });
    ASSERT_TRUE(eventually([&] { return runtime.state() == State::stopping; }));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(stopReturned.load());  // the worker is still inside the engine
    engine.release();
    stopper.join();

    EXPECT_EQ(runtime.state(), State::stopped);
    const int processCalls = engine.processCalls();
    const int flushCalls = engine.flushCalls();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(engine.processCalls(), processCalls);  // nothing runs after stop
    EXPECT_EQ(engine.flushCalls(), flushCalls);
    EXPECT_EQ(engine.resetCalls(), resetsBefore);  // the queued reset never ran
    EXPECT_EQ(runtime.state(), State::stopped);
    EXPECT_FALSE(runtime.enqueue(input.data(), kHop));
    float buffer[kHop];
    EXPECT_EQ(runtime.dequeue(buffer, kHop), 0);
    runtime.stop();
    EXPECT_EQ(runtime.state(), State::stopped);
  }
}

// `stop` called on the worker itself returns without waiting; destroying the
// runtime from another thread afterwards must still wait until the worker has
// left every part of the face.
TYPED_TEST(AsyncRuntimeFaces, StopOnTheWorkerThenDestroyElsewhere) {
  using State = typename TestFixture::State;
  auto* raw = this->runtime.get();
  std::atomic<bool> stoppedInside{false};
  this->engine->onProcess = [&] {
    raw->stop();
    stoppedInside = true;
  };
  const auto hop = TestFixture::numbered(0, kHop);
  ASSERT_TRUE(this->runtime->enqueue(hop.data(), kHop));
  ASSERT_TRUE(eventually([&] { return stoppedInside.load(); }));
  EXPECT_EQ(this->runtime->state(), State::stopped);
  std::weak_ptr<typename TestFixture::Runtime> weak = this->runtime;
  this->runtime.reset();  // the worker may still be finishing its pass
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(this->engine->processCalls(), 1);
}

}  // namespace
