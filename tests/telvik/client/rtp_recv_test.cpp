// In-order RTP and RTCP checks: ssrc adoption, sequence gaps as loss, order, sender reports.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "telvik/client/logic_support.hpp"
#include "telvik/client/rtp_recv.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace rtp_recv_test {
namespace {

using namespace telvik::client;
using namespace telvik::client::rtp;
namespace error = telvik::error;

struct Fixture {
    boost::asio::io_context io;
    boost::asio::any_io_executor exec = io.get_executor();
    SessionOptions options;
    error::StreamContext stream_ctx;
    std::optional<Tool> tool;
    error::ConnectionContext conn_ctx = error::ConnectionContext::dummy();
    error::PacketContext pkt_ctx;
    timeline::Timeline timeline = *timeline::Timeline::make(std::nullopt, 90000, 0);

    explicit Fixture(bool tcp) {
        if (tcp) {
            stream_ctx = error::StreamContext::tcp({0});
            pkt_ctx = error::PacketContext::tcp(error::RtspMessageContext::dummy());
        } else {
            stream_ctx = error::StreamContext::udp({});
            pkt_ctx = error::PacketContext::udp({}, {});
        }
    }
    PacketSource src() { return {options, stream_ctx, tool, conn_ctx, pkt_ctx, 0, exec}; }

    error::Result<std::optional<telvik::rtp::InboundRtpPacket>> rtp(InorderParser& p,
                                                                    std::uint16_t seq,
                                                                    std::uint32_t ssrc,
                                                                    std::uint8_t pt = 96,
                                                                    std::uint32_t ts = 0) {
        telvik::rtp::RawPacketBuilder b{seq, ts, pt, ssrc, false};
        const std::uint8_t payload[] = {1, 2, 3};
        return p.rtp(src(), timeline, b.build(payload)->bytes());
    }
};

std::vector<std::uint8_t> sender_report(std::uint32_t ssrc, std::uint32_t rtp_ts,
                                        std::size_t len = 28) {
    std::vector<std::uint8_t> p(len, 0);
    p[0] = 0x80;
    p[1] = 200;
    p[3] = static_cast<std::uint8_t>(len / 4 - 1);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(rtp_ts >> (24 - 8 * i));
    }
    return p;
}

TEST(InorderParser, LossAndOrder) {
    for (bool tcp : {true, false}) {
        Fixture f(tcp);
        InorderParser p(std::nullopt, 100, RtcpSsrcPolicy::Default);
        auto a = f.rtp(p, 100, 7);
        ASSERT_TRUE(a.has_value() && a->has_value());
        EXPECT_EQ((*a)->loss(), 0);
        auto b = f.rtp(p, 103, 7);
        ASSERT_TRUE(b.has_value() && b->has_value());
        EXPECT_EQ((*b)->loss(), 2);  // 101 and 102 missing
        EXPECT_EQ(p.expected_seq()->next, 104);
        telvik_test::LogCapture logs;
        auto back = f.rtp(p, 99, 7);  // loss 0xFFFB: out of order
        if (tcp) {
            ASSERT_FALSE(back.has_value());
            const auto* e = back.error().as<error::RtpPacketError>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->description,
                      "Out-of-order packet or large loss; expecting ssrc=Some(Ssrc { init: "
                      "RtpPacket, ssrc: 0x00000007 }) seq=Some(Seq { init: PlayResponseHeader, "
                      "next: 104 })");
        } else {
            ASSERT_TRUE(back.has_value());
            EXPECT_FALSE(back->has_value());
            EXPECT_EQ(logs.count("Skipping out-of-order seq=99 when expecting"), 1u);
        }
        EXPECT_EQ(p.rtp_packets(), 2u);
        auto big = f.rtp(p, static_cast<std::uint16_t>(104 + 0x8000), 7);  // exactly 0x8000
        ASSERT_TRUE(big.has_value() && big->has_value());
        EXPECT_EQ((*big)->loss(), 0x8000);
    }
}

TEST(InorderParser, SequenceWrapAndNoExpectation) {
    Fixture f(true);
    InorderParser p(std::nullopt, std::nullopt, RtcpSsrcPolicy::Default);
    auto first = f.rtp(p, 65535, 1);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->loss(), 0);
    EXPECT_EQ(p.expected_seq()->init, InitialExpectation::RtpPacket);
    auto next = f.rtp(p, 1, 1);
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->loss(), 1);
    EXPECT_EQ(p.expected_seq()->next, 2);
}

TEST(InorderParser, SsrcAdoptionAndForeignSsrc) {
    Fixture f(true);
    telvik_test::LogCapture logs;
    InorderParser p(0xabc, 5, RtcpSsrcPolicy::Default);
    auto a = f.rtp(p, 5, 0xdef);  // camera announced one ssrc and sends another
    ASSERT_TRUE(a.has_value() && a->has_value());
    EXPECT_EQ(logs.count("RTP ssrc=0x00000def differs from the ssrc=Some(Ssrc { init: "
                         "PlayResponseHeader, ssrc: 0x00000abc }) advertised"),
              1u);
    auto b = f.rtp(p, 6, 0xabc);
    ASSERT_FALSE(b.has_value());
    const auto* e = b.error().as<error::RtpPacketError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ssrc, 0xabcu);
    EXPECT_EQ(e->sequence_number, 6);
    EXPECT_EQ(e->description,
              "wrong ssrc after 1 RTP pkts + 0 RTCP pkts; expecting ssrc=Some(Ssrc { init: "
              "RtpPacket, ssrc: 0x00000def }) seq=Some(Seq { init: PlayResponseHeader, next: 6 })");
    // Over TCP the foreign ssrc is reported as possible stale-session data.
    EXPECT_EQ(logs.count("Not tracking stale session because there's no session group."), 1u);

    // Payload type 50 is dropped before any check.
    auto pt50 = f.rtp(p, 6, 0x1234, 50);
    ASSERT_TRUE(pt50.has_value());
    EXPECT_FALSE(pt50->has_value());
}

TEST(InorderParser, SsrcFromSenderReportIsKept) {
    Fixture f(false);
    InorderParser p(std::nullopt, std::nullopt, RtcpSsrcPolicy::Default);
    auto sr = p.rtcp(f.src(), f.timeline, platform::Bytes(sender_report(0x55, 1000)));
    ASSERT_TRUE(sr.has_value() && sr->has_value());
    ASSERT_TRUE((*sr)->rtp_timestamp().has_value());
    EXPECT_EQ((*sr)->rtp_timestamp()->elapsed(), 0);  // the SR started the timeline
    EXPECT_EQ(p.expected_ssrc()->init, InitialExpectation::RtcpPacket);
    auto other = f.rtp(p, 1, 0x66);
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().as<error::RtpPacketError>(), nullptr);
}

TEST(InorderParser, CorruptHeader) {
    Fixture f(true);
    InorderParser p(std::nullopt, 9, RtcpSsrcPolicy::Default);
    const std::vector<std::uint8_t> junk = {0x40, 0, 0};
    auto r = p.rtp(f.src(), f.timeline, platform::Bytes(junk));
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().as<error::PacketError>();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->description.starts_with(
        "corrupt RTP header while expecting seq=Some(Seq { init: PlayResponseHeader, next: 9 }): "))
        << e->description;
    EXPECT_NE(e->description.find("Length: 3"), std::string::npos) << e->description;
}

TEST(InorderParser, SenderReportPolicies) {
    for (auto policy : {RtcpSsrcPolicy::Default, RtcpSsrcPolicy::Drop, RtcpSsrcPolicy::Abort,
                        RtcpSsrcPolicy::Process}) {
        Fixture f(false);
        telvik_test::LogCapture logs;
        InorderParser p(0x10, std::nullopt, policy);
        for (int i = 0; i < 2; ++i) {
            auto r = p.rtcp(f.src(), f.timeline, platform::Bytes(sender_report(0x20, 5)));
            switch (policy) {
                case RtcpSsrcPolicy::Default:
                case RtcpSsrcPolicy::Drop:
                    ASSERT_TRUE(r.has_value());
                    EXPECT_FALSE(r->has_value());
                    break;
                case RtcpSsrcPolicy::Abort:
                    ASSERT_FALSE(r.has_value());
                    EXPECT_EQ(r.error(),
                              "Expected ssrc=Some(Ssrc { init: PlayResponseHeader, "
                              "ssrc: 0x00000010 }), got RTCP SR ssrc=00000020");
                    break;
                case RtcpSsrcPolicy::Process:
                    ASSERT_TRUE(r.has_value());
                    EXPECT_TRUE(r->has_value());
                    break;
            }
        }
        const bool drops = policy == RtcpSsrcPolicy::Default || policy == RtcpSsrcPolicy::Drop;
        EXPECT_EQ(logs.count("saw unknown rtcp ssrc 32"), drops ? 1u : 0u);
        EXPECT_EQ(p.rtcp_packets(), policy == RtcpSsrcPolicy::Process ? 2u : 0u);
    }
}

TEST(InorderParser, ShortSenderReportHasNoTimestamp) {
    Fixture f(false);
    InorderParser p(std::nullopt, std::nullopt, RtcpSsrcPolicy::Default);
    auto sr = sender_report(1, 2);
    sr[0] = 0x81;  // one report block announced, none present
    auto r = p.rtcp(f.src(), f.timeline, platform::Bytes(sr));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_FALSE((*r)->rtp_timestamp().has_value());
    EXPECT_FALSE(p.expected_ssrc().has_value());
    auto bad = p.rtcp(f.src(), f.timeline, platform::Bytes(std::vector<std::uint8_t>{0x80, 200}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "RTCP packets must be at least 4 bytes; have only 2");
}

TEST(InorderParser, TimestampJumpFails) {
    Fixture f(true);
    f.timeline = *timeline::Timeline::make(0, 90000, 1);
    InorderParser p(std::nullopt, std::nullopt, RtcpSsrcPolicy::Default);
    ASSERT_TRUE(f.rtp(p, 1, 1, 96, 0).has_value());
    auto r = f.rtp(p, 2, 1, 96, 90000);
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().as<error::RtpPacketError>();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->description.starts_with("Timestamp jumped 90000 (1.000 sec)")) << e->description;
    EXPECT_EQ(p.expected_seq()->next, 2);  // unchanged by the failure
}

}  // namespace
}  // namespace rtp_recv_test
