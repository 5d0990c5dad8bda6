// The reconciler task's schedule on a hand-driven clock: a recording pass stands in for the
// real one, so hours of schedule run in milliseconds.
#include "event/reconciler/reconciler.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "event/reconciler/support.hpp"
#include "mqtt/manager.hpp"
#include "platform/runtime/task.hpp"

namespace reconciler_test {
namespace {

using event::reconciler::AppBackoff;
using event::reconciler::BackoffMap;
using event::reconciler::Trigger;
using event::reconciler::state::CachedState;
using platform::runtime::Sender;
using Duration = platform::runtime::Clock::duration;

mqtt::publisher::MqttPublisher offline_publisher() {
    // Never connected: the loop never publishes with a stand-in pass anyway.
    auto m = mqtt::manager::MqttConnectionManager::create(
        mqtt::config::MqttConfig("tcp://127.0.0.1:1", "loop-test"));
    if (!m)
        throw std::runtime_error("cannot create the MQTT client");
    return mqtt::publisher::MqttPublisher(m->client());
}

// Runs the loop with a pass that records when it ran (on the test clock, from the start) and
// then does what the test asks.
class Loop {
  public:
    using OnPass = std::function<void(std::size_t n, CachedState&, BackoffMap&)>;

    explicit Loop(OnPass on_pass = nullptr) : on_pass_(std::move(on_pass)), t0_(clock.now()) {}

    void start(std::size_t capacity = event::reconciler::kTriggerCapacity) {
        auto [sender, receiver] = platform::runtime::channel<Trigger>(capacity);
        sender_ = std::move(sender);
        event::reconciler::LoopOptions options;
        options.clock = &clock;
        options.state_file = dir_ / "apps_state.json";
        options.pass = [this](CachedState& s, BackoffMap& b) -> asio::awaitable<void> {
            std::size_t n;
            {
                std::lock_guard lock(mutex_);
                passes_.push_back(clock.now() - t0_);
                n = passes_.size();
            }
            if (on_pass_)
                on_pass_(n, s, b);
            while (hold)
                co_await sleep_for(1ms);
        };
        auto task = [publisher = offline_publisher(), receiver = std::move(receiver),
                     options = std::move(options)]() mutable -> asio::awaitable<void> {
            co_await event::reconciler::run_loop(std::move(publisher), "http://127.0.0.1:1",
                                                 std::move(receiver), std::move(options));
        };
        handle_ = platform::runtime::spawn(std::move(task));
    }

    std::vector<Duration> passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    std::size_t count() const { return passes().size(); }
    asio::awaitable<bool> reach(std::size_t n) {
        co_return co_await eventually([this, n] { return count() >= n; });
    }
    // Long enough for a loop that wrongly runs to have done so.
    asio::awaitable<void> settle() { co_await sleep_for(40ms); }
    // Waits until the loop sleeps for exactly `d` from now (the settle time after a trigger).
    asio::awaitable<bool> sleeping_for(Duration d) {
        const auto at = clock.now() + d;
        co_return co_await eventually([this, at] { return clock.asked_for(at); });
    }

    Sender<Trigger>& sender() { return sender_; }
    const platform::runtime::TaskHandle& handle() const { return handle_; }
    const test_support::TempDir& dir() const { return dir_; }

    TestClock clock;
    std::atomic<bool> hold{false};

  private:
    OnPass on_pass_;
    platform::runtime::Clock::time_point t0_;
    test_support::TempDir dir_{"qelvor-loop"};
    mutable std::mutex mutex_;
    std::vector<Duration> passes_;
    Sender<Trigger> sender_;
    platform::runtime::TaskHandle handle_;
};

std::vector<Duration> at(std::initializer_list<std::chrono::milliseconds> list) {
    return std::vector<Duration>(list.begin(), list.end());
}

TEST(ReconcilerLoop, PassAtStartThenOnThe300SecondGrid) {
    LogCapture logs;
    Loop loop;
    run([&]() -> asio::awaitable<void> {
        loop.start();
        EXPECT_TRUE(co_await loop.reach(1));
        loop.clock.advance(299s);
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 1u);
        loop.clock.advance(1s);
        EXPECT_TRUE(co_await loop.reach(2));
        loop.clock.advance(300s);
        EXPECT_TRUE(co_await loop.reach(3));
        co_await loop.settle();
        loop.sender().close();
        EXPECT_TRUE(co_await eventually([&] { return loop.handle().finished(); }));
    });
    EXPECT_EQ(loop.passes(), at({0s, 300s, 600s}));
    const auto lines = logs.entries();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "event::reconciler] app reconciler started (poll 300s, cached revision: none)");
}

TEST(ReconcilerLoop, ALongPassIsFollowedByOnePassThenTheGridAgain) {
    Loop* self = nullptr;
    Loop loop([&](std::size_t n, CachedState&, BackoffMap&) {
        if (n == 1)
            self->clock.advance(700s);  // the first pass takes 700 s
    });
    self = &loop;
    run([&]() -> asio::awaitable<void> {
        loop.start();
        EXPECT_TRUE(co_await loop.reach(2));
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 2u);  // the missed ticks at 300 and 600 are not delivered
        loop.clock.advance(199s);
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 2u);
        loop.clock.advance(1s);
        EXPECT_TRUE(co_await loop.reach(3));
        loop.sender().close();
    });
    EXPECT_EQ(loop.passes(), at({0s, 700s, 900s}));
}

TEST(ReconcilerLoop, ABurstOfTriggersGivesOnePassTwoSecondsAfterTheFirst) {
    Loop loop;
    run([&]() -> asio::awaitable<void> {
        loop.start();
        EXPECT_TRUE(co_await loop.reach(1));
        loop.clock.advance(10s);
        EXPECT_TRUE(loop.sender().try_send(Trigger{}));
        EXPECT_TRUE(co_await loop.sleeping_for(2s));
        for (int i = 0; i < 4; ++i) {
            loop.clock.advance(200ms);
            EXPECT_TRUE(loop.sender().try_send(Trigger{}));
        }
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 1u);
        loop.clock.advance(1200ms);
        EXPECT_TRUE(co_await loop.reach(2));
        // The queued triggers were drained: nothing more until the next tick.
        loop.clock.advance(5s);
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 2u);
        loop.sender().close();
    });
    EXPECT_EQ(loop.passes(), at({0s, 12s}));
}

TEST(ReconcilerLoop, TriggersDuringAPassQueueUpToEightAndGiveOneMorePass) {
    Loop loop;
    run([&]() -> asio::awaitable<void> {
        loop.hold = true;
        loop.start();
        EXPECT_TRUE(co_await loop.reach(1));
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(loop.sender().try_send(Trigger{})) << i;
        const auto ninth = loop.sender().try_send(Trigger{});
        EXPECT_TRUE(!ninth && ninth.error() == platform::runtime::TrySendError::full);
        loop.clock.advance(1s);
        loop.hold = false;
        EXPECT_TRUE(co_await loop.sleeping_for(2s));
        loop.clock.advance(2s);
        EXPECT_TRUE(co_await loop.reach(2));
        loop.clock.advance(10s);
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 2u);
        loop.sender().close();
    });
    EXPECT_EQ(loop.passes(), at({0s, 3s}));
}

TEST(ReconcilerLoop, RetryDeadlineWakesThePassOnceAndIsThenMovedOn) {
    std::vector<AppBackoff> seen;
    const auto base = std::make_shared<platform::runtime::Clock::time_point>();
    Loop loop([&](std::size_t n, CachedState&, BackoffMap& b) {
        if (n == 1) {
            // The first pass fails an app: retry in 30 s.
            b["u1"] = AppBackoff{1, *base + 30s};
        } else {
            // Later passes end before their apps (backend and docker down): nothing clears it.
            seen.push_back(b.at("u1"));
        }
    });
    *base = loop.clock.now();
    run([&]() -> asio::awaitable<void> {
        loop.start();
        EXPECT_TRUE(co_await loop.reach(1));
        loop.clock.advance(29s);
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 1u);
        loop.clock.advance(1s);
        EXPECT_TRUE(co_await loop.reach(2));
        // The served deadline does not wake the loop again...
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 2u);
        // ...it moved to the next back-off step, 60 s after that pass.
        loop.clock.advance(59s);
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 2u);
        loop.clock.advance(1s);
        EXPECT_TRUE(co_await loop.reach(3));
        co_await loop.settle();
        EXPECT_EQ(loop.count(), 3u);
        loop.sender().close();
    });
    EXPECT_EQ(loop.passes(), at({0s, 30s, 90s}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (AppBackoff{1, *base + 30s}));
    EXPECT_EQ(seen[1], (AppBackoff{2, *base + 90s}));
}

TEST(ReconcilerLoop, StartsFromTheStateFileAndEndsWhenTheChannelCloses) {
    std::string revision_seen;
    Loop loop([&](std::size_t, CachedState& s, BackoffMap&) { revision_seen = s.doc.revision; });
    CachedState saved;
    saved.doc.revision = "r1";
    event::reconciler::state::save_to(loop.dir() / "apps_state.json", saved);
    LogCapture logs;
    run([&]() -> asio::awaitable<void> {
        loop.start();
        EXPECT_TRUE(co_await loop.reach(1));
        // Dropping every sender closes the channel.
        loop.sender() = Sender<Trigger>();
        EXPECT_TRUE(co_await eventually([&] { return loop.handle().finished(); }));
    });
    EXPECT_EQ(revision_seen, "r1");
    const auto lines = logs.entries();
    ASSERT_EQ(lines.size(), 1u);  // nothing logged at the end
    EXPECT_EQ(lines[0],
              "event::reconciler] app reconciler started (poll 300s, cached revision: r1)");
}

}  // namespace
}  // namespace reconciler_test
