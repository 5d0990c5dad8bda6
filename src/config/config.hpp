#pragma once
// Settings read once from the environment, and the process-wide device id and access token.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// An HTTPS base URL of the fleet backend, without trailing "/".
inline constexpr std::string_view DEFAULT_BACKEND_BASE_URL = "https://api.qelvor-fleet.com";

// The variables that hold the agent's secrets; child processes never see them.
inline constexpr std::string_view kDeviceTokenVariable = "QELVOR_DEVICE_TOKEN";
inline constexpr std::string_view kRegistryPasswordVariable = "QELVOR_DOCKER_REGISTRY_PASSWORD";

// Whole seconds, unsigned 64-bit.
using Seconds = std::chrono::duration<std::uint64_t>;

struct RegistryOverride {
    std::string registry;  // trailing "/" removed
    std::string username;
    std::string password;

    bool operator==(const RegistryOverride&) const = default;
};

struct Config {
    std::string device_token;      // empty when unset
    std::string backend_base_url;  // without trailing "/"
    std::optional<std::string> broker_uri;
    std::optional<RegistryOverride> registry_override;  // all three variables set and non-empty
    std::optional<Seconds> heartbeat_interval;          // may be zero
    std::optional<Seconds> telemetry_interval;          // may be zero

    // Never fails and logs nothing: unusable values take their fallback.
    static Config from_env();

    bool operator==(const Config&) const = default;
};

// QELVOR_BACKEND_BASE_URL read anew: the default when unset or not UTF-8, trailing "/" removed.
std::string backend_base_url_from_env();

// Removes every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

// "+"? followed by one or more ASCII digits, within 64 bits; anything else is nullopt.
std::optional<std::uint64_t> parse_interval_secs(std::string_view text);

// Process-wide holders: copies out, the empty text before the first set. Safe from any thread.
std::string device_id();
void set_device_id(std::string id);
std::string access_token();
void set_access_token(std::string token);

}  // namespace config
