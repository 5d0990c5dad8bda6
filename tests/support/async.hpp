#pragma once
// Running coroutine tests on our runtime, and waiting for a condition in real time.
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace test_support {

// Runs one coroutine on a fresh runtime until it ends.
template <typename F>
void run(F&& body) {
    platform::runtime::Runtime rt;
    rt.block_on(body());
}

// Runs one awaitable on a fresh runtime; its value or its exception.
template <typename T>
T run(boost::asio::awaitable<T> a) {
    platform::runtime::Runtime rt;
    return rt.block_on(std::move(a));
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits until the condition holds; false after the time-out.
inline boost::asio::awaitable<bool> eventually(
    std::function<bool()> cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            co_return false;
        co_await sleep_for(std::chrono::milliseconds(2));
    }
    co_return true;
}

// The same on a plain thread (a scripted peer, a test body outside the runtime).
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace test_support

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)
