#include "platform/runtime/semaphore.hpp"

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

TEST(RuntimeSemaphore, LimitsConcurrentHolders) {
    runtime_test::run([&]() -> awaitable<void> {
        rt::Semaphore sem(3);
        std::atomic<int> active{0}, peak{0}, done{0};
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < 30; ++i) {
            tasks.push_back(rt::spawn([sem, &active, &peak, &done]() -> awaitable<void> {
                auto permit = co_await sem.acquire();
                const int now = ++active;
                int p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                co_await rt::sleep(2ms);
                --active;
                ++done;
            }));
        }
        for (auto& t : tasks)
            co_await t.join();
        EXPECT_EQ(done.load(), 30);
        EXPECT_LE(peak.load(), 3);
        EXPECT_GE(peak.load(), 1);
        EXPECT_EQ(sem.available(), 3u);
    });
}

TEST(RuntimeSemaphore, FirstComeFirstServedAndCancelledWaitersGiveWay) {
    runtime_test::run([&]() -> awaitable<void> {
        rt::Semaphore sem(1);
        auto held = sem.try_acquire();
        EXPECT_TRUE(held.has_value());
        EXPECT_FALSE(sem.try_acquire().has_value());

        std::mutex m;
        std::vector<int> order;
        std::vector<rt::TaskHandle> waiters;
        // One strand runs each task up to its wait before it starts the next: they queue in
        // this order however busy the pool is.
        const auto strand = asio::make_strand(co_await asio::this_coro::executor);
        for (int i = 0; i < 5; ++i)
            waiters.push_back(rt::spawn(strand, [sem, i, &m, &order]() -> awaitable<void> {
                auto permit = co_await sem.acquire();
                std::lock_guard lock(m);
                order.push_back(i);
            }));
        // Past the strand: all five have queued.
        co_await asio::post(strand, asio::use_awaitable);
        waiters[2].abort();  // gives up its place
        co_await waiters[2].join();
        held.reset();
        for (auto& w : waiters)
            co_await w.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_EQ(sem.available(), 1u);

        rt::Semaphore huge(static_cast<std::size_t>(-1));
        EXPECT_EQ(huge.available(), rt::Semaphore::max_permits);
    });
}

}  // namespace
