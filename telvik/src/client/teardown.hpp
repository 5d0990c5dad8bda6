#pragma once
// TEARDOWN of a dropped session, in a detached background task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/auth.hpp"
#include "client/session_conn.hpp"
#include "platform/runtime/clock.hpp"
#include "telvik/client/options.hpp"

namespace telvik::client::teardown {

// A server may name any timeout; the retry task never outlives this.
inline constexpr std::chrono::seconds kMaxExpiry{300};
inline constexpr std::chrono::seconds kExistingConnTimeout{5};
inline constexpr std::chrono::seconds kMaxWindow{16};

struct Job {
    std::string session_id;
    boost::urls::url url;          // Request-URI: the presentation's base URL
    boost::urls::url connect_url;  // fresh connections go only to this URL's host and port
    std::optional<Tool> tool;
    SessionOptions options;
    auth::AuthState auth;
    std::optional<RtspConnection> conn;
    bool existing_conn_only = false;
    std::optional<std::uint64_t> seqnum;
    platform::runtime::Clock::time_point expiry;
    const platform::runtime::Clock* clock = &platform::runtime::steady_clock();
};

// One TEARDOWN exchange; 454 and 500 count as success. The connection is closed at the end.
boost::asio::awaitable<error::Result<rtsp::msg::StatusCode>> attempt(
    RtspConnection conn, const SessionOptions& options, const std::optional<Tool>& tool,
    auth::AuthState& auth, rtsp::msg::OwnedMessage req);

boost::asio::awaitable<void> teardown_loop_forever(Job& job);
boost::asio::awaitable<void> background_teardown(Job job);

// Starts background_teardown as a detached task.
void spawn_background_teardown(boost::asio::any_io_executor executor, Job job);

}  // namespace telvik::client::teardown
