#pragma once
// The payloads the agent publishes over MQTT. Written only, in compact JSON text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/system.hpp"

namespace qelvor_core::models::mqtt {

// The answer to one command.
struct ReplyPayload {
    std::optional<std::string> id{};  // the request id; "id" left out when absent
    std::string device_id{};
    std::string action{};
    bool success = false;
    nlohmann::ordered_json message{};
};

// Progress of a long-running command.
struct CommandStatusPayload {
    std::optional<std::string> message_id{};  // the request id
    std::string device_id{};
    std::string action{};
    std::string status{};  // "pending", "running" or "failed"
    std::optional<nlohmann::ordered_json> message{};
};

struct Heartbeat {
    std::string device_id{};
    std::string hostname{};
    std::uint64_t timestamp = 0;
};

struct Telemetry {
    std::string device_id{};
    std::uint64_t timestamp = 0;
    system::GeneralInfo general{};
    system::CpuInfo cpu{};
    system::MemoryBlockInfo memory{};
    system::MemoryBlockInfo swap{};
    std::vector<system::DiskInfo> disks{};
    std::vector<system::NetworkInterfaceInfo> networks{};
    std::optional<std::vector<system::GpuInfo>> gpu{};  // after "networks", unlike SystemInfo
    std::vector<system::ContainerInfo> containers{};
};

// Compact JSON text.
std::string to_json(const ReplyPayload& v);
std::string to_json(const CommandStatusPayload& v);
std::string to_json(const Heartbeat& v);
std::string to_json(const Telemetry& v);

// The command status as a JSON value (same keys and order as its text).
nlohmann::ordered_json to_value(const CommandStatusPayload& v);

}  // namespace qelvor_core::models::mqtt
