// The handoff of request outcomes from foreign threads to waiting coroutines.
#include "mqtt/completion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mqtt/async_util.hpp"
#include "platform/runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
using mqtt::completion::Handoff;
using mqtt::completion::Outcome;
using mqtt::error::LibraryError;
using mqtt_test::sleep_for;
namespace asio = boost::asio;

TEST(Handoff, DeliversTheOutcomeOnTheWaitersSide) {
    platform::runtime::Runtime rt;
    rt.block_on(std::invoke([&]() -> asio::awaitable<void> {
        // Arrived before the wait.
        auto early = Handoff::create();
        early->complete(std::unexpected(LibraryError{-1, "early"}));
        early->complete(Outcome{});  // only the first outcome counts
        auto r = co_await early->wait();
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "early");

        // Arrives later, from a foreign thread; the waiter resumes on its own threads.
        auto late = Handoff::create();
        std::thread::id completer;
        std::thread t([&] {
            std::this_thread::sleep_for(50ms);
            completer = std::this_thread::get_id();
            late->complete(Outcome{});
        });
        auto ok = co_await late->wait();
        EXPECT_TRUE(ok.has_value());
        EXPECT_NE(std::this_thread::get_id(), completer);
        t.join();
    }));
}

TEST(Handoff, CancelledWaitEndsAtOnceAndTheLateOutcomeIsDropped) {
    platform::runtime::Runtime rt;
    auto handoff = Handoff::create();
    rt.block_on(std::invoke([&]() -> asio::awaitable<void> {
        std::optional<Outcome> seen;
        std::atomic<bool> waiting{false};
        auto task = platform::runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
            waiting = true;
            seen = co_await handoff->wait();
            co_await sleep_for(10ms);  // the cancellation takes effect here
            ADD_FAILURE() << "ran on after cancellation";
        });
        // The task goes on into its wait without a pause; the margin covers that step.
        while (!waiting)
            co_await sleep_for(1ms);
        co_await sleep_for(50ms);
        task.abort();
        const auto start = std::chrono::steady_clock::now();
        co_await task.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        CO_ASSERT_TRUE(seen.has_value());
        CO_ASSERT_TRUE(!seen->has_value());
        EXPECT_EQ(seen->error().message, "operation cancelled");
    }));
    handoff->complete(Outcome{});
}

TEST(Handoff, RuntimeShutdownDestroysAPendingWait) {
    auto handoff = Handoff::create();
    bool unwound = false;
    std::atomic<bool> waiting{false};
    {
        platform::runtime::Runtime rt;
        rt.block_on(std::invoke([&]() -> asio::awaitable<void> {
            platform::runtime::spawn(rt.executor(), [&, handoff]() -> asio::awaitable<void> {
                struct Guard {
                    bool& flag;
                    ~Guard() { flag = true; }
                } guard{unwound};
                waiting = true;
                platform::discard(co_await handoff->wait());
                ADD_FAILURE() << "resumed after the shutdown";
            });
            while (!waiting)
                co_await sleep_for(1ms);
            co_await sleep_for(50ms);
        }));
    }
    EXPECT_TRUE(unwound);
    // The library may still report the outcome later: nothing happens.
    std::thread([&] { handoff->complete(Outcome{}); }).join();
}

}  // namespace
