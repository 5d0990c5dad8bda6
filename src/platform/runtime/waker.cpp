#include "platform/runtime/waker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>

namespace platform::runtime {

namespace detail {

// Shared between the Waiter and its Wakers. The timer is touched under the mutex only, so a
// foreign thread may cancel it while the owning task arms it.
struct WakerState {
    std::mutex mutex;
    bool alive = true;
    bool notified = false;
    bool armed = false;
    asio::steady_timer* timer = nullptr;
};

}  // namespace detail

void Waker::wake() const noexcept {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    if (!state_->alive)
        return;
    state_->notified = true;
    if (state_->armed) {
        state_->armed = false;
        try {
            state_->timer->cancel();
        } catch (const boost::system::system_error&) {
            // Cancelling a timer does not fail in practice; the waiter then wakes at its deadline.
        }
    }
}

bool Waker::expired() const noexcept {
    if (!state_)
        return true;
    std::lock_guard lock(state_->mutex);
    return !state_->alive;
}

bool Waker::asleep() const noexcept {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    return state_->alive && state_->armed;
}

Waiter::Waiter(asio::any_io_executor executor)
    : timer_(std::move(executor)), state_(std::make_shared<detail::WakerState>()) {
    state_->timer = &timer_;
}

Waiter::~Waiter() {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    state_->armed = false;
    state_->timer = nullptr;
}

asio::awaitable<void> Waiter::wait(const Clock& clock, Clock::time_point deadline) {
    const WakeAt one[] = {{&clock, deadline}};
    const bool woken = co_await wait_for(one);
    if (!woken)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> Waiter::wait(std::span<const WakeAt> deadlines) {
    const bool woken = co_await wait_for(deadlines);
    if (!woken)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> Waiter::wait_unless_cancelled(const Clock& clock,
                                                    Clock::time_point deadline) {
    const WakeAt one[] = {{&clock, deadline}};
    const bool woken = co_await wait_for(one);
    co_return woken;
}

asio::awaitable<bool> Waiter::wait_for(std::span<const WakeAt> deadlines) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->notified) {
            state_->notified = false;
            co_return true;
        }
    }
    auto at = Clock::time_point::max();
    // Every clock hears of the wait, so a clock moved by hand wakes it even without a deadline.
    for (const WakeAt& d : deadlines)
        at = std::min(at, d.clock->wake_at(d.at, waker()));
    timer_.expires_at(at);
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
            std::lock_guard lock(state_->mutex);
            // A wake-up between the test above and now: complete at once.
            if (state_->notified)
                timer_.expires_at(asio::steady_timer::time_point::min());
            state_->armed = true;
            timer_.async_wait(std::move(handler));
        },
        token);
    {
        std::lock_guard lock(state_->mutex);
        state_->armed = false;
        state_->notified = false;
    }
    if (ec == asio::error::operation_aborted) {
        // Our own wake-ups also cancel the timer; only a cancelled task ends the wait with an
        // error.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            co_return false;
    }
    co_return true;
}

asio::awaitable<void> Waiter::wait() {
    co_await wait(steady_clock(), Clock::time_point::max());
}

}  // namespace platform::runtime
