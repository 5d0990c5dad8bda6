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
// system refuses the thread or its context (no descriptor left), the coroutine runs on the
// caller's executor.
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

// The body until the thread is asked to stop; T{} then.
template <typename T>
asio::awaitable<T> until_stop_requested(OwnThread& t, asio::awaitable<T> body) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<typename Kept<T>::type> out;
    auto r = co_await (caught(std::move(body), out) || own_thread_stop_requested(t));
    if (r.index() == 0)
        if (std::exception_ptr e = std::get<0>(r))
            std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) {
        if (out)
            co_return std::move(*out);
        co_return T{};
    }
}

}  // namespace detail

template <typename F>
auto on_own_thread(F body)
    -> asio::awaitable<typename detail::awaitable_value<detail::task_result_t<F>>::type> {
    auto thread = detail::start_own_thread();
    if (!thread)
        co_return co_await detail::invoke_owned(std::move(body));
    struct Release {
        detail::OwnThread& t;
        ~Release() { detail::release_own_thread(t); }
    } release{*thread};
    co_return co_await asio::co_spawn(
        detail::own_thread_executor(*thread),
        detail::until_stop_requested(*thread, detail::invoke_owned(std::move(body))),
        asio::use_awaitable);
}

}  // namespace platform::runtime
