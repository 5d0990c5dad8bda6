#include "platform/runtime/task.hpp"

#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/sleep.hpp"
#include "runtime_test_support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

using runtime_test::SetOnDrop;

TEST(RuntimeTask, SpawnRunsAndJoins) {
    runtime_test::run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::string text = "kept";
        std::atomic<int> seen{0};
        // The lambda's captures must stay valid across the task's waits.
        auto handle = rt::spawn(ex, [copy = text, &seen]() -> awaitable<void> {
            co_await rt::sleep(5ms);
            if (copy == "kept")
                seen = 1;
        });
        EXPECT_FALSE(handle.finished());
        co_await handle.join();
        EXPECT_TRUE(handle.finished());
        EXPECT_EQ(seen.load(), 1);
        co_await handle.join();  // joining an ended task returns at once
        handle.abort();          // and aborting it does nothing

        EXPECT_TRUE(rt::TaskHandle().finished());
        // On the current runtime, without naming an executor.
        auto other = rt::spawn([&seen]() -> awaitable<void> {
            seen = 2;
            co_return;
        });
        co_await other.join();
        EXPECT_EQ(seen.load(), 2);
    });
}

// Cancellation takes effect at the task's wait, whatever it waits on, and unwinds the task.
TEST(RuntimeTask, AbortStopsTheTaskAtItsWait) {
    struct Case {
        const char* name;
        std::function<awaitable<void>()> wait;
    };
    auto [tx, rx] = rt::channel<int>(1);
    rt::Semaphore busy(0);
    rt::Flag never;
    std::vector<Case> cases = {
        {"sleep", [] { return rt::sleep(1h); }},
        {"clock sleep", [] { return rt::sleep(rt::steady_clock(), 1h); }},
        {"receive", [&rx]() -> awaitable<void> { co_await rx.receive(); }},
        {"select",
         [&never]() -> awaitable<void> {
             rt::Select select(co_await asio::this_coro::executor);
             co_await select.wait(never);
         }},
        {"interval",
         []() -> awaitable<void> {
             auto iv = rt::Interval::create(1h, rt::MissedTick::burst).value();
             co_await iv.tick();
             co_await iv.tick();
         }},
        {"semaphore", [&busy]() -> awaitable<void> { co_await busy.acquire(); }},
        {"join",
         []() -> awaitable<void> {
             auto forever = rt::spawn([]() -> awaitable<void> { co_await rt::sleep(1h); });
             co_await forever.join();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> released{false};
        std::atomic<bool> started{false};
        std::atomic<bool> after{false};
        runtime_test::run([&]() -> awaitable<void> {
            auto handle = rt::spawn([&]() -> awaitable<void> {
                SetOnDrop guard{&released};
                started = true;
                co_await c.wait();
                after = true;
            });
            while (!started)
                co_await rt::sleep(1ms);
            EXPECT_FALSE(handle.finished());
            const auto begin = std::chrono::steady_clock::now();
            handle.abort();
            co_await handle.join();
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
            EXPECT_TRUE(released.load());
            EXPECT_FALSE(after.load());
        });
    }
    EXPECT_EQ(busy.available(), 0u);
}

// A task inside a blocking call cannot be interrupted; it stops at its next wait.
TEST(RuntimeTask, AbortDuringBlockingTakesEffectAtNextWait) {
    runtime_test::run([&]() -> awaitable<void> {
        std::atomic<int> stage{0};
        std::atomic<bool> in_call{false}, aborted{false};
        auto handle = rt::spawn([&]() -> awaitable<void> {
            const int v = co_await rt::blocking([&] {
                in_call = true;
                while (!aborted)
                    std::this_thread::sleep_for(1ms);
                return 5;
            });
            stage = v;  // still runs: the blocking call completed
            co_await rt::sleep(1h);
            stage = 99;
        });
        while (!in_call)
            co_await rt::sleep(1ms);
        handle.abort();
        aborted = true;
        co_await handle.join();
        EXPECT_EQ(stage.load(), 5);
    });
}

TEST(RuntimeTask, EscapingExceptionIsLoggedAndEndsOnlyThatTask) {
    test_support::LogCapture capture("info");
    runtime_test::run([&]() -> awaitable<void> {
        auto bad = rt::spawn([]() -> awaitable<void> {
            co_await rt::sleep(1ms);
            throw std::runtime_error("boom");
        });
        co_await bad.join();
        EXPECT_TRUE(bad.finished());
        auto good = rt::spawn([]() -> awaitable<void> { co_await rt::sleep(1ms); });
        co_await good.join();
    });
    const auto lines = capture.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR platform::runtime] Task failed: boom"), std::string::npos)
        << lines[0];
}

TEST(RuntimeTask, ShutdownDestroysPendingTasks) {
    std::atomic<bool> released{false};
    std::atomic<bool> spawned_late_ran{false};
    rt::TaskHandle handle;
    rt::TaskHandle late;
    {
        runtime_test::Watchdog watchdog(10s);
        rt::Runtime runtime;
        EXPECT_EQ(rt::Runtime::current(), &runtime);
        struct SpawnOnDrop {
            rt::TaskHandle* late;
            std::atomic<bool>* ran;
            std::atomic<bool>* released;
            ~SpawnOnDrop() {
                *released = true;
                // A task that tries to start another one while the runtime goes down.
                *late = rt::spawn([ran = ran]() -> awaitable<void> {
                    *ran = true;
                    co_return;
                });
            }
        };
        handle = rt::spawn(runtime.executor(), [&]() -> awaitable<void> {
            SpawnOnDrop guard{&late, &spawned_late_ran, &released};
            co_await rt::sleep(1h);
        });
        const int v = runtime.block_on([]() -> awaitable<int> {
            co_await rt::sleep(10ms);
            co_return 3;
        }());
        EXPECT_EQ(v, 3);
        EXPECT_TRUE(released.load());
        EXPECT_TRUE(handle.finished());
        EXPECT_TRUE(late.finished());
    }
    EXPECT_FALSE(spawned_late_ran.load());
    EXPECT_EQ(rt::Runtime::current(), nullptr);
}

TEST(RuntimeTask, BlockOnRethrowsAndWithoutRuntimeNothingStarts) {
    EXPECT_THROW(runtime_test::run([]() -> awaitable<void> {
                     co_await rt::sleep(1ms);
                     throw std::invalid_argument("bad body");
                 }),
                 std::invalid_argument);
    ASSERT_EQ(rt::Runtime::current(), nullptr);
    platform::log::init("off", "never");
    auto h = rt::spawn([]() -> awaitable<void> { co_return; });
    platform::log::init("info", "never");
    EXPECT_TRUE(h.finished());
}

TEST(RuntimeTask, WorkerThreadsOption) {
    rt::Runtime one({.worker_threads = 1});
    EXPECT_EQ(one.worker_threads(), 1u);
    rt::Runtime dflt;
    EXPECT_GE(dflt.worker_threads(), 2u);
    EXPECT_LE(dflt.worker_threads(), 4u);
}

}  // namespace
