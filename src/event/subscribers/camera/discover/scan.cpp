// The subnet to scan, the scan settings from the environment, and the TCP connect scan.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include "config/config.hpp"
#include "config/env.hpp"
#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers::camera::discover {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One decimal octet: digits only (leading zeros are decimal, never octal), at most 255.
std::optional<std::uint8_t> octet(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 255)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

std::optional<std::array<std::uint8_t, 3>> base_octets(std::string_view text) {
    std::array<std::uint8_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if (dot == std::string_view::npos && i < 2)
            return std::nullopt;
        const auto o = octet(text.substr(0, dot));
        if (!o)
            return std::nullopt;
        out[i] = *o;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return out;
}

std::string base_text(const std::array<std::uint8_t, 3>& o) {
    return fmt::format("{}.{}.{}", o[0], o[1], o[2]);
}

// One TCP connect bounded by the time-out; closed again at once.
asio::awaitable<bool> connects(tcp::endpoint ep, std::chrono::milliseconds timeout) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, timeout);
    auto r = co_await (socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

struct Job {
    std::uint8_t host;
    std::uint16_t port;
};

// The work of one scan, shared by its workers. Each worker writes only its own slot.
struct Scan {
    std::array<std::uint8_t, 3> base{};
    std::vector<std::uint16_t> ports;
    std::chrono::milliseconds connect_timeout{};
    std::size_t total = 0;
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<Job>> open;

    asio::awaitable<void> work(std::size_t slot) {
        for (;;) {
            if (co_await cancelled())
                co_return;
            const std::size_t i = next.fetch_add(1);
            if (i >= total)
                co_return;
            const Job job{static_cast<std::uint8_t>(i / ports.size() + 1), ports[i % ports.size()]};
            const tcp::endpoint ep(asio::ip::address_v4({base[0], base[1], base[2], job.host}),
                                   job.port);
            bool ok = co_await connects(ep, connect_timeout);
            if (!ok) {
                co_await platform::runtime::sleep(kRetryPause);
                ok = co_await connects(ep, connect_timeout);
            }
            if (ok)
                open[slot].push_back(job);
        }
    }
};

// Entries of the process's descriptor directory, or none where there is no such directory.
std::optional<std::size_t> open_descriptors() {
    for (const char* dir : {"/proc/self/fd", "/dev/fd"}) {
        DIR* d = ::opendir(dir);
        if (d == nullptr)
            continue;
        std::size_t n = 0;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        ::closedir(d);
        return n == 0 ? 0 : n - 1;  // the directory's own descriptor
    }
    return std::nullopt;
}

}  // namespace

std::size_t spare_descriptors() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<std::size_t>::max() / 2))
        return std::numeric_limits<std::size_t>::max() / 2;
    const auto soft = static_cast<std::size_t>(lim.rlim_cur);
    // Without a count, assume half are taken.
    const std::size_t open = open_descriptors().value_or(soft / 2);
    return open >= soft ? 0 : soft - open;
}

std::size_t descriptor_budget(std::size_t per_task) {
    return std::max<std::size_t>(spare_descriptors() / 2 / std::max<std::size_t>(per_task, 1), 1);
}

std::optional<std::string> subnet_base(std::string_view subnet) {
    std::string_view text = subnet.substr(0, subnet.find('/'));
    text = platform::text::trim(text);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        pieces.push_back(
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
        if (dot == std::string_view::npos || pieces.size() == 3)
            break;
        start = dot + 1;
    }
    if (pieces.size() < 3)
        return std::nullopt;
    std::array<std::uint8_t, 3> o{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = octet(pieces[i]);
        if (!v)
            return std::nullopt;
        o[i] = *v;
    }
    return base_text(o);
}

std::optional<std::string> detect_subnet_base() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr a{};
        std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, sizeof a);
        const std::uint32_t host = ntohl(a.s_addr);
        const std::array<std::uint8_t, 3> o{static_cast<std::uint8_t>(host >> 24),
                                            static_cast<std::uint8_t>(host >> 16),
                                            static_cast<std::uint8_t>(host >> 8)};
        if (o[0] == 127)
            continue;
        out = base_text(o);
        break;
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::uint64_t> env_usize(const char* name) {
    const auto value = config::env::var(name);
    if (!value)
        return std::nullopt;
    // The same rule as the agent's interval settings.
    return config::parse_interval_secs(*value);
}

asio::awaitable<ScanResult> scan_subnet(std::string base, std::vector<std::uint16_t> ports,
                                        std::chrono::milliseconds connect_timeout,
                                        std::size_t max_concurrent) {
    ScanResult result;
    const auto octets = base_octets(base);
    if (!octets || ports.empty())
        co_return result;

    auto scan = std::make_shared<Scan>();
    scan->base = *octets;
    scan->ports = std::move(ports);
    scan->connect_timeout = std::max(connect_timeout, std::chrono::milliseconds(0));
    scan->total = 254 * scan->ports.size();
    // A fixed pool of workers, never a task per host and port: the payload's port list can be
    // long, and each worker holds at most one socket, within what the process can spare.
    const std::size_t workers = std::min({std::max<std::size_t>(max_concurrent, 1), kMaxConcurrent,
                                          scan->total, descriptor_budget(1)});
    scan->open.resize(workers);

    const asio::any_io_executor here = co_await asio::this_coro::executor;
    const auto make = [scan](std::size_t w) {
        return [scan, w]() -> asio::awaitable<void> { co_await scan->work(w); };
    };
    const Workers pool(here, workers, make);
    co_await pool.join_all();

    for (const auto& slot : scan->open) {
        for (const Job& job : slot) {
            result[fmt::format("{}.{}", base_text(*octets), job.host)].push_back(job.port);
        }
    }
    for (auto& [addr, list] : result)
        std::sort(list.begin(), list.end());
    co_return result;
}

}  // namespace event::subscribers::camera::discover
