#include "telvik/client/rtp_recv.hpp"

#include <fmt/format.h>

#include <iterator>

#include "client/stale.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "telvik/hex.hpp"

namespace telvik::client::rtp {

namespace {
constexpr const char* kTarget = "telvik::client::rtp";

template <typename T>
std::string debug_opt(const std::optional<T>& v) {
    std::string out;
    debug_optional(out, v);
    return out;
}

// A foreign ssrc on an interleaved stream may be a stale session of an old LIVE555 server.
void note_stale_if_tcp(const PacketSource& src) {
    const auto* tcp_stream = std::get_if<error::TcpStreamContext>(&src.stream_ctx.inner());
    const auto* tcp_pkt = std::get_if<error::PacketContext::Tcp>(&src.pkt_ctx.inner());
    if (!tcp_stream || !tcp_pkt)
        return;
    note_stale_live555_data(src.executor, src.tool, src.options, src.conn_ctx,
                            tcp_stream->rtp_channel_id, tcp_pkt->msg_ctx);
}
}  // namespace

const char* initial_expectation_name(InitialExpectation e) {
    switch (e) {
        case InitialExpectation::PlayResponseHeader:
            return "PlayResponseHeader";
        case InitialExpectation::RtpPacket:
            return "RtpPacket";
        case InitialExpectation::RtcpPacket:
            return "RtcpPacket";
    }
    return "?";
}

const char* rtcp_ssrc_policy_name(RtcpSsrcPolicy p) {
    switch (p) {
        case RtcpSsrcPolicy::Default:
            return "Default";
        case RtcpSsrcPolicy::Abort:
            return "Abort";
        case RtcpSsrcPolicy::Drop:
            return "Drop";
        case RtcpSsrcPolicy::Process:
            return "Process";
    }
    return "?";
}

void Ssrc::fmt_debug(std::string& out) const {
    fmt::format_to(std::back_inserter(out), "Ssrc {{ init: {}, ssrc: 0x{:08x} }}",
                   initial_expectation_name(init), ssrc);
}

void Seq::fmt_debug(std::string& out) const {
    fmt::format_to(std::back_inserter(out), "Seq {{ init: {}, next: {} }}",
                   initial_expectation_name(init), next);
}

InorderParser::InorderParser(std::optional<std::uint32_t> ssrc,
                             std::optional<std::uint16_t> next_seq, RtcpSsrcPolicy policy)
    : policy_(policy) {
    if (ssrc)
        ssrc_ = Ssrc{InitialExpectation::PlayResponseHeader, *ssrc};
    if (next_seq)
        seq_ = Seq{InitialExpectation::PlayResponseHeader, *next_seq};
}

error::Result<std::optional<telvik::rtp::InboundRtpPacket>> InorderParser::rtp(
    const PacketSource& src, timeline::Timeline& timeline, platform::Bytes data) {
    auto raw = telvik::rtp::RawPacket::parse(std::move(data));
    if (!raw) {
        std::string dump;
        hex::LimitedHex{raw.error().data.span(), 64}.fmt_debug(dump);
        return std::unexpected(error::Error(
            error::PacketError{src.conn_ctx, src.stream_ctx, src.pkt_ctx, src.stream_id,
                               fmt::format("corrupt RTP header while expecting seq={}: {}\n{}",
                                           debug_opt(seq_), debug_str(raw.error().reason), dump)}));
    }
    if (raw->payload_type() == 50) {
        LOG_DEBUG(kTarget, "skipping pkt with invalid payload type 50");
        return std::nullopt;
    }
    const std::uint16_t seq = raw->sequence_number();
    const std::uint32_t ssrc = raw->ssrc();
    const std::uint16_t loss =
        seq_ ? static_cast<std::uint16_t>(seq - seq_->next) : std::uint16_t{0};
    auto rtp_error = [&](std::string description) {
        return std::unexpected(
            error::Error(error::RtpPacketError{src.conn_ctx, src.stream_ctx, src.pkt_ctx,
                                               src.stream_id, ssrc, seq, std::move(description)}));
    };

    if (rtp_packets_ == 0 && ssrc_ && ssrc_->init == InitialExpectation::PlayResponseHeader &&
        ssrc_->ssrc != ssrc) {
        LOG_WARN(kTarget,
                 "RTP ssrc=0x{:08x} differs from the ssrc={} advertised in the SETUP/PLAY "
                 "response; following the stream's actual ssrc (known quirk of some camera "
                 "firmwares)",
                 ssrc, debug_opt(ssrc_));
        ssrc_ = Ssrc{InitialExpectation::RtpPacket, ssrc};
    } else if (!ssrc_) {
        ssrc_ = Ssrc{InitialExpectation::RtpPacket, ssrc};
    } else if (ssrc_->ssrc != ssrc) {
        note_stale_if_tcp(src);
        return rtp_error(
            fmt::format("wrong ssrc after {} RTP pkts + {} RTCP pkts; expecting ssrc={} seq={}",
                        rtp_packets_, rtcp_packets_, debug_opt(ssrc_), debug_opt(seq_)));
    }

    if (loss > 0x8000) {
        if (src.stream_ctx.is_tcp())
            return rtp_error(
                fmt::format("Out-of-order packet or large loss; expecting ssrc={} seq={}",
                            debug_opt(ssrc_), debug_opt(seq_)));
        LOG_INFO(kTarget, "Skipping out-of-order seq={} when expecting ssrc={} seq={}", seq,
                 debug_opt(ssrc_), debug_opt(seq_));
        return std::nullopt;
    }

    auto ts = timeline.advance_to(raw->timestamp());
    if (!ts)
        return rtp_error(std::move(ts.error()));

    const auto init = seq_ ? seq_->init : InitialExpectation::RtpPacket;
    seq_ = Seq{init, static_cast<std::uint16_t>(seq + 1)};
    ++rtp_packets_;
    return telvik::rtp::InboundRtpPacket(std::move(*raw), *ts, src.stream_id, src.pkt_ctx, loss);
}

platform::Expected<std::optional<telvik::rtcp::ReceivedCompoundPacket>, std::string>
InorderParser::rtcp(const PacketSource& src, timeline::Timeline& timeline, platform::Bytes data) {
    auto first = telvik::rtcp::ReceivedCompoundPacket::validate(data);
    if (!first)
        return std::unexpected(std::move(first.error()));
    std::optional<Timestamp> rtp_timestamp;
    const auto& p = first->raw();
    if (first->packet_type() == 200 &&
        first->payload_end() >= 28 + 24 * std::size_t{first->count()}) {
        const std::uint32_t sr_ts = std::uint32_t{p[16]} << 24 | std::uint32_t{p[17]} << 16 |
                                    std::uint32_t{p[18]} << 8 | std::uint32_t{p[19]};
        auto ts = timeline.ts_and_delta(sr_ts);
        if (!ts)
            return std::unexpected(ts.error() + " in RTCP SR");
        rtp_timestamp = ts->first;
        const std::uint32_t sr_ssrc = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 |
                                      std::uint32_t{p[6]} << 8 | std::uint32_t{p[7]};
        if (ssrc_ && ssrc_->ssrc != sr_ssrc) {
            switch (policy_) {
                case RtcpSsrcPolicy::Default:
                case RtcpSsrcPolicy::Drop:
                    if (!seen_unexpected_rtcp_ssrc_) {
                        LOG_WARN(kTarget, "saw unknown rtcp ssrc {}; rtp session has ssrc {}",
                                 sr_ssrc, debug_opt(ssrc_));
                        seen_unexpected_rtcp_ssrc_ = true;
                    }
                    return std::nullopt;
                case RtcpSsrcPolicy::Abort:
                    note_stale_if_tcp(src);
                    return std::unexpected(fmt::format("Expected ssrc={}, got RTCP SR ssrc={:08x}",
                                                       debug_opt(ssrc_), sr_ssrc));
                case RtcpSsrcPolicy::Process:
                    break;
            }
        }
        if (!ssrc_ && policy_ != RtcpSsrcPolicy::Process)
            ssrc_ = Ssrc{InitialExpectation::RtcpPacket, sr_ssrc};
    }
    ++rtcp_packets_;
    return telvik::rtcp::ReceivedCompoundPacket(src.pkt_ctx, src.stream_id, rtp_timestamp,
                                                std::move(data));
}

}  // namespace telvik::client::rtp
