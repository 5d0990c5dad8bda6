#include "platform/runtime/select.hpp"

#include <random>

namespace platform::runtime {

void Flag::set() {
    Waker waker;
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        waker = waker_;
    }
    waker.wake();
}

bool Flag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Flag::poll(Clock::time_point) {
    std::lock_guard lock(mutex_);
    return std::exchange(set_, false);
}

void Flag::watch(const Waker& waker) {
    std::lock_guard lock(mutex_);
    waker_ = waker;
}

void Flag::unwatch() {
    std::lock_guard lock(mutex_);
    waker_ = Waker();
}

Select::Select(asio::any_io_executor executor, const Clock& clock)
    : waiter_(std::move(executor)), clock_(&clock) {}

std::size_t Select::random_start(std::size_t n) {
    if (n <= 1)
        return 0;
    // One generator per thread, seeded once: a Select may be made for every single wait.
    thread_local std::minstd_rand rng(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace platform::runtime
