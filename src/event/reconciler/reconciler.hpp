#pragma once
// The desired-apps reconciler: one background task that converges the device's managed
// containers on the backend's document. It runs a pass at start, on every tick of a 300 s grid
// (missed ticks skipped), 2 s after a burst of triggers (the queue drained first, one pass), and
// when the earliest retry time of a failed app comes. Passes never overlap.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "event/reconciler/schedule.hpp"
#include "event/reconciler/state.hpp"
#include "mqtt/publisher.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"

namespace event::reconciler {

// One poke of the reconciler ("apps_state" command).
struct Trigger {};

inline constexpr std::size_t kTriggerCapacity = 8;

// Spawns the reconciler task (detached) and hands back the sending end of its trigger channel.
// Must be called from inside the runtime. Does no I/O itself and cannot fail.
platform::runtime::Sender<Trigger> start_reconciler(mqtt::publisher::MqttPublisher publisher,
                                                    std::string backend_base_url);

// One pass over the task's state.
using PassFn = std::function<boost::asio::awaitable<void>(state::CachedState&, BackoffMap&)>;

struct LoopOptions {
    const Clock* clock = &platform::runtime::steady_clock();
    // The state file; none: state::state_path() at every load and save.
    std::optional<std::filesystem::path> state_file = std::nullopt;
    // In place of run_pass (tests of the schedule).
    PassFn pass = nullptr;
};

// The task body: loads the state, then waits and runs passes until the trigger channel is
// closed (every sender dropped). Saves and logs nothing at its end.
boost::asio::awaitable<void> run_loop(mqtt::publisher::MqttPublisher publisher,
                                      std::string backend_base_url,
                                      platform::runtime::Receiver<Trigger> triggers,
                                      LoopOptions options = {});

}  // namespace event::reconciler
