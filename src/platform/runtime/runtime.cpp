#include "platform/runtime/runtime.hpp"

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/own_thread.hpp"
#include "platform/runtime/thread_start.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <system_error>

namespace platform::runtime {

namespace {

constexpr const char* kTarget = "platform::runtime";
std::atomic<Runtime*> g_current{nullptr};

std::size_t default_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores == 0 ? 2 : cores, 2, 4);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(options), io_(std::make_unique<asio::io_context>()), raw_io_(io_.get()) {
    work_.emplace(io_->get_executor());
    const std::size_t n =
        options_.worker_threads == 0 ? default_workers() : options_.worker_threads;
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            threads_.push_back(start_thread([io = io_.get()] { io->run(); }));
        } catch (const std::system_error& e) {
            // Out of threads: the tasks run on those that started (and block_on's caller).
            LOG_WARN(kTarget, "Runtime: {} of {} worker threads started ({})", i, n, e.what());
            break;
        }
    }
    previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, previous_);
}

Runtime* Runtime::current() noexcept {
    return g_current.load();
}

bool Runtime::runs(const asio::any_io_executor& executor) const {
    if (!executor)
        return false;
    const asio::execution_context& ctx = asio::query(executor, asio::execution::context);
    return &ctx == static_cast<const asio::execution_context*>(raw_io_);
}

bool Runtime::adopt_own_thread(std::shared_ptr<detail::OwnThread> thread) {
    std::vector<std::shared_ptr<detail::OwnThread>> ended;
    {
        std::lock_guard lock(own_mutex_);
        if (stopping_)
            return false;
        const auto keep =
            std::partition(own_threads_.begin(), own_threads_.end(),
                           [](const auto& t) { return !detail::own_thread_done(*t); });
        ended.assign(std::make_move_iterator(keep), std::make_move_iterator(own_threads_.end()));
        own_threads_.erase(keep, own_threads_.end());
        own_threads_.push_back(std::move(thread));
    }
    return true;  // `ended` joins outside the lock
}

bool Runtime::adopt_shared_stop(const std::shared_ptr<detail::SharedStop>& stop) {
    std::lock_guard lock(own_mutex_);
    if (stopping_)
        return false;
    std::erase_if(shared_stops_, [](const auto& w) { return w.expired(); });
    shared_stops_.push_back(stop);
    return true;
}

std::optional<ShutdownHold> Runtime::hold_shutdown() {
    std::lock_guard lock(own_mutex_);
    if (grace_over_)
        return std::nullopt;
    ++holds_;
    return ShutdownHold(this);
}

void Runtime::release_hold() noexcept {
    std::lock_guard lock(own_mutex_);
    --holds_;
}

ShutdownHold::~ShutdownHold() {
    if (rt_ != nullptr)
        rt_->release_hold();
}

void Runtime::finish_held_work(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<detail::SharedStop>> stops;
    {
        std::lock_guard lock(own_mutex_);
        for (const auto& w : shared_stops_)
            if (auto s = w.lock())
                stops.push_back(std::move(s));
        shared_stops_.clear();
        if (holds_ == 0 && stops.empty()) {
            grace_over_ = true;
            return;
        }
    }
    for (const auto& s : stops)
        detail::request_stop_shared(*s);
    stops.clear();
    // Everything else on the context runs meanwhile too, but no new task starts.
    io_->restart();
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(own_mutex_);
            if (holds_ == 0)
                break;
        }
        if (io_->run_one_until(deadline) == 0 && io_->stopped())
            break;
    }
    std::lock_guard lock(own_mutex_);
    grace_over_ = true;
}

void Runtime::shutdown() {
    if (!io_)
        return;
    {
        std::lock_guard lock(own_mutex_);
        stopping_ = true;
    }
    work_.reset();
    io_->stop();
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
    threads_.clear();
    // Their coroutines may refer to our tasks' frames: they go first.
    std::vector<std::shared_ptr<detail::OwnThread>> own;
    {
        std::lock_guard lock(own_mutex_);
        own.swap(own_threads_);
    }
    for (auto& t : own)
        detail::request_stop_own_thread(*t);
    const auto grace_end = std::chrono::steady_clock::now() + options_.own_thread_grace;
    finish_held_work(grace_end);
    for (auto& t : own)
        detail::stop_own_thread(*t, grace_end);
    own.clear();
    if (!detail::wait_blocking_idle(options_.blocking_grace)) {
        // Tasks waiting for those jobs would be resumed into a destroyed context; leave the
        // context to the ending process instead.
        LOG_WARN(kTarget, "Blocking jobs still running at shutdown; their tasks are abandoned");
        (void)io_.release();
        return;
    }
    // Destroys every pending task, with the results its frame held.
    const platform::UncheckedResults frames_never_resumed;
    io_.reset();
}

}  // namespace platform::runtime
