#pragma once
// The task runtime: one io_context run by a small pool of threads. block_on() runs the main
// body with the calling thread helping until the body returns, then shuts down: the threads
// stop and every task still pending is destroyed (its RAII guards run; it sends nothing more).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {
class OwnThread;
class SharedStop;
}  // namespace detail

class Runtime;

// Held by work that finishes what an ending task started (a session's TEARDOWN): while any is
// held, a shutdown runs the runtime on for what is left of its grace.
class ShutdownHold {
  public:
    ShutdownHold(ShutdownHold&& other) noexcept : rt_(std::exchange(other.rt_, nullptr)) {}
    ShutdownHold& operator=(ShutdownHold&&) = delete;
    ~ShutdownHold();

  private:
    friend class Runtime;
    explicit ShutdownHold(Runtime* rt) : rt_(rt) {}
    Runtime* rt_;
};

struct RuntimeOptions {
    // 0 picks the number of cores, clamped to 2..4.
    std::size_t worker_threads = 0;
    // How long shutdown waits for blocking-pool jobs still running before it gives up on
    // destroying the tasks that wait for them (the process is ending then).
    std::chrono::milliseconds blocking_grace{10'000};
    // How long shutdown lets the work that ended bodies of on_own_thread() left behind run on,
    // on their threads or (for bodies that got none) on the runtime: a camera session's TEARDOWN
    // waits 5 s for its answer.
    std::chrono::milliseconds own_thread_grace{5'000};
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return *io_; }
    asio::any_io_executor executor() { return io_->get_executor(); }
    std::size_t worker_threads() const { return threads_.size(); }

    // Runs `body` as the main task until it ends, then shuts the runtime down. Returns the
    // body's value or rethrows its exception. Call once, from a thread outside the runtime.
    template <typename T>
    T block_on(asio::awaitable<T> body);

    // Stops the threads and destroys the pending tasks. Idempotent; call from outside the runtime.
    void shutdown();
    bool stopping() const noexcept { return stopping_.load(); }
    // Whether `executor` belongs to this runtime's io_context (safe during shutdown too).
    bool runs(const asio::any_io_executor& executor) const;

    // The most recently created runtime that is still alive, or nullptr.
    static Runtime* current() noexcept;

    // Keeps a thread of on_own_thread() until shutdown stops and joins it; ended ones are
    // joined on the next call. False (nothing kept) when the runtime is stopping.
    bool adopt_own_thread(std::shared_ptr<detail::OwnThread> thread);
    // A body of on_own_thread() that runs on this runtime for want of a thread: a shutdown asks
    // it to stop as it does those on threads of their own, and runs the runtime on while the
    // body holds its hold. False (nothing kept) when the runtime is stopping.
    bool adopt_shared_stop(const std::shared_ptr<detail::SharedStop>& stop);
    // None once a shutdown's grace is over.
    std::optional<ShutdownHold> hold_shutdown();

  private:
    friend class ShutdownHold;
    void release_hold() noexcept;
    // Runs the context on this thread until no hold is left, at most until `deadline`.
    void finish_held_work(std::chrono::steady_clock::time_point deadline);

    RuntimeOptions options_;
    std::unique_ptr<asio::io_context> io_;
    const asio::io_context* raw_io_;  // stays valid for comparison while io_ is torn down
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    Runtime* previous_ = nullptr;
    std::mutex own_mutex_;
    std::vector<std::shared_ptr<detail::OwnThread>> own_threads_;
    std::vector<std::weak_ptr<detail::SharedStop>> shared_stops_;
    std::size_t holds_ = 0;
    bool grace_over_ = false;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> body) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(*io_), std::move(body),
                       [this, &error](std::exception_ptr e) {
                           error = e;
                           io_->stop();
                       });
        io_->run();
        shutdown();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        asio::co_spawn(asio::make_strand(*io_), std::move(body),
                       [this, &error, &value](std::exception_ptr e, T v) {
                           error = e;
                           if (!e)
                               value.emplace(std::move(v));
                           io_->stop();
                       });
        io_->run();
        shutdown();
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

}  // namespace platform::runtime
