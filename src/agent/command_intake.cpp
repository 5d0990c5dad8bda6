#include "agent/command_intake.hpp"

#include "agent/inline_command.hpp"
#include "core/models/mqtt.hpp"
#include "event/subscribers/action.hpp"
#include "event/subscribers/commands.hpp"
#include "event/subscribers/execute.hpp"
#include "mqtt/topics.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/secrets.hpp"
#include "platform/json/write.hpp"
#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text/utf8.hpp"

namespace qelvor_client {
namespace {

constexpr std::string_view kTarget = "qelvor_client";

using platform::json::Value;
using qelvor_core::models::mqtt::CommandStatusPayload;
using qelvor_core::models::mqtt::ReplyPayload;

struct Outcome {
    bool success;
    Value message;
};

// Every string of a message with the registered secrets scrubbed: a handler's result may
// quote what a library made of the payload.
void scrub_strings(Value& v) {
    if (v.is_string()) {
        v = platform::log::scrub(v.get_ref<const std::string&>());
    } else if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            Value item = std::move(it.value());
            scrub_strings(item);
            out[platform::log::scrub(it.key())] = std::move(item);
        }
        v = std::move(out);
    } else if (v.is_array()) {
        for (auto& e : v)
            scrub_strings(e);
    }
}

// The command's secrets, registered while it runs: whatever text leaves for it is scrubbed.
platform::log::SecretScope secrets_of(std::string_view payload, std::string_view action) {
    return platform::log::SecretScope(
        payload_secrets(payload, event::subscribers::canonical_action(action)));
}

Outcome outcome_of(event::subscribers::HandlerResult result) {
    if (result) {
        scrub_strings(*result);
        return {true, std::move(*result)};
    }
    // An error may quote a camera URL: its userinfo goes to no log line, status or reply.
    const std::string error =
        platform::log::scrub(platform::json::secrets::mask_urls(result.error().display()));
    LOG_WARN("event::subscribers", "Command failed: {}", platform::log::clip(error));
    Value message = Value::object();
    message["error"] = error;
    return {false, std::move(message)};
}

ReplyPayload reply_of(const std::string& device_id, const std::string& action,
                      const std::optional<std::string>& request_id, const Outcome& outcome) {
    ReplyPayload reply;
    reply.id = request_id;
    reply.device_id = device_id;
    reply.action = action;
    reply.success = outcome.success;
    reply.message = outcome.message;
    return reply;
}

CommandStatusPayload status_of(const std::string& device_id, const std::string& action,
                               const std::optional<std::string>& request_id, std::string status,
                               std::optional<Value> message) {
    CommandStatusPayload s;
    s.message_id = request_id;
    s.device_id = device_id;
    s.action = action;
    s.status = std::move(status);
    s.message = std::move(message);
    return s;
}

}  // namespace

std::optional<std::string> request_id_of(std::string_view payload) {
    auto value = platform::json::read_value(payload);
    if (!value || !value->is_object())
        return std::nullopt;
    auto it = value->find("id");
    if (it == value->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool is_long_running(std::string_view action) {
    const auto* command = event::subscribers::find_command(action);
    return command && command->long_running;
}

boost::asio::awaitable<void> run_async_command(
    std::string device_id, std::string action, std::string payload,
    std::optional<std::string> request_id, mqtt::publisher::MqttPublisher publisher,
    std::span<const event::subscribers::Command> commands) {
    const std::string status_topic = mqtt::topics::downstream_topic(device_id, action);
    const std::string reply_topic = mqtt::topics::upstream_reply_topic(device_id, action);
    const platform::log::SecretScope secrets = secrets_of(payload, action);

    // Each published value is named before its co_await (g++ 12 may destroy a temporary of the
    // same full expression twice).
    Value pending = qelvor_core::models::mqtt::to_value(
        status_of(device_id, action, request_id, "pending", std::nullopt));
    co_await publisher.publish_json(status_topic, std::move(pending), 1);
    LOG_INFO(kTarget, "Dispatching async command: {}", action);
    auto handler = event::subscribers::execute(commands, action, std::move(payload));
    auto result = co_await std::move(handler);
    const Outcome outcome = outcome_of(std::move(result));
    if (outcome.success) {
        LOG_INFO(kTarget, "[{}] async succeeded", action);
    } else {
        LOG_ERROR(kTarget, "[{}] async failed: {}", action,
                  platform::log::clip(platform::json::dump(outcome.message)));
    }
    Value final_status = qelvor_core::models::mqtt::to_value(status_of(
        device_id, action, request_id, outcome.success ? "running" : "failed", outcome.message));
    co_await publisher.publish_json(status_topic, std::move(final_status), 1);
    std::string reply;
    try {
        reply =
            qelvor_core::models::mqtt::to_json(reply_of(device_id, action, request_id, outcome));
    } catch (const std::exception&) {
        co_return;
    }
    auto reply_bytes = platform::Bytes::copy_from(reply);
    co_await publisher.publish(reply_topic, std::move(reply_bytes), 1);
}

boost::asio::awaitable<bool> handle_message(IntakeContext& ctx,
                                            mqtt::manager::ReceivedMessage message) {
    const std::string payload = platform::text::from_utf8_lossy(message.payload.as_text());
    auto action = mqtt::topics::extract_action(message.topic, ctx.device_id);
    // Masked as the record its handler will read, array form included.
    const std::string record_of = action ? event::subscribers::canonical_action(*action) : "";
    const platform::log::SecretScope secrets(payload_secrets(payload, record_of));
    LOG_INFO(kTarget, "Received on '{}': {}", message.topic,
             platform::log::clip(masked_payload(payload, record_of)));

    if (!action) {
        LOG_WARN(kTarget, "Could not extract action from topic: {}", message.topic);
        co_return true;
    }
    if (*action == "apps_state") {
        // A full channel already holds passes to come; a closed one has no reconciler to ask.
        ctx.reconcile_trigger.try_send(event::reconciler::Trigger{}).discard();
        co_return true;
    }
    auto request_id = request_id_of(payload);

    // Decided on the name dispatch will use, so "camera_snapshot " cannot run inside the loop.
    if (is_long_running(event::subscribers::canonical_action(*action))) {
        platform::runtime::spawn(
            run_async_command(ctx.device_id, *action, payload, std::move(request_id),
                              mqtt::publisher::MqttPublisher(ctx.manager.client())));
        co_return true;
    }

    LOG_INFO(kTarget, "Dispatching command: {}", *action);
    auto handler = event::subscribers::execute(*action, payload);
    auto watched = co_await run_watched(std::move(handler), ctx.interrupt, ctx.inline_time_limit);
    if (!watched)
        co_return false;
    Outcome outcome = outcome_of(std::move(*watched));
    if (outcome.success) {
        LOG_INFO(kTarget, "[{}] succeeded: {}", *action,
                 platform::log::clip(platform::json::dump(outcome.message)));
    } else {
        LOG_ERROR(kTarget, "[{}] failed: {}", *action,
                  platform::log::clip(platform::json::dump(outcome.message)));
    }
    std::string reply;
    try {
        reply = qelvor_core::models::mqtt::to_json(
            reply_of(ctx.device_id, *action, request_id, outcome));
    } catch (const std::exception& e) {
        Value fallback = Value::object();
        fallback["error"] = platform::log::scrub(e.what());
        reply = platform::json::dump(fallback);
    }
    const std::string reply_topic = mqtt::topics::upstream_reply_topic(ctx.device_id, *action);
    auto reply_bytes = platform::Bytes::copy_from(reply);
    auto sent = co_await ctx.manager.publish(reply_topic, std::move(reply_bytes), 1, false);
    if (sent) {
        LOG_INFO(kTarget, "Reply sent on {}", reply_topic);
    } else {
        LOG_ERROR(kTarget, "Failed to publish reply on {}: {}", reply_topic,
                  sent.error().display());
    }
    co_return true;
}

}  // namespace qelvor_client
