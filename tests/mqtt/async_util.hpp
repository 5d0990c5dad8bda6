#pragma once
// Small helpers for coroutine tests of this folder.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "mqtt/manager.hpp"
#include "platform/runtime/runtime.hpp"

namespace mqtt_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine on a fresh runtime until it ends.
template <typename F>
void run(F&& body) {
    platform::runtime::Runtime rt;
    rt.block_on(body());
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until the condition holds; false after the time-out.
inline asio::awaitable<bool> eventually(std::function<bool()> cond,
                                        std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            co_return false;
        co_await sleep_for(10ms);
    }
    co_return true;
}

// The next item of the stream, or nothing after the time-out.
inline asio::awaitable<std::optional<mqtt::manager::ReceivedItem>> next_item(
    mqtt::manager::MessageStream& stream, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto item = stream.try_receive())
            co_return std::move(*item);
        if (std::chrono::steady_clock::now() > until)
            co_return std::nullopt;
        co_await sleep_for(5ms);
    }
}

}  // namespace mqtt_test

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)
