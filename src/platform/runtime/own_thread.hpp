#pragma once
// Work that wakes up hundreds of times a second (a camera stream's packets) costs far less on a
// thread of its own: on a single-threaded io_context a wake-up is one return from epoll, where
// the shared pool hands each one from the thread that polled to another and back.
//
//     auto r = co_await platform::runtime::on_own_thread(body);  // body() -> awaitable<T>
//
// runs the coroutine that `body` makes on a new thread with its own io_context and resumes the
// caller on its own executor with the coroutine's value (or its exception). A cancellation of
// the caller is passed on to the coroutine. The thread ends when nothing is left on its context
// (work the coroutine started, such as a session's teardown, runs to its end first). A runtime
// shutdown first ends every such coroutine on its own thread (a default T goes back), gives
// what they left behind its grace (RuntimeOptions::own_thread_grace) to finish, and then stops
// and joins the threads before it destroys its own tasks. Without a runtime, or when the
// system refuses the thread or its context (no thread or descriptor left), the coroutine runs on
// the caller's executor; on a runtime, a shutdown ends it there at its next wait and runs the
// runtime on, within the same grace, for the work it left that holds a ShutdownHold (a session's
// teardown). A caller whose coroutine was ended by a shutdown is not resumed: the shutdown
// destroys it with the other pending tasks. On a runtime that is stopping the coroutine is not
// started at all.
//
// `body` is taken over and kept alive until the coroutine ends; T must be default-constructible.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/task.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {

class OwnThread;

// A started thread with work on its context, or nullptr when there is no runtime (or it is
// stopping).
std::shared_ptr<OwnThread> start_own_thread();
// Whether a shutdown asked the thread's coroutine to stop.
bool own_thread_stop_was_requested(const OwnThread& t) noexcept;

// A coroutine of on_own_thread() that runs on the runtime's own context: it ends at a shutdown.
class SharedStop;
// Registered with the current runtime for a coroutine on `executor`; nullptr when `executor`
// is not the runtime's.
std::shared_ptr<SharedStop> watch_shared(const asio::any_io_executor& executor);
void request_stop_shared(SharedStop& s);
asio::awaitable<void> shared_stop_requested(SharedStop& s);
bool shared_stop_was_requested(const SharedStop& s) noexcept;
// Whether the current runtime is stopping and runs `executor`.
bool stopping_runtime_runs(const asio::any_io_executor& executor);
// Never returns; only a cancellation or the destruction of the caller ends it.
asio::awaitable<void> park();
asio::any_io_executor own_thread_executor(OwnThread& t);
// Lets the thread end once its context has nothing left to run.
void release_own_thread(OwnThread& t) noexcept;
// For the runtime's bookkeeping.
bool own_thread_done(const OwnThread& t) noexcept;
// Ends the thread's coroutine and lets the thread end once what it left has finished.
void request_stop_own_thread(OwnThread& t);
// Waits until the thread has ended on its own, at most until `deadline`; then stops it.
void stop_own_thread(OwnThread& t, std::chrono::steady_clock::time_point deadline);
// Ready once a stop was requested (at once when it already was).
asio::awaitable<void> own_thread_stop_requested(OwnThread& t);

template <typename T>
struct Kept {
    using type = T;
};
template <>
struct Kept<void> {
    using type = std::monostate;
};

// The body's end, its value kept in `out`: an exception is handed back as a value, since `||`
// would wait on for the other side when one side throws.
template <typename T>
asio::awaitable<std::exception_ptr> caught(asio::awaitable<T> body,
                                           std::optional<typename Kept<T>::type>& out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            out.emplace();
        } else {
            out.emplace(co_await std::move(body));
        }
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// The body until `stop` is ready; T{} then.
template <typename T>
asio::awaitable<T> until_stopped(asio::awaitable<void> stop, asio::awaitable<T> body) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<typename Kept<T>::type> out;
    auto r = co_await (caught(std::move(body), out) || std::move(stop));
    if (r.index() == 0)
        if (std::exception_ptr e = std::get<0>(r))
            std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) {
        if (out)
            co_return std::move(*out);
        co_return T{};
    }
}

// The body on the caller's executor, for want of a thread of its own.
template <typename T, typename F>
asio::awaitable<T> on_callers_executor(F body) {
    const auto executor = co_await asio::this_coro::executor;
    if (stopping_runtime_runs(executor)) {
        // Dropped here, while what it holds can still finish (a session's teardown).
        { [[maybe_unused]] const F dropped = std::move(body); }
        co_await park();
    }
    const auto stop = watch_shared(executor);
    if (!stop)
        co_return co_await invoke_owned(std::move(body));
    auto ended = until_stopped(shared_stop_requested(*stop), invoke_owned(std::move(body)));
    if constexpr (std::is_void_v<T>) {
        co_await std::move(ended);
        if (shared_stop_was_requested(*stop))
            co_await park();
    } else {
        T value = co_await std::move(ended);
        if (shared_stop_was_requested(*stop))
            co_await park();
        co_return value;
    }
}

}  // namespace detail

template <typename F>
auto on_own_thread(F body)
    -> asio::awaitable<typename detail::awaitable_value<detail::task_result_t<F>>::type> {
    using T = typename detail::awaitable_value<detail::task_result_t<F>>::type;
    auto thread = detail::start_own_thread();
    if (!thread)
        co_return co_await detail::on_callers_executor<T>(std::move(body));
    struct Release {
        detail::OwnThread& t;
        ~Release() { detail::release_own_thread(t); }
    } release{*thread};
    auto ended = asio::co_spawn(detail::own_thread_executor(*thread),
                                detail::until_stopped(detail::own_thread_stop_requested(*thread),
                                                      detail::invoke_owned(std::move(body))),
                                asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(ended);
        if (detail::own_thread_stop_was_requested(*thread))
            co_await detail::park();
    } else {
        T value = co_await std::move(ended);
        if (detail::own_thread_stop_was_requested(*thread))
            co_await detail::park();
        co_return value;
    }
}

}  // namespace platform::runtime
