#include "client/session_conn.hpp"

#include <fmt/format.h>

#include "client/describe.hpp"
#include "client/session_parse.hpp"
#include "client/stale.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "telvik/hex.hpp"

namespace telvik::client {

namespace msg = rtsp::msg;
using error::Error;

namespace {

constexpr const char* kTarget = "telvik::client";

// The URL's text without user name and password (also when its "//" is missing).
std::string url_without_userinfo(const boost::urls::url& url) {
    return bounded_text(parse::url_for_display(url));
}

error::IoError io(error::IoErrorKind kind, std::string text) {
    return error::IoError::custom(kind, std::move(text));
}

}  // namespace

msg::OwnedMessage make_request(const msg::Method& method, boost::urls::url uri) {
    return msg::OwnedMessage::request(msg::Request{method, std::move(uri), {}});
}

platform::Expected<std::string, std::string> RtspConnection::validate_url(
    const boost::urls::url& url) {
    if (url.scheme() != "rtsp")
        return std::unexpected(
            fmt::format("Bad URL {}: only scheme rtsp is supported", url_without_userinfo(url)));
    if (!url.user().empty() || url.has_password())
        return std::unexpected(std::string("URL must not contain credentials"));
    if (!url.has_authority() || url.host().empty())
        return std::unexpected(fmt::format("Bad URL {}: no host", url_without_userinfo(url)));
    if (url.host_type() == boost::urls::host_type::ipv6)
        return std::string(url.host_address());
    return std::string(url.host());
}

boost::asio::awaitable<error::Result<RtspConnection>> RtspConnection::connect(
    boost::asio::any_io_executor executor, const boost::urls::url& url) {
    auto host = validate_url(url);
    if (!host)
        co_return std::unexpected(Error(error::InvalidArgument{std::move(host.error())}));
    std::uint16_t port = 554;
    // "rtsp://host:/path" names no port: the default one.
    if (!url.port().empty()) {
        const auto p = parse::parse_decimal<std::uint16_t>(url.port());
        if (!p)
            co_return std::unexpected(Error(error::InvalidArgument{"bad port"}));
        port = *p;
    }
    auto conn = co_await transport::Connection::connect(executor, *host, port);
    if (!conn)
        co_return std::unexpected(Error(error::ConnectError{std::move(conn.error())}));
    co_return RtspConnection(std::move(*conn));
}

error::Result<std::uint32_t> RtspConnection::fill_req(const SessionOptions& options,
                                                      auth::AuthState& auth,
                                                      msg::OwnedMessage& req) {
    const std::uint32_t cseq = next_cseq++;
    auto* r = std::get_if<msg::OwnedMessage::RequestMsg>(&req.inner());
    if (auth.present()) {
        const std::string uri =
            r->head.request_uri ? std::string(r->head.request_uri->buffer()) : std::string("*");
        auto value = auth.authorization(options.creds, uri, r->head.method.as_str());
        if (!value)
            return std::unexpected(Error(error::Internal{platform::Error(value.error())}));
        if (*value) {
            auto hv = msg::HeaderValue::from_string(std::move(**value));
            if (!hv)
                return std::unexpected(Error(error::Internal{
                    platform::Error("Authorization value is not a valid header value")}));
            r->head.headers.insert(msg::names::AUTHORIZATION, std::move(*hv));
        }
    }
    r->head.headers.insert(msg::names::CSEQ, *msg::HeaderValue::from_string(std::to_string(cseq)));
    r->head.headers.insert(msg::names::USER_AGENT,
                           *msg::HeaderValue::from_str(options.user_agent_text()));
    return cseq;
}

boost::asio::awaitable<error::Result<ExchangeResult>> RtspConnection::send(
    ResponseMode mode, const SessionOptions& options, const std::optional<Tool>& tool,
    auth::AuthState& auth, msg::OwnedMessage& req) {
    bool retried = false;
    for (;;) {
        auto filled = fill_req(options, auth, req);
        if (!filled)
            co_return std::unexpected(filled.error());
        const std::uint32_t cseq = *filled;
        const std::string method(req.method_str());
        if (auto w = co_await inner.send(req); !w)
            co_return std::unexpected(w.error());
        std::optional<ExchangeResult> matched;
        while (!matched) {
            auto next = co_await inner.next();
            if (std::holds_alternative<transport::EndOfStream>(next))
                co_return std::unexpected(Error(error::RtspReadError{
                    ctx(), inner.eof_ctx(),
                    io(error::IoErrorKind::UnexpectedEof,
                       fmt::format("EOF while expecting response to {} CSeq {}", method, cseq))}));
            if (auto* e = std::get_if<Error>(&next))
                co_return std::unexpected(*e);
            auto& rm = std::get<transport::ReceivedMessage>(next);
            if (auto* d = std::get_if<msg::OwnedMessage::DataMsg>(&rm.msg.inner())) {
                if (mode == ResponseMode::TearDown) {
                    LOG_DEBUG(kTarget, "ignoring RTSP interleaved data during TEARDOWN");
                    continue;
                }
                if (mode == ResponseMode::Play) {
                    if (auto m = channel_mappings.lookup(d->channel_id)) {
                        LOG_DEBUG(kTarget,
                                  "ignoring interleaved data message on {} channel {} while "
                                  "waiting for response to {} CSeq {}",
                                  m->channel_type, d->channel_id, method, cseq);
                        continue;
                    }
                }
                auto h = handle_unassigned_data(rm.ctx, options, tool, d->channel_id,
                                                std::move(d->body));
                if (!h)
                    co_return std::unexpected(h.error());
                continue;
            }
            if (auto* q = rm.msg.as_request()) {
                co_return std::unexpected(Error(error::RtspFramingError{
                    ctx(), rm.ctx,
                    fmt::format("Expected response to {} CSeq {}, got {:?} request", method, cseq,
                                q->head.method)}));
            }
            auto& resp = std::get<msg::OwnedMessage::ResponseMsg>(rm.msg.inner());
            const auto got = parse::get_cseq(resp.head);
            if (!got)
                co_return std::unexpected(Error(error::RtspFramingError{
                    ctx(), rm.ctx,
                    fmt::format("Expected response to {} CSeq {}, got {} response with "
                                "no/unparseable cseq",
                                method, cseq, bounded_text(resp.head.reason_phrase))}));
            if (*got != cseq) {
                if (mode == ResponseMode::TearDown) {
                    LOG_DEBUG(kTarget, "ignoring unrelated response during TEARDOWN");
                    continue;
                }
                co_return std::unexpected(Error(error::RtspFramingError{
                    ctx(), rm.ctx,
                    fmt::format("Expected response to {} CSeq {}, got {} response with CSeq {}",
                                method, cseq, bounded_text(resp.head.reason_phrase), *got)}));
            }
            matched = ExchangeResult{rm.ctx, cseq, std::move(resp.head), std::move(resp.body)};
        }
        const auto status = matched->response.status_code;
        const auto fail = [&](std::string description) {
            return Error(error::RtspResponseError{ctx(), matched->msg_ctx, req.method(), cseq,
                                                  status, std::move(description)});
        };
        if (status.code() == 401) {
            std::optional<std::string_view> www;
            if (const auto* h = matched->response.headers.get("WWW-Authenticate"))
                www = h->as_str();
            auto judged = auth.on_unauthorized(www, options.creds.has_value(), retried);
            if (!judged)
                co_return std::unexpected(fail(std::move(judged.error())));
            retried = true;
            continue;
        }
        if (status.is_success())
            co_return std::move(*matched);
        co_return std::unexpected(fail("Unexpected RTSP response status"));
    }
}

error::Result<void> RtspConnection::handle_unassigned_data(const error::RtspMessageContext& msg_ctx,
                                                           const SessionOptions& options,
                                                           const std::optional<Tool>& tool,
                                                           std::uint8_t channel_id,
                                                           platform::Bytes data) {
    bool stale = false, fail = false;
    switch (options.unassigned_channel_policy) {
        case UnassignedChannelPolicy::Auto:
            stale = fail = tool && tool->has_live555_tcp_bug();
            break;
        case UnassignedChannelPolicy::AssumeStale:
            stale = fail = true;
            break;
        case UnassignedChannelPolicy::Fail:
            fail = true;
            break;
        case UnassignedChannelPolicy::Ignore:
            break;
    }
    if (stale)
        note_stale_live555_data(executor(), tool, options, ctx(), channel_id, msg_ctx);
    if (fail)
        return std::unexpected(
            Error(error::RtspUnassignedChannelError{ctx(), msg_ctx, channel_id, std::move(data)}));
    const hex::LimitedHex dump{std::span<const std::uint8_t>(data.data(), data.size()), 128};
    if (!seen_unassigned) {
        seen_unassigned = true;
        LOG_WARN(kTarget,
                 "Ignoring data on unassigned RTSP interleaved data channel {}. This is the first "
                 "such message. Following messages will be logged at trace priority "
                 "only.\n\nconn: {}\nmsg: {}\ndata: {:#?}",
                 channel_id, ctx(), msg_ctx, dump);
    } else {
        LOG_TRACE(kTarget,
                  "Ignoring data on unassigned RTSP interleaved data channel {}.\n\nconn: "
                  "{}\nmsg: {}\ndata: {:#?}",
                  channel_id, ctx(), msg_ctx, dump);
    }
    return {};
}

}  // namespace telvik::client
