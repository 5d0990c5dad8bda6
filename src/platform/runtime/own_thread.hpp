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
// shutdown stops and joins these threads before it destroys its own tasks. Without a runtime the
// coroutine runs on the caller's executor.
//
// `body` is taken over and kept alive until the coroutine ends; T must be default-constructible.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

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
void stop_own_thread(OwnThread& t);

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
    co_return co_await asio::co_spawn(detail::own_thread_executor(*thread),
                                      detail::invoke_owned(std::move(body)), asio::use_awaitable);
}

}  // namespace platform::runtime
