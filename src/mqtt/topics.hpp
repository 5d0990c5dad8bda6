#pragma once
// The agent's MQTT topic layout. The device id is inserted unchanged, without escaping.
#include <optional>
#include <string>
#include <string_view>

namespace mqtt::topics {

// "/device/{id}/message/up/+/": the subscription for commands.
std::string upstream_wildcard(std::string_view device_id);
// "/device/{id}/message/up/{action}/reply".
std::string upstream_reply_topic(std::string_view device_id, std::string_view action);
// "/device/{id}/message/down/{kind}/": command status, heartbeat, telemetry, apps_state.
std::string downstream_topic(std::string_view device_id, std::string_view kind);

// The action of a command topic "/device/{id}/message/up/{action}/": the rest after the prefix,
// trimmed of Unicode white space, trailing "/" removed, ASCII lower-cased, ".", "-" and "/"
// turned into "_". None for another prefix or an empty result.
std::optional<std::string> extract_action(std::string_view topic, std::string_view device_id);

}  // namespace mqtt::topics
