#include "platform/runtime/interrupt.hpp"

#include "platform/runtime/select.hpp"
#include "platform/runtime/sleep.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

// Until the listener is first waited on, SIGINT keeps its default effect.
TEST(RuntimeInterruptDeathTest, DefaultEffectUntilFirstWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_DFL);  // the parent may have inherited "ignore"
            rt::Runtime runtime({.worker_threads = 1});
            rt::Interrupt interrupt(runtime.executor());
            std::raise(SIGINT);
            std::exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
    // Dropping an installed listener restores the default effect.
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_DFL);
            {
                rt::Runtime runtime({.worker_threads = 1});
                runtime.block_on([]() -> awaitable<void> {
                    rt::Interrupt interrupt(co_await asio::this_coro::executor);
                    EXPECT_FALSE(interrupt.poll(rt::steady_clock().now()));
                    EXPECT_TRUE(interrupt.installed());
                }());
            }
            std::raise(SIGINT);
            std::exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST(RuntimeInterrupt, DeliversTheSignalAndKeepsOneThatCameBetweenWaits) {
    runtime_test::run([&]() -> awaitable<void> {
        rt::Interrupt interrupt(co_await asio::this_coro::executor);
        EXPECT_FALSE(interrupt.installed());
        rt::Select select(co_await asio::this_coro::executor);
        rt::Flag other;

        // Raised from another thread while the wait sleeps.
        std::thread raiser([&interrupt] {
            while (!interrupt.installed())
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(10ms);
            std::raise(SIGINT);
        });
        EXPECT_EQ(co_await select.wait(other, interrupt), 1u);
        raiser.join();
        EXPECT_FALSE(interrupt.failure().has_value());

        // Raised while nobody waits: kept for the next wait.
        std::raise(SIGINT);
        co_await rt::sleep(20ms);
        other.set();
        std::size_t first = co_await select.wait(other, interrupt);
        std::size_t second = co_await select.wait(other, interrupt);
        EXPECT_EQ(first + second, 1u);  // both events, in either order

        // Alone.
        std::raise(SIGINT);
        auto r = co_await interrupt.wait();
        EXPECT_TRUE(r.has_value());
    });
}

}  // namespace
