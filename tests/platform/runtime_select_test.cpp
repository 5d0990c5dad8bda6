#include "platform/runtime/select.hpp"

#include "platform/runtime/channel.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

// Events handled by a loop, readable from a driver thread.
class EventLog {
  public:
    void add(std::string e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    // Blocks the driver until the loop has handled `n` events.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// The agent's main loop in miniature: message stream fed from a foreign thread, three timers that
// catch up missed ticks, and the interrupt signal.
TEST(RuntimeSelect, MainLoopStyleWait) {
    using Item = std::optional<std::string>;  // empty item: connection lost
    rt::ManualClock clock;
    EventLog log;
    runtime_test::run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto channel = rt::channel<Item>(128);
        rt::Receiver<Item> stream = std::move(channel.second);
        const rt::Sender<Item> tx = std::move(channel.first);  // kept open for the whole loop
        auto heartbeat = rt::Interval::create(10s, rt::MissedTick::burst, clock).value();
        auto telemetry = rt::Interval::create(60s, rt::MissedTick::burst, clock).value();
        auto refresh = rt::Interval::create(60s, rt::MissedTick::burst, clock).value();
        rt::Interrupt interrupt(ex);
        rt::Select select(ex, clock);

        // Plays the MQTT library's thread and the operator.
        std::thread driver([&log, &clock, &tx] {
            EXPECT_TRUE(log.wait_for(3));
            EXPECT_TRUE(tx.try_send(Item("cmd-1")).has_value());
            EXPECT_TRUE(tx.try_send(Item()).has_value());
            EXPECT_TRUE(log.wait_for(5));
            clock.advance(25s);
            EXPECT_TRUE(log.wait_for(7));
            std::raise(SIGINT);
        });

        bool running = true;
        while (running) {
            switch (co_await select.wait(stream, heartbeat, telemetry, refresh, interrupt)) {
                case 0: {
                    auto item = stream.try_receive();
                    if (!item) {
                        log.add(std::string("receiver error: ") +
                                std::string(rt::describe(item.error())));
                        running = false;
                    } else if (!item->has_value()) {
                        log.add("connection lost");
                    } else {
                        log.add("message " + **item);
                    }
                    break;
                }
                case 1:
                    log.add("heartbeat");
                    break;
                case 2:
                    log.add("telemetry");
                    break;
                case 3:
                    log.add("refresh");
                    break;
                case 4:
                    EXPECT_FALSE(interrupt.failure().has_value());
                    log.add("interrupt");
                    running = false;
                    break;
            }
        }
        driver.join();
    });
    auto events = log.events();
    ASSERT_EQ(events.size(), 8u);
    std::vector<std::string> first(events.begin(), events.begin() + 3);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"heartbeat", "refresh", "telemetry"}));
    EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
              (std::vector<std::string>{"message cmd-1", "connection lost", "heartbeat",
                                        "heartbeat", "interrupt"}));
}

TEST(RuntimeSelect, ClosedStreamIsAnEvent) {
    runtime_test::run([&]() -> awaitable<void> {
        auto [tx, rx] = rt::channel<int>(4);
        EXPECT_TRUE(tx.try_send(7).has_value());
        rt::Select select(co_await asio::this_coro::executor);
        auto never = rt::Interval::create(1h, rt::MissedTick::burst).value();
        (void)never.poll(rt::steady_clock().now());
        std::thread closer([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            rt::Sender<int> gone = std::move(tx);
        });
        EXPECT_EQ(co_await select.wait(rx, never), 0u);
        EXPECT_EQ(rx.try_receive().value(), 7);
        EXPECT_EQ(co_await select.wait(rx, never), 0u);  // woken by the last sender going
        auto r = rx.try_receive();
        EXPECT_EQ(r.error(), rt::TryRecvError::closed);
        EXPECT_EQ(fmt::format("Receiver error: {}", r.error()),
                  "Receiver error: receiving from an empty and closed channel");
        closer.join();
    });
}

// A producer keeps the channel full all the time; due ticks must still be taken quickly.
TEST(RuntimeSelect, FloodedChannelDoesNotStarveATimer) {
    rt::ManualClock clock;
    runtime_test::run([&]() -> awaitable<void> {
        auto [tx, rx] = rt::channel<int>(128);
        std::atomic<bool> stop{false};
        std::thread flood([&stop, tx = std::move(tx)] {
            int i = 0;
            while (!stop) {
                if (!tx.try_send(i).has_value())
                    std::this_thread::yield();
                ++i;
            }
        });
        while (rx.size() < 128)
            co_await rt::sleep(1ms);
        auto timer = rt::Interval::create(10s, rt::MissedTick::burst, clock).value();
        EXPECT_TRUE(timer.poll(clock.now()));
        rt::Select select(co_await asio::this_coro::executor, clock);
        int messages = 0;
        for (int round = 0; round < 20; ++round) {
            clock.advance(10s);
            int before_tick = 0;
            while (co_await select.wait(rx, timer) == 0) {
                EXPECT_TRUE(rx.try_receive().has_value());
                ++before_tick;
            }
            EXPECT_LT(before_tick, 64) << "round " << round;
            messages += before_tick;
        }
        EXPECT_GT(messages, 0);
        stop = true;
        flood.join();
    });
}

// The opposite: a timer far behind its schedule (always due) must not starve the channel.
TEST(RuntimeSelect, OverdueTimerDoesNotStarveTheChannel) {
    rt::ManualClock clock;
    runtime_test::run([&]() -> awaitable<void> {
        auto [tx, rx] = rt::channel<int>(64);
        auto timer = rt::Interval::create(1s, rt::MissedTick::burst, clock).value();
        clock.advance(100000s);
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(tx.try_send(i).has_value());
        rt::Select select(co_await asio::this_coro::executor, clock);
        int ticks = 0;
        int received = 0;
        while (received < 50) {
            if (co_await select.wait(rx, timer) == 0) {
                EXPECT_EQ(rx.try_receive().value(), received);
                ++received;
            } else {
                ++ticks;
            }
        }
        EXPECT_LT(ticks, 400);
    });
}

TEST(RuntimeSelect, StartingEventIsUniformlyRandom) {
    runtime_test::run([&]() -> awaitable<void> {
        rt::Flag a, b, c;
        rt::Select select(co_await asio::this_coro::executor);
        int chosen[3] = {0, 0, 0};
        for (int i = 0; i < 3000; ++i) {
            a.set();
            b.set();
            c.set();
            auto r = select.try_wait(a, b, c);
            EXPECT_TRUE(r.has_value());
            if (r)
                ++chosen[*r];
            // Only the chosen flag was taken.
            EXPECT_EQ(a.is_set() + b.is_set() + c.is_set(), 2);
        }
        for (int n : chosen) {
            EXPECT_GT(n, 750);
            EXPECT_LT(n, 1250);
        }
    });
}

// Never ready by itself; counts how often it is tested.
struct CountingSource {
    int polls = 0;
    bool poll(rt::Clock::time_point) {
        ++polls;
        return false;
    }
    std::optional<rt::Clock::time_point> deadline() const { return std::nullopt; }
    void watch(const rt::Waker&) {}
    void unwatch() {}
};

TEST(RuntimeSelect, SleepsUntilWokenOrDeadline) {
    runtime_test::run([&]() -> awaitable<void> {
        rt::Select select(co_await asio::this_coro::executor);
        CountingSource counting;

        // A send from another thread wakes the sleeping wait; the wait does not spin meanwhile.
        auto [tx, rx] = rt::channel<int>(1);
        const auto begin = std::chrono::steady_clock::now();
        std::thread sender([tx = std::move(tx)] {
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(tx.try_send(1).has_value());
        });
        EXPECT_EQ(co_await select.wait(counting, rx), 1u);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 45ms);
        EXPECT_LE(counting.polls, 4);
        sender.join();

        // Nothing wakes it: the earliest deadline does (timed from before the deadline is set).
        const auto begin2 = std::chrono::steady_clock::now();
        rt::Deadline soon(begin2 + 30ms);
        rt::Deadline later(begin2 + 1h);
        counting.polls = 0;
        EXPECT_EQ(co_await select.wait(later, counting, soon), 2u);
        EXPECT_GE(std::chrono::steady_clock::now() - begin2, 30ms);
        EXPECT_LE(counting.polls, 4);
        // A reached deadline stays ready until moved.
        EXPECT_EQ(select.try_wait(soon), 0u);
        soon.clear();
        EXPECT_FALSE(select.try_wait(soon).has_value());
    });
}

// The side of a race that may lose ends quietly when the race cancels it, and still reports its
// deadline; a race cancelled as a whole tells its sleeper so.
TEST(RuntimeSleep, RaceLoserSleepEndsWithoutThrowing) {
    using namespace asio::experimental::awaitable_operators;
    rt::ManualClock clock;
    std::thread mover;
    runtime_test::run([&]() -> awaitable<void> {
        std::optional<bool> loser;
        // Deadlines are fixed before the race: the clock may move before either side sleeps.
        auto sleeper = [&](rt::Clock::time_point at) -> awaitable<void> {
            loser = co_await rt::sleep_until_unless_cancelled(clock, at);
        };
        auto quick = []() -> awaitable<int> { co_return 7; };
        auto won = co_await (quick() || sleeper(clock.now() + 1h));
        EXPECT_EQ(won.index(), 0u);
        EXPECT_EQ(loser, std::optional<bool>(false));  // ran on past the cancelled wait

        loser.reset();
        const auto hour = clock.now() + 1h;
        const auto day = clock.now() + 24h;
        mover = std::thread([&clock] {
            for (int i = 0; i < 30'000 && clock.sleepers() == 0; ++i)
                std::this_thread::sleep_for(1ms);
            clock.advance(1h);
        });
        auto endless = [&]() -> awaitable<int> {
            co_await rt::sleep_until(clock, day);
            co_return 1;
        };
        auto timed_out = co_await (endless() || sleeper(hour));
        EXPECT_EQ(timed_out.index(), 1u);
        EXPECT_EQ(loser, std::optional<bool>(true));
        const bool reached = co_await rt::sleep_until_unless_cancelled(clock, clock.now());
        EXPECT_TRUE(reached);
        // The task's own cancellation still throws after such a sleep.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        EXPECT_TRUE(throws);
    });
    mover.join();
}

// The reconciler's loop in miniature: a timer that skips missed ticks, a trigger channel of 8
// that is drained after a settle time, and a retry deadline.
TEST(RuntimeSelect, ReconcilerStyleWait) {
    using Unit = std::monostate;
    rt::ManualClock clock;
    std::vector<std::thread> movers;
    const auto advance_later = [&](rt::Clock::duration d) {
        // Once the task sleeps on the clock: a move before that would be lost on the sleep.
        movers.emplace_back([&clock, d] {
            for (int i = 0; i < 30'000 && clock.sleepers() == 0; ++i)
                std::this_thread::sleep_for(1ms);
            clock.advance(d);
        });
    };
    std::vector<std::string> passes;
    runtime_test::run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto channel = rt::channel<Unit>(8);
        std::optional<rt::Sender<Unit>> trigger = std::move(channel.first);
        rt::Receiver<Unit> triggers = std::move(channel.second);
        const auto start = clock.now();
        auto timer = rt::Interval::create(300s, rt::MissedTick::skip, clock).value();
        rt::Deadline retry;
        rt::Select select(ex, clock);
        for (int turn = 1;; ++turn) {
            retry.set(clock.now() + (turn == 3 ? 30s : 86400s));
            if (turn == 3)
                advance_later(30s);
            if (turn == 4)
                advance_later(start + 300s - clock.now());
            if (turn == 6)
                trigger.reset();  // the main task lets go of its sender
            const auto ev = co_await select.wait(timer, triggers, retry);
            if (ev == 0) {
                passes.push_back("tick");
                if (turn == 1) {
                    int sent = 0, full = 0;
                    for (int i = 0; i < 10; ++i) {
                        auto r = trigger->try_send(Unit{});
                        if (r) {
                            ++sent;
                        } else {
                            EXPECT_EQ(r.error(), rt::TrySendError::full);
                            ++full;
                        }
                    }
                    EXPECT_EQ(sent, 8);
                    EXPECT_EQ(full, 2);
                }
                if (turn == 4)
                    clock.advance(700s);  // a long pass
                if (turn == 5) {
                    EXPECT_EQ(timer.next_due(), start + 1200s);
                }
            } else if (ev == 1) {
                if (!triggers.try_receive())
                    break;  // closed: the task ends
                const auto before = clock.now();
                advance_later(2s);
                co_await rt::sleep(clock, 2s);
                EXPECT_EQ(clock.now() - before, 2s);
                EXPECT_EQ(triggers.drain(), 7u);
                passes.push_back("trigger");
            } else {
                passes.push_back("retry");
            }
            EXPECT_LT(turn, 10);
            if (turn >= 10)
                break;
        }
    });
    for (auto& t : movers)
        t.join();
    EXPECT_EQ(passes, (std::vector<std::string>{"tick", "trigger", "retry", "tick", "tick"}));
}

}  // namespace
