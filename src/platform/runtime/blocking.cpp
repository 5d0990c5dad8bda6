#include "platform/runtime/blocking.hpp"

#include <condition_variable>
#include <mutex>

namespace platform::runtime {

namespace {

constexpr std::size_t kBlockingThreads = 16;

struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

InFlight& in_flight() {
    static InFlight* state = new InFlight();  // outlives every pool thread
    return *state;
}

}  // namespace

asio::thread_pool& blocking_pool() {
    // Deliberately never destroyed: destroying it would join threads still running jobs.
    static asio::thread_pool* pool = new asio::thread_pool(kBlockingThreads);
    return *pool;
}

std::size_t blocking_pool_threads() {
    return kBlockingThreads;
}

namespace detail {

void blocking_job_started() noexcept {
    auto& s = in_flight();
    std::lock_guard lock(s.mutex);
    ++s.count;
}

void blocking_job_finished() noexcept {
    auto& s = in_flight();
    std::lock_guard lock(s.mutex);
    if (--s.count == 0)
        s.idle.notify_all();
}

bool wait_blocking_idle(std::chrono::milliseconds limit) {
    auto& s = in_flight();
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, limit, [&s] { return s.count == 0; });
}

}  // namespace detail

}  // namespace platform::runtime
