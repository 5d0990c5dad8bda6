#pragma once
// Where and when things were received: connection, message, stream and packet contexts.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "telvik/format.hpp"

namespace telvik::error {

// Wall-clock time stamp, UTC, seconds and nanoseconds since the Unix epoch.
class WallTime {
  public:
    WallTime() = default;
    WallTime(std::int64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}
    static WallTime now();

    std::int64_t secs() const { return secs_; }
    std::uint32_t nanos() const { return nanos_; }

    // RFC 3339, e.g. "2024-05-01T12:00:00.25Z"; the fraction only when non-zero.
    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const;  // WallTime(<display>)

    friend bool operator==(const WallTime&, const WallTime&) = default;

  private:
    std::int64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

using Instant = std::chrono::steady_clock::time_point;
// Debug form of a monotonic instant: "Instant { tv_sec: S, tv_nsec: N }".
void debug_instant(std::string& out, Instant t);

// An IP address with a port. IPv6 prints in brackets: "[::1]:554".
struct SocketAddr {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;

    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const { fmt_display(out); }
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// One RTSP TCP connection.
struct ConnectionContext {
    SocketAddr local_addr;
    SocketAddr peer_addr;
    WallTime established_wall;

    // Placeholder for values built without a connection (tests).
    static ConnectionContext dummy();

    void fmt_display(std::string& out) const;  // "{local}(me)->{peer}@{wall}"
    void fmt_debug(std::string& out) const;
};

// Where and when one RTSP message or interleaved frame was received.
struct RtspMessageContext {
    std::uint64_t pos = 0;  // byte offset in the connection's input
    WallTime received_wall;
    Instant received;

    static RtspMessageContext dummy();

    void fmt_display(std::string& out) const;  // "{pos}@{wall}"
    void fmt_debug(std::string& out) const;
};

struct TcpStreamContext {
    std::uint8_t rtp_channel_id = 0;
    void fmt_debug(std::string& out) const;
};

struct UdpStreamContext {
    boost::asio::ip::address local_ip;
    boost::asio::ip::address peer_ip;
    std::uint16_t local_rtp_port = 0;
    std::uint16_t peer_rtp_port = 0;
    void fmt_debug(std::string& out) const;
};

// How one stream's packets travel.
class StreamContext {
  public:
    struct Dummy {};
    using Inner = std::variant<TcpStreamContext, UdpStreamContext, Dummy>;

    StreamContext() : inner_(Dummy{}) {}
    static StreamContext tcp(TcpStreamContext c) { return StreamContext(c); }
    static StreamContext udp(UdpStreamContext c) { return StreamContext(std::move(c)); }
    static StreamContext dummy() { return StreamContext(); }

    const Inner& inner() const { return inner_; }
    bool is_tcp() const { return std::holds_alternative<TcpStreamContext>(inner_); }

    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const;

  private:
    explicit StreamContext(Inner i) : inner_(std::move(i)) {}
    Inner inner_;
};

// Where and when one packet was received.
class PacketContext {
  public:
    struct Tcp {
        RtspMessageContext msg_ctx;
    };
    struct Udp {
        Instant received;
        WallTime received_wall;
    };
    struct Dummy {};
    using Inner = std::variant<Tcp, Udp, Dummy>;

    PacketContext() : inner_(Dummy{}) {}
    static PacketContext tcp(RtspMessageContext msg_ctx) { return PacketContext(Tcp{msg_ctx}); }
    static PacketContext udp(Instant received, WallTime received_wall) {
        return PacketContext(Udp{received, received_wall});
    }
    static PacketContext dummy() { return PacketContext(); }

    const Inner& inner() const { return inner_; }
    bool is_tcp() const { return std::holds_alternative<Tcp>(inner_); }

    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const;

  private:
    explicit PacketContext(Inner i) : inner_(std::move(i)) {}
    Inner inner_;
};

}  // namespace telvik::error
