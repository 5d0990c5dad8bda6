#include "event/subscribers/system/host.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "event/subscribers/system/scan.hpp"
#include "platform/fd.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers::system::host {

namespace {

using platform::text::ascii::kCSpace;
using scan::saturating_mul;
using scan::saturating_sub;

// Splits at runs of ASCII white space.
template <typename F>
void for_each_token(std::string_view line, F&& f) {
    platform::text::ascii::for_each_token(line, kCSpace, f);
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        f(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::uint64_t to_u64(std::string_view token) {
    return platform::text::ascii::parse_decimal<std::uint64_t>(token).value_or(0);
}

std::string_view trim_ascii(std::string_view s) {
    return platform::text::ascii::trim(s, kCSpace);
}

// Undoes the octal escapes of the mount table ("\040" for a blank).
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto octal = [](char c) { return c >= '0' && c <= '7'; };
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
            octal(s[i + 3])) {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            if (v < 256) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The value of an os-release assignment: quotes removed, shell escapes undone.
std::string os_release_value(std::string_view v) {
    v = trim_ascii(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char quote = v.front();
        v = v.substr(1, v.size() - 2);
        if (quote == '\'')
            return std::string(v);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) {
                char n = v[i + 1];
                if (n == '"' || n == '\\' || n == '$' || n == '`') {
                    out.push_back(n);
                    ++i;
                    continue;
                }
            }
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::string out;
    std::array<char, 16384> buf{};
    bool failed = false;
    while (out.size() < limit) {
        std::size_t want = std::min(buf.size(), limit - out.size());
        ssize_t n = ::read(fd.get(), buf.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        if (n == 0)
            break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (failed)
        return std::nullopt;
    return out;
}

std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute) {
    while (!absolute.empty() && absolute.front() == '/')
        absolute.remove_prefix(1);
    if (absolute.empty())
        return root;
    return root / std::filesystem::path(std::string(absolute));
}

// --- parsers ----------------------------------------------------------------------------------

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
    std::optional<CpuTimes> out;
    for_each_line(proc_stat, [&](std::string_view line) {
        if (out || !line.starts_with("cpu "))
            return;
        // user nice system idle iowait irq softirq steal (guest time is already in user)
        std::array<std::uint64_t, 8> v{};
        std::size_t n = 0;
        bool first = true;
        for_each_token(line, [&](std::string_view tok) {
            if (first) {
                first = false;
                return;
            }
            if (n < v.size())
                v[n++] = to_u64(tok);
        });
        if (n < 4)
            return;
        std::uint64_t idle = v[3] + v[4];
        std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        out = CpuTimes{busy, busy + idle};
    });
    return out;
}

std::size_t count_cpus(std::string_view proc_stat) {
    std::size_t n = 0;
    for_each_line(proc_stat, [&](std::string_view line) {
        if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9')
            ++n;
    });
    return n;
}

std::string parse_cpu_brand(std::string_view cpuinfo) {
    // x86 names it "model name"; older ARM kernels "Processor", MIPS "cpu model".
    static constexpr std::array<std::string_view, 3> keys{"model name", "Processor", "cpu model"};
    for (std::string_view key : keys) {
        std::optional<std::string> found;
        for_each_line(cpuinfo, [&](std::string_view line) {
            if (found)
                return;
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                return;
            if (trim_ascii(line.substr(0, colon)) == key)
                found = platform::text::from_utf8_lossy(trim_ascii(line.substr(colon + 1)));
        });
        if (found)
            return *found;
    }
    return {};
}

MemoryFigures parse_meminfo(std::string_view meminfo) {
    std::optional<std::uint64_t> total, free, available, buffers, cached, reclaimable, shmem,
        swap_total, swap_free;
    for_each_line(meminfo, [&](std::string_view line) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view key = line.substr(0, colon);
        std::uint64_t value = 0;
        int i = 0;
        std::uint64_t unit = 1;
        for_each_token(line.substr(colon + 1), [&](std::string_view tok) {
            if (i == 0)
                value = to_u64(tok);
            else if (i == 1 && tok == "kB")
                unit = 1024;
            ++i;
        });
        value = saturating_mul(value, unit);
        if (key == "MemTotal")
            total = value;
        else if (key == "MemFree")
            free = value;
        else if (key == "MemAvailable")
            available = value;
        else if (key == "Buffers")
            buffers = value;
        else if (key == "Cached")
            cached = value;
        else if (key == "SReclaimable")
            reclaimable = value;
        else if (key == "Shmem")
            shmem = value;
        else if (key == "SwapTotal")
            swap_total = value;
        else if (key == "SwapFree")
            swap_free = value;
    });
    MemoryFigures m;
    m.total = total.value_or(0);
    m.free = free.value_or(0);
    // Kernels before 3.14 have no MemAvailable: estimate it from the reclaimable caches.
    std::uint64_t avail = available
                              ? *available
                              : saturating_sub(m.free + buffers.value_or(0) + cached.value_or(0) +
                                                   reclaimable.value_or(0),
                                               shmem.value_or(0));
    m.used = saturating_sub(m.total, std::min(avail, m.total));
    m.swap_total = swap_total.value_or(0);
    m.swap_free = swap_free.value_or(0);
    return m;
}

std::optional<std::uint64_t> parse_uptime(std::string_view proc_uptime) {
    std::string_view s = trim_ascii(proc_uptime);
    std::size_t end = 0;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9')
        ++end;
    if (end == 0)
        return std::nullopt;
    return platform::text::ascii::parse_decimal<std::uint64_t>(s.substr(0, end));
}

OsRelease parse_os_release(std::string_view text) {
    OsRelease out;
    for_each_line(text, [&](std::string_view line) {
        line = trim_ascii(line);
        if (line.empty() || line.front() == '#')
            return;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return;
        std::string_view key = line.substr(0, eq);
        if (key == "NAME")
            out.name = platform::text::from_utf8_lossy(os_release_value(line.substr(eq + 1)));
        else if (key == "VERSION_ID")
            out.version = platform::text::from_utf8_lossy(os_release_value(line.substr(eq + 1)));
    });
    return out;
}

std::vector<MountEntry> parse_mounts(std::string_view mounts) {
    std::vector<MountEntry> out;
    for_each_line(mounts, [&](std::string_view line) {
        std::array<std::string_view, 3> f{};
        std::size_t n = 0;
        for_each_token(line, [&](std::string_view tok) {
            if (n < f.size())
                f[n] = tok;
            ++n;
        });
        if (n < 3)
            return;
        out.push_back(
            MountEntry{unescape_mount_field(f[0]), unescape_mount_field(f[1]), std::string(f[2])});
    });
    return out;
}

bool is_disk_mount(const MountEntry& e) {
    // Pseudo file systems hold no disk space; network ones can block statvfs for minutes.
    static constexpr std::string_view skipped[] = {
        "rootfs",     "sysfs",       "proc",     "devtmpfs", "devpts",     "tmpfs",
        "ramfs",      "cgroup",      "cgroup2",  "pstore",   "securityfs", "debugfs",
        "tracefs",    "configfs",    "fusectl",  "mqueue",   "hugetlbfs",  "bpf",
        "autofs",     "binfmt_misc", "efivarfs", "nsfs",     "squashfs",   "iso9660",
        "rpc_pipefs", "selinuxfs",   "nfs",      "nfs4",     "cifs",       "smb3"};
    for (std::string_view t : skipped)
        if (e.fs_type == t)
            return false;
    std::string_view mp = e.mount_point;
    // On a host running containers every container adds an overlay mount; only an overlay
    // root (the agent itself in a container) is a disk of this system.
    if (e.fs_type == "overlay" && mp != "/")
        return false;
    auto within = [mp](std::string_view dir) {
        return mp == dir ||
               (mp.starts_with(dir) && mp.size() > dir.size() && mp[dir.size()] == '/');
    };
    if (within("/proc") || within("/sys") || within("/dev"))
        return false;
    if (within("/run") && !within("/run/media"))
        return false;
    if (e.device.starts_with("sunrpc"))
        return false;
    return true;
}

std::vector<NetworkInterface> parse_net_dev(std::string_view net_dev) {
    std::vector<NetworkInterface> out;
    for_each_line(net_dev, [&](std::string_view line) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view name = trim_ascii(line.substr(0, colon));
        if (name.empty())
            return;
        std::array<std::uint64_t, 10> v{};
        std::size_t n = 0;
        for_each_token(line.substr(colon + 1), [&](std::string_view tok) {
            if (n < v.size())
                v[n] = to_u64(tok);
            ++n;
        });
        if (n < 10)
            return;
        // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets
        out.push_back(
            NetworkInterface{platform::text::from_utf8_lossy(name), v[0], v[8], v[1], v[9]});
    });
    return out;
}

// --- the view ---------------------------------------------------------------------------------

View View::load(std::filesystem::path root) {
    View v;
    v.root_ = std::move(root);
#if defined(__linux__)
    const auto& r = v.root_;
    if (auto up = read_file(under(r, "/proc/uptime")))
        v.uptime_ = parse_uptime(*up).value_or(0);
    auto release = read_file(under(r, "/etc/os-release"));
    if (!release)
        release = read_file(under(r, "/usr/lib/os-release"));
    if (release)
        v.os_ = parse_os_release(*release);
    if (auto k = read_file(under(r, "/proc/sys/kernel/osrelease"))) {
        std::string_view t = trim_ascii(*k);
        if (!t.empty())
            v.kernel_ = platform::text::from_utf8_lossy(t);
    } else if (r == "/") {
        struct utsname u {};
        if (::uname(&u) == 0)
            v.kernel_ = platform::text::from_utf8_lossy(u.release);
    }
    if (auto stat = read_file(under(r, "/proc/stat"))) {
        v.cpu_count_ = count_cpus(*stat);
        v.latest_cpu_ = parse_cpu_times(*stat);
    }
    // The first processor's block is enough for the brand; the rest is not generated.
    if (v.cpu_count_ > 0)
        if (auto info = read_file(under(r, "/proc/cpuinfo"), 4096))
            v.cpu_brand_ = parse_cpu_brand(*info);
    v.refresh_memory();
#endif
    return v;
}

void View::refresh_cpu() {
#if defined(__linux__)
    std::optional<CpuTimes> now;
    if (auto stat = read_file(under(root_, "/proc/stat")))
        now = parse_cpu_times(*stat);
    previous_cpu_ = latest_cpu_;
    latest_cpu_ = now;
#endif
}

void View::refresh_memory() {
#if defined(__linux__)
    if (auto info = read_file(under(root_, "/proc/meminfo")))
        memory_ = parse_meminfo(*info);
#endif
}

float View::cpu_usage() const {
    if (!previous_cpu_ || !latest_cpu_)
        return 0;
    std::uint64_t total = saturating_sub(latest_cpu_->total, previous_cpu_->total);
    std::uint64_t busy = saturating_sub(latest_cpu_->busy, previous_cpu_->busy);
    if (total == 0)
        return 0;
    double pct = static_cast<double>(std::min(busy, total)) / static_cast<double>(total) * 100.0;
    return static_cast<float>(pct);
}

std::optional<std::string> host_name(const std::filesystem::path& root) {
    if (root == "/") {
        std::array<char, 256> buf{};  // host names are at most 255 bytes
        if (::gethostname(buf.data(), buf.size() - 1) != 0)
            return std::nullopt;
        return platform::text::from_utf8_lossy(std::string_view(buf.data()));
    }
    auto text = read_file(under(root, "/proc/sys/kernel/hostname"));
    if (!text)
        return std::nullopt;
    return platform::text::from_utf8_lossy(trim_ascii(*text));
}

std::vector<Disk> list_disks(const std::filesystem::path& root, const DiskSpaceReader& space) {
    std::vector<Disk> out;
#if defined(__linux__)
    auto table = read_file(under(root, "/proc/mounts"));
    if (!table)
        return out;
    for (const MountEntry& e : parse_mounts(*table)) {
        if (!is_disk_mount(e))
            continue;
        std::optional<DiskSpace> s;
        if (space) {
            s = space(e.mount_point);
        } else {
            struct statvfs st {};
            if (::statvfs(under(root, e.mount_point).c_str(), &st) == 0)
                s = DiskSpace{saturating_mul(st.f_blocks, st.f_frsize),
                              saturating_mul(st.f_bavail, st.f_frsize)};
        }
        if (!s || s->total == 0)
            continue;
        out.push_back(Disk{platform::text::from_utf8_lossy(e.device),
                           platform::text::from_utf8_lossy(e.mount_point), s->total, s->available});
    }
#else
    (void)root;
    (void)space;
#endif
    return out;
}

std::vector<NetworkInterface> list_networks(const std::filesystem::path& root) {
#if defined(__linux__)
    if (auto text = read_file(under(root, "/proc/net/dev")))
        return parse_net_dev(*text);
#else
    (void)root;
#endif
    return {};
}

}  // namespace event::subscribers::system::host
