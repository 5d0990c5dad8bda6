#pragma once
// Interleaved data that no stream of the session expects, attributed to a stale session of
// an old LIVE555 server (whose stale file descriptor bug sends an ended session's frames on a
// newer connection).
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>

#include "telvik/client/options.hpp"
#include "telvik/context.hpp"

namespace telvik::client {

inline constexpr std::chrono::seconds kStaleLive555Expiry{65};

// Logs the event and, with a group, records a presumed stale TCP session that a detached task
// on `executor` removes 65 seconds later (on the group's clock), unless a TCP entry of the
// group already explains the data.
void note_stale_live555_data(const boost::asio::any_io_executor& executor,
                             const std::optional<Tool>& tool, const SessionOptions& options,
                             const error::ConnectionContext& conn_ctx, std::uint8_t channel_id,
                             const error::RtspMessageContext& msg_ctx);

}  // namespace telvik::client
