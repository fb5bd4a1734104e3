// Task forms of the DPDFNet factories: progress on the awaiting executor, missing models,
// cancellation.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ModelFixtures.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetBNNSEngine.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetSpikeProbe.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/coreml/ComputeDevice.h"

namespace {

namespace dp = sonarel::dpdfnet;
namespace cc = platform::concurrency;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using sonarel::core::ComputeBackend;
using sonarel::core::describe;
using sonarel::core::ModelLoadingProgress;
using sonarel::core::ModelLoadingState;
using sonarel::core::SonarelError;
using Kind = ModelLoadingState::Kind;
using Strategy = sonarel::core::SpecializationStrategy;

// Drives the DPDFNet factory tasks on a run loop owned by the test thread and checks what each
// reports and how it ends. Small wrapper coroutines turn the differing factories into one shape, a
// task without a result that throws when the factory's product is missing or wrong. A table pairs
// each wrapper with the progress expected with and without a model. drive() builds the progress
// callback, spawns the wrapper through runThenStop() and returns the recorded states and error.
// The tests vary only the contents of the bundle and the moment of cancellation.
constexpr DPDFNetVariant kVariant = DPDFNetVariant::dpdfnet4;
constexpr Strategy kStrategy = Strategy::defaultStrategy;

// Each factory as a task that keeps what it made alive until it ends, so that
// a test can tell a made engine from none.
cc::Task<void> coreMLCreate(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetCoreMLEngine::createAsync(kVariant, ComputeBackend::cpu, kStrategy,
                                                std::move(progress));
  auto engine = co_await std::move(t);
  if (!engine) throw std::logic_error("no engine");
}
// Prewarming returns nothing to inspect, so success means only that the awaited task ended without
// throwing.
cc::Task<void> coreMLPrewarm(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetCoreMLEngine::prewarmAsync(kVariant, ComputeBackend::cpu, kStrategy,
                                                 std::move(progress));
  co_await std::move(t);
}
cc::Task<void> graphCreate(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetBNNSEngine::createAsync(kVariant, std::move(progress));
  auto engine = co_await std::move(t);
  if (!engine) throw std::logic_error("no engine");
}
// The parameter is unnamed because loading a graph takes no progress callback. Its table row
// therefore expects no states, and the cancel-at-first-report run skips it.
cc::Task<void> graphLoad(ModelLoadingProgress) {
  auto t = dp::DPDFNetBNNSEngine::loadMappedGraphAsync(kVariant);
  auto graph = co_await std::move(t);
  if (!graph) throw std::logic_error("no graph");
}
// A null engine is the answer "not admitted", not an error of the factory. The wrapper turns it
// into an exception with exactly that text, which the test without a stateful model compares.
cc::Task<void> statefulCreate(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetStatefulEngine::makeIfAdmittedAsync(kVariant, ComputeBackend::ane, kStrategy,
                                                          std::move(progress));
  auto engine = co_await std::move(t);
  if (!engine) throw std::logic_error("not admitted");
}
cc::Task<void> statefulPrewarm(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetStatefulEngine::prewarmIfAdmittedAsync(kVariant, ComputeBackend::ane,
                                                             kStrategy, std::move(progress));
  if (!co_await std::move(t)) throw std::logic_error("not admitted");
}
cc::Task<void> enhancerCreate(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetEnhancer::createAsync({kVariant, ComputeBackend::cpu, kStrategy},
                                            std::move(progress));
  auto enhancer = co_await std::move(t);
  // Runs the enhancer once instead of only testing the pointer. The 480 samples are three
  // 160-sample hops of this 16 kHz variant, and as many samples must come back.
  if (enhancer->process(std::vector<float>(480, 0.1f)).size() != 480u)
    throw std::logic_error("enhancer does not run");
}
cc::Task<void> enhancerGraphPredictor(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetEnhancer::makePredictorAsync({kVariant, ComputeBackend::bnns, kStrategy},
                                                   std::move(progress));
  auto predictor = co_await std::move(t);
  // The factory returns the predictor interface, so the cast is what shows that the bnns backend
  // selected the BNNS engine. It also yields null for an empty pointer, which covers a missing
  // predictor.
  if (!dynamic_cast<dp::DPDFNetBNNSEngine*>(predictor.get())) throw std::logic_error("not BNNS");
}
cc::Task<void> enhancerPrewarm(ModelLoadingProgress progress) {
  auto t = dp::DPDFNetEnhancer::prewarmAsync({kVariant, ComputeBackend::cpu, kStrategy},
                                             std::move(progress));
  co_await std::move(t);
}
cc::Task<void> runtimeCreate(ModelLoadingProgress progress) {
  auto t = dp::AsyncDPDFNetEnhancer::createAsync({kVariant, ComputeBackend::cpu, kStrategy}, 48000,
                                                 16384, 16384, false, std::move(progress));
  auto runtime = co_await std::move(t);
  // The host runs at 48000 but the engine must still report 16000, which shows that the rate comes
  // from the variant and not from the host.
  if (runtime->diagnostics().engineSampleRate != 16000) throw std::logic_error("wrong engine");
}
cc::Task<void> probeRun(ModelLoadingProgress) {
  auto prepared = dp::DPDFNetSpikeProbeSupport::prepareInput("sine-1khz", kVariant, 0.25);
  auto t =
      dp::DPDFNetSpikeProbeSupport::runAsync(std::move(prepared), kVariant, ComputeBackend::cpu);
  auto report = co_await std::move(t);
  if (report.metrics.nonFiniteCount != 0) throw std::logic_error("non-finite output");
}

// One table row. Both position and name matter: the test that admits nothing takes rows 4 and 5 by
// index, and the missing-model test skips names that begin with "stateful".
struct FactoryCase {
  const char* name;
  // A function instead of a ready task, because awaiting consumes a task and the tests run the
  // same row several times.
  cc::Task<void> (*start)(ModelLoadingProgress);
  std::vector<Kind> madeSequence;     // progress of a successful run
  std::vector<Kind> missingSequence;  // progress without a model
};

// The stateful forms answer "not admitted" without a stateful model; the
// enhancer and runtime cases cover them without a model.
const FactoryCase kFactories[] = {
    {"CoreML create",
     coreMLCreate,
     {Kind::specializing, Kind::loading, Kind::ready},
     {Kind::specializing, Kind::failed}},
    {"CoreML prewarm",
     coreMLPrewarm,
     {Kind::specializing, Kind::specialized},
     {Kind::specializing, Kind::failed}},
    {"BNNS create", graphCreate, {Kind::loading, Kind::ready}, {Kind::loading, Kind::failed}},
    {"BNNS graph load", graphLoad, {}, {}},
    {"stateful create", statefulCreate, {Kind::specializing, Kind::loading, Kind::ready}, {}},
    {"stateful prewarm", statefulPrewarm, {Kind::specializing, Kind::specialized}, {}},
    {"enhancer create",
     enhancerCreate,
     {Kind::specializing, Kind::loading, Kind::ready},
     {Kind::specializing, Kind::failed}},
    {"enhancer BNNS predictor",
     enhancerGraphPredictor,
     {Kind::loading, Kind::ready},
     {Kind::loading, Kind::failed}},
    {"enhancer prewarm",
     enhancerPrewarm,
     {Kind::specializing, Kind::specialized},
     {Kind::specializing, Kind::failed}},
    {"runtime create",
     runtimeCreate,
     {Kind::specializing, Kind::loading, Kind::ready},
     {Kind::specializing, Kind::failed}},
    {"spike probe run", probeRun, {}, {}},
};

// Tells drive() when to cancel: not at all, between spawning and running the loop, or from inside
// the progress callback.
enum class Cancel { never, beforeStart, atFirstReport };

struct Outcome {
  std::vector<ModelLoadingState> states;
  // Sticky: one report off the loop or its thread sets it for the whole run.
  bool progressOffTheLoop = false;
  std::exception_ptr error;
};

// Owns the wrapped task in its own coroutine frame, but holds the loop and the error slot by
// pointer, so both must outlive it. Catching everything keeps a failure out of the spawned task
// and leaves it in the slot, null on success. The stop comes last and on both paths, so the error
// is already stored when the loop is told to end.
cc::Task<void> runThenStop(cc::Task<void> task, cc::RealRunLoop* loop, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  loop->stop();
}

/// Runs the factory as a task spawned on a run loop that this thread drives.
Outcome drive(const FactoryCase& factory, Cancel cancel) {
  cc::RealRunLoop loop;
  Outcome outcome;
  // Declared before the callback, which captures it by reference, and filled by spawn. A report
  // made while the loop runs thus cancels the spawned task.
  cc::TaskHandle<void> handle;
  const std::thread::id loopThread = std::this_thread::get_id();
  ModelLoadingProgress progress = [&](const ModelLoadingState& state) {
    outcome.states.push_back(state);
    if (!loop.isCurrent() || std::this_thread::get_id() != loopThread)
      outcome.progressOffTheLoop = true;
    // Repeated on every report, including the final `failed` one; only the first call changes the
    // course of the run.
    if (cancel == Cancel::atFirstReport) handle.cancel();
  };
  handle = cc::spawn(loop, runThenStop(factory.start(progress), &loop, &outcome.error));
  // The loop has not been run yet at this point, so the cancellation is in place before this
  // thread drives the task.
  if (cancel == Cancel::beforeStart) handle.cancel();
  loop.run();
  // The callback and the coroutine refer to locals of this function, so the task must be over
  // before they go out of scope.
  handle.wait();
  return outcome;
}

// Drops the messages, so that a run can be compared with the table; the tests check the text of
// `failed` separately.
std::vector<Kind> kinds(const Outcome& outcome) {
  std::vector<Kind> result;
  for (const auto& s : outcome.states) result.push_back(s.kind());
  return result;
}

/// A bundle with the 16 kHz stateless model, its initial state and an
/// admissible stateful model, on a machine with a (simulated) Neural Engine.
struct ModelsPresent {
  // The bundle member is constructed before this body runs, so the models are written into a
  // bundle that already exists.
  ModelsPresent() {
    dpdfnet_test::writeInitialState(bundle, kVariant);
    dpdfnet_test::writeStatelessModel(bundle.model("DPDFNet4"), kVariant, false,
                                      platform::coreml::ElementType::float32, 0.5);
    dpdfnet_test::writeStatefulModel(bundle.model("DPDFNet4_stateful"), kVariant, 0.5);
    platform::coreml::testing::setSimulatedComputeDevices(
        std::vector<platform::coreml::ComputeDevice>{
            {platform::coreml::ComputeDeviceType::cpu, "CPU", 0},
            platform::coreml::testing::simulatedNeuralEngine()});
  }
  // The simulated devices are set outside this object. Without the reset, later tests in the same
  // process would still see a Neural Engine.
  ~ModelsPresent() { platform::coreml::testing::setSimulatedComputeDevices(std::nullopt); }
  BundleFixture bundle;
};

TEST(DPDFNetFactoryTasks, MakeWhatTheyPromiseReportingOnTheAwaitingExecutor) {
  ModelsPresent models;
  for (const FactoryCase& factory : kFactories) {
    SCOPED_TRACE(factory.name);
    const Outcome outcome = drive(factory, Cancel::never);
    EXPECT_EQ(outcome.error, nullptr) << describe(outcome.error);
    EXPECT_EQ(kinds(outcome), factory.madeSequence);
    EXPECT_FALSE(outcome.progressOffTheLoop);
  }
}

TEST(DPDFNetFactoryTasks, WithoutAModelReportFailedAndThrowResourceNotFound) {
  BundleFixture bundle;  // empty, as shipped
  for (const FactoryCase& factory : kFactories) {
    if (std::string(factory.name).starts_with("stateful")) continue;  // admit nothing, below
    SCOPED_TRACE(factory.name);
    const Outcome outcome = drive(factory, Cancel::never);
    // Must end the test here, since rethrowing a null exception pointer is undefined.
    ASSERT_NE(outcome.error, nullptr);
    try {
      std::rethrow_exception(outcome.error);
    } catch (const SonarelError& error) {
      EXPECT_EQ(error.kind(), SonarelError::Kind::resourceNotFound) << error.what();
      EXPECT_EQ(error.message(), "DPDFNet4.mlmodelc");
      // The graph load and the spike probe report nothing even when they fail, and back() on an
      // empty vector is undefined.
      if (!outcome.states.empty()) {
        EXPECT_EQ(outcome.states.back(), ModelLoadingState::failed(error.what()));
      }
    } catch (const std::exception& e) {
      // A wrapper's own complaint, such as "no engine", lands here and is recorded as a failure
      // instead of escaping the test.
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(kinds(outcome), factory.missingSequence);
    EXPECT_FALSE(outcome.progressOffTheLoop);
  }
}

TEST(DPDFNetFactoryTasks, StatefulFormsWithoutAStatefulModelAdmitNothing) {
  BundleFixture bundle;
  // These are the rows "stateful create" and "stateful prewarm"; reordering the table would
  // silently select others.
  for (const auto* factory : {&kFactories[4], &kFactories[5]}) {
    SCOPED_TRACE(factory->name);
    const Outcome outcome = drive(*factory, Cancel::never);
    EXPECT_EQ(describe(outcome.error), "not admitted");
    // Refusal comes before even `specializing` is reported.
    EXPECT_TRUE(outcome.states.empty());
  }
}

// A factory cancelled before it starts, or at its first progress report, ends
// with CancellationError before its next blocking step and makes nothing; a
// reported load ends with `failed`.
TEST(DPDFNetFactoryTasks, HonourCancellation) {
  // With every model in place, a missing resource cannot be the reason a run fails.
  ModelsPresent models;
  for (const FactoryCase& factory : kFactories) {
    for (const Cancel cancel : {Cancel::beforeStart, Cancel::atFirstReport}) {
      // Without a report nothing would trigger the cancellation, and the factory would simply
      // succeed.
      if (cancel == Cancel::atFirstReport && factory.madeSequence.empty()) continue;
      SCOPED_TRACE(std::string(factory.name) +
                   (cancel == Cancel::beforeStart ? ", before start" : ", at the first report"));
      const Outcome outcome = drive(factory, cancel);
      ASSERT_NE(outcome.error, nullptr);
      EXPECT_THROW(std::rethrow_exception(outcome.error), cc::CancellationError);
      if (!outcome.states.empty()) {
        EXPECT_EQ(outcome.states.back().kind(), Kind::failed);
        EXPECT_EQ(outcome.states.back(), ModelLoadingState::failed(cc::CancellationError().what()));
        // For "CoreML create" that is `specializing`, the cancellation, then `failed`: two states.
        // A `loading` in between would make three.
        EXPECT_LE(outcome.states.size(), 2u);  // nothing was loaded after the cancellation
      }
      EXPECT_FALSE(outcome.progressOffTheLoop);
    }
  }
}

}  // namespace
