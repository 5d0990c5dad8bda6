#include "platform/runtime/blocking.hpp"

#include <condition_variable>
#include <mutex>

namespace platform::runtime {

namespace {

struct PoolConfig {
    std::mutex mutex;
    std::size_t threads = 16;
    ThreadPool* pool = nullptr;
};

PoolConfig& pool_config() {
    static PoolConfig* config = new PoolConfig();  // outlives every pool thread
    return *config;
}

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

ThreadPool& blocking_pool() {
    auto& c = pool_config();
    std::lock_guard lock(c.mutex);
    // Deliberately never destroyed: its threads refer to it while they run jobs.
    if (c.pool == nullptr)
        c.pool = new ThreadPool(c.threads, std::chrono::seconds(20), "blocking");
    return *c.pool;
}

std::size_t blocking_pool_threads() {
    auto& c = pool_config();
    std::lock_guard lock(c.mutex);
    return c.threads;
}

bool set_blocking_pool_threads(std::size_t threads) {
    auto& c = pool_config();
    std::lock_guard lock(c.mutex);
    if (c.pool != nullptr)
        return false;
    c.threads = threads == 0 ? 1 : threads;
    return true;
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
