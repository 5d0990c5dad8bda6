#pragma once
// The one sleeping primitive of the runtime. A Waiter belongs to one task and sleeps on an Asio
// timer; its Wakers may be copied anywhere (other tasks, foreign threads such as the MQTT
// library's) and wake it without waiting. A wake-up that comes while the task is not sleeping is
// kept, so the next sleep returns at once: "test, then sleep" loops never lose a wake-up.
// Sleeping on an Asio timer keeps pending waits owned by the io_context, so a runtime shutdown
// destroys sleeping tasks like any other pending operation.
#include "platform/runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <span>

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {
struct WakerState;
}

// Thread-safe handle that wakes one Waiter. Waking a Waiter that is gone does nothing.
class Waker {
  public:
    Waker() = default;
    void wake() const noexcept;
    // True when the Waiter behind this handle no longer exists (or for an empty handle).
    bool expired() const noexcept;
    // True while the Waiter behind this handle is asleep (not woken since it went to sleep).
    bool asleep() const noexcept;
    bool same_as(const Waker& other) const noexcept { return state_ == other.state_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }

  private:
    friend class Waiter;
    explicit Waker(std::shared_ptr<detail::WakerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WakerState> state_;
};

// An instant on a clock; time_point::max() is never.
struct WakeAt {
    const Clock* clock;
    Clock::time_point at;
};

// The sleeping side, owned by one task and used from that task only.
class Waiter {
  public:
    explicit Waiter(asio::any_io_executor executor);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Waker waker() const { return Waker(state_); }

    // Returns after a wake-up (also one that came before the call) or when `deadline` has passed
    // on `clock`, whichever is first. Returns may be spurious: callers test their condition
    // again. Throws operation_aborted when the task is cancelled.
    asio::awaitable<void> wait(const Clock& clock, Clock::time_point deadline);
    // The same with several deadlines, each on its own clock: whichever comes first.
    asio::awaitable<void> wait(std::span<const WakeAt> deadlines);
    // Returns after a wake-up only.
    asio::awaitable<void> wait();
    // As wait(clock, deadline), but false instead of an exception when the task is cancelled.
    asio::awaitable<bool> wait_unless_cancelled(const Clock& clock, Clock::time_point deadline);

  private:
    asio::awaitable<bool> wait_for(std::span<const WakeAt> deadlines);

    asio::steady_timer timer_;
    std::shared_ptr<detail::WakerState> state_;
};

}  // namespace platform::runtime
