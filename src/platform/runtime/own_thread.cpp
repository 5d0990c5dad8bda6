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
        thread_ = std::thread([this] {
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

    // The body ends at its next wait (what it holds is dropped there, on this thread: a
    // session's teardown starts on this context and runs while the thread lasts).
    void request_stop() {
        std::lock_guard lock(mutex_);
        if (closing_ || !io_)
            return;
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
    std::thread thread_;
    std::atomic<bool> done_{false};
    bool closing_ = false;
};

std::shared_ptr<OwnThread> start_own_thread() {
    Runtime* rt = Runtime::current();
    if (rt == nullptr || rt->stopping())
        return nullptr;
    std::shared_ptr<OwnThread> t;
    try {
        t = std::make_shared<OwnThread>();
        t->start();
    } catch (const std::exception& e) {
        // Out of descriptors or threads: the work runs on the pool rather than not at all.
        LOG_WARN(kTarget, "No thread of its own ({}); running on the shared pool", e.what());
        return nullptr;
    }
    if (!rt->adopt_own_thread(t))
        return nullptr;
    return t;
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
