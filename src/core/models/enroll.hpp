#pragma once
// The answer of the device-token exchange.
#include <cstdint>
#include <optional>
#include <string>

namespace qelvor_core::models::enroll {

struct EnrollRegistry {
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> password;  // secret
    friend bool operator==(const EnrollRegistry&, const EnrollRegistry&) = default;
};

struct EnrollResponse {
    std::string access_token;  // secret
    std::uint64_t expires_in = 0;
    std::string device_id;
    std::string broker_host;
    std::uint16_t broker_port = 0;
    bool broker_tls = false;
    std::optional<std::uint64_t> heartbeat_interval_secs;
    std::optional<std::uint64_t> telemetry_interval_secs;
    std::optional<EnrollRegistry> docker_registry;
    friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

}  // namespace qelvor_core::models::enroll
