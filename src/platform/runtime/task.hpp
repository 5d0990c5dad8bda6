#pragma once
// Spawned tasks. Every task runs on a strand of its own, so its own steps never race. Its handle
// tells whether it has ended and can cancel it: cancellation takes effect at the task's next
// wait (the wait throws operation_aborted, or the next co_await does when the task was not
// waiting on a cancellable operation), and unwinding releases what the task holds. Dropping the
// handle detaches the task. An exception escaping a task is logged (target "platform::runtime")
// and ends that task only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <type_traits>

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {
struct TaskState;

template <typename F>
using task_result_t = std::invoke_result_t<F&>;

template <typename A>
struct awaitable_value;
template <typename T>
struct awaitable_value<asio::awaitable<T>> {
    using type = T;
};

// The coroutine `f` makes, with `f` kept in this frame for the whole run, so a lambda's captures
// stay valid.
template <typename F>
auto invoke_owned(F f) -> asio::awaitable<typename awaitable_value<task_result_t<F>>::type> {
    co_return co_await f();
}
}  // namespace detail

// A callable that makes the task's body.
template <typename F>
concept TaskFactory = std::same_as<detail::task_result_t<F>, asio::awaitable<void>>;

class TaskHandle {
  public:
    TaskHandle() = default;  // refers to no task; finished() is true

    // True once the task has returned, failed, been cancelled or been destroyed by a shutdown.
    bool finished() const noexcept;
    // Asks the task to stop at its next wait; returns at once. Nothing happens when it has ended.
    void abort() const;
    // Waits until the task has ended (for whatever reason).
    asio::awaitable<void> join() const;

  private:
    friend TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);
    friend TaskHandle spawn_to_finish(asio::any_io_executor executor, asio::awaitable<void> task);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `executor`. On a runtime that is shutting down nothing is
// started and the handle is finished.
TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

// Same with a callable returning the task; the callable is kept alive until the task ends (use
// this form for lambdas with captures).
template <TaskFactory F>
TaskHandle spawn(asio::any_io_executor executor, F f) {
    return spawn(std::move(executor), detail::invoke_owned(std::move(f)));
}

// For work that finishes what an ending task started (a session's TEARDOWN): on a runtime that
// is shutting down it still starts while the shutdown's grace lasts, and the shutdown runs the
// runtime on until it ends or the grace is over.
TaskHandle spawn_to_finish(asio::any_io_executor executor, asio::awaitable<void> task);

template <TaskFactory F>
TaskHandle spawn_to_finish(asio::any_io_executor executor, F f) {
    return spawn_to_finish(std::move(executor), detail::invoke_owned(std::move(f)));
}

// On the current runtime (Runtime::current()); when there is none the task is not started, an
// error is logged and the handle is finished.
TaskHandle spawn(asio::awaitable<void> task);

template <TaskFactory F>
TaskHandle spawn(F f) {
    return spawn(detail::invoke_owned(std::move(f)));
}

}  // namespace platform::runtime
