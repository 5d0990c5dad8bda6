#include "platform/runtime/runtime.hpp"

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/own_thread.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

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
        threads_.emplace_back([io = io_.get()] { io->run(); });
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
