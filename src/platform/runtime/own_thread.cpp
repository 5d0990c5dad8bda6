#include "platform/runtime/own_thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread_start.hpp"

namespace platform::runtime {

namespace detail {

namespace {
constexpr const char* kTarget = "platform::runtime";
}

class OwnThread {
  public:
    OwnThread()
        : io_(std::make_unique<asio::io_context>(1)),
          work_(std::in_place, io_->get_executor()),
          stop_(std::in_place, *io_) {
        // The timer's service opens the context's descriptors now, where a refusal can still
        // fall back to the caller's executor.
        stop_->expires_at(asio::steady_timer::time_point::max());
    }
    ~OwnThread() { stop_and_join(std::chrono::steady_clock::now()); }
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

    void start() {
        thread_ = start_thread([this] {
            io_->run();
            // Out of work: the context's descriptors go now, not when the runtime next looks
            // for ended threads.
            std::unique_ptr<asio::io_context> spent;
            {
                std::lock_guard lock(mutex_);
                if (!closing_) {
                    stop_.reset();
                    work_.reset();
                    spent = std::move(io_);
                }
            }
            {
                const platform::UncheckedResults frames_never_resumed;
                spent.reset();
            }
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            ended_.notify_all();
        });
    }
    asio::any_io_executor executor() { return io_->get_executor(); }
    void release() noexcept {
        std::lock_guard lock(mutex_);
        if (closing_ || !io_)
            return;
        // The guard belongs to the thread's side; posting is safe from anywhere.
        asio::post(*io_, [this] { work_.reset(); });
    }
    bool done() const noexcept { return done_.load(); }
    bool stop_asked() const noexcept { return stop_asked_.load(); }

    // The body ends at its next wait (what it holds is dropped there, on this thread: a
    // session's teardown starts on this context and runs while the thread lasts).
    void request_stop() {
        std::lock_guard lock(mutex_);
        if (closing_ || !io_)
            return;
        stop_asked_ = true;
        asio::post(*io_, [this] {
            stop_requested_ = true;
            if (stop_)
                stop_->expires_at(asio::steady_timer::time_point::min());
            work_.reset();
        });
    }
    asio::awaitable<void> stop_requested() {
        if (stop_requested_ || !stop_)
            co_return;
        co_await stop_->async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Stops the thread and destroys what was left on its context (the caller's suspended frame
    // among it, which may call release()), once it ended on its own or at `deadline`.
    void stop_and_join(std::chrono::steady_clock::time_point deadline) {
        {
            std::unique_lock lock(mutex_);
            if (thread_.joinable())
                ended_.wait_until(lock, deadline, [this] { return done_.load(); });
            closing_ = true;
            if (io_)
                io_->stop();
        }
        if (thread_.joinable())
            thread_.join();
        stop_.reset();
        work_.reset();
        const platform::UncheckedResults frames_never_resumed;
        io_.reset();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::unique_ptr<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    // Expires when a stop is requested; touched on the thread only.
    std::optional<asio::steady_timer> stop_;
    bool stop_requested_ = false;
    std::atomic<bool> stop_asked_{false};  // readable anywhere
    std::thread thread_;
    std::atomic<bool> done_{false};
    bool closing_ = false;
};

std::shared_ptr<OwnThread> start_own_thread() {
    Runtime* rt = Runtime::current();
    if (rt == nullptr || rt->stopping())
        return nullptr;
    // Said once while the shortage lasts: a hundred streams falling back say nothing new.
    static std::atomic<bool> short_of_threads{false};
    std::shared_ptr<OwnThread> t;
    try {
        t = std::make_shared<OwnThread>();
        t->start();
    } catch (const std::exception& e) {
        // Out of descriptors or threads: the work runs on the pool rather than not at all.
        if (!short_of_threads.exchange(true))
            LOG_WARN(kTarget, "No thread of its own ({}); running on the shared pool", e.what());
        return nullptr;
    }
    short_of_threads = false;
    if (!rt->adopt_own_thread(t))
        return nullptr;
    return t;
}

bool own_thread_stop_was_requested(const OwnThread& t) noexcept {
    return t.stop_asked();
}

class SharedStop : public std::enable_shared_from_this<SharedStop> {
  public:
    SharedStop(const asio::any_io_executor& executor, ShutdownHold hold)
        : timer_(executor, asio::steady_timer::time_point::max()), hold_(std::move(hold)) {}

    // From the shutdown's thread; the timer is touched on the coroutine's executor only.
    void request_stop() {
        asked_ = true;
        asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_at(asio::steady_timer::time_point::min());
        });
    }
    // Ends when the stop arrives, or when the wait is cancelled (the body ended first).
    asio::awaitable<void> stop_requested() {
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    bool asked() const noexcept { return asked_.load(); }

  private:
    asio::steady_timer timer_;
    ShutdownHold hold_;
    std::atomic<bool> asked_{false};
};

std::shared_ptr<SharedStop> watch_shared(const asio::any_io_executor& executor) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr || !rt->runs(executor))
        return nullptr;
    auto hold = rt->hold_shutdown();
    if (!hold)
        return nullptr;
    auto stop = std::make_shared<SharedStop>(executor, std::move(*hold));
    if (!rt->adopt_shared_stop(stop))
        return nullptr;
    return stop;
}

void request_stop_shared(SharedStop& s) {
    s.request_stop();
}

asio::awaitable<void> shared_stop_requested(SharedStop& s) {
    return s.stop_requested();
}

bool shared_stop_was_requested(const SharedStop& s) noexcept {
    return s.asked();
}

bool stopping_runtime_runs(const asio::any_io_executor& executor) {
    const Runtime* rt = Runtime::current();
    return rt != nullptr && rt->stopping() && rt->runs(executor);
}

asio::awaitable<void> park() {
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    for (;;)
        co_await never.async_wait(asio::use_awaitable);
}

asio::any_io_executor own_thread_executor(OwnThread& t) {
    return t.executor();
}

void release_own_thread(OwnThread& t) noexcept {
    t.release();
}

bool own_thread_done(const OwnThread& t) noexcept {
    return t.done();
}

void request_stop_own_thread(OwnThread& t) {
    t.request_stop();
}

void stop_own_thread(OwnThread& t, std::chrono::steady_clock::time_point deadline) {
    t.stop_and_join(deadline);
}

asio::awaitable<void> own_thread_stop_requested(OwnThread& t) {
    return t.stop_requested();
}

}  // namespace detail

}  // namespace platform::runtime
