#pragma once
// System figures at one moment. Written two ways: as a JSON value (the reply to the system
// information commands; floats held as the double of the same value) and as compact JSON
// text appended to a buffer (inside telemetry; floats in their shortest 32-bit form).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/write.hpp"

namespace qelvor_core::models::system {

struct GeneralInfo {
    std::string os_name{};
    std::string os_hostname{};
    std::uint64_t os_uptime = 0;
    std::string os_uptime_display{};
    friend bool operator==(const GeneralInfo&, const GeneralInfo&) = default;
};

struct CpuInfo {
    std::string brand_name{};
    std::uint64_t total_cores = 0;
    float usage_percent = 0;
    std::optional<float> temperature{};
    friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

struct MemoryBlockInfo {
    std::uint64_t total_memory = 0;
    std::uint64_t occupied_memory = 0;
    std::uint64_t free_memory = 0;
    float usage_percent = 0;
    friend bool operator==(const MemoryBlockInfo&, const MemoryBlockInfo&) = default;
};

struct DiskInfo {
    std::string name{};
    std::string mount_point{};
    std::uint64_t total_memory = 0;
    std::uint64_t occupied_memory = 0;
    std::uint64_t free_memory = 0;
    float usage_percent = 0;
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

struct NetworkInterfaceInfo {
    std::string name{};
    std::uint64_t received_bytes = 0;
    std::uint64_t transmitted_bytes = 0;
    std::uint64_t received_packets = 0;
    std::uint64_t transmitted_packets = 0;
    std::vector<std::string> ip_addresses{};
    friend bool operator==(const NetworkInterfaceInfo&, const NetworkInterfaceInfo&) = default;
};

struct GpuInfo {
    std::string brand_name{};
    std::uint64_t total_memory = 0;
    std::uint64_t occupied_memory = 0;
    std::uint64_t free_memory = 0;
    std::optional<float> usage_percent{};
    std::optional<float> temperature{};
    friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct ContainerInfo {
    std::string id{};
    std::string name{};
    float cpu_usage_percent = 0;
    std::uint64_t memory_usage_bytes = 0;
    std::uint64_t memory_limit_bytes = 0;
    float memory_usage_percent = 0;
    std::string net_io{};
    std::string block_io{};
    std::uint32_t pids = 0;
    friend bool operator==(const ContainerInfo&, const ContainerInfo&) = default;
};

struct SystemInfo {
    GeneralInfo general{};
    CpuInfo cpu{};
    std::optional<std::vector<GpuInfo>> gpu{};
    MemoryBlockInfo memory{};
    MemoryBlockInfo swap{};
    std::vector<DiskInfo> disks{};
    std::vector<NetworkInterfaceInfo> networks{};
    std::vector<ContainerInfo> containers{};
    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// JSON values: keys in declaration order, absent optionals left out, non-finite floats null.
nlohmann::ordered_json to_value(const GeneralInfo& v);
nlohmann::ordered_json to_value(const CpuInfo& v);
nlohmann::ordered_json to_value(const MemoryBlockInfo& v);
nlohmann::ordered_json to_value(const DiskInfo& v);
nlohmann::ordered_json to_value(const NetworkInterfaceInfo& v);
nlohmann::ordered_json to_value(const GpuInfo& v);
nlohmann::ordered_json to_value(const ContainerInfo& v);
nlohmann::ordered_json to_value(const SystemInfo& v);

// Compact JSON text, same keys and omissions as to_value; floats in their shortest 32-bit form.
// json_write is found by argument-dependent lookup from platform::json::Writer.
void json_write(platform::json::Writer& w, const GeneralInfo& v);
void json_write(platform::json::Writer& w, const CpuInfo& v);
void json_write(platform::json::Writer& w, const MemoryBlockInfo& v);
void json_write(platform::json::Writer& w, const DiskInfo& v);
void json_write(platform::json::Writer& w, const NetworkInterfaceInfo& v);
void json_write(platform::json::Writer& w, const GpuInfo& v);
void json_write(platform::json::Writer& w, const ContainerInfo& v);
// The same, appended to `out`.
void append_json(std::string& out, const GeneralInfo& v);
void append_json(std::string& out, const CpuInfo& v);
void append_json(std::string& out, const MemoryBlockInfo& v);
void append_json(std::string& out, const DiskInfo& v);
void append_json(std::string& out, const NetworkInterfaceInfo& v);
void append_json(std::string& out, const GpuInfo& v);
void append_json(std::string& out, const ContainerInfo& v);

}  // namespace qelvor_core::models::system
