// Simple audio and G.723 depacketizers, through the front.
#include <gtest/gtest.h>

#include "depacketizer_support.hpp"
#include "telvik/codec.hpp"
#include "telvik/hex.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace simple_audio_test {
namespace {

using namespace depack_test;
using telvik::codec::Depacketizer;
using telvik::codec::EncodedAudioFrame;

Depacketizer audio(const char* encoding, std::uint32_t rate,
                   std::optional<std::uint16_t> channels = std::nullopt) {
    auto d = Depacketizer::create("audio", encoding, rate, channels, std::nullopt);
    EXPECT_TRUE(d.has_value()) << d.error();
    return std::move(*d);
}

TEST(SimpleAudioDepacketizer, FrameLengthIsSamplesOfAllChannels) {
    struct Case {
        const char* encoding;
        std::optional<std::uint16_t> channels;
        std::size_t payload;
        std::uint32_t frame_length;  // 0: the length error
        std::uint32_t bits;
    };
    const Case cases[] = {
        {"l16", 2, 1000, 500, 16}, {"l16", std::nullopt, 1, 0, 16}, {"l16", 1, 0, 0, 16},
        {"g726-24", 1, 3, 8, 3},   {"g726-24", 1, 4, 0, 3},         {"pcmu", 1, 160, 160, 8},
        {"u8", 1, 1, 1, 8},        {"g726-16", 1, 1, 4, 2},         {"dvi4", 1, 0, 0, 4},
        {"g726-40", 1, 5, 8, 5},   {"g722", 1, 320, 320, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} bytes", c.encoding, c.payload));
        Depacketizer d = audio(c.encoding, 8000, c.channels);
        ByteVec payload(c.payload, 0x55);
        auto r =
            d.push(make({.seq = 7, .ts = 800, .payload = payload, .loss = 3, .clock_rate = 8000}));
        if (c.frame_length == 0) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(),
                      fmt::format("invalid length {} for payload of {}-bit audio samples",
                                  c.payload, c.bits));
            EXPECT_FALSE(d.pull().has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        auto f = pull_as<EncodedAudioFrame>(d);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->frame_length, c.frame_length);
        EXPECT_EQ(f->loss, 3);
        EXPECT_EQ(f->timestamp.timestamp(), 800);
        EXPECT_EQ(bytes(f->data), payload);
        EXPECT_FALSE(d.pull().has_value());
    }
}

TEST(SimpleAudioDepacketizer, FrameSharesThePacketBuffer) {
    Depacketizer d = audio("pcma", 8000);
    auto pkt = make({.payload = ByteVec(160, 1), .clock_rate = 8000});
    const std::uint8_t* in_packet = pkt.payload().data();
    ASSERT_TRUE(d.push(std::move(pkt)).has_value());
    auto f = pull_as<EncodedAudioFrame>(d);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->data.data(), in_packet);
}

TEST(G723Depacketizer, AcceptsOnlyTheThreeFrameSizes) {
    EXPECT_EQ(Depacketizer::create("audio", "g723", 16000, std::nullopt, std::nullopt).error(),
              "Expected clock rate of 8000 for G.723, got 16000");
    struct Case {
        std::size_t len;
        std::uint8_t first;
        bool ok;
    };
    const Case cases[] = {{24, 0x00, true},  {24, 0x01, false}, {20, 0x01, true},
                          {20, 0x00, false}, {4, 0x02, true},   {4, 0x03, false},
                          {1, 0x03, false},  {0, 0, false},     {24, 0xFC, true}};
    Depacketizer d = audio("g723", 8000);
    auto params = d.parameters();
    ASSERT_TRUE(params && params->audio());
    EXPECT_EQ(params->audio()->frame_length, 240u);
    EXPECT_EQ(params->audio()->channels, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, first {:#x}", c.len, c.first));
        ByteVec payload(c.len, 0xAB);
        if (c.len > 0)
            payload[0] = c.first;
        auto r = d.push(make({.payload = payload, .loss = 1, .clock_rate = 8000}));
        if (!c.ok) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "Invalid G.723 packet: " +
                                     telvik::to_debug(telvik::hex::LimitedHex{payload, 64}));
            EXPECT_FALSE(d.pull().has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        auto f = pull_as<EncodedAudioFrame>(d);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->frame_length, 240u);
        EXPECT_EQ(f->loss, 1);
        EXPECT_EQ(bytes(f->data), payload);
    }
    // The error text shows the bytes as a hex dump.
    auto r = d.push(make({.payload = {0x03}, .clock_rate = 8000}));
    EXPECT_TRUE(r.error().starts_with("Invalid G.723 packet: Length: 1 (0x1) bytes\n0000:"))
        << r.error();
}

}  // namespace
}  // namespace simple_audio_test
