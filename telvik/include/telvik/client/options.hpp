#pragma once
// Per-session settings handed to DESCRIBE, and the session group: the memory of server
// sessions that may still be alive (dropped sessions awaiting TEARDOWN, presumed stale
// sessions of old LIVE555 servers), shared by all sessions given the same group.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "telvik/context.hpp"
#include "telvik/format.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::client {

struct RtspCredentials {
    std::string username;
    std::string password;
    // The password never shows: RtspCredentials { username: "u", password: "<redacted>" }.
    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

// How hard dropping a session tries to tear the server session down.
enum class TearDownPolicy : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
// What SETUP does when the server answers with another session id.
enum class SessionIdPolicy : std::uint8_t { Reject = 0, KeepFirst = 2 };
// Interleaved data on a channel no stream uses.
enum class UnassignedChannelPolicy : std::uint8_t {
    Auto = 0,
    AssumeStale = 1,
    Fail = 2,
    Ignore = 3
};

// Every code other than KeepFirst's behaves as Reject.
inline SessionIdPolicy session_id_policy_from_code(std::uint8_t code) {
    return code == 2 ? SessionIdPolicy::KeepFirst : SessionIdPolicy::Reject;
}

// The server's tool text from the SDP.
class Tool {
  public:
    explicit Tool(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // A LIVE555 version between 0000.00.00 and 2017.06.04 (both excluded).
    bool has_live555_tcp_bug() const;
    void fmt_debug(std::string& out) const { debug_str(out, text_); }
    void fmt_display(std::string& out) const { out += text_; }

  private:
    std::string text_;
};

struct StaleSession {
    std::uint64_t seqnum;
    bool is_tcp;  // carried its streams interleaved; only such can explain stray data
};

class SessionGroup {
  public:
    // The clock of the stale-session expiry; a ManualClock in tests.
    explicit SessionGroup(const platform::runtime::Clock& clock = platform::runtime::steady_clock())
        : clock_(&clock) {}
    SessionGroup(const SessionGroup&) = delete;
    SessionGroup& operator=(const SessionGroup&) = delete;

    // Adds an entry and returns its sequence number (never reused within the group).
    std::uint64_t add(bool is_tcp);
    // Removes the entry; the last entry takes its place. False when there was none.
    bool try_remove_seqnum(std::uint64_t seqnum);
    // The seqnum of the first TCP entry, if any.
    std::optional<std::uint64_t> first_tcp() const;
    std::vector<StaleSession> sessions() const;

    const platform::runtime::Clock& clock() const { return *clock_; }
    // Log identity: the group's address, "0x..."; log lines show it quoted ("{:?}").
    std::string debug_id() const;

  private:
    friend void note_stale_live555_data(const boost::asio::any_io_executor&,
                                        const std::optional<Tool>&, const struct SessionOptions&,
                                        const error::ConnectionContext&, std::uint8_t,
                                        const error::RtspMessageContext&);
    const platform::runtime::Clock* clock_;
    mutable std::mutex mutex_;
    std::vector<StaleSession> sessions_;
    std::uint64_t next_seqnum_ = 0;
};

// Settings for a whole session, moved into it by DESCRIBE.
struct SessionOptions {
    std::optional<RtspCredentials> creds;
    // Sent as User-Agent; none: "telvik_0.4.19".
    std::optional<rtsp::msg::HeaderValue> user_agent;
    std::shared_ptr<SessionGroup> group;
    TearDownPolicy teardown_policy = TearDownPolicy::Auto;
    SessionIdPolicy session_id_policy = SessionIdPolicy::Reject;
    UnassignedChannelPolicy unassigned_channel_policy = UnassignedChannelPolicy::Auto;
    // Over TCP, wake the reader of a playing session for about this much of the stream at a
    // time instead of for each packet (fewer wake-ups for at most four times this of latency).
    // Zero: read each packet as soon as it arrives.
    std::chrono::milliseconds read_batching{0};

    static constexpr std::string_view kDefaultUserAgent = "telvik_0.4.19";

    SessionOptions& session_group(std::shared_ptr<SessionGroup> g) {
        group = std::move(g);
        return *this;
    }
    SessionOptions& credentials(std::optional<RtspCredentials> c) {
        creds = std::move(c);
        return *this;
    }
    SessionOptions& teardown(TearDownPolicy p) {
        teardown_policy = p;
        return *this;
    }
    SessionOptions& session_id(SessionIdPolicy p) {
        session_id_policy = p;
        return *this;
    }
    SessionOptions& unassigned_channel(UnassignedChannelPolicy p) {
        unassigned_channel_policy = p;
        return *this;
    }
    SessionOptions& read_batch(std::chrono::milliseconds interval) {
        read_batching = interval;
        return *this;
    }
    // A user agent that is not a valid header value (control characters, blanks at either
    // end) is refused here rather than when a request is filled in.
    platform::Expected<void, rtsp::msg::InvalidHeaderValueError> set_user_agent(
        std::string_view ua);
    // The User-Agent header value to send.
    std::string_view user_agent_text() const {
        return user_agent ? std::string_view(user_agent->as_str()) : kDefaultUserAgent;
    }
};

}  // namespace telvik::client
