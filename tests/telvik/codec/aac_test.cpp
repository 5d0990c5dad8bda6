// AAC depacketizer: configuration, aggregates, fragments and ADTS.
#include <gtest/gtest.h>

#include "codec/aac.hpp"
#include "depacketizer_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace aac_test {
namespace {

using namespace depack_test;
using telvik::codec::Depacketizer;
using telvik::codec::EncodedAudioFrame;
using telvik::codec::FrameFormat;
using telvik::codec::aac::AudioSpecificConfig;

std::string fmtp(std::string_view config, std::string_view mode = "AAC-hbr") {
    return fmt::format(
        "streamtype=5; profile-level-id=15; mode={}; config={}; SizeLength=13; IndexLength=3; "
        "IndexDeltaLength=3",
        mode, config);
}

Depacketizer aac(std::uint32_t rate = 44100, std::optional<std::uint16_t> channels = 2,
                 std::string_view config = "1210") {
    auto d = Depacketizer::create("audio", "mpeg4-generic", rate, channels, fmtp(config));
    EXPECT_TRUE(d.has_value()) << d.error();
    return std::move(*d);
}

// AU headers (13-bit size, 3-bit index 0) and the AUs' data.
ByteVec aggregate(const std::vector<ByteVec>& aus, std::optional<std::size_t> claimed = {}) {
    ByteVec out{static_cast<std::uint8_t>(aus.size() * 16 >> 8),
                static_cast<std::uint8_t>(aus.size() * 16)};
    for (const auto& au : aus) {
        const std::size_t size = claimed.value_or(au.size());
        out.push_back(static_cast<std::uint8_t>(size >> 5));
        out.push_back(static_cast<std::uint8_t>(size << 3));
    }
    for (const auto& au : aus)
        out.insert(out.end(), au.begin(), au.end());
    return out;
}

TEST(AacConfig, ParsesTheSdpParameters) {
    Depacketizer d = aac();
    const auto* p = d.parameters()->audio();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rfc6381_codec, "mp4a.40.2");
    EXPECT_EQ(p->frame_length, 1024u);
    EXPECT_EQ(p->clock_rate, 44100u);
    EXPECT_EQ(p->channels, 2);
    EXPECT_EQ(p->extra_data, (ByteVec{0x12, 0x10}));

    struct Case {
        std::uint32_t rate;
        std::optional<std::uint16_t> channels;
        std::optional<std::string> params;
        std::string error;
    };
    const Case cases[] = {
        {48000, 2, fmtp("1210"),
         "Expected RTP clock rate 48000 and AAC sampling frequency 44100 to match"},
        {44100, 1, fmtp("1210"),
         "Expected RTP channels Some(1) and AAC channels ChannelConfig { channels: 2, ncc: 2, "
         "name: \"stereo\" } to match"},
        {44100, 2, fmtp("1210", "aac-hbr"),
         "Expected mode AAC-hbr, got Some(\n    \"aac-hbr\",\n)"},
        {44100, 2, "config=1210;sizelength=13;indexlength=3;indexdeltalength=3",
         "Expected mode AAC-hbr, got None"},
        {44100, 2, fmtp("121"), "config has invalid hex encoding"},
        {44100, 2, fmtp("12g0"), "config has invalid hex encoding"},
        {44100, 2, std::nullopt, "AAC requires format specific params"},
        {44100, 2, "mode=AAC-hbr;novalue", "bad format-specific-param novalue"},
        {44100, 2, "mode=AAC-hbr;sizelength=x13", "bad sizeLength"},
        {44100, 2, "mode=AAC-hbr;indexlength=70000", "bad indexLength"},
        {44100, 2, "mode=AAC-hbr;indexdeltalength=", "bad indexDeltaLength"},
        {44100, 2, "mode=AAC-hbr", "config must be specified"},
        {44100, 2, "mode=AAC-hbr;config=1210;sizelength=+13;indexlength=3",
         "Unexpected sizeLength=Some(13) indexLength=Some(3) indexDeltaLength=None"},
        {44100, 2, fmtp("12"),
         "unable to read sampling_frequency: bit reader: requested 4 bits with only 3/8 bits "
         "left (position 5)"},
        {44100, 2, fmtp("1690"), "reserved sampling_frequency_index value 0xd"},
        {44100, 2, fmtp("1240"), "reserved channelConfiguration 0x8"},
        {44100, 2, fmtp("1200"), "program_config_element parsing unimplemented"},
        {44100, 2, fmtp("F210"), "unsupported audio_object_type 30"},
        {44100, 2, fmtp("4210"), "unsupported audio_object_type 8"},
        {44100, 2, fmtp("1A14"), "frame_length_flag must be false for AAC SSR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = Depacketizer::create(
            "audio", "mpeg4-generic", c.rate, c.channels,
            c.params ? std::optional<std::string_view>(*c.params) : std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(AacConfig, FrameLengthsAndHeAac) {
    struct Case {
        ByteVec config;
        std::uint8_t object_type;
        std::uint16_t frame_length;
        std::uint8_t core_type;
        std::uint32_t frequency;
    };
    const Case cases[] = {
        {{0x12, 0x10}, 2, 1024, 2, 44100},   // AAC LC
        {{0x12, 0x14}, 2, 960, 2, 44100},    // frameLengthFlag
        {{0x1A, 0x10}, 3, 256, 3, 44100},    // SSR
        {{0xBA, 0x10}, 23, 512, 23, 44100},  // AAC LD
        {{0xBA, 0x14}, 23, 480, 23, 44100},
        // HE-AAC: 24 kHz core, 48 kHz output, LC core.
        {{0x2B, 0x11, 0x88, 0x00}, 5, 1024, 2, 24000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(h264_test::b64(c.config));
        auto asc = AudioSpecificConfig::parse(c.config);
        ASSERT_TRUE(asc.has_value()) << asc.error();
        EXPECT_EQ(asc->audio_object_type, c.object_type);
        EXPECT_EQ(asc->frame_length, c.frame_length);
        EXPECT_EQ(asc->core_object_type, c.core_type);
        EXPECT_EQ(asc->sampling_frequency, c.frequency);
        EXPECT_EQ(asc->parameters.rfc6381_codec, fmt::format("mp4a.40.{}", c.object_type));
    }
    auto he = AudioSpecificConfig::parse(ByteVec{0x2B, 0x11, 0x88, 0x00});
    EXPECT_EQ(he->extension_sampling_frequency, 48000u);
    // Clocked at the output rate, a frame covers twice the core's samples.
    auto d = Depacketizer::create("audio", "mpeg4-generic", 48000, 2, fmtp("2B118800"));
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->parameters()->audio()->frame_length, 2048u);
    auto core = Depacketizer::create("audio", "mpeg4-generic", 24000, 2, fmtp("2B118800"));
    ASSERT_TRUE(core.has_value()) << core.error();
    EXPECT_EQ(core->parameters()->audio()->frame_length, 1024u);
}

TEST(AacDepacketizer, AggregateGivesOneFramePerAu) {
    Depacketizer d = aac();
    const ByteVec a(10, 1), b(20, 2), c(30, 3);
    ASSERT_TRUE(d.push(make({.seq = 1,
                             .ts = 5000,
                             .mark = true,
                             .payload = aggregate({a, b, c}),
                             .loss = 2,
                             .clock_rate = 44100}))
                    .has_value());
    const ByteVec* expected[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        auto f = pull_as<EncodedAudioFrame>(d);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->timestamp.timestamp(), 5000 + 1024 * i);
        EXPECT_EQ(f->loss, i == 0 ? 2 : 0);
        EXPECT_EQ(f->frame_length, 1024u);
        EXPECT_EQ(bytes(f->data), *expected[i]);
    }
    EXPECT_FALSE(d.pull().has_value());
}

// Frames are cut from the packet without an allocation of their own: from the packet itself
// when it has its buffer to itself, else from one copy of its AUs, so that a frame never keeps a
// large read alive.
TEST(AacDepacketizer, AggregateFramesAreViewsOfThePacketOrOfOneCopy) {
    const ByteVec a(10, 1), b(20, 2);
    auto raw_packet =
        make({.seq = 1, .ts = 0, .mark = true, .payload = aggregate({a, b}), .clock_rate = 44100});
    const ByteVec wire(raw_packet.raw().bytes().begin(), raw_packet.raw().bytes().end());
    struct Case {
        const char* name;
        std::size_t read_size;  // the buffer the packet is a piece of
        bool shares;
    };
    for (const Case c :
         {Case{"a datagram", wire.size(), true}, Case{"a piece of a large read", 65536, false}}) {
        SCOPED_TRACE(c.name);
        ByteVec read(c.read_size, 0);
        std::copy(wire.begin(), wire.end(), read.begin());
        const platform::Bytes buffer(std::move(read));
        auto raw = telvik::rtp::RawPacket::parse(buffer.slice(0, wire.size()));
        ASSERT_TRUE(raw.has_value());
        Depacketizer d = aac();
        ASSERT_TRUE(d.push(telvik::rtp::InboundRtpPacket(std::move(*raw),
                                                         *telvik::Timestamp::make(0, 44100, 0), 0,
                                                         telvik::error::PacketContext::dummy(), 0))
                        .has_value());
        auto first = pull_as<EncodedAudioFrame>(d);
        auto second = pull_as<EncodedAudioFrame>(d);
        ASSERT_TRUE(first.has_value() && second.has_value());
        EXPECT_EQ(bytes(first->data), a);
        EXPECT_EQ(bytes(second->data), b);
        EXPECT_EQ(first->data.owner_id() == buffer.owner_id(), c.shares);
        EXPECT_EQ(first->data.owner_id(), second->data.owner_id());
        EXPECT_LE(first->data.owner_capacity(), wire.size());
    }
}

TEST(AacDepacketizer, FragmentedAu) {
    Depacketizer d = aac();
    ByteVec au(1500);
    for (std::size_t i = 0; i < au.size(); ++i)
        au[i] = static_cast<std::uint8_t>(i * 7);
    auto part = [&](std::size_t from, std::size_t to) {
        ByteVec p{0x00, 0x10, static_cast<std::uint8_t>(1500 >> 5),
                  static_cast<std::uint8_t>(1500 << 3)};
        p.insert(p.end(), au.begin() + from, au.begin() + to);
        return p;
    };
    ASSERT_TRUE(
        d.push(
             make({.seq = 1, .ts = 9000, .payload = part(0, 1000), .loss = 4, .clock_rate = 44100}))
            .has_value());
    EXPECT_FALSE(d.pull().has_value());
    ASSERT_TRUE(d.push(make({.seq = 2,
                             .ts = 9000,
                             .mark = true,
                             .payload = part(1000, 1500),
                             .clock_rate = 44100}))
                    .has_value());
    auto f = pull_as<EncodedAudioFrame>(d);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(bytes(f->data), au);
    EXPECT_EQ(f->loss, 4);
    EXPECT_FALSE(d.pull().has_value());

    // One packet lost between the two halves: both are dropped and the next frame reports it.
    h264_test::LogCapture log("telvik::codec::aac=debug");
    ASSERT_TRUE(d.push(make({.seq = 3, .ts = 10024, .payload = part(0, 1000), .clock_rate = 44100}))
                    .has_value());
    EXPECT_FALSE(d.pull().has_value());
    ASSERT_TRUE(d.push(make({.seq = 5,
                             .ts = 10024,
                             .mark = true,
                             .payload = part(1000, 1500),
                             .loss = 1,
                             .clock_rate = 44100}))
                    .has_value());
    EXPECT_FALSE(d.pull().has_value());
    const std::string line =
        "Discarding in-progress fragmented AAC frame due to loss of 1 RTP packets.";
    const std::string all = log.all();
    const auto first = all.find(line);
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_NE(all.find(line, first + 1), std::string::npos) << all;
    ASSERT_TRUE(d.push(make({.seq = 6,
                             .ts = 11048,
                             .mark = true,
                             .payload = aggregate({{1, 2}}),
                             .clock_rate = 44100}))
                    .has_value());
    auto next = pull_as<EncodedAudioFrame>(d);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->loss, 1);
}

TEST(AacDepacketizer, BadPacketsAndFragments) {
    // Push errors: the packet is consumed and the state stays as it was.
    struct PushCase {
        ByteVec payload;
        std::string error;
    };
    const PushCase push_cases[] = {
        {{0x00}, "packet too short for au-header-length"},
        {{0x00, 0x08, 0x00}, "bad au-headers-length 8"},  // not a whole 16-bit header
        {{0x00, 0x18, 0x00, 0x00, 0x00}, "bad au-headers-length 24"},
        {{0x00, 0x20, 0x00, 0x08}, "packet too short for au-headers"},
        {{0x00, 0x00}, "aggregate with no headers"},
    };
    Depacketizer d = aac();
    for (const auto& c : push_cases) {
        auto r = d.push(make({.mark = true, .payload = c.payload, .clock_rate = 44100}));
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(d.pull().has_value());
    }

    // Pull errors come with the packet's identity.
    struct PullCase {
        ByteVec payload;
        bool mark;
        std::string error;
    };
    const PullCase pull_cases[] = {
        {{0x00, 0x10, 0x00, 0x11, 0xAA, 0xAA}, true, "interleaving not yet supported"},
        {aggregate({{1, 2}, {3}}, 5), true, "fragmented AUs must not share packets"},
        {aggregate({{1, 2}}, 5), true, "mark can't be set on beginning of fragment"},
        {aggregate({{1, 2}}), false, "mark must be set on non-fragmented au"},
    };
    for (const auto& c : pull_cases) {
        ASSERT_TRUE(
            d.push(make({.seq = 77, .mark = c.mark, .payload = c.payload, .clock_rate = 44100}))
                .has_value());
        auto item = d.pull();
        ASSERT_TRUE(item.has_value()) << c.error;
        ASSERT_FALSE(item->has_value()) << c.error;
        EXPECT_EQ(item->error().description, c.error);
        EXPECT_EQ(item->error().sequence_number, 77);
        EXPECT_EQ(item->error().ssrc, 0x1234u);
        EXPECT_FALSE(d.pull().has_value());
    }

    // Mismatches while a fragment of 10 bytes is in progress (4 received) end the fragment.
    auto frag = [](std::size_t size, ByteVec data, std::size_t headers = 1) {
        ByteVec p{0x00, static_cast<std::uint8_t>(16 * headers)};
        for (std::size_t i = 0; i < headers; ++i) {
            p.push_back(static_cast<std::uint8_t>(size >> 5));
            p.push_back(static_cast<std::uint8_t>(size << 3));
        }
        p.insert(p.end(), data.begin(), data.end());
        return p;
    };
    struct FragCase {
        std::int64_t ts;
        bool mark;
        ByteVec payload;
        std::string error;
    };
    const FragCase frag_cases[] = {
        {100, false, frag(10, {1}, 2), "Got 2-AU packet while fragment in progress"},
        {101, false, frag(10, {1}), "Timestamp changed from 0x0064 to 0x0065 mid-fragment"},
        {100, false, frag(11, {1}), "size changed 10->11 mid-fragment"},
        {100, false, frag(10, ByteVec(6, 1)), "frag not marked complete when full data present"},
        {100, true, frag(10, ByteVec(7, 1)), "too much data in fragment"},
        {100, true, frag(10, ByteVec(2, 1)), "frag marked complete when 4+2<10"},
    };
    for (const auto& c : frag_cases) {
        SCOPED_TRACE(c.error);
        Depacketizer f = aac();
        ASSERT_TRUE(
            f.push(make({.ts = 100, .payload = frag(10, {1, 2, 3, 4}), .clock_rate = 44100}))
                .has_value());
        EXPECT_FALSE(f.pull().has_value());
        auto r =
            f.push(make({.ts = c.ts, .mark = c.mark, .payload = c.payload, .clock_rate = 44100}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        // The fragment is dropped with the packet: the next packet starts afresh.
        ASSERT_TRUE(f.push(make({.ts = 200,
                                 .mark = true,
                                 .payload = aggregate({{7, 7, 7}}),
                                 .clock_rate = 44100}))
                        .has_value());
        auto frame = pull_as<EncodedAudioFrame>(f);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(bytes(frame->data), (ByteVec{7, 7, 7}));
        EXPECT_FALSE(f.pull().has_value());
    }
}

// Frames 0 to 4 of a stream, frame 2 a fragmented AU whose second packet is malformed; the
// rest are whole AUs. A malformed packet with the mark was the fragment's last: the fragment
// ends there, and frame 3 is handed out with the loss of frame 2's two packets. Without the
// mark the fragment goes on, and its last packet, 2 bytes short, fails instead.
TEST(AacDepacketizer, AMalformedFragmentLosesOnlyItsOwnFrame) {
    auto part = [](std::size_t n) {
        ByteVec p{0x00, 0x10, 0x00, 0x50};  // one AU of 10 bytes
        p.insert(p.end(), n, 0x21);
        return p;
    };
    using Out = std::pair<std::int64_t, std::uint16_t>;  // (timestamp, loss) of a frame
    struct Case {
        const char* name;
        ByteVec second;  // of frame 2, after 4 of its 10 bytes
        bool second_marked;
        std::vector<Out> frames;
        std::size_t errors;
    };
    const std::vector<Out> fragment_ends = {{0, 0}, {1024, 0}, {3072, 2}, {4096, 0}};
    const Case cases[] = {
        {"too short for au-header-length", {0x00}, true, fragment_ends, 1},
        {"a bad au-headers-length", {0x00, 0x08, 0x00}, true, fragment_ends, 1},
        {"too short for its au-headers", {0x00, 0x20, 0x00, 0x08}, true, fragment_ends, 1},
        {"a malformed middle packet", {0x00}, false, {{0, 0}, {1024, 0}, {3072, 3}, {4096, 0}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Depacketizer d = aac();
        std::vector<Out> frames;
        std::size_t errors = 0;
        std::uint16_t seq = 0;
        auto push = [&](std::int64_t ts, bool mark, const ByteVec& payload) {
            auto r = d.push(make(
                {.seq = ++seq, .ts = ts, .mark = mark, .payload = payload, .clock_rate = 44100}));
            errors += r.has_value() ? 0 : 1;
            while (auto item = d.pull()) {
                if (!item->has_value()) {
                    ++errors;
                } else if (auto* f = std::get_if<EncodedAudioFrame>(&**item)) {
                    frames.push_back({f->timestamp.timestamp(), f->loss});
                }
            }
        };
        push(0, true, aggregate({ByteVec(10, 1)}));
        push(1024, true, aggregate({ByteVec(10, 1)}));
        push(2048, false, part(4));
        push(2048, c.second_marked, c.second);
        if (!c.second_marked)
            push(2048, true, part(4));
        push(3072, true, aggregate({ByteVec(10, 1)}));
        push(4096, true, aggregate({ByteVec(10, 1)}));
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(AacDepacketizer, AdtsFraming) {
    Depacketizer d = aac();
    d.set_frame_format(FrameFormat{false, true, telvik::codec::ParameterSetInsertion::Always});
    ASSERT_TRUE(
        d.push(
             make({.mark = true, .payload = aggregate({ByteVec(371, 0xEE)}), .clock_rate = 44100}))
            .has_value());
    auto f = pull_as<EncodedAudioFrame>(d);
    ASSERT_TRUE(f.has_value());
    const ByteVec data = bytes(f->data);
    ASSERT_EQ(data.size(), 378u);
    EXPECT_EQ(ByteVec(data.begin(), data.begin() + 7),
              (ByteVec{0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}));

    // 8184 data bytes fill the 13-bit length; one more cannot be expressed.
    for (std::size_t size : {8184u, 8185u}) {
        Depacketizer big = aac();
        big.set_frame_format(
            FrameFormat{false, true, telvik::codec::ParameterSetInsertion::Always});
        ASSERT_TRUE(big.push(make({.ts = 0,
                                   .payload = aggregate({ByteVec(1000, 1)}, size),
                                   .clock_rate = 44100}))
                        .has_value());
        EXPECT_FALSE(big.pull().has_value());
        std::size_t sent = 1000;
        std::uint16_t seq = 1;
        while (sent < size) {
            const std::size_t n = std::min<std::size_t>(1000, size - sent);
            sent += n;
            ASSERT_TRUE(big.push(make({.seq = seq++,
                                       .mark = sent == size,
                                       .payload = aggregate({ByteVec(n, 1)}, size),
                                       .clock_rate = 44100}))
                            .has_value());
        }
        auto item = big.pull();
        ASSERT_TRUE(item.has_value());
        if (size == 8184) {
            ASSERT_TRUE(item->has_value());
            const auto& frame = std::get<EncodedAudioFrame>(**item);
            ASSERT_EQ(frame.data.size(), 8191u);
            EXPECT_EQ(frame.data[3] & 3, 3);
            EXPECT_EQ(frame.data[4], 0xFF);
            EXPECT_EQ(frame.data[5] >> 5, 7);
        } else {
            ASSERT_FALSE(item->has_value());
            EXPECT_EQ(item->error().description,
                      "ADTS cannot carry a frame of 8185 bytes (at most 8184)");
        }
    }

    // HE-AAC: the header names the LC core at the core's frequency.
    auto he = Depacketizer::create("audio", "mpeg4-generic", 48000, 2, fmtp("2B118800"));
    ASSERT_TRUE(he.has_value());
    he->set_frame_format(FrameFormat{false, true, telvik::codec::ParameterSetInsertion::Always});
    ASSERT_TRUE(
        he->push(make({.mark = true, .payload = aggregate({ByteVec(9, 0)}), .clock_rate = 48000}))
            .has_value());
    auto hf = pull_as<EncodedAudioFrame>(*he);
    ASSERT_TRUE(hf.has_value());
    EXPECT_EQ(hf->data[2], 0x58);  // profile LC (1), index 6 (24000), channels high bit 0
    EXPECT_EQ(hf->frame_length, 2048u);

    // Object types ADTS cannot name are refused per frame.
    auto ld = Depacketizer::create("audio", "mpeg4-generic", 44100, 2, fmtp("BA10"));
    ASSERT_TRUE(ld.has_value()) << ld.error();
    ld->set_frame_format(FrameFormat{false, true, telvik::codec::ParameterSetInsertion::Always});
    ASSERT_TRUE(
        ld->push(make({.mark = true, .payload = aggregate({ByteVec(9, 0)}), .clock_rate = 44100}))
            .has_value());
    EXPECT_EQ(pull_error(*ld), "ADTS cannot carry audio object type 23");
}

}  // namespace
}  // namespace aac_test
