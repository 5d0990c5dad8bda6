#include "telvik/rtp.hpp"

#include <gtest/gtest.h>

#include <vector>

// A namespace of its own: test files are compiled several to a unit.
namespace rtp_test {
namespace {

using platform::Bytes;
using telvik::Timestamp;
using telvik::rtp::RawPacket;

std::vector<std::uint8_t> header(std::uint8_t b0, std::size_t total) {
    std::vector<std::uint8_t> v(total, 0);
    v[0] = b0;
    v[1] = 0x60;
    return v;
}

TEST(RawPacket, ValidationReasonsInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;  // nullptr: valid
        std::uint16_t start, end;
    };
    auto with_last = [](std::vector<std::uint8_t> v, std::uint8_t last) {
        v.back() = last;
        return v;
    };
    auto ext = [](std::size_t total, std::uint16_t words) {
        auto v = header(0x90, total);
        v[14] = static_cast<std::uint8_t>(words >> 8);
        v[15] = static_cast<std::uint8_t>(words);
        return v;
    };
    std::vector<Case> cases = {
        {"minimal", header(0x80, 12), nullptr, 12, 12},
        {"payload", header(0x80, 20), nullptr, 12, 20},
        {"max length", header(0x80, 65535), nullptr, 12, 65535},
        {"too long", header(0x80, 65536), "too long", 0, 0},
        {"too short", header(0x80, 11), "too short", 0, 0},
        {"version 1", header(0x40, 12), "must be version 2", 0, 0},
        {"version 3", header(0xC0, 12), "must be version 2", 0, 0},
        {"csrc", header(0x82, 28), nullptr, 20, 28},
        {"csrc beyond end", header(0x83, 20), "payload start is after end of packet", 0, 0},
        {"extension empty", ext(16, 0), nullptr, 16, 16},
        {"extension cut", header(0x90, 15), "extension is after end of packet", 0, 0},
        {"extension words", ext(24, 2), nullptr, 24, 24},
        {"extension beyond end", ext(24, 3), "payload start is after end of packet", 0, 0},
        {"extension beyond max", ext(100, 0xffff), "extension extends beyond maximum packet size",
         0, 0},
        {"missing padding", header(0xA0, 12), "missing padding", 0, 0},
        {"padding 0", with_last(header(0xA0, 16), 0), "invalid padding length 0", 0, 0},
        {"padding all of payload", with_last(header(0xA0, 16), 4), nullptr, 12, 12},
        {"bad padding", with_last(header(0xA0, 16), 5), "bad padding", 0, 0},
        {"padding larger", with_last(header(0xA0, 16), 17), "padding larger than packet", 0, 0},
        {"padding some", with_last(header(0xA0, 20), 3), nullptr, 12, 17},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = c.bytes.size();
        auto r = RawPacket::parse(Bytes(std::move(c.bytes)));
        if (c.reason == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().reason;
            EXPECT_EQ(r->payload_start(), c.start);
            EXPECT_EQ(r->payload_end(), c.end);
            EXPECT_EQ(r->payload().size(), std::size_t(c.end - c.start));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().reason, c.reason);
            EXPECT_EQ(r.error().data.size(), size);  // bytes given back
        }
    }
}

TEST(RawPacket, FieldsAndPayloadShareTheBuffer) {
    std::vector<std::uint8_t> v = {0x80, 0xE0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF,
                                   0x01, 0x02, 0x03, 0x04, 'a',  'b',  'c'};
    Bytes bytes(std::move(v));
    auto p = RawPacket::parse(bytes);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->mark());
    EXPECT_EQ(p->payload_type(), 96);
    EXPECT_EQ(p->sequence_number(), 0x1234);
    EXPECT_EQ(p->timestamp(), 0xDEADBEEFu);
    EXPECT_EQ(p->ssrc(), 0x01020304u);
    EXPECT_EQ(p->payload().as_text(), "abc");
    EXPECT_EQ(p->payload().data(), bytes.data() + 12);  // a view, not a copy
}

TEST(RawPacket, BuilderRoundTrip) {
    const std::uint8_t payload[] = {1, 2, 3};
    auto p = telvik::rtp::RawPacketBuilder{.sequence_number = 7,
                                           .timestamp = 90000,
                                           .payload_type = 96,
                                           .ssrc = 0x1a2b,
                                           .mark = true}
                 .build(payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence_number(), 7);
    EXPECT_EQ(p->timestamp(), 90000u);
    EXPECT_EQ(p->payload_type(), 96);
    EXPECT_EQ(p->ssrc(), 0x1a2bu);
    EXPECT_TRUE(p->mark());
    EXPECT_EQ(p->payload().size(), 3u);
    EXPECT_FALSE(telvik::rtp::RawPacketBuilder{.payload_type = 128}.build(payload));

    auto ts = *Timestamp::make(90000, 90000, 0);
    telvik::rtp::InboundRtpPacket pkt(*p, ts, 1, telvik::error::PacketContext::dummy(), 2);
    EXPECT_EQ(pkt.loss(), 2);
    EXPECT_EQ(pkt.stream_id(), 1u);
    EXPECT_EQ(pkt.payload().data(), p->payload().data());
    EXPECT_EQ(fmt::format("{:?}", pkt),
              "InboundRtpPacket { ctx: PacketContext(Dummy), stream_id: 1, timestamp: 90000 "
              "(mod-2^32: 90000), npt 1.000, ssrc: 00001a2b, sequence_number: 7, mark: true, "
              "loss: 2, payload_type: 96, payload_len: 3 }");
}

TEST(Timestamp, DisplayAndArithmetic) {
    auto t = Timestamp::make((std::int64_t{1} << 32) + 100, 90000, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(fmt::format("{}", *t), "4294967396 (mod-2^32: 100), npt 47721.860");
    EXPECT_EQ(fmt::format("{:?}", *t), fmt::format("{}", *t));

    auto neg = Timestamp::make(0, 8000, 16000);
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->elapsed(), -16000);
    EXPECT_EQ(fmt::format("{}", *neg), "0 (mod-2^32: 0), npt -2.000");

    EXPECT_FALSE(Timestamp::make(5, 0, 0));  // zero clock rate
    EXPECT_FALSE(Timestamp::make(INT64_MIN, 90000, 1));
    auto later = t->try_add(900);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->timestamp(), t->timestamp() + 900);
    EXPECT_FALSE(Timestamp::make(INT64_MAX, 90000, 0)->try_add(1));
}

}  // namespace
}  // namespace rtp_test
