#pragma once
// The main task after start-up: one event at a time among the next message, the heartbeat,
// telemetry and token-refresh ticks and the interrupt, none with priority.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "agent/inline_command.hpp"
#include "event/publishers/system/authentication.hpp"
#include "event/reconciler/reconciler.hpp"
#include "mqtt/manager.hpp"
#include "platform/error.hpp"
#include "platform/runtime/interval.hpp"

namespace qelvor_client {

inline constexpr std::string_view kVersion = "0.17.3";

struct LoopState {
    std::string device_id;
    std::string hostname;
    const event::publishers::system::authentication::Enroller& enroller;
    std::chrono::steady_clock::time_point refresh_at;
    mqtt::manager::MqttConnectionManager manager;
    mqtt::manager::MessageStream stream;
    platform::runtime::Sender<event::reconciler::Trigger> reconcile_trigger;
    std::string heartbeat_topic;
    std::string telemetry_topic;
    platform::runtime::Interval refresh;
    platform::runtime::Interval heartbeat;
    platform::runtime::Interval telemetry;
    // An inline command still running after this long is cut short and answered as failed.
    std::chrono::milliseconds inline_time_limit = kInlineCommandTimeLimit;
};

// Runs until the interrupt or a failure of the message stream; then disconnects. Success when
// the disconnect succeeds.
boost::asio::awaitable<platform::Result<void>> run_main_loop(LoopState state);

// now + seconds, saturating at the latest representable time point.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t seconds);

}  // namespace qelvor_client
