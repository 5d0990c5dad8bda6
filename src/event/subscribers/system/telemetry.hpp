#pragma once
// The device's figures now: operating system, uptime, CPU, memory, swap, disks and networks
// from /proc, /sys, /etc and the C library; temperature from the thermal zones; GPUs from
// `nvidia-smi`; containers from `docker stats`. Collecting never fails: a source that is
// missing or fails leaves its figures at a fixed fallback (0, empty, "unknown", absent).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/models/system.hpp"
#include "event/subscribers/system/host.hpp"
#include "platform/error.hpp"
#include "platform/json/reader.hpp"

namespace event::subscribers::system::telemetry {

using qelvor_core::models::system::ContainerInfo;
using qelvor_core::models::system::GpuInfo;
using qelvor_core::models::system::SystemInfo;

// One line of `docker stats` output (the keys are the engine's template names).
struct DockerStatsLine {
    std::string ID{};
    std::string Name{};
    std::string CPUPerc{};
    std::string MemUsage{};
    std::string MemPerc{};
    std::string NetIO{};
    std::string BlockIO{};
    std::string PIDs{};
    friend bool operator==(const DockerStatsLine&, const DockerStatsLine&) = default;
};
// Object or array form; a missing key leaves its field empty, a non-string value fails.
platform::json::Status json_read(platform::json::Reader& r, DockerStatsLine& out);

// Device name -> (bytes read, bytes written) since boot.
using DiskIoMap = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
// Interface name -> its address texts, in the order the lister reports them.
using InterfaceAddressMap = std::map<std::string, std::vector<std::string>>;

using host::DiskSpace;

// Where the figures come from. The defaults read the running system; tests point `root` at a
// fixture tree and replace the C-library readers.
struct Sources {
    // Root under which /proc, /sys and /etc are read.
    std::filesystem::path root = "/";
    // Found through PATH unless the text holds a "/".
    std::string nvidia_smi = "nvidia-smi";
    std::string docker = "docker";
    // The pause between the two CPU readings that usage is measured over.
    std::chrono::milliseconds cpu_sample_pause{200};
    // A program still running after this long is killed and counts as a failed run, so a
    // stuck engine cannot hold the caller (the main loop) forever.
    std::chrono::milliseconds program_time_limit{30'000};
    // Null members use statvfs under `root`, gethostname and getifaddrs.
    std::function<std::optional<DiskSpace>(const std::string& mount_point)> disk_space{};
    std::function<std::optional<std::string>()> host_name{};
    std::function<InterfaceAddressMap()> interface_ips{};
};

// One full collection. Steps that read the system run on the blocking pool (including the
// CPU pause), then `nvidia-smi` and `docker` run one after the other, awaited on the runtime.
// Always completes with a SystemInfo; the error case is part of the handler contract only.
boost::asio::awaitable<platform::Expected<SystemInfo, qelvor_core::error::Error>> collect_metrics(
    Sources sources = {});

// Everything but GPUs and containers, synchronously (blocks for the CPU pause): gpu absent,
// containers empty.
SystemInfo collect_system_figures(const Sources& sources = {});

// `nvidia-smi` figures; absent when it cannot run, fails or gives no usable line.
boost::asio::awaitable<std::optional<std::vector<GpuInfo>>> collect_gpu_info(Sources sources = {});
// `docker stats` figures; empty when docker cannot run or fails.
boost::asio::awaitable<std::vector<ContainerInfo>> collect_container_stats(Sources sources = {});

// {root}/proc/diskstats; empty when unreadable.
DiskIoMap read_disk_io(const std::filesystem::path& root = "/");
// The first of {root}/sys/class/thermal/thermal_zone0..7/temp within 20..120 degrees; the
// scan stops at the first zone that cannot be read or parsed.
std::optional<float> read_cpu_temperature(const std::filesystem::path& root = "/");
// Every IPv4 and IPv6 address of every interface (loopback and link-local included); empty
// when the interfaces cannot be listed.
InterfaceAddressMap collect_interface_ips();

// 3661 -> "1h 1m 1s"; hours are never folded into days.
std::string format_uptime(std::uint64_t seconds);
// "1.5GiB / 7.6GiB" -> (used, limit) bytes; limit 0 without a "/".
std::pair<std::uint64_t, std::uint64_t> parse_mem_usage(std::string_view text);
// "1.5GiB" -> bytes; a bare number or an unknown unit gives 0.
std::uint64_t parse_docker_size(std::string_view text);

// Parsers of the programs' and files' texts (no I/O).
DiskIoMap parse_disk_io(std::string_view diskstats);
std::optional<std::vector<GpuInfo>> parse_gpu_output(std::string_view output);
std::vector<ContainerInfo> parse_docker_stats(std::string_view output);
ContainerInfo container_from_stats(const DockerStatsLine& line);

// The `docker stats` arguments and the `nvidia-smi` arguments, exactly as passed.
const std::vector<std::string>& docker_stats_args();
const std::vector<std::string>& nvidia_smi_args();

}  // namespace event::subscribers::system::telemetry
