#include "event/reconciler/reconciler.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "event/reconciler/pass.hpp"
#include "platform/log.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace event::reconciler {

namespace {
constexpr const char* kTarget = "event::reconciler";
}

boost::asio::awaitable<void> run_loop(mqtt::publisher::MqttPublisher publisher,
                                      std::string backend_base_url,
                                      platform::runtime::Receiver<Trigger> triggers,
                                      LoopOptions options) {
    using platform::runtime::Deadline;
    using platform::runtime::Interval;
    using platform::runtime::MissedTick;
    using platform::runtime::Select;
    using platform::runtime::TryRecvError;

    const Clock& clock = *options.clock;
    auto loaded = options.state_file ? state::load_from(*options.state_file) : state::load();
    state::CachedState cached = loaded ? std::move(*loaded) : state::CachedState{};
    BackoffMap backoff;

    PassFn pass = options.pass;
    if (!pass) {
        PassOptions pass_options{.clock = &clock, .state_file = options.state_file};
        pass = [&publisher, &backend_base_url, pass_options](
                   state::CachedState& s, BackoffMap& b) -> boost::asio::awaitable<void> {
            co_await run_pass(publisher, backend_base_url, s, b, pass_options);
        };
    }

    auto interval = Interval::create(kPollPeriod, MissedTick::skip, clock);
    if (!interval) {
        LOG_ERROR(kTarget, "cannot start the reconciler timer: {}", interval.error());
        co_return;
    }
    LOG_INFO(kTarget, "app reconciler started (poll {}s, cached revision: {})", kPollPeriod.count(),
             cached.doc.revision.empty() ? std::string("none") : cached.doc.revision);

    Select select(co_await boost::asio::this_coro::executor, clock);
    for (;;) {
        Deadline retry(retry_deadline(backoff, clock.now()));
        const std::size_t woken = co_await select.wait(*interval, triggers, retry);
        if (woken == 1) {
            auto got = triggers.try_receive();
            if (!got) {
                if (got.error() == TryRecvError::closed)
                    co_return;
                continue;
            }
            // Let a burst of triggers settle, then serve them all with one pass.
            co_await platform::runtime::sleep(clock, kSettleTime);
            triggers.drain();
        }
        const Clock::time_point started = clock.now();
        co_await pass(cached, backoff);
        if (const auto moved = rearm_served(backoff, started, clock.now()); moved > 0) {
            LOG_DEBUG(kTarget, "{} due app(s) not reconciled by the last pass; retry moved on",
                      moved);
        }
    }
}

platform::runtime::Sender<Trigger> start_reconciler(mqtt::publisher::MqttPublisher publisher,
                                                    std::string backend_base_url) {
    auto [sender, receiver] = platform::runtime::channel<Trigger>(kTriggerCapacity);
    auto task = [publisher = std::move(publisher), url = std::move(backend_base_url),
                 receiver = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
        co_await run_loop(std::move(publisher), std::move(url), std::move(receiver));
    };
    // Runs for the agent's life, ended with the runtime: nothing joins it.
    (void)platform::runtime::spawn(std::move(task));
    return sender;
}

}  // namespace event::reconciler
