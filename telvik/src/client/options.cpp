#include "client/stale.hpp"

#include <iterator>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "telvik/client/options.hpp"

namespace telvik::client {

namespace {
constexpr const char* kTarget = "telvik::client";
}  // namespace

void RtspCredentials::fmt_debug(std::string& out) const {
    out += "RtspCredentials { username: ";
    debug_str(out, username);
    out += ", password: \"<redacted>\" }";
}

bool Tool::has_live555_tcp_bug() const {
    constexpr std::string_view prefix = "LIVE555 Streaming Media v";
    const std::string_view t = text_;
    if (t.size() < prefix.size() || !t.starts_with(prefix))
        return false;
    const std::string_view v = t.substr(prefix.size());
    return v > std::string_view("0000.00.00") && v < std::string_view("2017.06.04");
}

std::uint64_t SessionGroup::add(bool is_tcp) {
    std::lock_guard lock(mutex_);
    const std::uint64_t n = next_seqnum_++;
    sessions_.push_back({n, is_tcp});
    return n;
}

bool SessionGroup::try_remove_seqnum(std::uint64_t seqnum) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (sessions_[i].seqnum != seqnum)
            continue;
        sessions_[i] = sessions_.back();
        sessions_.pop_back();
        return true;
    }
    return false;
}

std::optional<std::uint64_t> SessionGroup::first_tcp() const {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_)
        if (s.is_tcp)
            return s.seqnum;
    return std::nullopt;
}

std::vector<StaleSession> SessionGroup::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::string SessionGroup::debug_id() const {
    return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(this));
}

platform::Expected<void, rtsp::msg::InvalidHeaderValueError> SessionOptions::set_user_agent(
    std::string_view ua) {
    auto v = rtsp::msg::HeaderValue::from_str(ua);
    if (!v)
        return std::unexpected(v.error());
    user_agent = std::move(*v);
    return {};
}

void note_stale_live555_data(const boost::asio::any_io_executor& executor,
                             const std::optional<Tool>& tool, const SessionOptions& options,
                             const error::ConnectionContext& conn_ctx, std::uint8_t channel_id,
                             const error::RtspMessageContext& msg_ctx) {
    if (!tool || !tool->has_live555_tcp_bug()) {
        LOG_WARN(
            kTarget,
            "saw unexpected RTSP packet. This is presumed to be due to a bug in old\n"
            "             live555 servers' TCP handling, though tool attribute {} does not "
            "refer to a known-buggy version. Consider switching to UDP.\n\nconn: {:?}\n"
            "channel: {}\nmsg: {:?}",
            [&] {
                std::string s;
                debug_optional(s, tool);
                return s;
            }(),
            conn_ctx, channel_id, msg_ctx);
    }
    const auto& group = options.group;
    if (!group) {
        LOG_DEBUG(kTarget, "Not tracking stale session because there's no session group.");
        return;
    }
    const auto expires = group->clock().now() + kStaleLive555Expiry;
    std::uint64_t seqnum;
    {
        std::lock_guard lock(group->mutex_);
        for (const auto& s : group->sessions_) {
            if (!s.is_tcp)
                continue;
            LOG_DEBUG(kTarget,
                      "Unexpected RTSP interleaved packet (live555 stale file descriptor bug) "
                      "plausibly explained by known stale session {}/{}. Not adding a session "
                      "entry.",
                      debug_str(group->debug_id()), s.seqnum);
            return;
        }
        seqnum = group->next_seqnum_++;
        group->sessions_.push_back({seqnum, true});
        LOG_DEBUG(kTarget,
                  "Unexpected RTSP interleaved packet, presumed due to live555 stale file "
                  "descriptor bug; adding stale session {}/{} that will expire in {} seconds.",
                  debug_str(group->debug_id()), seqnum, kStaleLive555Expiry.count());
    }
    platform::runtime::spawn(executor, [group, seqnum, expires]() -> boost::asio::awaitable<void> {
        co_await platform::runtime::sleep_until(group->clock(), expires);
        if (group->try_remove_seqnum(seqnum))
            LOG_DEBUG(kTarget, "Stale live555 file descriptor bug session {}/{} presumed expired.",
                      debug_str(group->debug_id()), seqnum);
        else
            LOG_WARN(kTarget,
                     "Unable to find stale live555 file descriptor session {}/{} at expiration",
                     debug_str(group->debug_id()), seqnum);
    });
}

}  // namespace telvik::client
