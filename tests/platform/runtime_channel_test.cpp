#include "platform/runtime/channel.hpp"

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

TEST(RuntimeChannel, TrySendIsBoundedAndNeverWaits) {
    auto [tx, rx] = rt::channel<int>(3);
    EXPECT_EQ(rx.capacity(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(tx.try_send(i).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), rt::TrySendError::full);
    EXPECT_EQ(rx.size(), 3u);

    EXPECT_EQ(rx.try_receive().value(), 0);
    EXPECT_TRUE(tx.try_send(3).has_value());  // room again

    // Closing refuses further items; what is queued is still delivered, then "closed".
    tx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(4).error(), rt::TrySendError::closed);
    std::vector<int> rest;
    while (auto r = rx.try_receive())
        rest.push_back(*r);
    EXPECT_EQ(rest, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_receive().error(), rt::TryRecvError::closed);

    auto [tx2, rx2] = rt::channel<int>(0);  // taken as 1
    EXPECT_EQ(rx2.capacity(), 1u);
    EXPECT_EQ(rx2.try_receive().error(), rt::TryRecvError::empty);
    EXPECT_TRUE(tx2.try_send(1).has_value());
    EXPECT_EQ(tx2.try_send(2).error(), rt::TrySendError::full);
    rx2.close();
    EXPECT_EQ(tx2.try_send(3).error(), rt::TrySendError::closed);
    EXPECT_EQ(rx2.try_receive().value(), 1);
}

TEST(RuntimeChannel, LastSenderGoneClosesAfterDrain) {
    auto [tx, rx] = rt::channel<std::string>(4);
    {
        auto copy = tx;
        rt::Sender<std::string> moved = std::move(tx);
        EXPECT_TRUE(copy.try_send("a").has_value());
        EXPECT_FALSE(rx.is_closed());
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_receive().value(), "a");
    EXPECT_EQ(rx.try_receive().error(), rt::TryRecvError::closed);
    EXPECT_EQ(rt::describe(rt::TryRecvError::closed), "receiving from an empty and closed channel");
}

TEST(RuntimeChannel, ReceiverGoneRefusesAndFreesQueuedItems) {
    auto item = std::make_shared<int>(5);
    std::weak_ptr<int> watch = item;
    auto [tx, rx] = rt::channel<std::shared_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(std::move(item)).has_value());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(tx.try_send(std::make_shared<int>(6)).error(), rt::TrySendError::closed);
    // Drain and an empty receiver.
    auto [tx3, rx3] = rt::channel<int>(8);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(tx3.try_send(i).has_value());
    EXPECT_EQ(rx3.drain(), 5u);
    EXPECT_EQ(rx3.drain(), 0u);
    EXPECT_EQ(rx3.try_receive().error(), rt::TryRecvError::empty);
}

// Four foreign threads (like the MQTT library's) send while a task receives: every item arrives
// once, in each sender's order.
TEST(RuntimeChannel, CrossThreadSendersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    runtime_test::run([&]() -> awaitable<void> {
        auto [tx, rx] = rt::channel<std::pair<int, int>>(16);
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([t, tx = tx] {
                for (int i = 0; i < kPerThread; ++i) {
                    while (!tx.try_send({t, i}).has_value())
                        std::this_thread::yield();
                }
            });
        }
        { auto drop = std::move(tx); }
        std::vector<int> next(kThreads, 0);
        int total = 0;
        for (;;) {
            auto r = co_await rx.receive();
            if (!r)
                break;
            EXPECT_EQ(r->second, next[r->first]);
            next[r->first] = r->second + 1;
            ++total;
        }
        EXPECT_EQ(total, kThreads * kPerThread);
        for (auto& p : producers)
            p.join();
    });
}

// The MQTT stream's case: 128 slots, nobody reading for a while.
TEST(RuntimeChannel, OverflowDropsOnlyTheExcess) {
    auto [tx, rx] = rt::channel<int>(128);
    int accepted = 0, full = 0;
    std::thread library([&, tx = tx] {
        for (int i = 0; i < 200; ++i) {
            if (tx.try_send(i)) {
                ++accepted;
            } else {
                ++full;
            }
        }
    });
    library.join();
    EXPECT_EQ(accepted, 128);
    EXPECT_EQ(full, 72);
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(rx.try_receive().value(), i);
    EXPECT_EQ(rx.try_receive().error(), rt::TryRecvError::empty);
}

TEST(RuntimeChannel, ReceiveWaitsAndCancelsCleanly) {
    runtime_test::run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::channel<int>(4);

        std::thread late([tx = tx] {
            std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(tx.try_send(42).has_value());
        });
        EXPECT_EQ((co_await rx.receive()).value(), 42);
        late.join();

        // A receiving task cancelled while it waits takes nothing; the next item stays queued.
        std::atomic<bool> got{false};
        auto task = rt::spawn(ex, [&rx, &got]() -> awaitable<void> {
            const auto r = co_await rx.receive();
            r.discard();  // what matters is that the task got past its wait
            got = true;
        });
        co_await rt::sleep(10ms);
        task.abort();
        co_await task.join();
        EXPECT_FALSE(got.load());
        EXPECT_TRUE(tx.try_send(7).has_value());
        EXPECT_EQ((co_await rx.receive()).value(), 7);

        { auto drop = std::move(tx); }
        auto closed = co_await rx.receive();
        EXPECT_FALSE(closed.has_value());
        if (!closed) {
            EXPECT_EQ(fmt::format("{}", closed.error()),
                      "receiving from an empty and closed channel");
        }
    });
}

TEST(RuntimeChannel, SendWaitingWaitsForRoomAndGivesUpOnTimeOutOrRequest) {
    auto [tx, rx] = rt::channel<std::string>(1);
    std::atomic<int> taken{0};
    tx.on_take([&] { ++taken; });
    std::string first = "a";
    auto r = tx.send_waiting(first, 1s, [] { return true; });
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->waited);
    EXPECT_EQ(r->queued, 1u);

    // Full: times out and leaves the item with the caller.
    std::string second = "b";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.send_waiting(second, 50ms, [] { return true; }).error(), rt::TrySendError::full);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(second, "b");

    // Room made by the receiver ends the wait. The condition is first asked once the sender
    // found no room, so the reader takes only then.
    std::atomic<bool> sender_waits{false};
    std::thread reader([&rx, &sender_waits] {
        for (int i = 0; i < 5000 && !sender_waits; ++i)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(rx.try_receive().value(), "a");
    });
    r = tx.send_waiting(second, 10s, [&] {
        sender_waits = true;
        return true;
    });
    reader.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->waited);
    EXPECT_EQ(taken.load(), 1);

    // A woken sender whose condition turned false gives up at once.
    std::atomic<bool> keep{true};
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        keep = false;
        tx.wake_senders();
    });
    std::string third = "c";
    const auto woken = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.send_waiting(third, 10s, [&] { return keep.load(); }).error(),
              rt::TrySendError::full);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 5s);

    // Closing wakes a waiting sender too.
    std::thread closer([&rx] {
        std::this_thread::sleep_for(50ms);
        rx.close();
    });
    EXPECT_EQ(tx.send_waiting(third, 10s, [] { return true; }).error(), rt::TrySendError::closed);
    closer.join();
    EXPECT_EQ(rx.try_receive().value(), "b");
    EXPECT_EQ(taken.load(), 2);
}

}  // namespace
