#include "platform/runtime/thread_pool.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace platform::runtime {

namespace {
thread_local const ThreadPool* current_pool = nullptr;
std::atomic<bool> starts_refused{false};
}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time) {}

void ThreadPool::post(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Each idle thread takes one queued job; start another only when they do not cover them.
    if (queue_.size() <= idle_ || threads_ >= max_) {
        wake_.notify_one();
        return;
    }
    try {
        if (starts_refused.load(std::memory_order_relaxed))
            throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
        std::thread([this] { run(); }).detach();
        ++threads_;
    } catch (const std::system_error&) {
        if (threads_ > 0) {
            wake_.notify_one();  // an existing thread runs it when it is free
            return;
        }
        Job refused = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        refused(std::current_exception());
    }
}

void ThreadPool::refuse_thread_starts(bool refuse) noexcept {
    starts_refused = refuse;
}

bool ThreadPool::running_in_this_thread() const noexcept {
    return current_pool == this;
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ThreadPool::run() {
    current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            const bool woken = wake_.wait_for(lock, idle_time_, [this] { return !queue_.empty(); });
            --idle_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(nullptr);
        job = nullptr;  // its captures go before the thread waits again
        lock.lock();
    }
}

}  // namespace platform::runtime
