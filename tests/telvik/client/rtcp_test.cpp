// RTCP compound packet validation and the timeline's extension of RTP timestamps.
#include <gtest/gtest.h>

#include <vector>

#include "telvik/client/timeline.hpp"
#include "telvik/rtcp.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace rtcp_test {
namespace {

using telvik::client::timeline::Timeline;
using telvik::rtcp::ReceivedCompoundPacket;

platform::Bytes bytes(std::vector<std::uint8_t> v) {
    return platform::Bytes(std::move(v));
}

// A sender report with `count` report blocks (each 24 zero bytes), `len_words` overriding
// the length field when given.
std::vector<std::uint8_t> sender_report(std::uint32_t ssrc, std::uint32_t rtp_ts, int count = 0) {
    std::vector<std::uint8_t> p(28 + 24 * count, 0);
    p[0] = static_cast<std::uint8_t>(0x80 | count);
    p[1] = 200;
    const std::size_t words = p.size() / 4 - 1;
    p[2] = static_cast<std::uint8_t>(words >> 8);
    p[3] = static_cast<std::uint8_t>(words);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(rtp_ts >> (24 - 8 * i));
    }
    return p;
}

std::vector<std::uint8_t> receiver_report() {
    return {0x80, 201, 0, 1, 0, 0, 0, 1};
}

TEST(RtcpValidate, Table) {
    auto sr = sender_report(1, 2);
    auto rr = receiver_report();
    auto padded_rr = std::vector<std::uint8_t>{0xa0, 201, 0, 1, 0, 0, 0, 4};
    auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        const char* error;  // nullptr: valid
    } cases[] = {
        {"sr", sr, nullptr},
        {"sr+rr", cat(sr, rr), nullptr},
        {"padded final", cat(sr, padded_rr), nullptr},
        {"short", {0x80, 200, 0}, "RTCP packets must be at least 4 bytes; have only 3"},
        {"version", {0x40, 200, 0, 0}, "RTCP packets must be version 2; got 1"},
        {"truncated",
         {0x80, 200, 0, 6, 0, 0, 0, 0},
         "RTCP packet header has length 28 bytes; have only 8"},
        {"padding len 0",
         {0xa0, 200, 0, 0},
         "RTCP packet has invalid combination of padding and len=0"},
        {"padding 0",
         {0xa0, 201, 0, 1, 0, 0, 0, 0},
         "RTCP packet of len 8 states invalid 0 padding bytes"},
        {"padding too big",
         {0xa0, 201, 0, 1, 0, 0, 0, 5},
         "RTCP packet of len 8 states invalid 5 padding bytes"},
        {"padding not last", cat(padded_rr, rr),
         "padding on non-final packet within RTCP compound packet"},
        {"bad second", cat(sr, {0x80, 201, 0, 9}),
         "RTCP packet header has length 40 bytes; have only 4"},
    };
    for (const auto& c : cases) {
        auto r = ReceivedCompoundPacket::validate(bytes(c.data));
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
            EXPECT_EQ(r->packet_type(), 200) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    auto padded = telvik::rtcp::PacketRef::parse(bytes(padded_rr));
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->first.payload_end(), 4u);
}

TEST(Timeline, Limits) {
    auto t = Timeline::make(0, 90000, 10);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->advance_to(899999).has_value());
    auto fail = t->advance_to(899999 + 900000);
    ASSERT_FALSE(fail.has_value());
    EXPECT_EQ(fail.error(),
              "Timestamp jumped 900000 (10.000 sec) from 899999 to 1799999 (mod-2^32: 1799999), "
              "npt 20.000; policy is to allow 0..10 sec only");
    EXPECT_FALSE(t->advance_to(899998).has_value());  // backwards

    auto unlimited = Timeline::make(1000, 90000, 0);
    ASSERT_TRUE(unlimited.has_value());
    auto down = unlimited->advance_to(500);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->timestamp(), 500);

    EXPECT_EQ(Timeline::make(std::nullopt, 0, 0).error(),
              "clock_rate=0 rejected to prevent division by zero");
    EXPECT_EQ(Timeline::make(std::nullopt, 90000, 24000).error(),
              "clock_rate=90000 rejected because max forward jump of 24000 sec exceeds i32::MAX");
    EXPECT_TRUE(Timeline::make(std::nullopt, 90000, 23860).has_value());
}

TEST(Timeline, StartAndWrap) {
    auto t = Timeline::make(std::nullopt, 90000, 0);
    ASSERT_TRUE(t.has_value());
    auto first = t->advance_to(0xFFFFFFF0u);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->elapsed(), 0);  // npt 0.000
    auto wrapped = t->advance_to(0x10);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->timestamp(), 0x100000010LL);
    EXPECT_EQ(wrapped->elapsed(), 32);

    // ts_and_delta does not move the timeline.
    auto d = t->ts_and_delta(0x20);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->second, 16);
    auto d2 = t->ts_and_delta(0x20);
    EXPECT_EQ(d2->second, 16);
}

}  // namespace
}  // namespace rtcp_test
