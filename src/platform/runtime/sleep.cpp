#include "platform/runtime/sleep.hpp"

#include "platform/runtime/waker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

asio::awaitable<void> sleep(Clock::duration d) {
    co_await sleep_until(std::chrono::steady_clock::now() + d);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(const Clock& clock, Clock::duration d) {
    co_await sleep_until(clock, clock.now() + d);
}

asio::awaitable<void> sleep_until(const Clock& clock, Clock::time_point t) {
    Waiter waiter(co_await asio::this_coro::executor);
    while (clock.now() < t)
        co_await waiter.wait(clock, t);
}

asio::awaitable<bool> sleep_until_unless_cancelled(const Clock& clock, Clock::time_point t) {
    // The setting is the whole task's: it is put back before returning.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    Waiter waiter(co_await asio::this_coro::executor);
    bool reached = true;
    while (reached && clock.now() < t)
        reached = co_await waiter.wait_unless_cancelled(clock, t);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return reached;
}

}  // namespace platform::runtime
