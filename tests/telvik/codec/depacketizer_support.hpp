#pragma once
// Helpers for the audio, JPEG and metadata depacketizer tests: packets at any clock rate,
// the front's results unpacked, and RTP captures with their extended timestamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "h264_support.hpp"
#include "telvik/client/timeline.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace depack_test {

using h264_test::ByteVec;

struct Pkt {
    std::uint16_t seq = 0;
    std::int64_t ts = 0;
    bool mark = false;
    ByteVec payload;
    std::uint16_t loss = 0;
    std::uint32_t clock_rate = 90000;
};

inline telvik::rtp::InboundRtpPacket make(const Pkt& p) {
    telvik::rtp::RawPacketBuilder b;
    b.sequence_number = p.seq;
    b.timestamp = static_cast<std::uint32_t>(p.ts);
    b.payload_type = 96;
    b.ssrc = 0x1234;
    b.mark = p.mark;
    auto raw = b.build(p.payload);
    EXPECT_TRUE(raw.has_value());
    return telvik::rtp::InboundRtpPacket(std::move(*raw),
                                         *telvik::Timestamp::make(p.ts, p.clock_rate, 0), 0,
                                         telvik::error::PacketContext::dummy(), p.loss);
}

// What the front chooses a stream's depacketizer by.
struct StreamSpec {
    const char* media;
    const char* encoding;
    std::uint32_t clock_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::string> fmtp;
};

inline telvik::codec::Depacketizer create(const StreamSpec& s) {
    auto d = telvik::codec::Depacketizer::create(
        s.media, s.encoding, s.clock_rate, s.channels,
        s.fmtp ? std::optional<std::string_view>(*s.fmtp) : std::nullopt);
    EXPECT_TRUE(d.has_value()) << d.error();
    return std::move(*d);
}

inline ByteVec bytes(const platform::Bytes& b) {
    return ByteVec(b.begin(), b.end());
}

// The next item of a depacketizer as T; fails the test on nothing, an error or another item.
template <typename T, typename D>
std::optional<T> pull_as(D& d) {
    auto item = d.pull();
    if (!item) {
        ADD_FAILURE() << "nothing pulled";
        return std::nullopt;
    }
    if (!item->has_value()) {
        ADD_FAILURE() << "error pulled: " << item->error().description;
        return std::nullopt;
    }
    if (auto* t = std::get_if<T>(&**item))
        return std::move(*t);
    ADD_FAILURE() << "another item kind";
    return std::nullopt;
}

// The error text of the next pull, or "" when it is not an error.
template <typename D>
std::string pull_error(D& d) {
    auto item = d.pull();
    if (!item || item->has_value())
        return {};
    return item->error().description;
}

// Packets of an RFC 4571 capture, timestamps extended by the client's own timeline.
inline std::vector<telvik::rtp::InboundRtpPacket> read_capture(const std::string& path,
                                                               std::uint32_t clock_rate) {
    const std::string data = h264_test::read_file(path);
    std::vector<telvik::rtp::InboundRtpPacket> out;
    auto timeline = telvik::client::timeline::Timeline::make(std::nullopt, clock_rate, 0);
    EXPECT_TRUE(timeline.has_value());
    for (std::size_t i = 0; i + 2 <= data.size();) {
        const std::size_t n =
            static_cast<std::uint8_t>(data[i]) << 8 | static_cast<std::uint8_t>(data[i + 1]);
        auto raw = telvik::rtp::RawPacket::parse(
            platform::Bytes::copy_from(std::string_view(data).substr(i + 2, n)));
        EXPECT_TRUE(raw.has_value());
        i += 2 + n;
        if (!raw)
            continue;
        auto ts = timeline->advance_to(raw->timestamp());
        EXPECT_TRUE(ts.has_value());
        out.emplace_back(std::move(*raw), *ts, 0, telvik::error::PacketContext::dummy(), 0);
    }
    return out;
}

inline std::string fixture(const std::string& name) {
    return std::string(QELVOR_FIXTURES_DIR) + "/audio_jpeg/" + name;
}

}  // namespace depack_test
