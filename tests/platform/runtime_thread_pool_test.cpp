#include "platform/runtime/thread_pool.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/thread_start.hpp"
#include "runtime_test_support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Jobs that hold their thread until released, counting how many run side by side.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int running = 0, most = 0, done = 0;

    rt::ThreadPool::Job job() {
        return [this](rt::ThreadPool::Place place) {
            ASSERT_EQ(place, rt::ThreadPool::Place::pool_thread);
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lock, [this] { return open; });
            --running;
            ++done;
            cv.notify_all();
        };
    }
    bool wait_running(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return running == n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool wait_done(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return done == n; });
    }
};

// Pools are never destroyed (their detached threads refer to them); kept reachable, so the
// leak checker does not count one whose threads have ended.
rt::ThreadPool& new_pool(std::size_t max, std::chrono::milliseconds idle) {
    static auto* kept = new std::vector<rt::ThreadPool*>();
    kept->push_back(new rt::ThreadPool(max, idle));
    return *kept->back();
}

TEST(RuntimeThreadPool, StartsThreadsOnDemandAndEndsThemWhenIdle) {
    auto& pool = new_pool(4, 50ms);
    EXPECT_EQ(pool.threads(), 0u);
    for (int round = 0; round < 2; ++round) {  // a pool left without threads starts again
        Gate gate;
        pool.post(gate.job());
        pool.post(gate.job());
        ASSERT_TRUE(gate.wait_running(2));
        EXPECT_EQ(pool.threads(), 2u);
        gate.release();
        ASSERT_TRUE(gate.wait_done(2));
        EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    }
}

// A burst up to the maximum runs at once; jobs beyond it wait for a free thread.
TEST(RuntimeThreadPool, BurstRunsInParallelUpToTheMaximum) {
    auto& pool = new_pool(3, 20s);
    Gate gate;
    for (int i = 0; i < 5; ++i)
        pool.post(gate.job());
    ASSERT_TRUE(gate.wait_running(3));
    EXPECT_EQ(pool.threads(), 3u);
    gate.release();
    ASSERT_TRUE(gate.wait_done(5));
    EXPECT_EQ(gate.most, 3);
    EXPECT_EQ(pool.threads(), 3u);  // busy threads took the queued jobs; none more started
}

TEST(RuntimeThreadPool, RunsOnItsOwnThreadsAndRethrowsInTheCaller) {
    auto& pool = new_pool(2, 50ms);
    runtime_test::run([&]() -> boost::asio::awaitable<void> {
        auto where = [&pool] { return pool.running_in_this_thread(); };
        EXPECT_TRUE(co_await rt::blocking_on(pool, where));
        EXPECT_FALSE(pool.running_in_this_thread());
        std::string caught;
        try {
            co_await rt::blocking_on(pool, []() -> int { throw std::runtime_error("gone"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "gone");
    });
    EXPECT_TRUE(rt::detail::wait_blocking_idle(20s));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

// With no thread of the pool and none to be had, the job runs on the caller's thread (its value
// and its exception handed back as usual); with one, it waits for it. The refusal is logged once.
TEST(RuntimeThreadPool, FailedThreadStartLosesNoJob) {
    struct Refuse {
        Refuse() { rt::refuse_thread_starts(true); }
        ~Refuse() { rt::refuse_thread_starts(false); }
    };
    test_support::LogCapture log("warn");
    auto& pool = new_pool(2, 20s);
    runtime_test::run([&]() -> boost::asio::awaitable<void> {
        Refuse refuse;
        auto where = [] { return std::this_thread::get_id(); };
        for (int i = 0; i < 3; ++i) {
            // The thread that runs the caller when it posts (it may resume on another).
            const auto caller = std::this_thread::get_id();
            const auto ran = co_await rt::blocking_on(pool, where);
            EXPECT_EQ(ran, caller);
        }
        std::string caught;
        try {
            co_await rt::blocking_on(pool, []() -> int { throw std::runtime_error("gone"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "gone");
        EXPECT_EQ(pool.threads(), 0u);
    });
    EXPECT_TRUE(rt::detail::wait_blocking_idle(20s));
    EXPECT_EQ(log.count("No thread for the thread pool (thread start refused"), 1u) << log.joined();

    Gate gate;
    pool.post(gate.job());
    ASSERT_TRUE(gate.wait_running(1));
    {
        Refuse refuse;
        pool.post(gate.job());  // no second thread: queued behind the first job
    }
    EXPECT_EQ(pool.threads(), 1u);
    gate.release();
    ASSERT_TRUE(gate.wait_done(2));
    EXPECT_EQ(gate.most, 1);
}

}  // namespace
