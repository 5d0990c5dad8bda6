// ONVIF GetDeviceInformation, sent without credentials through our HTTP client.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/http/async.hpp"
#include "platform/http/resolver.hpp"
#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/text/utf8.hpp"

namespace event::subscribers::camera::discover {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

constexpr long kMaxRedirects = 10;

// Device addresses come from any host on the network: only http and https are ever requested.
bool http_url(const boost::urls::url_view_base& url) {
    const auto scheme = url.scheme_id();
    return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
           url.has_authority() && !url.encoded_host().empty();
}

std::string default_port(const boost::urls::url_view_base& url) {
    if (url.has_port())
        return std::string(url.port());
    return url.scheme_id() == boost::urls::scheme::https ? "443" : "80";
}

// What one hop is sent to: the URL (a name pinned to the address that was checked, over http)
// and the Host header that then names the original host; over https the URL keeps the name,
// for the TLS name and the certificate check, and the pin holds the checked address.
struct Target {
    std::string url;
    std::optional<std::string> host_header = std::nullopt;
    std::optional<platform::http::Pin> pin = std::nullopt;
};

using Clock = std::chrono::steady_clock;

// Names looked up at once: what one discovery asks at a time by default, and as many again
// still stalled from its earlier requests. A name past the bound fails at once rather than
// waiting behind stalled ones.
constexpr std::size_t kLookUpThreads = 2 * kDefaultConcurrent;

// The addresses of a name, or none when the look-up fails or outlasts the deadline. A look-up
// left at its deadline is given up: it ends on its own thread and its answer is dropped.
asio::awaitable<std::optional<std::vector<address>>> look_up(std::string host,
                                                             Clock::time_point deadline) {
    // Camera names apart from the backend's, so that stalled ones never delay its requests.
    static platform::http::Resolver names(kLookUpThreads);
    struct Lookup {
        std::mutex mutex;
        std::vector<address> addresses;  // guarded
        platform::runtime::Flag done;
    };
    auto state = std::make_shared<Lookup>();
    const auto ticket = names.resolve(host, [state](const std::vector<std::string>& found) {
        {
            std::lock_guard lock(state->mutex);
            for (const auto& text : found) {
                boost::system::error_code ec;
                const address a = asio::ip::make_address(text, ec);
                if (!ec)
                    state->addresses.push_back(a);
            }
        }
        state->done.set();
    });
    if (!ticket) {
        LOG_DEBUG(kTarget, "Not looking up {}: {} other names are being looked up", host,
                  kLookUpThreads);
        co_return std::nullopt;
    }
    platform::runtime::Select select(co_await asio::this_coro::executor);
    platform::runtime::Deadline end(deadline);
    if (co_await select.wait(state->done, end) != 0)
        co_return std::nullopt;
    std::lock_guard lock(state->mutex);
    if (state->addresses.empty())
        co_return std::nullopt;
    co_return state->addresses;
}

asio::awaitable<std::optional<Target>> checked_target(boost::urls::url url,
                                                      Clock::time_point deadline) {
    boost::urls::url out(url);
    // No credentials of any kind go to a camera.
    out.remove_userinfo();
    const std::vector<address> own = own_addresses();
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4: {
            const address a = asio::ip::address_v4(url.host_ipv4_address().to_uint());
            if (refused_device_address(a, own))
                co_return std::nullopt;
            co_return Target{std::string(out.buffer()), std::nullopt};
        }
        case boost::urls::host_type::ipv6: {
            const auto bytes = url.host_ipv6_address().to_bytes();
            asio::ip::address_v6::bytes_type b{};
            std::copy(bytes.begin(), bytes.end(), b.begin());
            if (refused_device_address(asio::ip::address_v6(b), own))
                co_return std::nullopt;
            co_return Target{std::string(out.buffer()), std::nullopt};
        }
        case boost::urls::host_type::name:
            break;
        default:
            co_return std::nullopt;
    }
    // A name may stand for any address, the agent's own included: every address it resolves
    // to must pass, and the request goes to the address that was checked, never to the answer
    // of a second look-up.
    std::string host = url.host();
    const std::string port = default_port(url);
    const auto addresses = co_await look_up(host, deadline);
    if (!addresses)
        co_return std::nullopt;
    for (const auto& a : *addresses) {
        if (refused_device_address(a, own))
            co_return std::nullopt;
    }
    const address first = addresses->front();
    if (url.scheme_id() != boost::urls::scheme::http) {
        const auto number = static_cast<std::uint16_t>(std::stoul(port));
        co_return Target{std::string(out.buffer()), std::nullopt,
                         platform::http::Pin{std::move(host), number, first.to_string()}};
    }
    if (first.is_v4()) {
        out.set_host_ipv4(boost::urls::ipv4_address(first.to_v4().to_uint()));
    } else {
        const auto bytes = first.to_v6().to_bytes();
        boost::urls::ipv6_address::bytes_type b{};
        std::copy(bytes.begin(), bytes.end(), b.begin());
        out.set_host_ipv6(boost::urls::ipv6_address(b));
    }
    std::string host_header(url.encoded_host());
    if (url.has_port())
        host_header += ":" + std::string(url.port());
    co_return Target{std::string(out.buffer()), std::move(host_header)};
}

// No information from this device: the reason goes to the debug log, as a camera that does not
// answer is common and not the agent's fault. Only the host is named: an address may carry
// credentials.
std::nullopt_t no_information(std::string_view host, std::string_view why) {
    LOG_DEBUG(kTarget, "ONVIF device information from {}: none, {}", host, why);
    return std::nullopt;
}

bool redirect_status(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool refused_device_address(const address& a, const std::vector<address>& own) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return refused_device_address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()),
                                      own);
    if (a.is_loopback() || a.is_unspecified() || a.is_multicast())
        return true;
    // 0.0.0.0/8 names this host as well.
    if (a.is_v4() && (a.to_v4().to_uint() >> 24) == 0)
        return true;
    const auto same = [&](const address& o) {
        if (a.is_v6() && o.is_v6())
            return a.to_v6().to_bytes() == o.to_v6().to_bytes();  // whatever the scope
        return a == o;
    };
    return std::any_of(own.begin(), own.end(), same);
}

std::vector<address> own_addresses() {
    std::vector<address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr)
            continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin{};
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            out.emplace_back(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
            asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &sin6.sin6_addr, b.size());
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<DeviceInformation> read_device_information(std::string_view body) {
    DeviceInformation info{xml_text(body, "Manufacturer"), xml_text(body, "Model"),
                           xml_text(body, "FirmwareVersion"), xml_text(body, "SerialNumber")};
    for (auto* value :
         {&info.manufacturer, &info.model, &info.firmware_version, &info.serial_number}) {
        if (*value && value->value().size() > kMaxPeerField)
            value->reset();
    }
    if (!info.manufacturer && !info.model && !info.firmware_version && !info.serial_number)
        return std::nullopt;
    return info;
}

asio::awaitable<std::optional<DeviceInformation>> get_device_information(std::string xaddr) {
    const auto deadline = Clock::now() + kDeviceInformationTimeout;
    auto first = boost::urls::parse_uri(xaddr);
    if (!first || !http_url(*first))
        co_return no_information("a device", "its address is not an http(s) URL");
    const boost::urls::url origin(*first);
    const auto origin_host = device_address_host(origin.buffer());
    const std::string host(origin.encoded_host());
    boost::urls::url current = origin;
    platform::http::Method method = platform::http::Method::post;
    // Redirects are followed here, not by the client, so that each hop is checked.
    for (long hop = 0; hop <= kMaxRedirects; ++hop) {
        const auto target = co_await checked_target(current, deadline);
        if (!target)
            co_return no_information(host, fmt::format("address of {} refused or not resolved",
                                                       std::string_view(current.encoded_host())));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            co_return no_information(host, "timed out");
        auto client = platform::http::Client::build(
            platform::http::ClientOptions{.timeout = left,
                                          .max_body = kMaxDeviceInformationBody,
                                          .max_redirects = 0,
                                          .own_connection = true});
        if (!client)
            co_return no_information(host, fmt::format("no client: {:#}", client.error()));
        platform::http::Request request = platform::http::Request::make(method, target->url);
        if (target->host_header)
            request.header("Host", *target->host_header);
        if (target->pin)
            request.pins.push_back(*target->pin);
        request.header("Content-Type", "application/soap+xml; charset=utf-8");
        if (method == platform::http::Method::post)
            request.body = std::string(kDeviceInformationRequest);
        auto response = co_await platform::http::send(std::move(*client), std::move(request));
        if (!response)
            co_return no_information(host, fmt::format("request failed: {:#}", response.error()));
        const auto location = response->header("Location");
        if (redirect_status(response->status) && location) {
            auto ref = boost::urls::parse_uri_reference(*location);
            if (!ref)
                co_return no_information(host, "redirect to an unreadable location");
            boost::urls::url next;
            if (!boost::urls::resolve(current, *ref, next) || !http_url(next) ||
                device_address_host(next.buffer()) != origin_host)
                co_return no_information(host, "redirect away from the device refused");
            // As browsers and curl do: a 301, 302 or 303 answer to a POST is followed by a GET.
            if (response->status != 307 && response->status != 308)
                method = platform::http::Method::get;
            current = std::move(next);
            continue;
        }
        auto body = response->text();
        if (!body)
            co_return no_information(host, fmt::format("unreadable body: {:#}", body.error()));
        co_return read_device_information(platform::text::from_utf8_lossy(*body));
    }
    co_return no_information(host, "too many redirects");
}

}  // namespace event::subscribers::camera::discover
