// The Silero VAD engine on the model runtime and the voice-activity engine factories.
#include "SonarelVAD/VADEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelCore/LoadSteps.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/TenVADKitEngine.h"
#include "SonarelVAD/detail/Chunk.h"
#include "SonarelVAD/detail/Errors.h"
#include "SonarelVAD/detail/Platform.h"

namespace sonarel::vad {

namespace cm = platform::coreml;

namespace {

// The first `n` values of an output array as float32.
void readFirst(const cm::MultiArray& a, float* dst, int64_t n) {
  // The raw copy holds only for float32 values stored without gaps; any other type or layout is
  // converted one value at a time. Nothing here compares n with the array's size, so predict
  // checks count() against kStateSize before calling.
  if (a.dataType() == cm::MultiArrayDataType::float32 && a.isContiguous()) {
    std::memcpy(dst, a.dataPointer(), size_t(n) * sizeof(float));
    return;
  }
  for (int64_t i = 0; i < n; ++i) dst[i] = float(a.valueAt(i));
}
}  // namespace

std::filesystem::path VADEngine::locateModel(VADModelVariant variant) {
  // modelURL gives nothing for tenVad, so that variant always ends in the throw below; both
  // factories branch off to TenVADKitEngine before they get here.
  auto url = modelURL(variant);
  if (!url)
    detail::throwError(detail::ErrorKind::resourceNotFound,
                       "Model not found: " + std::string(resourceName(variant)) + ".mlmodelc");
  return detail::cachedModelURL(*url);
}

cm::ComputeUnits VADEngine::computeUnits(ComputeBackend backend) {
  // Backend validation refuses `bnns` for the Silero variants before a model
  // loads; should it get here anyway it loads on all units.
  return core::mlComputeUnits(backend).value_or(cm::ComputeUnits::all);
}

std::unique_ptr<VADPredicting> VADEngine::makeEngine(const Config& config) {
  // An unsupported pair throws before any model is located or loaded. Config defaults to
  // silero32ms on cpu, so changing only the variant to tenVad fails here, as tenVad accepts
  // nothing but bnns.
  validateBackend(config.variant, config.backend);
  if (config.variant == VADModelVariant::tenVad) return std::make_unique<TenVADKitEngine>();
  const auto url = locateModel(config.variant);
  cm::ModelConfiguration mc;
  mc.computeUnits = computeUnits(config.backend);
  auto model = cm::Model::load(url, mc);
  return std::make_unique<VADEngine>(config.variant, std::move(model));
}

// The config is taken by value so that the coroutine keeps its own copy; the step lambdas below
// hold references to it while the task is suspended.
platform::concurrency::Task<std::unique_ptr<VADPredicting>> VADEngine::makeEngineAsync(
    Config config, core::ModelLoadingProgress progress) {
  // Checked ahead of the cancellation test, so a bad pair throws its configuration error even in a
  // task that is already cancelled.
  validateBackend(config.variant, config.backend);
  // A task cancelled before it starts reports nothing.
  if ((co_await platform::concurrency::currentCancellationToken()).isCancelled())
    throw platform::concurrency::CancellationError();
  core::report(progress, core::ModelLoadingState::specializing());
  // Each blocking step runs on the worker pool after a cancellation check; its error
  // comes back as a value, is reported as failed, then thrown.
  if (config.variant == VADModelVariant::tenVad) {
    // With no separate model to load, loading is reported before the build; the Silero path
    // reports it only once its model has loaded.
    core::report(progress, core::ModelLoadingState::loading());
    auto buildStep = [](const platform::concurrency::CancellationToken&) {
      return std::make_unique<TenVADKitEngine>();
    };
    auto build = core::onWorkerPool(buildStep);
    auto built = co_await build;
    if (built.error) core::reportFailureAndThrow(progress, built.error);
    core::report(progress, core::ModelLoadingState::ready());
    co_return std::move(*built.value);
  }
  // The model is located inside the step, so a missing resource comes back as an error value and
  // is reported as failed like a load error.
  auto loadStep = [&config](const platform::concurrency::CancellationToken&) {
    cm::ModelConfiguration mc;
    mc.computeUnits = computeUnits(config.backend);
    return cm::Model::load(locateModel(config.variant), mc);
  };
  auto load = core::onWorkerPool(loadStep);
  auto loaded = co_await load;
  // Has to come before buildStep, which dereferences loaded.value without a test of its own.
  if (loaded.error) core::reportFailureAndThrow(progress, loaded.error);
  core::report(progress, core::ModelLoadingState::loading());
  auto buildStep = [&](const platform::concurrency::CancellationToken&) {
    // Moves the model out of loaded, so this step can run only once.
    return std::make_unique<VADEngine>(config.variant, std::move(*loaded.value));
  };
  auto build = core::onWorkerPool(buildStep);
  auto built = co_await build;
  if (built.error) core::reportFailureAndThrow(progress, built.error);
  core::report(progress, core::ModelLoadingState::ready());
  co_return std::move(*built.value);
}

// The audio input holds the context followed by one chunk: 64 + 512 = 576 values for silero32ms,
// 64 + 4096 = 4160 for silero256ms.
VADEngine::VADEngine(VADModelVariant variant, std::shared_ptr<cm::Model> model)
    : variant_(variant),
      model_(std::move(model)),
      audioInput_({1, inputSamples(variant)}, cm::MultiArrayDataType::float32),
      hiddenState_({1, kStateSize}, cm::MultiArrayDataType::float32),
      cellState_({1, kStateSize}, cm::MultiArrayDataType::float32) {
  // predict and reset write through these pointers and never call inputs_.set again, so the arrays
  // must keep their storage for the engine's whole life and inputs_ must refer to that same
  // storage.
  audio_ = static_cast<float*>(audioInput_.dataPointer());
  hidden_ = static_cast<float*>(hiddenState_.dataPointer());
  cell_ = static_cast<float*>(cellState_.dataPointer());
  inputs_.set("audio_input", audioInput_);
  inputs_.set("hidden_state", hiddenState_);
  inputs_.set("cell_state", cellState_);
  // Needs hidden_ and cell_ already set; it zeroes the state so the first prediction starts from
  // silence.
  reset();
}

float VADEngine::predict(std::span<const float> chunk) {
  // Comes first because the pointer arithmetic and the copies below rely on the chunk having the
  // variant's exact length.
  detail::checkChunk(variant_, chunk);
  const float* last = chunk.data() + chunk.size() - kContextSize;
  // A silent chunk skips the model and leaves the hidden and cell state as they were. The context
  // still moves on, so the next chunk is preceded by the samples that really came before it.
  if (detail::isSilent(chunk)) {
    std::copy(last, last + kContextSize, contextBuffer_.begin());
    return 0.0f;
  }
  // The old context must be copied out before it is replaced by the tail of this chunk two lines
  // further on. For 512 samples, that tail starts at sample 448.
  std::copy(contextBuffer_.begin(), contextBuffer_.end(), audio_);
  std::copy(chunk.begin(), chunk.end(), audio_ + kContextSize);
  std::copy(last, last + kContextSize, contextBuffer_.begin());

  const cm::FeatureProvider& out = model_->prediction(inputs_);
  const cm::FeatureValue* p = out.featureValue("vad_output");
  if (!p || !p->multiArrayValue() || p->multiArrayValue()->count() < 1)
    detail::throwError(detail::ErrorKind::invalidAudio, "Model output missing 'vad_output'");
  const float probability = float(p->multiArrayValue()->valueAt(0));
  const cm::FeatureValue* h = out.featureValue("new_hidden_state");
  const cm::FeatureValue* c = out.featureValue("new_cell_state");
  if (!h || !c || !h->multiArrayValue() || !c->multiArrayValue())
    detail::throwError(detail::ErrorKind::invalidAudio,
                       "Model output missing recurrent state tensors");
  const auto& ha = *h->multiArrayValue();
  const auto& ca = *c->multiArrayValue();
  // Both sizes are checked before either copy, so a wrong size leaves hidden_ and cell_ untouched.
  if (ha.count() < kStateSize || ca.count() < kStateSize)
    detail::throwError(detail::ErrorKind::invalidAudio,
                       "Unexpected state size: hidden=" + std::to_string(ha.count()) +
                           ", cell=" + std::to_string(ca.count()) + ", expected 128");
  // The new state goes straight into the input arrays and so feeds the next prediction.
  readFirst(ha, hidden_, kStateSize);
  readFirst(ca, cell_, kStateSize);
  const auto finite = [](float v) { return std::isfinite(v); };
  // By now the state has been overwritten, so a bad value can only be cleared, not rolled back.
  if (!std::isfinite(probability) || !std::all_of(hidden_, hidden_ + kStateSize, finite) ||
      !std::all_of(cell_, cell_ + kStateSize, finite)) {
    // Huge samples overflow inside the model; a NaN kept in the state
    // would make every later probability NaN.
    reset();
    detail::throwError(detail::ErrorKind::predictionFailed,
                       "Model produced a non-finite value; its state was reset");
  }
  return probability;
}

// audio_ needs no clearing, as predict fills all of it before each model run.
void VADEngine::reset() noexcept {
  std::fill(hidden_, hidden_ + kStateSize, 0.0f);
  std::fill(cell_, cell_ + kStateSize, 0.0f);
  contextBuffer_.fill(0.0f);
}

}  // namespace sonarel::vad
