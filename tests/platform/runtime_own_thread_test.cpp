#include "platform/runtime/own_thread.hpp"

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/thread_start.hpp"
#include "runtime_test_support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

using runtime_test::SetOnDrop;

TEST(OwnThread, GivesBackTheValueOrTheExceptionOnTheCallersThreads) {
    runtime_test::run([&]() -> awaitable<void> {
        const auto caller = std::this_thread::get_id();
        std::thread::id body_thread;
        auto body = [&]() -> awaitable<int> {
            body_thread = std::this_thread::get_id();
            co_await rt::sleep(5ms);
            co_return 42;
        };
        EXPECT_EQ(co_await rt::on_own_thread(body), 42);
        EXPECT_NE(body_thread, caller);
        // Resumed on the runtime, not on the thread that ran the body.
        EXPECT_NE(std::this_thread::get_id(), body_thread);

        auto failing = []() -> awaitable<int> {
            co_await rt::sleep(1ms);
            throw std::runtime_error("from the body");
        };
        try {
            (void)co_await rt::on_own_thread(failing);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "from the body");
        }
    });
}

TEST(OwnThread, CancellingTheCallerCancelsTheBody) {
    runtime_test::run([&]() -> awaitable<void> {
        std::atomic<bool> unwound{false}, started{false};
        auto task = rt::spawn([&]() -> awaitable<void> {
            auto body = [&]() -> awaitable<void> {
                SetOnDrop guard{&unwound};
                started = true;
                co_await rt::sleep(30s);
            };
            co_await rt::on_own_thread(body);
        });
        while (!started)
            co_await rt::sleep(1ms);
        const auto t0 = std::chrono::steady_clock::now();
        task.abort();
        co_await task.join();
        EXPECT_TRUE(unwound.load());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    });
}

TEST(OwnThread, WorkTheBodyLeftBehindRunsToItsEnd) {
    std::atomic<bool> done{false}, go_on{false};
    runtime_test::run([&]() -> awaitable<void> {
        auto body = [&]() -> awaitable<void> {
            // Like a session's teardown, started on the body's own executor and not awaited.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> awaitable<void> {
                    while (!go_on)
                        co_await rt::sleep(1ms);
                    done = true;
                },
                asio::detached);
        };
        co_await rt::on_own_thread(body);
        EXPECT_FALSE(done.load());
        go_on = true;
        for (int i = 0; i < 2000 && !done; ++i)
            co_await rt::sleep(5ms);
        EXPECT_TRUE(done.load());
    });
}

TEST(OwnThread, ShutdownEndsBodiesBeforeTheTasksWaitingForThem) {
    std::atomic<bool> body_gone{false};
    std::atomic<bool> task_gone{false};
    std::atomic<bool> body_started{false};
    runtime_test::run([&]() -> awaitable<void> {
        rt::spawn([&]() -> awaitable<void> {
            SetOnDrop task_guard{&task_gone};
            int in_task_frame = 7;
            auto body = [&]() -> awaitable<void> {
                SetOnDrop guard{&body_gone};
                body_started = true;
                co_await rt::sleep(30s);
                ++in_task_frame;
            };
            co_await rt::on_own_thread(body);
        });
        // The runtime shuts down with the body asleep.
        while (!body_started)
            co_await rt::sleep(1ms);
    });
    EXPECT_TRUE(body_gone.load());
    EXPECT_TRUE(task_gone.load());
}

// What an ended body leaves behind (a session's teardown, started when the body's stream is
// dropped) runs at shutdown, within the grace: the one that finishes does, the one that never
// would does not hold the exit beyond the grace. The same for bodies that got a thread of their
// own and for bodies that run on the runtime for want of one; the callers are not resumed.
TEST(OwnThread, ShutdownGivesWhatEndedBodiesLeftTheirGraceWhereverTheyRan) {
    struct LeavesWork {
        asio::any_io_executor executor;
        std::chrono::milliseconds takes;
        std::atomic<bool>* done;
        ~LeavesWork() {
            rt::spawn_to_finish(executor, [takes = takes, done = done]() -> awaitable<void> {
                co_await rt::sleep(takes);
                *done = true;
            });
        }
    };
    struct Refused {
        bool refuse;
        ~Refused() { rt::refuse_thread_starts(false); }
    };
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "on the runtime" : "on threads of their own");
        test_support::LogCapture log("warn");
        const Refused refused{refuse};
        std::atomic<bool> quick_done{false}, endless_done{false}, resumed{false};
        std::atomic<int> started{0};
        const auto body_of = [&](std::chrono::milliseconds takes, std::atomic<bool>* done) {
            return [&started, takes, done]() -> awaitable<void> {
                // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
                const auto executor = co_await asio::this_coro::executor;
                const LeavesWork leaves{executor, takes, done};
                ++started;
                co_await rt::sleep(30s);
            };
        };
        const auto t0 = std::chrono::steady_clock::now();
        runtime_test::run(
            [&]() -> awaitable<void> {
                rt::refuse_thread_starts(refuse);  // the runtime's own threads are running
                rt::spawn([&]() -> awaitable<void> {
                    co_await rt::on_own_thread(body_of(100ms, &quick_done));
                    resumed = true;
                });
                rt::spawn([&]() -> awaitable<void> {
                    co_await rt::on_own_thread(body_of(60s, &endless_done));
                    resumed = true;
                });
                while (started < 2)
                    co_await rt::sleep(1ms);
            },
            {.own_thread_grace = 3s});
        EXPECT_TRUE(quick_done.load());
        EXPECT_FALSE(endless_done.load());
        EXPECT_FALSE(resumed.load());
        // The grace and no more: the endless one would take a minute.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_EQ(log.count("No thread of its own"), refuse ? 1u : 0u) << log.joined();
    }
}

TEST(OwnThread, WithoutARuntimeTheBodyRunsOnTheCallersExecutor) {
    asio::io_context io;
    std::thread::id body_thread;
    int value = 0;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto body = [&]() -> awaitable<int> {
                body_thread = std::this_thread::get_id();
                co_return 5;
            };
            value = co_await rt::on_own_thread(body);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(value, 5);
    EXPECT_EQ(body_thread, std::this_thread::get_id());
}

}  // namespace
