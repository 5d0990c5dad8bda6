#pragma once
// The blocking pool: a separate thread pool for work that blocks a thread on local work
// (file and spool I/O), never on a peer. Child processes are awaited on the runtime instead
// (process/async.hpp), and so are HTTP requests (http/async.hpp).
// One helper:
//
//     auto job = [path] { return read_file(path); };
//     auto result = co_await platform::runtime::blocking(job);
//
// runs the callable on the pool and resumes the caller on its own executor with the callable's
// value. An exception thrown by the callable is caught on the pool thread and rethrown in the
// caller at the co_await, as if the callable had been called there (so prefer callables that
// return Result values). The callable is not interrupted by a cancellation of the caller: the
// caller resumes when it returns and the cancellation takes effect at its next wait.
//
// The callable is taken over (moved from). It must be a named variable unless it is trivially
// destructible (no captures, or references only): g++ 12 destroys a lambda or aggregate
// temporary written inside a co_await expression twice, so such a call does not compile.
//
// The pool is process-wide, created on first use with up to blocking_pool_threads() threads
// (started on demand, ending when idle), and never destroyed: a job still running when the
// process exits does not hold up the exit. Jobs beyond that many wait in the pool's queue; when
// the system refuses the pool any thread at all, the callable runs on the caller's thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/thread_pool.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::runtime {

namespace asio = boost::asio;

ThreadPool& blocking_pool();
std::size_t blocking_pool_threads();
// Sets the number of pool threads (at least 1; default 16). Only takes effect before the pool's
// first use; returns false (changing nothing) afterwards.
bool set_blocking_pool_threads(std::size_t threads);

namespace detail {

// Jobs posted and not yet handed back; a runtime shutdown waits for them before it destroys
// the tasks they would resume.
void blocking_job_started() noexcept;
void blocking_job_finished() noexcept;
bool wait_blocking_idle(std::chrono::milliseconds limit);

// Everything the job holds that refers to the caller's io_context (the handler, the work guard
// with its executor, and the callable's captures) is released before the job counts as
// finished, so a runtime waiting for the count to drop may then destroy its context.
template <typename F, typename Handler>
struct BlockingJob {
    using R = std::invoke_result_t<F&>;
    using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;

    std::optional<F> fn;
    std::optional<Handler> handler;
    std::optional<Work> work;

    // On the posting thread the caller is still in its initiation: the handler is posted, not
    // dispatched.
    void operator()(ThreadPool::Place place) {
        std::exception_ptr error;
        auto ex = work->get_executor();
        auto hand_back = [&ex, place](auto completion) {
            if (place == ThreadPool::Place::posting_thread)
                asio::post(ex, std::move(completion));
            else
                asio::dispatch(ex, std::move(completion));
        };
        if constexpr (std::is_void_v<R>) {
            try {
                (*fn)();
            } catch (...) {
                error = std::current_exception();
            }
            fn.reset();
            hand_back([h = std::move(*handler), error]() mutable { std::move(h)(error); });
        } else {
            std::optional<R> value;
            try {
                value.emplace((*fn)());
            } catch (...) {
                error = std::current_exception();
            }
            fn.reset();
            hand_back([h = std::move(*handler), error, v = std::move(value)]() mutable {
                std::move(h)(error, std::move(v));
            });
        }
        handler.reset();
        work.reset();
        { auto drop = std::move(ex); }
        blocking_job_finished();
    }
};

template <typename F, typename Handler>
void post_blocking(ThreadPool& pool, F fn, Handler handler) {
    BlockingJob<F, Handler> job;
    job.work.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
    job.fn.emplace(std::move(fn));
    job.handler.emplace(std::move(handler));
    blocking_job_started();
    pool.post(std::move(job));
}

}  // namespace detail

// A callable that may be written inside the co_await expression (see above).
template <typename F>
concept SafeInCoAwait =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

template <typename F>
using callable_ref_t = std::remove_reference_t<F>&;

template <typename F>
concept BlockingCallable = std::invocable<callable_ref_t<F>>;

template <typename F>
using blocking_result_t = std::invoke_result_t<callable_ref_t<F>>;

// The same on a pool of the caller's own (never destroyed while jobs may run on it), for work
// that must not queue behind the blocking pool's. The job still counts as a blocking job, so a
// runtime shutdown waits for it to hand back.
template <BlockingCallable F>
asio::awaitable<blocking_result_t<F>> blocking_on(ThreadPool& pool, F&& fn) {
    static_assert(SafeInCoAwait<F>,
                  "g++ 12 destroys a capturing lambda temporary inside co_await twice: name the "
                  "callable first (auto job = [x] { ... }; co_await blocking(job);)");
    using Fn = std::remove_cvref_t<F>;
    using R = std::invoke_result_t<Fn&>;
    Fn owned(std::move(fn));
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [&pool, &owned](auto handler) {
                detail::post_blocking(pool, std::move(owned), std::move(handler));
            },
            asio::use_awaitable);
    } else {
        std::optional<R> value =
            co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<R>)>(
                [&pool, &owned](auto handler) {
                    detail::post_blocking(pool, std::move(owned), std::move(handler));
                },
                asio::use_awaitable);
        co_return std::move(*value);
    }
}

template <BlockingCallable F>
asio::awaitable<blocking_result_t<F>> blocking(F&& fn) {
    return blocking_on(blocking_pool(), std::forward<F>(fn));
}

}  // namespace platform::runtime
