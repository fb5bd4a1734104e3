#pragma once
// Coroutine tasks.
//
// Task<T> is a lazy coroutine: nothing runs until it is awaited (`co_await
// std::move(task)` or `co_await makeTask()`), spawned on an executor (spawn) or
// waited for from plain code (syncWait). Results and exceptions travel to the awaiter.
//
// Executors: a suspended task resumes on the executor that was current where it
// suspended (Executor::current()); awaiting another Task continues on whatever
// thread that task finished on.
//
// Cancellation is cooperative. Every task runs with a CancellationToken: a spawned
// task's comes from its TaskHandle, an awaited task shares its awaiter's, a task
// raced by withDeadline gets one that the deadline (or the caller's cancellation)
// cancels. Read it with `co_await currentCancellationToken()`, throw
// CancellationError with `co_await checkCancellation()`; sleepFor ends early with
// CancellationError.
//
// Blocking work goes to a worker pool with runOn(pool, fn): fn runs on the pool
// (receiving the task's token when it takes a CancellationToken) and the task
// resumes on the caller's executor.
//
// Lambdas that are coroutines must outlive their tasks: keep the lambda in a
// variable rather than calling a temporary closure.
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/RunLoop.h"

namespace platform::concurrency {

template <class T = void>
class Task;
template <class T>
class TaskHandle;

namespace detail {

inline void resumeOn(Executor* executor, std::coroutine_handle<> h) {
  if (executor) {
    executor->post([h] { h.resume(); });
  } else {
    h.resume();
  }
}

struct PromiseBase {
  std::coroutine_handle<> continuation;
  CancellationToken token;
  bool hasToken = false;
  void adoptToken(const CancellationToken& t) {
    if (!hasToken) {
      token = t;
      hasToken = true;
    }
  }
};

template <class P>
CancellationToken tokenOf(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    return h.promise().token;
  } else {
    return {};
  }
}

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
    auto next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct TaskPromise : PromiseBase {
  std::variant<std::monostate, T, std::exception_ptr> result;

  Task<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  template <class U>
  requires std::is_convertible_v<U&&, T>
  void return_value(U&& value) { result.template emplace<1>(std::forward<U>(value)); }
  void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
  T take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  std::exception_ptr error;

  Task<void> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void return_void() const noexcept {}
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

// A self-owning coroutine frame that nobody awaits: it starts when resumed and frees
// itself at the end. Its body must not let an exception escape.
struct Detached {
  struct promise_type : PromiseBase {
    Detached get_return_object() noexcept {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;

  void setToken(CancellationToken token) {
    handle.promise().token = std::move(token);
    handle.promise().hasToken = true;
  }
};

template <class T>
using ValueOrMonostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// ---------------------------------------------------------------- Task

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroying a task that never started, or that finished, frees its frame.
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  struct Awaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      handle.promise().continuation = parent;
      handle.promise().adoptToken(detail::tokenOf(parent));
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };
  // Starts the task and suspends the awaiter until it ends.
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// ---------------------------------------------------------------- cancellation of the current task

namespace detail {
struct CurrentTokenAwaiter {
  CancellationToken token;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    token = tokenOf(h);
    return false;  // never suspends
  }
  CancellationToken await_resume() noexcept { return std::move(token); }
};

struct CheckCancellationAwaiter : CurrentTokenAwaiter {
  void await_resume() const { token.checkCancellation(); }
};
}  // namespace detail

// `co_await currentCancellationToken()` answers the running task's token.
inline detail::CurrentTokenAwaiter currentCancellationToken() noexcept { return {}; }
// `co_await checkCancellation()` throws CancellationError when the task is cancelled.
inline detail::CheckCancellationAwaiter checkCancellation() noexcept { return {}; }

// ---------------------------------------------------------------- switchTo

namespace detail {
struct SwitchAwaiter {
  Executor* target;
  bool await_ready() const noexcept { return target->isCurrent(); }
  void await_suspend(std::coroutine_handle<> h) const {
    target->post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};
}  // namespace detail

// `co_await switchTo(executor)` continues the task as a job on `executor` (at once
// when it already runs there), e.g. to touch main-actor state from elsewhere.
inline detail::SwitchAwaiter switchTo(Executor& executor) noexcept { return {&executor}; }

// ---------------------------------------------------------------- spawn / TaskHandle

namespace detail {
template <class T>
struct SpawnState {
  std::mutex mutex;
  std::condition_variable doneSignal;
  bool done = false;
  std::optional<ValueOrMonostate<T>> value;
  std::exception_ptr error;
  std::vector<std::pair<std::coroutine_handle<>, Executor*>> waiters;
  std::function<void()> onDone;
  CancellationSource source;

  void finish(std::optional<ValueOrMonostate<T>> result, std::exception_ptr failure) {
    std::vector<std::pair<std::coroutine_handle<>, Executor*>> toResume;
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex);
      value = std::move(result);
      error = failure;
      done = true;
      toResume.swap(waiters);
      callback = std::move(onDone);
      doneSignal.notify_all();
    }
    for (auto& [h, executor] : toResume) resumeOn(executor, h);
    if (callback) callback();
  }
};

template <class T>
Detached spawnDriver(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
  std::optional<ValueOrMonostate<T>> result;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(std::move(result), error);
}
}  // namespace detail

// Shared handle of a spawned task: cancel it, wait for it, read its result.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}

  bool isValid() const noexcept { return state_ != nullptr; }
  // Requests cancellation of the task (cooperative).
  void cancel() const noexcept {
    if (state_) state_->source.cancel();
  }
  bool isCancelled() const noexcept { return state_ && state_->source.isCancelled(); }
  bool isDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // Blocks the calling thread until the task has ended. Never call it on the
  // executor the task needs to make progress.
  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->doneSignal.wait(lock, [this] { return state_->done; });
  }
  // Waits, then returns the result or rethrows the task's exception. A move-only
  // result can be taken once.
  T get() const {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) {
      if constexpr (std::is_copy_constructible_v<T>) {
        return *state_->value;
      } else {
        return std::move(*state_->value);
      }
    }
  }

  struct Awaiter {
    std::shared_ptr<detail::SpawnState<T>> state;
    bool await_ready() const {
      std::lock_guard lock(state->mutex);
      return state->done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(state->mutex);
      if (state->done) return false;
      state->waiters.emplace_back(h, Executor::current());
      return true;
    }
    T await_resume() const { return TaskHandle(state).get(); }
  };
  // Suspends until the task ends (without cancelling it when the awaiter is cancelled).
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<detail::SpawnState<T>> state_;
};

// Starts `task` on `executor` (its first part runs as a job there) with a fresh
// cancellation token.
template <class T>
TaskHandle<T> spawn(Executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::SpawnState<T>>();
  auto driver = detail::spawnDriver<T>(std::move(task), state);
  driver.setToken(state->source.token());
  executor.post([h = driver.handle] { h.resume(); });
  return TaskHandle<T>(state);
}

// Runs `task` to its end from plain code: the calling thread runs a private run loop
// (the task's executor) until the task has ended, then returns its result or
// rethrows. Work resumed on other loops must be driven by their owners.
template <class T>
T syncWait(Task<T> task) {
  RealRunLoop loop;
  auto state = std::make_shared<detail::SpawnState<T>>();
  state->onDone = [&loop] { loop.stop(); };
  auto driver = detail::spawnDriver<T>(std::move(task), state);
  driver.setToken(state->source.token());
  loop.post([h = driver.handle] { h.resume(); });
  loop.run();
  return TaskHandle<T>(state).get();
}

// ---------------------------------------------------------------- runOn

namespace detail {
template <class F>
class RunOnAwaiter {
  static constexpr bool kTakesToken = std::is_invocable_v<F&, const CancellationToken&>;
  using Result =
      typename std::conditional_t<kTakesToken, std::invoke_result<F&, const CancellationToken&>,
                                  std::invoke_result<F&>>::type;

 public:
  RunOnAwaiter(Executor& pool, Executor* resumeOn, F fn)
      : pool_(&pool), resumeOn_(resumeOn), fn_(std::move(fn)) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    token_ = tokenOf(h);
    Executor* target = resumeOn_ ? resumeOn_ : Executor::current();
    pool_->post([this, h, target] {
      try {
        if constexpr (std::is_void_v<Result>) {
          invoke();
          result_.emplace();
        } else {
          result_.emplace(invoke());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      resumeOn(target, h);
    });
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  decltype(auto) invoke() {
    if constexpr (kTakesToken) {
      return fn_(static_cast<const CancellationToken&>(token_));
    } else {
      return fn_();
    }
  }
  Executor* pool_;
  Executor* resumeOn_;
  F fn_;
  CancellationToken token_;
  std::optional<ValueOrMonostate<Result>> result_;
  std::exception_ptr error_;
};
}  // namespace detail

// Runs blocking `fn` on `pool` and resumes the awaiting task on the executor current
// at the await (inline on the pool thread when there is none). `fn` may take the
// task's CancellationToken; its result or exception reaches the awaiter.
template <class F>
detail::RunOnAwaiter<F> runOn(Executor& pool, F fn) {
  return detail::RunOnAwaiter<F>(pool, nullptr, std::move(fn));
}
// The same, resuming on `resumeOn`.
template <class F>
detail::RunOnAwaiter<F> runOn(Executor& pool, Executor& resumeOn, F fn) {
  return detail::RunOnAwaiter<F>(pool, &resumeOn, std::move(fn));
}

// ---------------------------------------------------------------- sleepFor

namespace detail {
struct SleepState {
  std::mutex mutex;
  bool decided = false;
  bool cancelled = false;
  std::coroutine_handle<> handle;
  Executor* resume = nullptr;
  TimerHandle timer;
  CancellationRegistration registration;

  void finish(bool byCancellation) {
    std::coroutine_handle<> h;
    Executor* executor = nullptr;
    TimerHandle t;
    {
      std::lock_guard lock(mutex);
      if (decided) return;
      decided = true;
      cancelled = byCancellation;
      h = handle;
      executor = resume;
      t = timer;
    }
    if (byCancellation) t.cancel();
    resumeOn(executor, h);
  }
};

class SleepAwaiter {
 public:
  SleepAwaiter(RunLoop& loop, Duration delay) : loop_(&loop), delay_(delay) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const CancellationToken token = tokenOf(h);
    if (token.isCancelled()) {
      cancelledAtStart_ = true;
      return false;
    }
    RunLoop* loop = loop_;
    const Duration delay = delay_;
    auto state = std::make_shared<SleepState>();
    state->handle = h;
    Executor* current = Executor::current();
    state->resume = current ? current : loop;
    state_ = state;
    // From here on the task may resume (and this awaiter vanish) at any moment:
    // only locals are used.
    std::weak_ptr<SleepState> weak = state;
    CancellationRegistration registration(token, [weak] {
      if (auto s = weak.lock()) s->finish(true);
    });
    TimerHandle timer = loop->postAfter(delay, [weak] {
      if (auto s = weak.lock()) s->finish(false);
    });
    bool cancelTimer = false;
    {
      std::lock_guard lock(state->mutex);
      state->timer = timer;
      state->registration = std::move(registration);
      cancelTimer = state->decided && state->cancelled;
    }
    if (cancelTimer) timer.cancel();
    return true;
  }
  void await_resume() {
    if (cancelledAtStart_) throw CancellationError();
    CancellationRegistration registration;
    bool cancelled = false;
    {
      std::lock_guard lock(state_->mutex);
      registration = std::move(state_->registration);
      cancelled = state_->cancelled;
    }
    registration.reset();
    if (cancelled) throw CancellationError();
  }

 private:
  RunLoop* loop_;
  Duration delay_;
  bool cancelledAtStart_ = false;
  std::shared_ptr<SleepState> state_;
};
}  // namespace detail

// Suspends the task for `delay` on `loop`'s clock (virtual time on a virtual loop).
// Throws CancellationError when the task is or gets cancelled. Resumes on the
// executor current at the await, else on `loop`.
inline detail::SleepAwaiter sleepFor(RunLoop& loop, Duration delay) {
  return detail::SleepAwaiter(loop, delay);
}

// ---------------------------------------------------------------- withDeadline

namespace detail {
template <class T>
struct LateResultHandlerOf {
  using type = std::function<void(T)>;
};
template <>
struct LateResultHandlerOf<void> {
  using type = std::function<void()>;
};
template <class T>
using LateResultHandler = typename LateResultHandlerOf<T>::type;

template <class T>
struct RaceState {
  enum class Outcome { pending, value, error, timeout, cancelled };
  using Value = ValueOrMonostate<T>;

  std::mutex mutex;
  Outcome outcome = Outcome::pending;
  std::optional<Value> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  Executor* resume = nullptr;
  TimerHandle timer;
  CancellationRegistration parentLink;
  CancellationSource childSource;
  LateResultHandler<T> late;  // set before the race starts, read-only afterwards

  // First call wins; returns whether this call decided the race.
  bool decide(Outcome o, std::optional<Value>* result, std::exception_ptr failure) {
    std::coroutine_handle<> h;
    Executor* executor = nullptr;
    TimerHandle t;
    {
      std::lock_guard lock(mutex);
      if (outcome != Outcome::pending) return false;
      outcome = o;
      if (result) value = std::move(*result);
      error = failure;
      h = waiter;
      executor = resume;
      t = timer;
    }
    t.cancel();
    if (o == Outcome::timeout || o == Outcome::cancelled) childSource.cancel();
    resumeOn(executor, h);
    return true;
  }
  bool isDecided() {
    std::lock_guard lock(mutex);
    return outcome != Outcome::pending;
  }
};

template <class T>
Detached raceChild(Task<T> task, std::shared_ptr<RaceState<T>> state) {
  using Outcome = typename RaceState<T>::Outcome;
  std::optional<ValueOrMonostate<T>> result;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    state->decide(Outcome::error, nullptr, error);  // a late failure is dropped
  } else if (!state->decide(Outcome::value, &result, nullptr) && state->late) {
    if constexpr (std::is_void_v<T>) {
      state->late();
    } else {
      state->late(std::move(*result));
    }
  }
}

template <class T>
class DeadlineAwaiter {
  using State = RaceState<T>;
  using Outcome = typename State::Outcome;

 public:
  DeadlineAwaiter(RunLoop& loop, Duration deadline, Task<T> task, LateResultHandler<T> late)
      : loop_(&loop), deadline_(deadline), task_(std::move(task)), late_(std::move(late)) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const CancellationToken parentToken = tokenOf(h);
    if (parentToken.isCancelled()) {
      cancelledAtStart_ = true;
      return false;
    }
    RunLoop* loop = loop_;
    const Duration deadline = deadline_;
    auto state = std::make_shared<State>();
    state->waiter = h;
    Executor* current = Executor::current();
    state->resume = current ? current : loop;
    state->late = std::move(late_);
    Detached child = raceChild<T>(std::move(task_), state);
    child.setToken(state->childSource.token());
    state_ = state;
    // From here on the task may resume (and this awaiter vanish): only locals.
    std::weak_ptr<State> weak = state;
    TimerHandle timer = loop->postAfter(deadline, [weak] {
      if (auto s = weak.lock()) s->decide(Outcome::timeout, nullptr, nullptr);
    });
    CancellationRegistration link(parentToken, [weak] {
      if (auto s = weak.lock()) s->decide(Outcome::cancelled, nullptr, nullptr);
    });
    bool decided = false;
    {
      std::lock_guard lock(state->mutex);
      state->timer = timer;
      state->parentLink = std::move(link);
      decided = state->outcome != Outcome::pending;
    }
    if (decided) timer.cancel();
    // The child starts as a job on the loop, unless the race is already over.
    loop->post([child = child.handle, state] {
      if (state->isDecided()) {
        child.destroy();
      } else {
        child.resume();
      }
    });
    return true;
  }

  T await_resume() {
    if (cancelledAtStart_) throw CancellationError();
    CancellationRegistration link;
    Outcome outcome;
    {
      std::lock_guard lock(state_->mutex);
      link = std::move(state_->parentLink);
      outcome = state_->outcome;
    }
    link.reset();
    switch (outcome) {
      case Outcome::timeout: throw TimeoutError(deadline_);
      case Outcome::cancelled: throw CancellationError();
      case Outcome::error: std::rethrow_exception(state_->error);
      default: break;
    }
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  RunLoop* loop_;
  Duration deadline_;
  Task<T> task_;
  LateResultHandler<T> late_;
  bool cancelledAtStart_ = false;
  std::shared_ptr<State> state_;
};
}  // namespace detail

// Races `task` against a timer of `deadline` on `loop`. The task starts as a job on
// the loop with a token of its own. Whichever ends first decides:
// - the task's result or exception is returned or rethrown;
// - at the deadline the task is cancelled and TimeoutError is thrown at once, without
//   waiting for the task: a result it still produces goes to `onLateResult`
//   (called on the thread the task ends on), an error it still throws is dropped;
// - cancelling the awaiting task cancels the raced task and throws CancellationError.
// The caller resumes on the executor current at the await, else on `loop`.
template <class T>
Task<T> withDeadline(RunLoop& loop, Duration deadline, Task<T> task,
                     detail::LateResultHandler<T> onLateResult = {}) {
  co_return co_await detail::DeadlineAwaiter<T>(loop, deadline, std::move(task),
                                                std::move(onLateResult));
}

}  // namespace platform::concurrency
