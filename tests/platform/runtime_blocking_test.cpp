#include "platform/runtime/blocking.hpp"

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

bool on_own_strand(const asio::any_io_executor& ex) {
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    return strand != nullptr && strand->running_in_this_thread();
}

TEST(RuntimeBlocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
    runtime_test::run([&]() -> awaitable<void> {
        auto task = rt::spawn([]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            EXPECT_TRUE(on_own_strand(ex));
            const std::string s = co_await rt::blocking([] {
                EXPECT_TRUE(rt::blocking_pool().running_in_this_thread());
                return std::string("read");
            });
            EXPECT_EQ(s, "read");
            EXPECT_TRUE(on_own_strand(ex));

            // Move-only results and void callables.
            auto p = co_await rt::blocking([] { return std::make_unique<int>(9); });
            EXPECT_EQ(*p, 9);
            int side = 0;
            co_await rt::blocking([&side] { side = 4; });
            EXPECT_EQ(side, 4);
            EXPECT_TRUE(on_own_strand(ex));
        });
        co_await task.join();
    });
    // The pool exists now; its size can no longer change.
    const std::size_t threads = rt::blocking_pool_threads();
    EXPECT_FALSE(rt::set_blocking_pool_threads(threads + 1));
    EXPECT_EQ(rt::blocking_pool_threads(), threads);
}

// Capturing callables are passed as named variables and taken over: their captures travel to
// the pool and are released exactly once.
TEST(RuntimeBlocking, NamedCallableIsTakenOver) {
    auto shared = std::make_shared<int>(7);
    runtime_test::run([&]() -> awaitable<void> {
        auto job = [p = shared, text = std::string(100, 'x')] { return *p + text.size(); };
        EXPECT_EQ(shared.use_count(), 2);
        EXPECT_EQ(co_await rt::blocking(job), 107u);
        EXPECT_EQ(shared.use_count(), 1);  // moved out of `job`, then freed once

        const auto kept = [p = shared] { return *p; };  // a const callable is copied
        EXPECT_EQ(co_await rt::blocking(kept), 7);
        EXPECT_EQ(shared.use_count(), 2);

        auto unique = [u = std::make_unique<int>(3)] { return *u; };  // move-only captures
        EXPECT_EQ(co_await rt::blocking(unique), 3);
    });
    EXPECT_EQ(shared.use_count(), 1);

    // Temporaries with captures are refused; trivially destructible ones are accepted.
    auto capturing = [s = std::string("x")] { return s; };
    using Capturing = decltype(capturing);
    static_assert(rt::SafeInCoAwait<Capturing&>);
    static_assert(rt::SafeInCoAwait<const Capturing&>);
    static_assert(!rt::SafeInCoAwait<Capturing>);
    static_assert(!rt::SafeInCoAwait<Capturing&&>);
    int local = 0;
    auto by_ref = [&local] { return local; };
    static_assert(rt::SafeInCoAwait<decltype(by_ref)>);
    static_assert(rt::SafeInCoAwait<decltype([] { return 1; })>);
}

// Exceptions of the callable come back as exceptions at the co_await.
TEST(RuntimeBlocking, ExceptionIsRethrownInTheCaller) {
    runtime_test::run([&]() -> awaitable<void> {
        std::string caught;
        try {
            co_await rt::blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "disk gone");
        bool void_caught = false;
        try {
            co_await rt::blocking([] { throw std::logic_error("void too"); });
        } catch (const std::logic_error&) {
            void_caught = true;
        }
        EXPECT_TRUE(void_caught);
        // The pool is still usable.
        EXPECT_EQ(co_await rt::blocking([] { return 1; }), 1);
    });
}

// Blocking jobs do not hold up the runtime's threads: with all eight of them blocked on the
// pool at once, a timer on the single worker still fires.
TEST(RuntimeBlocking, DoesNotBlockTheRuntimeThreads) {
    runtime_test::run(
        [&]() -> awaitable<void> {
            std::promise<void> open;
            const std::shared_future<void> gate = open.get_future().share();
            std::vector<rt::TaskHandle> jobs;
            std::atomic<int> in_job{0}, done{0}, gate_missed{0};
            // A job run on the worker itself waits the gate out, and says so.
            auto job = [&in_job, &gate_missed, &gate] {
                ++in_job;
                if (gate.wait_for(10s) != std::future_status::ready)
                    ++gate_missed;
            };
            for (int i = 0; i < 8; ++i) {
                jobs.push_back(rt::spawn([&done, &job]() -> awaitable<void> {
                    co_await rt::blocking(job);
                    ++done;
                }));
            }
            // Eight jobs side by side on the pool.
            for (int i = 0; i < 2500 && in_job.load() < 8; ++i)
                co_await rt::sleep(2ms);
            EXPECT_EQ(in_job.load(), 8);
            co_await rt::sleep(20ms);
            EXPECT_EQ(done.load(), 0);
            open.set_value();
            for (auto& j : jobs)
                co_await j.join();
            EXPECT_EQ(done.load(), 8);
            EXPECT_EQ(gate_missed.load(), 0);
        },
        {.worker_threads = 1});
}

}  // namespace
