#include "telvik/client/session.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "client/describe.hpp"
#include "client/play.hpp"
#include "client/session_inner.hpp"
#include "client/session_parse.hpp"
#include "client/teardown.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/waker.hpp"
#include "transport/udp_pair.hpp"

namespace telvik::client {

namespace asio = boost::asio;
namespace msg = rtsp::msg;
using error::Error;
using platform::runtime::Clock;

namespace {

constexpr const char* kTarget = "telvik::client";

Error precondition(std::string text) {
    return Error(error::FailedPrecondition{std::move(text)});
}

error::IoError timed_out(std::string text) {
    return error::IoError::custom(error::IoErrorKind::TimedOut, std::move(text));
}

void add_header(msg::OwnedMessage& req, const msg::HeaderName& name, msg::HeaderValue value) {
    std::get<msg::OwnedMessage::RequestMsg>(req.inner())
        .head.headers.insert(name, std::move(value));
}

error::Result<msg::HeaderValue> session_header(const ServerSession& s) {
    auto v = msg::HeaderValue::from_str(s.id);
    if (!v)
        return std::unexpected(precondition("session id is not a valid header value"));
    return std::move(*v);
}

}  // namespace

const char* keepalive_method_name(KeepaliveMethod m) {
    switch (m) {
        case KeepaliveMethod::Options:
            return "Options";
        case KeepaliveMethod::SetParameter:
            return "SetParameter";
        case KeepaliveMethod::GetParameter:
            return "GetParameter";
    }
    return "Options";
}

Clock::duration keepalive_interval(std::uint32_t timeout_sec) {
    return std::chrono::milliseconds(std::min<std::uint32_t>(timeout_sec, 60) * 500);
}

std::string format_duration(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 1000)
        return fmt::format("{}ms", ms);
    if (ms % 1000 == 0)
        return fmt::format("{}s", ms / 1000);
    return fmt::format("{}.{}s", ms / 1000, (ms % 1000) / 100);
}

// ---- drop ----

void SessionInnerDrop::operator()(SessionInner* raw) const {
    std::unique_ptr<SessionInner> in(raw);
    if (in->options.teardown_policy == TearDownPolicy::Never)
        return;
    const bool tcp = (in->flags & flags::kTcp) != 0;
    const bool buggy = in->presentation.tool && in->presentation.tool->has_live555_tcp_bug();
    const bool existing_conn_only =
        in->options.teardown_policy == TearDownPolicy::Auto && tcp && !buggy;
    if (!in->session)
        return;
    teardown::Job job;
    const auto timeout = std::min<Clock::duration>(std::chrono::seconds(in->session->timeout_sec),
                                                   teardown::kMaxExpiry);
    job.expiry = in->clock->now() + timeout;
    if (in->options.group) {
        job.seqnum = in->options.group->add(tcp);
        LOG_DEBUG(kTarget, "{}/{} tracking TEARDOWN of session id {}",
                  debug_str(in->options.group->debug_id()), *job.seqnum, in->session->id);
    }
    job.session_id = in->session->id;
    job.url = in->presentation.base_url;
    job.connect_url = in->request_url;
    job.tool = in->presentation.tool;
    job.options = in->options;
    job.auth = std::move(in->requested_auth);
    job.conn = std::move(in->conn);
    job.existing_conn_only = existing_conn_only;
    job.clock = in->clock;
    auto executor = in->executor;
    in.reset();
    teardown::spawn_background_teardown(std::move(executor), std::move(job));
}

// ---- DESCRIBE ----

asio::awaitable<error::Result<Session<Described>>> Session<Described>::describe(
    boost::urls::url url, SessionOptions options, const Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    auto conn = co_await RtspConnection::connect(executor, url);
    if (!conn)
        co_return std::unexpected(conn.error());
    auto req = make_request(msg::methods::DESCRIBE, url);
    add_header(req, msg::names::ACCEPT, *msg::HeaderValue::from_str("application/sdp"));
    auth::AuthState auth;
    auto r = co_await conn->send(ResponseMode::Normal, options, std::nullopt, auth, req);
    if (!r)
        co_return std::unexpected(r.error());
    auto presentation = parse::parse_describe(url, r->response, r->body);
    if (!presentation)
        co_return std::unexpected(Error(
            error::RtspResponseError{conn->ctx(), r->msg_ctx, msg::methods::DESCRIBE, r->cseq,
                                     r->response.status_code, std::move(presentation.error())}));
    SessionInnerPtr inner(new SessionInner);
    inner->conn.emplace(std::move(*conn));
    inner->presentation = std::move(*presentation);
    inner->options = std::move(options);
    inner->requested_auth = std::move(auth);
    inner->request_url = std::move(url);
    inner->describe_ctx = r->msg_ctx;
    inner->describe_cseq = r->cseq;
    inner->describe_status = r->response.status_code;
    inner->clock = &clock;
    inner->executor = executor;
    co_return Session<Described>(std::move(inner), Described{std::move(r->body)});
}

const std::vector<Stream>& Session<Described>::streams() const {
    return inner_->presentation.streams;
}
const Presentation& Session<Described>::presentation() const {
    return inner_->presentation;
}

// ---- SETUP ----

namespace {

platform::Expected<void, error::IoError> punch_firewall_hole(transport::UdpPair& socks) {
    static constexpr std::array<std::uint8_t, 12> kRtp{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static constexpr std::array<std::uint8_t, 8> kRtcp{0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 0};
    boost::system::error_code ec;
    socks.rtp_socket.send(asio::buffer(kRtp), 0, ec);
    if (ec)
        return std::unexpected(error::IoError::from_boost(ec));
    socks.rtcp_socket.send(asio::buffer(kRtcp), 0, ec);
    if (ec)
        return std::unexpected(error::IoError::from_boost(ec));
    return {};
}

}  // namespace

asio::awaitable<error::Result<void>> Session<Described>::setup(std::size_t stream_i,
                                                               SetupSettings settings) {
    SessionInner& in = *inner_;
    if (!in.conn)
        co_return std::unexpected(precondition("no connection"));
    Stream& stream = in.presentation.streams.at(stream_i);
    if (!std::holds_alternative<StreamStateUninit>(stream.state))
        co_return std::unexpected(precondition("stream already set up"));
    auto req = make_request(msg::methods::SETUP,
                            stream.control ? *stream.control : in.presentation.control);
    std::shared_ptr<transport::UdpPair> udp;
    std::string transport;
    if (settings.transport == RtpTransport::Tcp) {
        const auto c = in.conn->channel_mappings.next_unassigned();
        if (!c)
            co_return std::unexpected(precondition("no unassigned channels"));
        transport = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", *c, *c + 1);
        in.flags |= flags::kTcp;
    } else {
        auto pair = transport::UdpPair::for_ip(in.executor, in.conn->ctx().local_addr.ip);
        if (!pair)
            co_return std::unexpected(Error(error::Internal{platform::Error(
                fmt::format("binding UDP port pair: {}", to_display(pair.error())))}));
        udp = std::make_shared<transport::UdpPair>(std::move(*pair));
        transport =
            fmt::format("RTP/AVP/UDP;unicast;client_port={}-{}", udp->rtp_port, udp->rtp_port + 1);
        in.flags |= flags::kUdp;
    }
    add_header(req, msg::names::TRANSPORT, *msg::HeaderValue::from_string(transport));
    if (in.session) {
        auto sh = session_header(*in.session);
        if (!sh)
            co_return std::unexpected(sh.error());
        add_header(req, msg::names::SESSION, std::move(*sh));
    }
    auto r = co_await in.conn->send(ResponseMode::Normal, in.options, in.presentation.tool,
                                    in.requested_auth, req);
    if (!r)
        co_return std::unexpected(r.error());
    LOG_DEBUG(kTarget, "SETUP response: {:#?}", r->response);
    const auto fail = [&](std::string description) {
        return std::unexpected(
            Error(error::RtspResponseError{in.conn->ctx(), r->msg_ctx, msg::methods::SETUP, r->cseq,
                                           r->response.status_code, std::move(description)}));
    };
    auto reply = parse::parse_setup(r->response);
    if (!reply)
        co_return fail(std::move(reply.error()));
    if (!in.session) {
        LOG_DEBUG(kTarget, "established session {}, timeout={}s", debug_str(reply->session_id),
                  reply->timeout_sec);
        in.session = ServerSession{reply->session_id, reply->timeout_sec};
    } else if (in.session->id != reply->session_id &&
               in.options.session_id_policy != SessionIdPolicy::KeepFirst) {
        co_return fail(fmt::format("session id changed from {} to {}", debug_str(in.session->id),
                                   debug_str(reply->session_id)));
    }
    error::StreamContext ctx;
    if (settings.transport == RtpTransport::Tcp) {
        if (!reply->channel_id)
            co_return fail("Transport header is missing interleaved parameter");
        if (auto a = in.conn->channel_mappings.assign(*reply->channel_id, stream_i); !a)
            co_return fail(std::move(a.error()));
        ctx = error::StreamContext::tcp({*reply->channel_id});
    } else {
        // Media only from the RTSP peer: a "source" naming another host is not followed.
        const auto peer_ip = in.conn->ctx().peer_addr.ip;
        if (reply->source && *reply->source != peer_ip)
            LOG_WARN(kTarget, "ignoring Transport source {} other than the RTSP peer {}",
                     reply->source->to_string(), peer_ip.to_string());
        if (!reply->server_port)
            co_return fail("Transport header is missing server_port parameter");
        const std::uint16_t p = *reply->server_port;
        boost::system::error_code ec;
        udp->rtp_socket.connect({peer_ip, p}, ec);
        if (!ec)
            udp->rtcp_socket.connect({peer_ip, static_cast<std::uint16_t>(p + 1)}, ec);
        if (ec)
            co_return std::unexpected(Error(error::ConnectError{error::IoError::from_boost(ec)}));
        if (auto h = punch_firewall_hole(*udp); !h)
            co_return std::unexpected(Error(error::ConnectError{std::move(h.error())}));
        ctx = error::StreamContext::udp({in.conn->ctx().local_addr.ip, peer_ip, udp->rtp_port, p});
    }
    if (settings.frame_format)
        if (auto* d = stream.depacketizer_ptr())
            d->set_frame_format(*settings.frame_format);
    stream.state = StreamStateInit{reply->ssrc, std::nullopt, std::nullopt, ctx, udp};
    co_return error::Result<void>{};
}

// ---- PLAY ----

asio::awaitable<error::Result<Session<Playing>>> Session<Described>::play(
    PlaySettings settings) && {
    SessionInnerPtr inner = std::move(inner_);
    SessionInner& in = *inner;
    if (!in.conn)
        co_return std::unexpected(precondition("no connection"));
    if (!in.session)
        co_return std::unexpected(precondition("must SETUP before PLAY"));
    if (in.presentation.tool && (in.flags & flags::kTcp) &&
        in.presentation.tool->has_live555_tcp_bug())
        LOG_WARN(kTarget,
                 "Connecting via TCP to known-broken RTSP server {:?}. See "
                 "<http://lists.live555.com/pipermail/live-devel/2017-June/020605.html>. "
                 "Consider using UDP instead!",
                 *in.presentation.tool);
    LOG_TRACE(kTarget, "PLAY with channel mappings: {:#?}", in.conn->channel_mappings);
    in.flags |= flags::kPlayMayHaveTakenEffect;
    auto sh = session_header(*in.session);
    if (!sh)
        co_return std::unexpected(sh.error());
    auto req = make_request(msg::methods::PLAY, in.presentation.control);
    add_header(req, msg::names::SESSION, std::move(*sh));
    add_header(req, msg::names::RANGE, *msg::HeaderValue::from_str("npt=0.000-"));
    auto r = co_await in.conn->send(ResponseMode::Play, in.options, in.presentation.tool,
                                    in.requested_auth, req);
    if (!r)
        co_return std::unexpected(r.error());
    const auto fail = [&](std::string description) {
        return std::unexpected(
            Error(error::RtspResponseError{in.conn->ctx(), r->msg_ctx, msg::methods::PLAY, r->cseq,
                                           r->response.status_code, std::move(description)}));
    };
    if (auto p = parse::parse_play(r->response, in.presentation); !p)
        co_return fail(std::move(p.error()));
    if (auto s = start_streams(in.presentation, settings); !s)
        co_return fail(std::move(s.error()));
    in.keepalive_deadline = in.clock->now() + keepalive_interval(in.session->timeout_sec);
    co_return Session<Playing>(std::move(inner));
}

// ---- playing ----

Session<Playing>::Session(SessionInnerPtr inner) : inner_(std::move(inner)) {
    if (inner_->flags & flags::kTcp)
        inner_->batcher = ReadBatcher(inner_->options.read_batching);
}
Session<Playing>::Session(Session&&) noexcept = default;
Session<Playing>& Session<Playing>::operator=(Session&&) noexcept = default;
Session<Playing>::~Session() {
    // The sleeper's timer must not outlive the session's use of the executor (a teardown may
    // keep the rest).
    if (inner_)
        inner_->waiter.reset();
}

void Session<Playing>::move_to(const asio::any_io_executor& executor) {
    SessionInner& in = *inner_;
    if (in.executor == executor)
        return;
    // The sleeper's timer belongs to the old context; the next read makes a new one.
    in.waiter.reset();
    in.executor = executor;
    if (in.conn)
        in.conn->inner.move_to(executor);
    for (auto& s : in.presentation.streams)
        if (auto* p = std::get_if<StreamStatePlaying>(&s.state); p && p->udp_sockets) {
            transport::move_socket(p->udp_sockets->rtp_socket, executor);
            transport::move_socket(p->udp_sockets->rtcp_socket, executor);
        }
}

const std::vector<Stream>& Session<Playing>::streams() const {
    return inner_->presentation.streams;
}

namespace {

using Ready = std::optional<error::Result<SessionItem>>;  // nullopt: end of stream
using Polled = std::optional<Ready>;                      // nullopt: nothing now

Ready give(Error e) {
    return Ready(std::unexpected(std::move(e)));
}

// Routes one packet of stream s to its in-order parser.
Polled route(SessionInner& in, std::size_t s, bool rtcp, const error::PacketContext& pkt_ctx,
             platform::Bytes data) {
    Stream& stream = in.presentation.streams[s];
    auto* playing = std::get_if<StreamStatePlaying>(&stream.state);
    if (!playing)
        return std::nullopt;  // a stream never set up receives nothing
    const rtp::PacketSource src{
        in.options, playing->ctx, in.presentation.tool, in.conn->ctx(), pkt_ctx, s, in.executor};
    if (!rtcp) {
        auto r = playing->rtp_handler.rtp(src, playing->timeline, std::move(data));
        if (!r)
            return give(std::move(r.error()));
        if (!*r)
            return std::nullopt;
        return Ready(SessionItem(std::move(**r)));
    }
    auto r = playing->rtp_handler.rtcp(src, playing->timeline, std::move(data));
    if (!r)
        return give(Error(
            error::PacketError{in.conn->ctx(), playing->ctx, pkt_ctx, s, std::move(r.error())}));
    if (!*r)
        return std::nullopt;
    return Ready(SessionItem(std::move(**r)));
}

// Keepalive due: send one, or fail when the previous one is unanswered.
Polled check_keepalive(SessionInner& in) {
    if (!in.keepalive_deadline || in.clock->now() < *in.keepalive_deadline)
        return std::nullopt;
    const auto d = keepalive_interval(in.session->timeout_sec);
    auto& ks = in.keepalive_state;
    auto& conn = *in.conn;
    switch (ks.phase) {
        case KeepaliveState::Phase::Idle: {
            if (std::holds_alternative<transport::Pending>(conn.inner.poll_ready()))
                return give(Error(
                    error::Internal{platform::Error("Unexpectedly not ready to send keepalive")}));
            const KeepaliveMethod method =
                (in.flags & flags::kSetParameter)   ? KeepaliveMethod::SetParameter
                : (in.flags & flags::kGetParameter) ? KeepaliveMethod::GetParameter
                                                    : KeepaliveMethod::Options;
            const msg::Method& m =
                method == KeepaliveMethod::SetParameter   ? msg::methods::SET_PARAMETER
                : method == KeepaliveMethod::GetParameter ? msg::methods::GET_PARAMETER
                                                          : msg::methods::OPTIONS;
            auto req = make_request(m, in.presentation.base_url);
            auto sh = session_header(*in.session);
            if (!sh)
                return give(sh.error());
            add_header(req, msg::names::SESSION, std::move(*sh));
            auto cseq = conn.fill_req(in.options, in.requested_auth, req);
            if (!cseq)
                return give(cseq.error());
            LOG_TRACE(kTarget, "sending {} keepalive", keepalive_method_name(method));
            conn.inner.start_send(req);
            auto f = conn.inner.poll_flush();
            if (auto* e = std::get_if<Error>(&f))
                return give(*e);
            ks = {std::holds_alternative<transport::Pending>(f) ? KeepaliveState::Phase::Flushing
                                                                : KeepaliveState::Phase::Waiting,
                  method, *cseq};
            in.keepalive_deadline = in.clock->now() + d;
            return std::nullopt;
        }
        case KeepaliveState::Phase::Flushing:
            return give(Error(error::WriteError{
                conn.ctx(), timed_out(fmt::format("Unable to write keepalive {} within {}", ks.cseq,
                                                  format_duration(d)))}));
        case KeepaliveState::Phase::Waiting:
            return give(Error(error::RtspReadError{
                conn.ctx(), conn.inner.eof_ctx(),
                timed_out(fmt::format("Server failed to respond to keepalive {} within {}", ks.cseq,
                                      format_duration(d)))}));
    }
    return std::nullopt;
}

// A request from the server while playing: answered 501 with its CSeq.
void answer_unimplemented(SessionInner& in, const msg::OwnedMessage::RequestMsg& req) {
    LOG_WARN(kTarget, "Received RTSP request in Playing state. Responding unimplemented.\n{:#?}",
             req.head);
    msg::Response resp{*msg::StatusCode::make(501), "Not Implemented", {}};
    if (const auto* cseq = req.head.headers.get("CSeq"))
        resp.headers.insert(msg::names::CSEQ, *cseq);
    in.conn->inner.start_send(msg::OwnedMessage::response(std::move(resp)));
}

Polled poll_connection(SessionInner& in) {
    auto& conn = *in.conn;
    for (;;) {
        auto p = conn.inner.poll_next();
        if (std::holds_alternative<transport::Pending>(p))
            return std::nullopt;
        if (auto* e = std::get_if<Error>(&p)) {
            LOG_DEBUG(kTarget, "RTSP connection error: {:?}", *e);
            return give(*e);
        }
        if (std::holds_alternative<transport::EndOfStream>(p)) {
            LOG_DEBUG(kTarget, "Server closed RTSP connection");
            return Ready(std::nullopt);
        }
        auto& rm = std::get<transport::ReceivedMessage>(p);
        if (auto* d = std::get_if<msg::OwnedMessage::DataMsg>(&rm.msg.inner())) {
            const auto m = conn.channel_mappings.lookup(d->channel_id);
            if (!m) {
                auto h = conn.handle_unassigned_data(rm.ctx, in.options, in.presentation.tool,
                                                     d->channel_id, std::move(d->body));
                if (!h)
                    return give(h.error());
                continue;
            }
            auto r = route(in, m->stream_i, m->channel_type == channel_mapping::ChannelType::Rtcp,
                           error::PacketContext::tcp(rm.ctx), std::move(d->body));
            if (r)
                return r;
            continue;
        }
        if (auto* q = std::get_if<msg::OwnedMessage::RequestMsg>(&rm.msg.inner())) {
            answer_unimplemented(in, *q);
            continue;
        }
        auto& resp = std::get<msg::OwnedMessage::ResponseMsg>(rm.msg.inner()).head;
        auto& ks = in.keepalive_state;
        if (ks.phase != KeepaliveState::Phase::Idle && parse::get_cseq(resp) == ks.cseq) {
            if (!resp.status_code.is_success()) {
                LOG_WARN(kTarget, "keepalive failed with {:?}", resp.status_code);
            } else {
                LOG_TRACE(kTarget, "keepalive succeeded with {:?}", resp.status_code);
                if (ks.method == KeepaliveMethod::Options) {
                    const auto o = parse::parse_options(resp);
                    if (o.set_parameter)
                        in.flags |= flags::kSetParameter;
                    if (o.get_parameter)
                        in.flags |= flags::kGetParameter;
                }
            }
            ks.phase = KeepaliveState::Phase::Idle;
            continue;
        }
        return give(Error(error::RtspFramingError{
            conn.ctx(), rm.ctx, fmt::format("Unexpected RTSP response {:#?}", resp)}));
    }
}

Polled poll_udp_socket(SessionInner& in, std::size_t s, asio::ip::udp::socket& sock, bool rtcp,
                       std::vector<std::uint8_t>& buf) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = sock.receive(asio::buffer(buf), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return std::nullopt;
        if (ec == asio::error::connection_refused) {
            LOG_DEBUG(kTarget, "Ignoring UDP connection refused error");
            continue;
        }
        const auto& playing = std::get<StreamStatePlaying>(in.presentation.streams[s].state);
        if (ec)
            return give(
                Error(error::UdpRecvError{in.conn->ctx(), playing.ctx, error::WallTime::now(),
                                          error::IoError::from_boost(ec)}));
        const auto ctx =
            error::PacketContext::udp(std::chrono::steady_clock::now(), error::WallTime::now());
        auto data = platform::Bytes::copy_from(std::span<const std::uint8_t>(buf.data(), n));
        if (auto r = route(in, s, rtcp, ctx, std::move(data)))
            return r;
    }
}

Polled poll_udp(SessionInner& in) {
    if (!(in.flags & flags::kUdp))
        return std::nullopt;
    auto& streams = in.presentation.streams;
    const std::size_t start = in.udp_next_poll_i % std::max<std::size_t>(streams.size(), 1);
    std::vector<std::uint8_t> buf(65536);
    std::size_t i = start;
    do {
        in.udp_next_poll_i = i + 1 == streams.size() ? 0 : i + 1;
        if (auto* p = std::get_if<StreamStatePlaying>(&streams[i].state); p && p->udp_sockets) {
            auto socks = p->udp_sockets;
            if (auto r = poll_udp_socket(in, i, socks->rtcp_socket, true, buf))
                return r;
            if (auto r = poll_udp_socket(in, i, socks->rtp_socket, false, buf))
                return r;
        }
        i = in.udp_next_poll_i;
    } while (i != start);
    return std::nullopt;
}

// Writes out what waits (keepalive, replies to the server).
Polled poll_write(SessionInner& in) {
    auto& conn = in.conn->inner;
    if (conn.write_buffered() == 0)
        return std::nullopt;
    auto f = conn.poll_flush();
    if (auto* e = std::get_if<Error>(&f))
        return give(*e);
    if (std::holds_alternative<std::monostate>(f) &&
        in.keepalive_state.phase == KeepaliveState::Phase::Flushing)
        in.keepalive_state.phase = KeepaliveState::Phase::Waiting;
    return std::nullopt;
}

// Sets the TCP socket's low-water mark for the coming wait; returns the latest real time to read
// anyway (time_point::max() when the wait wakes at the first byte).
Clock::time_point batch_reads(SessionInner& in) {
    if (!in.batcher.enabled())
        return Clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    auto& conn = in.conn->inner;
    const int want = in.batcher.before_wait(
        conn.received(), now, in.keepalive_state.phase != KeepaliveState::Phase::Idle);
    const int low_water = conn.receive_low_water();
    // A small change is not worth a system call.
    if (want == 1 ? low_water != 1 : std::abs(want - low_water) > low_water / 4)
        conn.set_receive_low_water(want);
    return conn.receive_low_water() > 1 ? now + in.batcher.max_wait() : Clock::time_point::max();
}

template <typename Socket>
void arm(Socket& socket, typename Socket::wait_type what, const platform::runtime::Waker& w) {
    socket.async_wait(what, [w](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted)
            w.wake();
    });
}

}  // namespace

asio::awaitable<std::optional<error::Result<SessionItem>>> Session<Playing>::next() {
    auto r = co_await next(*inner_->clock, Clock::time_point::max());
    co_return std::move(std::get<0>(r));
}

asio::awaitable<std::variant<std::optional<error::Result<SessionItem>>, ReadTimedOut>>
Session<Playing>::next(const Clock& clock, Clock::time_point deadline) {
    SessionInner& in = *inner_;
    for (;;) {
        // A due keepalive goes out whatever traffic keeps coming; an unanswered one fails
        // only once what has arrived was read (its answer may be there).
        if (in.keepalive_state.phase == KeepaliveState::Phase::Idle)
            if (auto r = check_keepalive(in))
                co_return std::move(*r);
        if (auto r = poll_connection(in))
            co_return std::move(*r);
        if (auto r = poll_udp(in))
            co_return std::move(*r);
        if (auto r = check_keepalive(in))
            co_return std::move(*r);
        if (auto r = poll_write(in))
            co_return std::move(*r);
        if (in.keepalive_deadline && in.clock->now() >= *in.keepalive_deadline)
            continue;
        // Checked only once what has arrived was read, so a late wake-up loses nothing.
        if (deadline != Clock::time_point::max() && clock.now() >= deadline)
            co_return ReadTimedOut{};
        if (!in.waiter)
            in.waiter.emplace(in.executor);
        const auto w = in.waiter->waker();
        auto& sock = in.conn->inner.socket();
        const auto batch_until = batch_reads(in);
        arm(sock, asio::ip::tcp::socket::wait_read, w);
        if (in.conn->inner.write_buffered() > 0)
            arm(sock, asio::ip::tcp::socket::wait_write, w);
        std::vector<std::shared_ptr<transport::UdpPair>> udp;
        for (auto& s : in.presentation.streams)
            if (auto* p = std::get_if<StreamStatePlaying>(&s.state); p && p->udp_sockets) {
                udp.push_back(p->udp_sockets);
                arm(p->udp_sockets->rtp_socket, asio::ip::udp::socket::wait_read, w);
                arm(p->udp_sockets->rtcp_socket, asio::ip::udp::socket::wait_read, w);
            }
        struct Disarm {
            asio::ip::tcp::socket& sock;
            std::vector<std::shared_ptr<transport::UdpPair>>& udp;
            ~Disarm() {
                boost::system::error_code ec;
                sock.cancel(ec);
                for (auto& u : udp) {
                    u->rtp_socket.cancel(ec);
                    u->rtcp_socket.cancel(ec);
                }
            }
        } disarm{sock, udp};
        const platform::runtime::WakeAt until[] = {
            {in.clock, in.keepalive_deadline.value_or(Clock::time_point::max())},
            {&clock, deadline},
            {&platform::runtime::steady_clock(), batch_until}};
        co_await in.waiter->wait(until);
    }
}

error::Result<Demuxed> Session<Playing>::demuxed() && {
    SessionInner& in = *inner_;
    for (auto& s : in.presentation.streams) {
        if (!std::holds_alternative<StreamStatePlaying>(s.state))
            continue;
        if (const auto* why = s.depacketizer_error())
            return std::unexpected(Error(
                error::RtspResponseError{in.conn->ctx(), in.describe_ctx, msg::methods::DESCRIBE,
                                         in.describe_cseq, in.describe_status, *why}));
    }
    return Demuxed(std::move(*this));
}

asio::awaitable<std::optional<error::Result<codec::CodecItem>>> Demuxed::next() {
    auto r = co_await next(platform::runtime::steady_clock(), Clock::time_point::max());
    co_return std::move(std::get<0>(r));
}

asio::awaitable<std::variant<std::optional<error::Result<codec::CodecItem>>, ReadTimedOut>>
Demuxed::next(const Clock& clock, Clock::time_point deadline) {
    using Out = std::optional<error::Result<codec::CodecItem>>;
    SessionInner& in = session_.inner();
    for (;;) {
        if (state_ == State::Ended)
            co_return Out(std::nullopt);
        std::size_t s = pulling_;
        if (state_ == State::Receiving) {
            auto polled = co_await session_.next(clock, deadline);
            if (std::holds_alternative<ReadTimedOut>(polled))
                co_return ReadTimedOut{};
            auto& item = std::get<0>(polled);
            if (!item || !*item)
                co_return item ? Out(std::unexpected((*item).error())) : Out(std::nullopt);
            if (auto* rtcp = std::get_if<telvik::rtcp::ReceivedCompoundPacket>(&**item))
                co_return Out(codec::CodecItem(std::move(*rtcp)));
            auto& pkt = std::get<telvik::rtp::InboundRtpPacket>(**item);
            s = pkt.stream_id();
            auto* d = in.presentation.streams[s].depacketizer_ptr();
            const auto ssrc = pkt.ssrc();
            const auto seq = pkt.sequence_number();
            const auto ctx = pkt.ctx();
            if (auto p = d->push(std::move(pkt)); !p) {
                // The packet may have finished a frame (or queued an error) before failing:
                // that comes out first, and the depacketizer is drained before the next push.
                const auto& st = std::get<StreamStatePlaying>(in.presentation.streams[s].state);
                push_error_.emplace(error::RtpPacketError{in.conn->ctx(), st.ctx, ctx, s, ssrc, seq,
                                                          std::move(p.error())});
            }
        }
        auto* d = in.presentation.streams[s].depacketizer_ptr();
        auto pulled = d->pull();
        if (!pulled) {
            state_ = State::Receiving;
            if (push_error_) {
                Error e = std::move(*push_error_);
                push_error_.reset();
                co_return Out(std::unexpected(std::move(e)));
            }
            continue;
        }
        if (!*pulled) {
            state_ = State::Ended;
            if (push_error_) {
                // The pulled error ends the stream; the same packet's push error is not given.
                LOG_DEBUG(kTarget, "Stream ends on an earlier error; this packet also failed: {}",
                          push_error_->display());
                push_error_.reset();
            }
            auto& e = pulled->error();
            const auto& st = std::get<StreamStatePlaying>(in.presentation.streams[s].state);
            co_return Out(std::unexpected(
                Error(error::RtpPacketError{in.conn->ctx(), st.ctx, e.pkt_ctx, s, e.ssrc,
                                            e.sequence_number, std::move(e.description)})));
        }
        state_ = State::Pulling;
        pulling_ = s;
        co_return Out(std::move(**pulled));
    }
}

}  // namespace telvik::client
