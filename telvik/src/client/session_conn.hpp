#pragma once
// One RTSP connection with the bookkeeping of a request exchange: CSeq numbering, the
// interleaved channels assigned on it, and the policies for data nobody expects.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/auth.hpp"
#include "client/channel_mapping.hpp"
#include "platform/error.hpp"
#include "telvik/client/options.hpp"
#include "telvik/error.hpp"
#include "transport/connection.hpp"

namespace telvik::client {

enum class ResponseMode { Normal, Play, TearDown };

struct ExchangeResult {
    error::RtspMessageContext msg_ctx;
    std::uint32_t cseq = 0;
    rtsp::msg::Response response;
    platform::Bytes body;
};

class RtspConnection {
  public:
    explicit RtspConnection(transport::Connection c) : inner(std::move(c)) {}

    // The URL's host, or why it is refused. Texts never show the URL's userinfo.
    static platform::Expected<std::string, std::string> validate_url(const boost::urls::url& url);
    static boost::asio::awaitable<error::Result<RtspConnection>> connect(
        boost::asio::any_io_executor executor, const boost::urls::url& url);

    error::Result<std::uint32_t> fill_req(const SessionOptions& options, auth::AuthState& auth,
                                          rtsp::msg::OwnedMessage& req);
    boost::asio::awaitable<error::Result<ExchangeResult>> send(ResponseMode mode,
                                                               const SessionOptions& options,
                                                               const std::optional<Tool>& tool,
                                                               auth::AuthState& auth,
                                                               rtsp::msg::OwnedMessage& req);
    error::Result<void> handle_unassigned_data(const error::RtspMessageContext& msg_ctx,
                                               const SessionOptions& options,
                                               const std::optional<Tool>& tool,
                                               std::uint8_t channel_id, platform::Bytes data);

    const error::ConnectionContext& ctx() const { return inner.ctx(); }
    boost::asio::any_io_executor executor() { return inner.socket().get_executor(); }

    transport::Connection inner;
    channel_mapping::ChannelMappings channel_mappings;
    std::uint32_t next_cseq = 1;
    bool seen_unassigned = false;
};

// A request with no headers yet and an empty body.
rtsp::msg::OwnedMessage make_request(const rtsp::msg::Method& method, boost::urls::url uri);

}  // namespace telvik::client
