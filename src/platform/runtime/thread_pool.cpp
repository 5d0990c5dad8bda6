#include "platform/runtime/thread_pool.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/thread_start.hpp"

namespace platform::runtime {

namespace {
constexpr const char* kTarget = "platform::runtime";
thread_local const ThreadPool* current_pool = nullptr;
}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_time,
                       std::string name)
    : max_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time), name_(std::move(name)) {}

void ThreadPool::post(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Each idle thread takes one queued job; start another only when they do not cover them.
    if (queue_.size() <= idle_ || threads_ >= max_) {
        wake_.notify_one();
        return;
    }
    try {
        start_thread([this] { run(); }).detach();
        ++threads_;
        refused_ = false;
    } catch (const std::system_error& e) {
        note_refused(e.what());
        if (threads_ > 0) {
            wake_.notify_one();  // an existing thread runs it when it is free
            return;
        }
        Job here = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        here(Place::posting_thread);
    }
}

// Called with the lock held.
void ThreadPool::note_refused(const char* what) {
    if (refused_)
        return;
    refused_ = true;
    if (threads_ == 0)
        LOG_WARN(kTarget,
                 "No thread for the {} pool ({}); its jobs run on the threads that post them",
                 name_, what);
    else
        LOG_WARN(kTarget, "No new thread for the {} pool ({}); its jobs wait for its {} running",
                 name_, what, threads_);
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
        job(Place::pool_thread);
        job = nullptr;  // its captures go before the thread waits again
        lock.lock();
    }
}

}  // namespace platform::runtime
