// Camera discovery under load, inside a network namespace of its own (the program unshares
// its network before anything else, so nothing leaves the machine). Run by hand, as root:
//
//     bench_discover_bench scan   [connect_ms [max_concurrent [ports]]]
//         /24 scan where every address is silent (no host behind a veth answers); prints
//         wall time, the waves the settings allow, and the most sockets open at once.
//     bench_discover_bench records [count]
//         one camera_discover whose probe gets `count` distinct replies (default 1024); prints
//         peak RSS and private memory (smaps_rollup Private_*) above the idle process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace d = event::subscribers::camera::discover;

int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

std::size_t open_sockets() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        const auto target = std::filesystem::read_symlink(e.path(), lec);
        if (!lec && target.string().starts_with("socket:"))
            ++n;
    }
    return n;
}

// kB of a "Name:   N kB" line in a /proc file.
long proc_kb(const char* file, const char* name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name))
            return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
    }
    return 0;
}

long private_kb() {
    return proc_kb("/proc/self/smaps_rollup", "Private_Clean:") +
           proc_kb("/proc/self/smaps_rollup", "Private_Dirty:");
}

// Samples a figure every few milliseconds and keeps its maximum.
struct Peak {
    std::atomic<bool> stop{false};
    std::atomic<long> max{0};
    std::thread thread;
    template <typename F>
    explicit Peak(F f) {
        thread = std::thread([this, f] {
            while (!stop) {
                const long v = static_cast<long>(f());
                if (v > max)
                    max = v;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    long finish() {
        stop = true;
        thread.join();
        return max;
    }
};

int scan(int argc, char** argv) {
    const long connect_ms = argc > 2 ? std::atol(argv[2]) : 1500;
    const long conc = argc > 3 ? std::atol(argv[3]) : 48;
    const long nports = argc > 4 ? std::atol(argv[4]) : 4;
    // The far end of the veth has no address, so no host of the /24 ever answers (not even ARP).
    if (sh("ip link set lo up && ip link add qdbench0 type veth peer name qdbench1 && "
           "ip addr add 10.98.0.1/24 dev qdbench0 && ip link set qdbench0 up && "
           "ip link set qdbench1 up") != 0)
        return 1;
    std::vector<std::uint16_t> ports(d::kDefaultPorts.begin(), d::kDefaultPorts.end());
    ports.resize(static_cast<std::size_t>(nports), 9000);
    for (std::size_t i = 4; i < ports.size(); ++i)
        ports[i] = static_cast<std::uint16_t>(9000 + i);
    const std::size_t idle = open_sockets();
    platform::runtime::Runtime rt;
    Peak sockets(open_sockets);
    const auto t0 = std::chrono::steady_clock::now();
    auto result = rt.block_on(d::scan_subnet(
        "10.98.0", ports, std::chrono::milliseconds(connect_ms), static_cast<std::size_t>(conc)));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long most = sockets.finish() - static_cast<long>(idle);
    const double waves = std::ceil(254.0 * static_cast<double>(ports.size()) / conc);
    const double allowed = waves * (2 * connect_ms + 150) / 1000.0;
    nlohmann::json out = {
        {"ports", ports.size()},       {"connect_ms", connect_ms}, {"max_concurrent", conc},
        {"open_found", result.size()}, {"wall_s", wall},           {"waves", waves},
        {"waves_time_s", allowed},     {"ratio", wall / allowed},  {"max_sockets_at_once", most}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// Answers the first probe with `count` ProbeMatches, each for another address.
void responder(int count, std::atomic<bool>& ready) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    ready = true;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        return;
    for (int i = 0; i < count; ++i) {
        const std::string host =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const std::string reply =
            "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Body><d:ProbeMatches>"
            "<d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/Camera+Number+" +
            std::to_string(i) + " onvif://www.onvif.org/hardware/Model-" + std::to_string(i) +
            "</d:Scopes><d:XAddrs>http://" + host +
            ":9/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body>"
            "</e:Envelope>";
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        if (i % 16 == 15)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
}

int records(int argc, char** argv) {
    const int count = argc > 2 ? std::atoi(argv[2]) : 1024;
    if (sh("ip link set lo up && ip link set lo multicast on && "
           "ip route add 224.0.0.0/4 dev lo") != 0)
        return 1;
    ::setenv("QELVOR_BACKEND_BASE_URL", "http://127.0.0.1:9", 1);
    // Warm-up: a discovery with a few cameras, so one-time set-up (curl, TLS, the blocking
    // pool's threads and their malloc arenas) counts as idle, as in an agent that has run a while.
    const auto once = [&](int n, std::uint64_t secs) {
        std::atomic<bool> ready{false};
        std::thread peer(responder, n, std::ref(ready));
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform::runtime::Runtime rt;
        auto r = rt.block_on(event::subscribers::camera::discover::discover(
            "{\"timeout_secs\":" + std::to_string(secs) + ",\"ports\":[]}"));
        peer.join();
        return r;
    };
    (void)once(64, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idle_rss = proc_kb("/proc/self/status", "VmRSS:");
    const long idle_private = private_kb();
    Peak rss([] { return proc_kb("/proc/self/status", "VmRSS:"); });
    Peak priv(private_kb);
    const auto result = once(count, 3);
    const long peak_rss = rss.finish();
    const long peak_private = priv.finish();
    nlohmann::json out = {{"replies_sent", count},
                          {"discovered_count", result["discovered_count"]},
                          {"idle_rss_kb", idle_rss},
                          {"peak_rss_above_idle_kb", peak_rss - idle_rss},
                          {"idle_private_kb", idle_private},
                          {"peak_private_above_idle_kb", peak_private - idle_private},
                          {"vm_hwm_kb", proc_kb("/proc/self/status", "VmHWM:")}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the whole process lives in a network of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return 1;
    }
    platform::log::init("warn", "never");
    const std::string mode = argc > 1 ? argv[1] : "scan";
    if (mode == "scan")
        return scan(argc, argv);
    if (mode == "records")
        return records(argc, argv);
    std::fprintf(stderr, "usage: %s scan|records ...\n", argv[0]);
    return 2;
}
