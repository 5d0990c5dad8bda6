#pragma once
// The per-session state behind every Session value.
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "client/auth.hpp"
#include "client/read_batch.hpp"
#include "client/session_conn.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"
#include "telvik/client/session.hpp"

namespace telvik::client {

enum class KeepaliveMethod { Options, SetParameter, GetParameter };
const char* keepalive_method_name(KeepaliveMethod m);

struct ServerSession {
    std::string id;
    std::uint32_t timeout_sec = 60;
};

struct KeepaliveState {
    enum class Phase { Idle, Flushing, Waiting };
    Phase phase = Phase::Idle;
    KeepaliveMethod method = KeepaliveMethod::Options;
    std::uint32_t cseq = 0;
};

namespace flags {
inline constexpr std::uint8_t kPlayMayHaveTakenEffect = 0x01;
inline constexpr std::uint8_t kTcp = 0x02;
inline constexpr std::uint8_t kUdp = 0x04;
inline constexpr std::uint8_t kSetParameter = 0x08;
inline constexpr std::uint8_t kGetParameter = 0x10;
}  // namespace flags

struct SessionInner {
    std::optional<RtspConnection> conn;
    Presentation presentation;
    SessionOptions options;
    auth::AuthState requested_auth;
    // The URL the caller gave: the only host a fresh-connection TEARDOWN connects to.
    boost::urls::url request_url;
    error::RtspMessageContext describe_ctx;
    std::uint32_t describe_cseq = 0;
    rtsp::msg::StatusCode describe_status = *rtsp::msg::StatusCode::make(200);
    std::optional<ServerSession> session;
    KeepaliveState keepalive_state;
    std::optional<platform::runtime::Clock::time_point> keepalive_deadline;
    // The playing session's one sleeper, kept across reads.
    std::optional<platform::runtime::Waiter> waiter;
    ReadBatcher batcher{std::chrono::milliseconds(0)};
    std::size_t udp_next_poll_i = 0;
    std::uint8_t flags = 0;
    const platform::runtime::Clock* clock = &platform::runtime::steady_clock();
    boost::asio::any_io_executor executor;
};

// min(timeout, 60) / 2.
platform::runtime::Clock::duration keepalive_interval(std::uint32_t timeout_sec);
// "30s", "22.5s", "500ms".
std::string format_duration(platform::runtime::Clock::duration d);

}  // namespace telvik::client
