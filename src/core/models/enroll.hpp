#pragma once
// The answer of the device-token exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/json/reader.hpp"

namespace qelvor_core::models::enroll {

struct EnrollRegistry {
    std::string url{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};  // secret
    friend bool operator==(const EnrollRegistry&, const EnrollRegistry&) = default;
};

struct EnrollResponse {
    std::string access_token{};  // secret
    std::uint64_t expires_in = 0;
    std::string device_id{};
    std::string broker_host{};
    std::uint16_t broker_port = 0;
    bool broker_tls = false;
    std::optional<std::uint64_t> heartbeat_interval_secs{};
    std::optional<std::uint64_t> telemetry_interval_secs{};
    std::optional<EnrollRegistry> docker_registry{};
    friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

platform::json::Status json_read(platform::json::Reader& r, EnrollRegistry& out);
platform::json::Status json_read(platform::json::Reader& r, EnrollResponse& out);
// The body of a successful token exchange.
platform::json::Result<EnrollResponse> read_enroll_response(std::string_view text);
platform::json::Result<EnrollResponse> read_enroll_response(const platform::Bytes& body);

}  // namespace qelvor_core::models::enroll
