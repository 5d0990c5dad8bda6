// WS-Discovery: the probe, its replies, and the XML text helpers of discovery.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"
#include "platform/xml/collector.hpp"

namespace event::subscribers::camera::discover {

namespace asio = boost::asio;
using platform::xml::EventKind;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kProbeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
    "<e:Header>\n"
    "<w:MessageID>uuid:";
constexpr std::string_view kProbeTail =
    "</w:MessageID>\n"
    "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
    "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe"
    "</w:Action>\n"
    "</e:Header>\n"
    "<e:Body>\n"
    "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>\n"
    "</e:Body>\n"
    "</e:Envelope>";

constexpr std::size_t kReplyBuffer = 65535;
// The cameras of a LAN answer a probe within a few hundred milliseconds of each other. The
// system's default receive buffer holds a hundred or so replies, and whatever comes while the
// reader is busy beyond that is dropped.
constexpr int kReceiveBuffer = 4 << 20;

std::string hex128(unsigned __int128 v) {
    if (v == 0)
        return "0";
    std::string out;
    while (v != 0) {
        out.push_back("0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
        v >>= 4;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Pieces of a text split at Unicode white space, empty ones skipped.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const auto d = platform::text::decode_utf8(text, pos);
        const bool space = d.code_point && platform::text::is_white_space(*d.code_point);
        if (space && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += std::max<std::size_t>(d.length, 1);
    }
    if (start != std::string_view::npos)
        pieces.push_back(text.substr(start));
    return pieces;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos;
         pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Code points the URL standard refuses in a domain, once its percent escapes are decoded.
bool forbidden_in_domain(unsigned char c) {
    return c <= 0x20 || c == 0x7F ||
           std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string xaddr_without_userinfo(std::string_view address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string_view::npos)
        return std::string(address);
    const std::size_t authority = scheme + 3;
    const std::size_t query = address.find_first_of("?#", authority);
    const std::size_t at = address.substr(0, query).rfind('@');
    if (at == std::string_view::npos || at < authority)
        return std::string(address);
    return std::string(address.substr(0, authority)) + std::string(address.substr(at + 1));
}

// A name whose escapes decode to bytes that are not UTF-8, or to a character no domain may
// hold, is no host (as the URL standard has it).
std::optional<std::string> device_address_host(std::string_view address) {
    auto url = boost::urls::parse_uri(address);
    if (!url || !url->has_authority())
        return std::nullopt;
    std::string host = url->host();
    if (host.empty())
        return std::nullopt;
    if (url->host_type() == boost::urls::host_type::name) {
        if (!platform::text::is_valid_utf8(host) ||
            std::any_of(host.begin(), host.end(),
                        [](char c) { return forbidden_in_domain(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        host = ascii_lower(std::move(host));
    }
    return host;
}

namespace {

// A peer's value, left out when it is longer than any real one.
std::optional<std::string> bounded(std::optional<std::string> value) {
    if (value && value->size() > kMaxPeerField)
        return std::nullopt;
    return value;
}

}  // namespace

std::string probe_envelope(unsigned __int128 nanos_since_epoch) {
    std::string out;
    out.reserve(kProbeHead.size() + 32 + kProbeTail.size());
    out += kProbeHead;
    out += hex128(nanos_since_epoch);
    out += kProbeTail;
    return out;
}

std::string probe_envelope() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return probe_envelope(ns < 0 ? 0 : static_cast<unsigned __int128>(ns));
}

std::optional<std::string> scope_value(std::string_view scopes, std::string_view key) {
    if (key.empty())
        return std::nullopt;
    for (const std::string_view piece : split_white_space(scopes)) {
        const auto at = piece.find(key);
        if (at == std::string_view::npos || at + key.size() == piece.size())
            continue;
        std::string value(piece.substr(at + key.size()));
        replace_all(value, "%20", " ");
        replace_all(value, "+", " ");
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> xml_text(std::string_view xml, std::string_view local_name) {
    const auto collected = platform::xml::collect(xml);
    bool matched = false;
    for (const auto& ev : collected.events) {
        switch (ev.kind) {
            case EventKind::start:
                matched = platform::xml::local_name(ev.data) == local_name;
                break;
            case EventKind::end:
                matched = false;
                break;
            case EventKind::text:
                if (matched)
                    return ev.data.empty() ? std::nullopt : std::optional(ev.data);
                break;
            case EventKind::end_of_document:
                return std::nullopt;
            default:
                break;
        }
    }
    return std::nullopt;
}

std::optional<DiscoveredCamera> parse_probe_match(std::string_view reply) {
    const auto collected = platform::xml::collect(reply);
    std::optional<std::string> current;
    std::string xaddrs;
    std::string scopes;
    for (const auto& ev : collected.events) {
        if (ev.kind == EventKind::end_of_document)
            break;
        if (ev.kind == EventKind::start) {
            current = std::string(platform::xml::local_name(ev.data));
        } else if (ev.kind == EventKind::end) {
            current.reset();
        } else if (ev.kind == EventKind::text && current) {
            if (*current == "XAddrs")
                xaddrs += ev.data;
            else if (*current == "Scopes")
                scopes += ev.data;
        }
    }
    const auto pieces = split_white_space(xaddrs);
    if (pieces.empty())
        return std::nullopt;
    const std::string_view first = pieces.front();
    if (first.size() > kMaxPeerField)
        return std::nullopt;
    // The record shows the address, and the device information request goes to it, without
    // its userinfo: both read the same text, so both name the same host.
    const std::string address = xaddr_without_userinfo(first);
    auto host = device_address_host(address);
    if (!host)
        return std::nullopt;
    DiscoveredCamera cam;
    cam.ip = std::move(*host);
    cam.name = bounded(scope_value(scopes, "/name/"));
    cam.model = bounded(scope_value(scopes, "/hardware/"));
    cam.onvif_xaddr = address;
    cam.discovery_method = "onvif";
    return cam;
}

asio::awaitable<platform::Result<std::vector<DiscoveredCamera>>> ws_discover(
    std::uint64_t listen_secs) {
    using asio::ip::udp;
    const auto ex = co_await asio::this_coro::executor;
    const auto os_error = [](const boost::system::error_code& ec) {
        return std::unexpected(platform::Error(ec.message()));
    };
    boost::system::error_code ec;
    udp::socket socket(ex);
    if (socket.open(udp::v4(), ec); ec)
        co_return os_error(ec);
    if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec)
        co_return os_error(ec);
    socket.set_option(asio::ip::multicast::hops(2), ec);  // best effort
    // Past the system's cap where the agent may (best effort, like the hops).
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                     sizeof kReceiveBuffer) != 0)
        socket.set_option(udp::socket::receive_buffer_size(kReceiveBuffer), ec);
    socket.non_blocking(true, ec);
    if (ec)
        co_return os_error(ec);

    const std::string probe = probe_envelope();
    const udp::endpoint group(asio::ip::make_address_v4(std::string(kMulticastAddress)),
                              kMulticastPort);
    socket.send_to(asio::buffer(probe), group, 0, ec);
    if (ec)
        co_return os_error(ec);

    const auto listen = std::chrono::seconds(std::min(listen_secs, kMaxListenSecs));
    const auto deadline = std::chrono::steady_clock::now() + listen;
    std::vector<char> buffer(kReplyBuffer, '\0');
    std::map<std::string, DiscoveredCamera> held;
    asio::steady_timer timer(ex);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // Wait for readiness, never race a receive against the timer: no datagram is lost.
        timer.expires_at(deadline);
        auto ready = co_await (
            socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ready.index() == 1)
            break;
        if (std::get<0>(std::get<0>(ready)))
            break;
        // Everything that has arrived, before waiting again; a flood cannot outlast the deadline.
        bool failed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            udp::endpoint sender;
            const std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec) {
                failed = true;
                break;
            }
            const std::string text =
                platform::text::from_utf8_lossy(std::string_view(buffer.data(), n));
            auto cam = parse_probe_match(text);
            if (!cam || held.contains(cam->ip) || held.size() >= kMaxProbeRecords)
                continue;
            std::string ip = cam->ip;
            held.emplace(std::move(ip), std::move(*cam));
        }
        if (failed)
            break;
    }
    std::vector<DiscoveredCamera> out;
    out.reserve(held.size());
    while (!held.empty())
        out.push_back(std::move(held.extract(held.begin()).mapped()));
    co_return out;
}

}  // namespace event::subscribers::camera::discover
