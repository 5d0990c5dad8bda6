#include "telvik/context.hpp"

#include <ctime>
#include <iterator>

namespace telvik::error {

namespace {
auto out_it(std::string& s) {
    return std::back_inserter(s);
}
}  // namespace

WallTime WallTime::now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return WallTime(secs, static_cast<std::uint32_t>(rem));
}

void WallTime::fmt_display(std::string& out) const {
    std::time_t t = static_cast<std::time_t>(secs_);
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(out_it(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos_ != 0) {
        std::string frac = fmt::format("{:09}", nanos_);
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        out += '.';
        out += frac;
    }
    out += 'Z';
}

void WallTime::fmt_debug(std::string& out) const {
    out += "WallTime(";
    fmt_display(out);
    out += ')';
}

void debug_instant(std::string& out, Instant t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    fmt::format_to(out_it(out), "Instant {{ tv_sec: {}, tv_nsec: {} }}", ns / 1'000'000'000,
                   ns % 1'000'000'000);
}

void SocketAddr::fmt_display(std::string& out) const {
    if (ip.is_v6())
        fmt::format_to(out_it(out), "[{}]:{}", ip.to_string(), port);
    else
        fmt::format_to(out_it(out), "{}:{}", ip.to_string(), port);
}

ConnectionContext ConnectionContext::dummy() {
    SocketAddr any{boost::asio::ip::address_v4::any(), 0};
    return ConnectionContext{any, any, WallTime{}};
}

void ConnectionContext::fmt_display(std::string& out) const {
    local_addr.fmt_display(out);
    out += "(me)->";
    peer_addr.fmt_display(out);
    out += '@';
    established_wall.fmt_display(out);
}

void ConnectionContext::fmt_debug(std::string& out) const {
    out += "ConnectionContext { local_addr: ";
    local_addr.fmt_debug(out);
    out += ", peer_addr: ";
    peer_addr.fmt_debug(out);
    out += ", established_wall: ";
    established_wall.fmt_debug(out);
    out += " }";
}

RtspMessageContext RtspMessageContext::dummy() {
    return RtspMessageContext{0, WallTime{}, Instant{}};
}

void RtspMessageContext::fmt_display(std::string& out) const {
    fmt::format_to(out_it(out), "{}@", pos);
    received_wall.fmt_display(out);
}

void RtspMessageContext::fmt_debug(std::string& out) const {
    fmt::format_to(out_it(out), "RtspMessageContext {{ pos: {}, received_wall: ", pos);
    received_wall.fmt_debug(out);
    out += ", received: ";
    debug_instant(out, received);
    out += " }";
}

void TcpStreamContext::fmt_debug(std::string& out) const {
    fmt::format_to(out_it(out), "TcpStreamContext {{ rtp_channel_id: {} }}", rtp_channel_id);
}

void UdpStreamContext::fmt_debug(std::string& out) const {
    fmt::format_to(out_it(out),
                   "UdpStreamContext {{ local_ip: {}, peer_ip: {}, local_rtp_port: {}, "
                   "peer_rtp_port: {} }}",
                   local_ip.to_string(), peer_ip.to_string(), local_rtp_port, peer_rtp_port);
}

void StreamContext::fmt_display(std::string& out) const {
    if (const auto* t = std::get_if<TcpStreamContext>(&inner_)) {
        fmt::format_to(out_it(out), "TCP, interleaved channel ids {}-{}", t->rtp_channel_id,
                       static_cast<std::uint8_t>(t->rtp_channel_id + 1));
    } else if (const auto* u = std::get_if<UdpStreamContext>(&inner_)) {
        fmt::format_to(out_it(out), "{}:{}-{}(me) -> {}:{}-{}", u->local_ip.to_string(),
                       u->local_rtp_port, static_cast<std::uint16_t>(u->local_rtp_port + 1),
                       u->peer_ip.to_string(), u->peer_rtp_port,
                       static_cast<std::uint16_t>(u->peer_rtp_port + 1));
    } else {
        out += "dummy";
    }
}

void StreamContext::fmt_debug(std::string& out) const {
    out += "StreamContext(";
    if (const auto* t = std::get_if<TcpStreamContext>(&inner_)) {
        out += "Tcp(";
        t->fmt_debug(out);
        out += ')';
    } else if (const auto* u = std::get_if<UdpStreamContext>(&inner_)) {
        out += "Udp(";
        u->fmt_debug(out);
        out += ')';
    } else {
        out += "Dummy";
    }
    out += ')';
}

void PacketContext::fmt_display(std::string& out) const {
    if (const auto* t = std::get_if<Tcp>(&inner_))
        t->msg_ctx.fmt_display(out);
    else if (const auto* u = std::get_if<Udp>(&inner_))
        u->received_wall.fmt_display(out);
    else
        out += "dummy";
}

void PacketContext::fmt_debug(std::string& out) const {
    out += "PacketContext(";
    if (const auto* t = std::get_if<Tcp>(&inner_)) {
        out += "Tcp { msg_ctx: ";
        t->msg_ctx.fmt_debug(out);
        out += " }";
    } else if (const auto* u = std::get_if<Udp>(&inner_)) {
        out += "Udp { received: ";
        debug_instant(out, u->received);
        out += ", received_wall: ";
        u->received_wall.fmt_debug(out);
        out += " }";
    } else {
        out += "Dummy";
    }
    out += ')';
}

}  // namespace telvik::error
