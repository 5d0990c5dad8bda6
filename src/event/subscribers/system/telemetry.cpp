#include "event/subscribers/system/telemetry.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "event/subscribers/system/scan.hpp"
#include "platform/error.hpp"
#include "platform/process/async.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers::system::telemetry {

namespace models = qelvor_core::models::system;
namespace process = platform::process;
using platform::text::trim;

namespace {

using scan::saturating_mul;
using scan::saturating_sub;

// Captured output per stream beyond this is dropped (a screenful per container is far less).
constexpr std::size_t max_program_output = std::size_t{8} << 20;

// An unsigned decimal integer with an optional leading "+", fitting in T.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
    return platform::text::ascii::parse_decimal<T>(s, platform::text::ascii::Plus::allowed);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
    return platform::text::ascii::parse_decimal<std::int32_t>(s,
                                                              platform::text::ascii::Plus::allowed);
}

// A decimal floating-point text (optional sign, exponent, inf and nan as words).
template <typename T>
std::optional<T> parse_float(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-'))
            return std::nullopt;
    }
    if (s.empty())
        return std::nullopt;
    T v{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ptr != s.data() + s.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range: overflow to infinity, underflow to zero, as a decimal reading would.
        bool negative = s.front() == '-';
        bool tiny = s.find_first_of("eE") != std::string_view::npos &&
                    s.find('-', s.find_first_of("eE")) != std::string_view::npos;
        if (tiny)
            return negative ? -T(0) : T(0);
        return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    if (ec != std::errc{})
        return std::nullopt;
    return v;
}

// Fraction dropped; negative or NaN gives 0, too large the largest value.
std::uint64_t double_to_u64(double v) {
    if (!(v > 0))
        return 0;
    if (v >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

float percent(std::uint64_t part, std::uint64_t total) {
    if (total == 0)
        return 0;
    return static_cast<float>(static_cast<double>(part) / static_cast<double>(total) * 100.0);
}

// Lines ending at "\n", a "\r" before it dropped; no empty line after a final "\n".
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::optional<float> parse_percent(std::string_view text) {
    while (!text.empty() && text.back() == '%')
        text.remove_suffix(1);
    return parse_float<float>(trim(text));
}

// Runs a program on the runtime with standard input inherited, standard output captured and
// standard error dropped, within `limit`. Its standard output when it ends with success;
// nullopt when it cannot start, fails or is cut off (and killed).
boost::asio::awaitable<std::optional<std::string>> run_program(std::string program,
                                                               std::vector<std::string> args,
                                                               std::chrono::milliseconds limit) {
    process::Command cmd(std::move(program), std::move(args));
    cmd.stdin_mode = process::Stdio::inherit;
    cmd.stdout_mode = process::Stdio::pipe;
    cmd.stderr_mode = process::Stdio::null;
    process::RunOptions options;
    options.max_capture = max_program_output;
    options.time_limit = limit;
    options.kill_on_cancel = true;
    auto out = co_await process::run_async(std::move(cmd), std::move(options));
    if (!out || out->timed_out || !out->status.success())
        co_return std::nullopt;
    co_return std::move(out->stdout_data);
}

}  // namespace

// --- the docker stats line --------------------------------------------------------------------

platform::json::Status json_read(platform::json::Reader& r, DockerStatsLine& out) {
    using platform::json::defaulted;
    return r.record("DockerStatsLine", {{"ID", out.ID, defaulted},
                                        {"Name", out.Name, defaulted},
                                        {"CPUPerc", out.CPUPerc, defaulted},
                                        {"MemUsage", out.MemUsage, defaulted},
                                        {"MemPerc", out.MemPerc, defaulted},
                                        {"NetIO", out.NetIO, defaulted},
                                        {"BlockIO", out.BlockIO, defaulted},
                                        {"PIDs", out.PIDs, defaulted}});
}

const std::vector<std::string>& docker_stats_args() {
    static const std::vector<std::string> args{
        "stats", "--no-stream", "--format",
        R"({"ID":"{{.ID}}","Name":"{{.Name}}","CPUPerc":"{{.CPUPerc}}","MemUsage":"{{.MemUsage}}",)"
        R"("MemPerc":"{{.MemPerc}}","NetIO":"{{.NetIO}}","BlockIO":"{{.BlockIO}}","PIDs":"{{.PIDs}}"})"};
    return args;
}

const std::vector<std::string>& nvidia_smi_args() {
    static const std::vector<std::string> args{
        "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,"
        "temperature.gpu",
        "--format=csv,noheader,nounits"};
    return args;
}

// --- parsers ----------------------------------------------------------------------------------

std::string format_uptime(std::uint64_t seconds) {
    std::uint64_t hours = seconds / 3600;
    std::uint64_t minutes = (seconds % 3600) / 60;
    std::uint64_t secs = seconds % 60;
    std::string out;
    if (seconds >= 3600)
        out += fmt::format("{}h", hours);
    if (seconds % 3600 >= 60) {
        if (!out.empty())
            out += ' ';
        out += fmt::format("{}m", minutes);
    }
    if (secs != 0 || out.empty()) {
        if (!out.empty())
            out += ' ';
        out += fmt::format("{}s", secs);
    }
    return out;
}

std::uint64_t parse_docker_size(std::string_view text) {
    std::string s;
    for (char c : trim(text))
        if (c != ',')
            s.push_back(c);
    std::size_t unit_at = 0;
    while (unit_at < s.size() && ((s[unit_at] >= '0' && s[unit_at] <= '9') || s[unit_at] == '.'))
        ++unit_at;
    if (unit_at == s.size())
        return 0;
    std::string_view sv(s);
    double number = parse_float<double>(trim(sv.substr(0, unit_at))).value_or(0);
    std::string_view unit = trim(sv.substr(unit_at));

    struct Row {
        std::string_view unit;
        double factor;
    };
    // Docker writes memory in binary units (KiB, MiB, ...) and I/O in decimal ones (kB, MB, ...).
    static constexpr Row table[] = {
        {"B", 1.0},
        {"kB", 1e3},
        {"KB", 1e3},
        {"KiB", 1024.0},
        {"MB", 1e6},
        {"GB", 1e9},
        {"TB", 1099511627776.0},
        {"MiB", 1048576.0},
        {"GiB", 1073741824.0},
        {"TiB", 1099511627776.0},
    };
    for (const Row& row : table)
        if (row.unit == unit)
            return double_to_u64(number * row.factor);
    return 0;
}

std::pair<std::uint64_t, std::uint64_t> parse_mem_usage(std::string_view text) {
    std::size_t slash = text.find('/');
    std::uint64_t used = parse_docker_size(trim(text.substr(0, slash)));
    if (slash == std::string_view::npos)
        return {used, 0};
    std::string_view rest = text.substr(slash + 1);
    return {used, parse_docker_size(trim(rest.substr(0, rest.find('/'))))};
}

DiskIoMap parse_disk_io(std::string_view diskstats) {
    DiskIoMap out;
    for_each_line(diskstats, [&](std::string_view line) {
        std::array<std::string_view, 10> f{};
        std::size_t n = 0;
        platform::text::ascii::for_each_token(line, platform::text::ascii::kCSpace,
                                              [&](std::string_view token) {
                                                  if (n < f.size())
                                                      f[n] = token;
                                                  ++n;
                                              });
        if (n < 10)
            return;
        std::uint64_t read = saturating_mul(parse_unsigned<std::uint64_t>(f[5]).value_or(0), 512);
        std::uint64_t written =
            saturating_mul(parse_unsigned<std::uint64_t>(f[9]).value_or(0), 512);
        out.insert_or_assign(std::string(f[2]), std::pair{read, written});
    });
    return out;
}

std::optional<std::vector<GpuInfo>> parse_gpu_output(std::string_view output) {
    std::string text = platform::text::from_utf8_lossy(output);
    std::vector<GpuInfo> gpus;
    for_each_line(text, [&](std::string_view line) {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (true) {
            std::size_t comma = line.find(',', start);
            fields.push_back(trim(line.substr(start, comma - start)));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        if (fields.size() < 5)
            return;
        auto mib = [](std::string_view f) {
            return saturating_mul(parse_unsigned<std::uint64_t>(f).value_or(0), 1048576);
        };
        auto small = [&](std::size_t i) -> std::optional<float> {
            if (fields.size() <= i)
                return std::nullopt;
            auto v = parse_unsigned<std::uint32_t>(fields[i]);
            if (!v)
                return std::nullopt;
            return static_cast<float>(*v);
        };
        GpuInfo g;
        g.brand_name = std::string(fields[1]);
        g.total_memory = mib(fields[2]);
        g.occupied_memory = mib(fields[3]);
        g.free_memory = mib(fields[4]);
        g.usage_percent = small(5);
        g.temperature = small(6);
        gpus.push_back(std::move(g));
    });
    if (gpus.empty())
        return std::nullopt;
    return gpus;
}

ContainerInfo container_from_stats(const DockerStatsLine& line) {
    ContainerInfo c;
    c.id = line.ID;
    c.name = line.Name;
    c.cpu_usage_percent = parse_percent(line.CPUPerc).value_or(0);
    auto [used, limit] = parse_mem_usage(line.MemUsage);
    c.memory_usage_bytes = used;
    c.memory_limit_bytes = limit;
    c.memory_usage_percent = parse_percent(line.MemPerc).value_or(0);
    c.net_io = line.NetIO;
    c.block_io = line.BlockIO;
    c.pids = parse_unsigned<std::uint32_t>(trim(line.PIDs)).value_or(0);
    return c;
}

std::vector<ContainerInfo> parse_docker_stats(std::string_view output) {
    std::string text = platform::text::from_utf8_lossy(output);
    std::vector<ContainerInfo> out;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty())
            return;
        auto record = platform::json::read_record<DockerStatsLine>(line);
        if (!record)
            return;
        out.push_back(container_from_stats(*record));
    });
    return out;
}

// --- readers ----------------------------------------------------------------------------------

DiskIoMap read_disk_io(const std::filesystem::path& root) {
    auto text = host::read_file(host::under(root, "/proc/diskstats"));
    if (!text)
        return {};
    return parse_disk_io(*text);
}

std::optional<float> read_cpu_temperature(const std::filesystem::path& root) {
    for (int zone = 0; zone <= 7; ++zone) {
        auto text = host::read_file(
            host::under(root, fmt::format("/sys/class/thermal/thermal_zone{}/temp", zone)), 4096);
        if (!text)
            return std::nullopt;
        auto milli = parse_i32(trim(*text));
        if (!milli)
            return std::nullopt;
        if (*milli >= 20000 && *milli <= 120000)
            return static_cast<float>(*milli) / 1000.0f;
    }
    return std::nullopt;
}

InterfaceAddressMap collect_interface_ips() {
    InterfaceAddressMap out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr)
            continue;
        std::array<char, INET6_ADDRSTRLEN> text{};
        const char* ok = nullptr;
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            ok = ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            ok = ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
        }
        if (ok == nullptr)
            continue;
        out[platform::text::from_utf8_lossy(a->ifa_name)].emplace_back(text.data());
    }
    ::freeifaddrs(list);
    return out;
}

// --- collection -------------------------------------------------------------------------------

SystemInfo collect_system_figures(const Sources& sources) {
    host::View view = host::View::load(sources.root);
    std::this_thread::sleep_for(sources.cpu_sample_pause);
    view.refresh_cpu();
    view.refresh_memory();

    SystemInfo info;
    info.general.os_name = fmt::format("{} {} ({})", view.os_name().value_or("unknown"),
                                       view.os_version().value_or("unknown"),
                                       view.kernel_version().value_or("unknown"));
    std::optional<std::string> name =
        sources.host_name ? sources.host_name() : host::host_name(sources.root);
    info.general.os_hostname = name ? platform::text::from_utf8_lossy(*name) : "unknown";
    info.general.os_uptime = view.uptime();
    info.general.os_uptime_display = format_uptime(view.uptime());

    info.cpu.brand_name = view.cpu_count() > 0 ? view.cpu_brand() : "unknown";
    info.cpu.total_cores = view.cpu_count();
    info.cpu.usage_percent = view.cpu_usage();
    info.cpu.temperature = read_cpu_temperature(sources.root);

    const host::MemoryFigures& mem = view.memory();
    info.memory.total_memory = mem.total;
    info.memory.occupied_memory = mem.used;
    info.memory.free_memory = mem.free;
    info.memory.usage_percent = percent(mem.used, mem.total);

    std::uint64_t swap_used = saturating_sub(mem.swap_total, mem.swap_free);
    info.swap.total_memory = mem.swap_total;
    info.swap.occupied_memory = swap_used;
    info.swap.free_memory = saturating_sub(mem.swap_total, swap_used);
    info.swap.usage_percent = percent(swap_used, mem.swap_total);

    DiskIoMap io = read_disk_io(sources.root);
    for (host::Disk& d : host::list_disks(sources.root, sources.disk_space)) {
        models::DiskInfo disk;
        std::string_view key = d.name;
        if (key.starts_with("/dev/"))
            key.remove_prefix(5);
        if (auto it = io.find(std::string(key)); it != io.end()) {
            disk.read_bytes = it->second.first;
            disk.write_bytes = it->second.second;
        }
        std::uint64_t occupied = saturating_sub(d.total, d.available);
        disk.name = std::move(d.name);
        disk.mount_point = std::move(d.mount_point);
        disk.total_memory = d.total;
        disk.free_memory = d.available;
        disk.occupied_memory = occupied;
        disk.usage_percent = percent(occupied, d.total);
        info.disks.push_back(std::move(disk));
    }

    InterfaceAddressMap ips =
        sources.interface_ips ? sources.interface_ips() : collect_interface_ips();
    for (host::NetworkInterface& n : host::list_networks(sources.root)) {
        models::NetworkInterfaceInfo net;
        if (auto it = ips.find(n.name); it != ips.end())
            net.ip_addresses = it->second;
        net.name = std::move(n.name);
        net.received_bytes = n.received_bytes;
        net.transmitted_bytes = n.transmitted_bytes;
        net.received_packets = n.received_packets;
        net.transmitted_packets = n.transmitted_packets;
        info.networks.push_back(std::move(net));
    }
    return info;
}

boost::asio::awaitable<std::optional<std::vector<GpuInfo>>> collect_gpu_info(Sources sources) {
    auto out =
        co_await run_program(sources.nvidia_smi, nvidia_smi_args(), sources.program_time_limit);
    if (!out)
        co_return std::nullopt;
    co_return parse_gpu_output(*out);
}

boost::asio::awaitable<std::vector<ContainerInfo>> collect_container_stats(Sources sources) {
    auto out =
        co_await run_program(sources.docker, docker_stats_args(), sources.program_time_limit);
    if (!out)
        co_return std::vector<ContainerInfo>{};
    co_return parse_docker_stats(*out);
}

boost::asio::awaitable<platform::Expected<SystemInfo, qelvor_core::error::Error>> collect_metrics(
    Sources sources) {
    // The reads and the CPU pause block: one job on the blocking pool while this task waits.
    // The programs are awaited on the runtime, nvidia-smi first, then docker.
    auto job = [&sources] { return collect_system_figures(sources); };
    SystemInfo info = co_await platform::runtime::blocking(job);
    info.gpu = co_await collect_gpu_info(sources);
    info.containers = co_await collect_container_stats(sources);
    co_return info;
}

}  // namespace event::subscribers::system::telemetry
