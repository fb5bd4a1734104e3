// Blocking steps of the engines' task factories, run on the worker pool with their errors as
// values.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/SonarelError.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/WorkerPool.h"

namespace sonarel::core {

/// What a blocking step produced: its value, or the error it threw.
template <class T>
struct StepResult {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class F>
using StepValue = std::conditional_t<
    std::is_void_v<std::invoke_result_t<F&, const platform::concurrency::CancellationToken&>>,
    std::monostate, std::invoke_result_t<F&, const platform::concurrency::CancellationToken&>>;

/// An awaiter that runs `step(token)` on the shared worker pool, after checking
/// the task's cancellation, and resumes on the executor current at the await.
/// The step's error (or the cancellation) comes back inside the result, so no
/// exception crosses the await: GCC 12 destroys the temporaries of an await
/// twice when one does. `step` must outlive the await (a local of the frame).
template <class F>
auto onWorkerPool(F& step) {
  return platform::concurrency::runOn(
      platform::concurrency::WorkerPool::shared(),
      [&step](const platform::concurrency::CancellationToken& token) {
        StepResult<StepValue<F>> result;
        try {
          token.checkCancellation();
          if constexpr (std::is_same_v<StepValue<F>, std::monostate>) {
            step(token);
            result.value.emplace();
          } else {
            result.value.emplace(step(token));
          }
        } catch (...) {
          result.error = std::current_exception();
        }
        return result;
      });
}

/// Reports `failed` with the error's text, then throws the error.
[[noreturn]] inline void reportFailureAndThrow(const ModelLoadingProgress& progress,
                                               std::exception_ptr error) {
  report(progress, ModelLoadingState::failed(describe(error)));
  std::rethrow_exception(std::move(error));
}

}  // namespace sonarel::core
