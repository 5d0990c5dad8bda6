#pragma once
// In-order checks of one playing stream: ssrc, sequence numbers (gaps counted as loss),
// timestamps, and RTCP compound packets with their sender reports.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/client/options.hpp"
#include "telvik/client/timeline.hpp"
#include "telvik/context.hpp"
#include "telvik/error.hpp"
#include "telvik/rtcp.hpp"
#include "telvik/rtp.hpp"

namespace telvik::client::rtp {

enum class InitialExpectation : std::uint8_t { PlayResponseHeader, RtpPacket, RtcpPacket };

// A sender report from an ssrc other than the expected one.
enum class RtcpSsrcPolicy : std::uint8_t { Default, Abort, Drop, Process };

struct Ssrc {
    InitialExpectation init;
    std::uint32_t ssrc;
    void fmt_debug(std::string& out) const;  // Ssrc { init: RtpPacket, ssrc: 0x0000abcd }
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

struct Seq {
    InitialExpectation init;
    std::uint16_t next;
    void fmt_debug(std::string& out) const;  // Seq { init: PlayResponseHeader, next: 100 }
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

const char* initial_expectation_name(InitialExpectation e);
const char* rtcp_ssrc_policy_name(RtcpSsrcPolicy p);

// Everything the checks need to know about where a packet came from.
struct PacketSource {
    const SessionOptions& options;
    const error::StreamContext& stream_ctx;
    const std::optional<Tool>& tool;
    const error::ConnectionContext& conn_ctx;
    const error::PacketContext& pkt_ctx;
    std::size_t stream_id;
    // Runs the stale-session expiry task when a foreign ssrc arrives over TCP.
    const boost::asio::any_io_executor& executor;
};

class InorderParser {
  public:
    InorderParser(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> next_seq,
                  RtcpSsrcPolicy policy);

    // An accepted packet, nothing (dropped), or a PacketError / RtpPacketError.
    error::Result<std::optional<telvik::rtp::InboundRtpPacket>> rtp(const PacketSource& src,
                                                                    timeline::Timeline& timeline,
                                                                    platform::Bytes data);
    // An accepted compound packet, nothing (dropped), or a reason text (the caller wraps it
    // into a PacketError).
    platform::Expected<std::optional<telvik::rtcp::ReceivedCompoundPacket>, std::string> rtcp(
        const PacketSource& src, timeline::Timeline& timeline, platform::Bytes data);

    std::uint64_t rtp_packets() const { return rtp_packets_; }
    std::uint64_t rtcp_packets() const { return rtcp_packets_; }
    const std::optional<Ssrc>& expected_ssrc() const { return ssrc_; }
    const std::optional<Seq>& expected_seq() const { return seq_; }

  private:
    std::uint64_t rtp_packets_ = 0;
    std::uint64_t rtcp_packets_ = 0;
    std::optional<Ssrc> ssrc_;
    std::optional<Seq> seq_;
    RtcpSsrcPolicy policy_;
    bool seen_unexpected_rtcp_ssrc_ = false;
};

}  // namespace telvik::client::rtp
