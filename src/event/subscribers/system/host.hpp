#pragma once
// The system-information facility: OS release, kernel version, host name, uptime, CPUs and
// their usage, memory and swap, mounted disks with their space, and network interface
// counters. On Linux it reads /proc, /sys and /etc under a root path (tests use fixture
// trees); elsewhere the view is empty and every figure stays at its fallback.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace event::subscribers::system::host {

// The whole file, or its first `limit` bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = std::size_t{4} << 20);
// `absolute` (a path starting with "/") placed under `root`.
std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute);

// Jiffies from the aggregate "cpu" line of /proc/stat.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

struct MemoryFigures {
    std::uint64_t total = 0;
    std::uint64_t used = 0;  // total minus what could be made available
    std::uint64_t free = 0;  // not in use at all
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

struct OsRelease {
    std::optional<std::string> name;
    std::optional<std::string> version;
};

struct MountEntry {
    std::string device;
    std::string mount_point;
    std::string fs_type;
};

struct DiskSpace {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
using DiskSpaceReader = std::function<std::optional<DiskSpace>(const std::string& mount_point)>;

struct Disk {
    std::string name;
    std::string mount_point;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

struct NetworkInterface {
    std::string name;
    std::uint64_t received_bytes = 0;
    std::uint64_t transmitted_bytes = 0;
    std::uint64_t received_packets = 0;
    std::uint64_t transmitted_packets = 0;
};

class View {
  public:
    // Everything loaded, the first CPU reading included.
    static View load(std::filesystem::path root);

    // A new CPU reading; usage is measured between the two latest readings.
    void refresh_cpu();
    void refresh_memory();

    std::uint64_t uptime() const { return uptime_; }
    const std::optional<std::string>& os_name() const { return os_.name; }
    const std::optional<std::string>& os_version() const { return os_.version; }
    const std::optional<std::string>& kernel_version() const { return kernel_; }
    std::size_t cpu_count() const { return cpu_count_; }
    // Brand of the first CPU; empty when the system does not name it.
    const std::string& cpu_brand() const { return cpu_brand_; }
    // Percent over all CPUs between the two latest readings; 0 before the second.
    float cpu_usage() const;
    const MemoryFigures& memory() const { return memory_; }

  private:
    std::filesystem::path root_;
    std::uint64_t uptime_ = 0;
    OsRelease os_;
    std::optional<std::string> kernel_;
    std::size_t cpu_count_ = 0;
    std::string cpu_brand_;
    std::optional<CpuTimes> previous_cpu_;
    std::optional<CpuTimes> latest_cpu_;
    MemoryFigures memory_;
};

// The host name of the system under `root` (gethostname for "/"), invalid UTF-8 replaced.
std::optional<std::string> host_name(const std::filesystem::path& root);

// Mounted disks in mount-table order (pseudo and network file systems left out), with their
// space from `space` (null: statvfs under `root`); a mount whose space cannot be read is left
// out.
std::vector<Disk> list_disks(const std::filesystem::path& root, const DiskSpaceReader& space = {});
// Interfaces in the kernel's order with their running totals.
std::vector<NetworkInterface> list_networks(const std::filesystem::path& root);

// Parsers (no I/O).
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
std::size_t count_cpus(std::string_view proc_stat);
std::string parse_cpu_brand(std::string_view cpuinfo);
MemoryFigures parse_meminfo(std::string_view meminfo);
std::optional<std::uint64_t> parse_uptime(std::string_view proc_uptime);
OsRelease parse_os_release(std::string_view text);
std::vector<MountEntry> parse_mounts(std::string_view mounts);
bool is_disk_mount(const MountEntry& entry);
std::vector<NetworkInterface> parse_net_dev(std::string_view net_dev);

}  // namespace event::subscribers::system::host
