#pragma once
// Every message from the command topic: logged with its secrets masked, its action derived,
// then either a reconciler poke, a detached task for a long-running command, or an inline
// command answered before the main loop goes on.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/payload_mask.hpp"
#include "event/reconciler/reconciler.hpp"
#include "event/subscribers/commands.hpp"
#include "mqtt/manager.hpp"
#include "mqtt/publisher.hpp"
#include "platform/runtime/interrupt.hpp"

namespace qelvor_client {

struct IntakeContext {
    std::string device_id;
    mqtt::manager::MqttConnectionManager& manager;
    platform::runtime::Sender<event::reconciler::Trigger>& reconcile_trigger;
    // Watched while an inline command runs (run_watched).
    platform::runtime::Interrupt& interrupt;
    std::chrono::milliseconds inline_time_limit;
};

// False when SIGINT or SIGTERM cut an inline command short: the agent is to shut down (the
// command gets no reply).
boost::asio::awaitable<bool> handle_message(IntakeContext& ctx,
                                            mqtt::manager::ReceivedMessage message);

// One long-running command in its own task: "pending", the handler, the final status, the
// reply, each published best-effort and in that order. The handler is found in `commands`.
boost::asio::awaitable<void> run_async_command(
    std::string device_id, std::string action, std::string payload,
    std::optional<std::string> request_id, mqtt::publisher::MqttPublisher publisher,
    std::span<const event::subscribers::Command> commands = event::subscribers::command_table());

// The request id: the payload's "id" member when it is a JSON string.
std::optional<std::string> request_id_of(std::string_view payload);

bool is_long_running(std::string_view canonical_action);

}  // namespace qelvor_client
