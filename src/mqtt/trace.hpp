#pragma once
// The MQTT library's trace output joined to our log under the target "paho_mqtt_c", with
// passwords and message payloads masked.
#include <cstdint>
#include <string>
#include <string_view>

namespace mqtt::trace {

inline constexpr const char* kTarget = "paho_mqtt_c";

// Once per process, before the first client is created: the library's trace level follows the
// most detailed log level enabled for the target (trace: 1, debug or info: 2, warn: 5,
// error: 6); nothing is registered when the target is off.
void install_once();
// The same at any time, from the log filter as it is now.
void apply_log_level();

// Passwords in use, masked wherever they would show in a trace line; keyed by client.
void remember_secret(std::uint64_t client, std::string secret);
void forget_secret(std::uint64_t client);

// A trace line as it is logged: payloads of PUBLISH lines cut off after their length, every
// remembered secret replaced by "***", trailing line ends removed.
std::string mask(std::string_view line);

}  // namespace mqtt::trace
