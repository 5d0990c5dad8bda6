// ONVIF metadata depacketizer, through the front.
#include <gtest/gtest.h>

#include "depacketizer_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace onvif_test {
namespace {

using namespace depack_test;
using telvik::codec::Depacketizer;
using telvik::codec::MetadataMessageFrame;

Depacketizer metadata() {
    auto d = Depacketizer::create("application", "vnd.onvif.metadata", 90000, std::nullopt,
                                  std::nullopt);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
}

ByteVec text(std::string_view s) {
    return ByteVec(s.begin(), s.end());
}

TEST(OnvifDepacketizer, OnePacketMessageSharesTheBuffer) {
    Depacketizer d = metadata();
    EXPECT_FALSE(d.pull().has_value());
    auto pkt = make({.seq = 1, .ts = 100, .mark = true, .payload = text("<tt:MetadataStream/>")});
    const std::uint8_t* in_packet = pkt.payload().data();
    ASSERT_TRUE(d.push(std::move(pkt)).has_value());
    auto m = pull_as<MetadataMessageFrame>(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data.as_text(), "<tt:MetadataStream/>");
    EXPECT_EQ(m->data.data(), in_packet);
    EXPECT_EQ(m->timestamp.timestamp(), 100);
    EXPECT_EQ(m->loss, 0);
    EXPECT_FALSE(d.pull().has_value());  // handed out once
}

TEST(OnvifDepacketizer, JoinsPacketsOfOneTimestamp) {
    Depacketizer d = metadata();
    for (int round = 0; round < 2; ++round) {  // the second round reuses the size hint
        const std::int64_t ts = 1000 + round * 3000;
        ASSERT_TRUE(d.push(make({.seq = 1, .ts = ts, .payload = text("<a>")})).has_value());
        EXPECT_FALSE(d.pull().has_value());
        ASSERT_TRUE(d.push(make({.seq = 2, .ts = ts, .payload = text("<b/>")})).has_value());
        ASSERT_TRUE(
            d.push(make({.seq = 3, .ts = ts, .mark = true, .payload = text("</a>")})).has_value());
        auto m = pull_as<MetadataMessageFrame>(d);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->data.as_text(), "<a><b/></a>");
        EXPECT_EQ(m->timestamp.timestamp(), ts);
    }
}

TEST(OnvifDepacketizer, TimestampChangeEndsTheMessage) {
    Depacketizer d = metadata();
    ASSERT_TRUE(d.push(make({.seq = 1, .ts = 1000, .payload = text("<a>")})).has_value());
    auto r = d.push(make({.seq = 2, .ts = 4000, .payload = text("<b>")}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "Timestamp changed from 1000 (mod-2^32: 1000), npt 0.011 to 4000 (mod-2^32: 4000), "
              "npt 0.044 with message in progress");
    // The packet after that begins a new message.
    ASSERT_TRUE(
        d.push(make({.seq = 3, .ts = 7000, .mark = true, .payload = text("<c/>")})).has_value());
    auto m = pull_as<MetadataMessageFrame>(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data.as_text(), "<c/>");
}

TEST(OnvifDepacketizer, AfterALossNothingIsHandedOutUntilTheNextMark) {
    h264_test::LogCapture log("telvik::codec::onvif=debug");
    Depacketizer d = metadata();
    ASSERT_TRUE(d.push(make({.seq = 1, .ts = 1000, .payload = ByteVec(900, 'x')})).has_value());
    // Two packets lost: this one's message began before it, so it and the rest are dropped.
    ASSERT_TRUE(
        d.push(make({.seq = 4, .ts = 1000, .payload = text("tail"), .loss = 2})).has_value());
    EXPECT_NE(log.all().find("Discarding 900-byte message prefix due to loss of 2 RTP packets"),
              std::string::npos)
        << log.all();
    ASSERT_TRUE(
        d.push(make({.seq = 5, .ts = 1000, .mark = true, .payload = text("</a>")})).has_value());
    EXPECT_FALSE(d.pull().has_value());
    // A marked packet right after a loss may be a message's tail too.
    ASSERT_TRUE(
        d.push(make({.seq = 7, .ts = 4000, .mark = true, .payload = text("</b>"), .loss = 1}))
            .has_value());
    EXPECT_FALSE(d.pull().has_value());
    // The next whole message reports the packets lost before it.
    ASSERT_TRUE(
        d.push(make({.seq = 8, .ts = 7000, .mark = true, .payload = text("<c/>")})).has_value());
    auto m = pull_as<MetadataMessageFrame>(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data.as_text(), "<c/>");
    EXPECT_EQ(m->loss, 3);
}

TEST(OnvifDepacketizer, MessagesAreCappedAtFourMebibytes) {
    Depacketizer d = metadata();
    const ByteVec chunk(60000, 'x');
    std::uint16_t seq = 0;
    std::size_t total = 0;
    while (total <= 4 * 1024 * 1024) {
        ASSERT_TRUE(d.push(make({.seq = seq++, .ts = 1000, .payload = chunk})).has_value());
        total += chunk.size();
        EXPECT_FALSE(d.pull().has_value());
    }
    // The rest of the oversized message, up to its mark, is dropped too.
    ASSERT_TRUE(d.push(make({.seq = seq++, .ts = 1000, .payload = chunk})).has_value());
    ASSERT_TRUE(
        d.push(make({.seq = seq++, .ts = 1000, .mark = true, .payload = chunk})).has_value());
    EXPECT_FALSE(d.pull().has_value());
    ASSERT_TRUE(d.push(make({.seq = seq++, .ts = 2000, .payload = text("<a>")})).has_value());
    ASSERT_TRUE(d.push(make({.seq = seq++, .ts = 2000, .mark = true, .payload = text("</a>")}))
                    .has_value());
    auto m = pull_as<MetadataMessageFrame>(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data.as_text(), "<a></a>");
    // Every packet of the dropped message counts as lost, up to its mark.
    EXPECT_EQ(m->loss, 72);
}

}  // namespace
}  // namespace onvif_test
