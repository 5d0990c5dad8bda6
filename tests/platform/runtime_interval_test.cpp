#include "platform/runtime/interval.hpp"

#include "platform/runtime/task.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using runtime_test::asio::awaitable;

TEST(RuntimeInterval, PeriodMustBePositive) {
    rt::ManualClock clock;
    for (auto period : {rt::Clock::duration::zero(), rt::Clock::duration(-1s)}) {
        auto iv = rt::Interval::create(period, rt::MissedTick::burst, clock);
        ASSERT_FALSE(iv.has_value());
        EXPECT_EQ(iv.error().display(), "interval period must be greater than zero");
    }
    EXPECT_TRUE(rt::Interval::create(1ns, rt::MissedTick::skip, clock).has_value());
}

// At each step the clock stands `at` after creation; every due tick is taken then.
struct Step {
    rt::Clock::duration at;
    int ticks;
    rt::Clock::duration next_due;
};

struct ScheduleCase {
    const char* name;
    rt::MissedTick missed;
    rt::Clock::duration period;
    std::vector<Step> steps;
};

TEST(RuntimeInterval, ScheduleFollowsTheGrid) {
    const std::vector<ScheduleCase> cases = {
        {"first tick due at creation", rt::MissedTick::burst, 10s, {{0s, 1, 10s}, {9s, 0, 10s}}},
        {"on time", rt::MissedTick::burst, 10s, {{0s, 1, 10s}, {10s, 1, 20s}, {25s, 1, 30s}}},
        {"late tick does not shift the grid",
         rt::MissedTick::burst,
         10s,
         {{0s, 1, 10s}, {17s, 1, 20s}, {20s, 1, 30s}}},
        {"burst serves every missed tick",
         rt::MissedTick::burst,
         10s,
         {{0s, 1, 10s}, {35s, 3, 40s}, {40s, 1, 50s}}},
        {"burst after a 700 s pass", rt::MissedTick::burst, 300s, {{0s, 1, 300s}, {700s, 2, 900s}}},
        {"skip drops missed ticks", rt::MissedTick::skip, 10s, {{0s, 1, 10s}, {35s, 1, 40s}}},
        {"skip exactly on a grid point",
         rt::MissedTick::skip,
         10s,
         {{0s, 1, 10s}, {30s, 1, 40s}, {40s, 1, 50s}}},
        {"skip after a 700 s pass stays on the 300 s grid",
         rt::MissedTick::skip,
         300s,
         {{0s, 1, 300s}, {700s, 1, 900s}, {899s, 0, 900s}, {900s, 1, 1200s}}},
        {"skip not late behaves like burst",
         rt::MissedTick::skip,
         10s,
         {{0s, 1, 10s}, {12s, 1, 20s}, {20s, 1, 30s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        const auto start = clock.now();
        auto iv = rt::Interval::create(c.period, c.missed, clock).value();
        EXPECT_EQ(iv.start(), start);
        for (const auto& s : c.steps) {
            const auto now = start + s.at;
            int ticks = 0;
            while (iv.poll(now))
                ++ticks;
            EXPECT_EQ(ticks, s.ticks) << "at " << std::chrono::duration<double>(s.at).count();
            EXPECT_EQ(iv.next_due() - start, s.next_due);
            EXPECT_EQ(iv.deadline(), iv.next_due());
        }
    }
}

TEST(RuntimeInterval, TickWaitsForTheClock) {
    rt::ManualClock clock;
    const auto start = clock.now();
    std::atomic<int> ticks{0};
    runtime_test::run([&]() -> awaitable<void> {
        auto iv = rt::Interval::create(10s, rt::MissedTick::burst, clock).value();
        EXPECT_EQ(co_await iv.tick(), start);  // due at creation
        ticks = 1;
        // Moves the clock from another thread while the tick below waits.
        std::thread mover([&] {
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(ticks.load(), 1);
            clock.advance(4s);
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(ticks.load(), 1);  // 4 s is not enough
            clock.advance(6s);
        });
        const auto due = co_await iv.tick();
        ticks = 2;
        mover.join();
        EXPECT_EQ(due, start + 10s);
        EXPECT_EQ(iv.next_due(), start + 20s);
    });
    EXPECT_EQ(ticks.load(), 2);
}

TEST(RuntimeInterval, RealClockTicks) {
    const auto begin = std::chrono::steady_clock::now();
    runtime_test::run([&]() -> awaitable<void> {
        auto iv = rt::Interval::create(15ms, rt::MissedTick::burst).value();
        for (int i = 0; i < 4; ++i)
            co_await iv.tick();
    });
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 45ms);
}

}  // namespace
