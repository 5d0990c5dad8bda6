// Fixed-seed mutation runs of the JPEG, AAC, simple audio, G.723 and ONVIF depacketizers over
// the real captures: whatever arrives, they return values (items, errors), never crash, and
// every item is well formed. The video captures, H.264 and H.265 among them, also go through
// a session's demuxer, read the way a caller reads: on after every error.
#include <gtest/gtest.h>

#include <random>

#include "demux_support.hpp"
#include "depacketizer_support.hpp"
#include "telvik/codec.hpp"
#include "telvik/fuzz_support.hpp"

namespace telvik_fuzz {
std::string depacketizer_fuzz_check(const std::uint8_t* data, std::size_t size, std::size_t* items);
}

// A namespace of its own: test files are compiled several to a unit.
namespace depacketizer_fuzz_test {
namespace {

using namespace depack_test;
using telvik::codec::Depacketizer;
using telvik::codec::EncodedAudioFrame;
using telvik::codec::MetadataMessageFrame;
using telvik::codec::VideoFrame;

// One packet changed at random: a byte flipped, cut short, a header byte rewritten, a loss
// reported, the mark bit flipped or the timestamp moved; most packets stay as they were.
Pkt mutate(const telvik::rtp::InboundRtpPacket& in, std::mt19937& rng, std::uint32_t clock_rate) {
    Pkt p{in.sequence_number(),
          in.timestamp().timestamp(),
          in.mark(),
          bytes(in.payload()),
          0,
          clock_rate};
    auto& b = p.payload;
    switch (rng() % 12) {
        case 0:
            if (!b.empty())
                b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            break;
        case 1:
            b.resize(rng() % (b.size() + 1));
            break;
        case 2:  // the first bytes carry the payload headers
            if (!b.empty())
                b[rng() % std::min<std::size_t>(b.size(), 12)] = static_cast<std::uint8_t>(rng());
            break;
        case 3:
            p.loss = static_cast<std::uint16_t>(1 + rng() % 3);
            break;
        case 4:
            p.mark = !p.mark;
            break;
        case 5:
            p.ts += static_cast<std::int64_t>(rng() % 5000);
            break;
        default:
            break;
    }
    return p;
}

struct Stream : StreamSpec {
    const char* capture;  // nullptr: packets made here
    bool adts;
};

std::vector<telvik::rtp::InboundRtpPacket> packets_of(const Stream& s) {
    if (s.capture)
        return read_capture(fixture(s.capture), s.clock_rate);
    std::vector<telvik::rtp::InboundRtpPacket> out;
    for (std::uint16_t i = 0; i < 60; ++i) {
        const bool g723 = std::string_view(s.encoding) == "g723";
        ByteVec payload(g723 ? (i % 3 == 0 ? 24 : i % 3 == 1 ? 20 : 4) : 200 + i, 'x');
        if (g723)
            payload[0] = static_cast<std::uint8_t>(i % 3);
        out.push_back(make({.seq = i,
                            .ts = 3000 * (i / 3),
                            .mark = g723 || i % 3 == 2,
                            .payload = payload,
                            .clock_rate = s.clock_rate}));
    }
    return out;
}

void check_item(const Stream& s, const telvik::codec::CodecItem& item) {
    if (const auto* v = std::get_if<VideoFrame>(&item)) {
        ASSERT_GE(v->data.size(), 4u);
        EXPECT_EQ(v->data[0], 0xFF);
        EXPECT_EQ(v->data[1], 0xD8);
        EXPECT_EQ(v->data[v->data.size() - 2], 0xFF);
        EXPECT_EQ(v->data.back(), 0xD9);
    } else if (const auto* a = std::get_if<EncodedAudioFrame>(&item)) {
        EXPECT_GT(a->frame_length, 0u);
        if (s.adts) {
            ASSERT_GE(a->data.size(), 7u);
            EXPECT_EQ(a->data[0], 0xFF);
            const std::size_t len = (std::size_t{a->data[3]} & 3) << 11 |
                                    std::size_t{a->data[4]} << 3 | a->data[5] >> 5;
            EXPECT_EQ(len, a->data.size());
        }
    } else {
        EXPECT_NE(std::get_if<MetadataMessageFrame>(&item), nullptr);
    }
}

Depacketizer create(const Stream& s) {
    Depacketizer d = depack_test::create(s);
    if (s.adts)
        d.set_frame_format({false, true, telvik::codec::ParameterSetInsertion::Always});
    return d;
}

// Items of one pass over the packets as they are.
std::size_t clean_items(const Stream& s,
                        const std::vector<telvik::rtp::InboundRtpPacket>& packets) {
    Depacketizer d = create(s);
    std::size_t n = 0;
    for (const auto& p : packets) {
        EXPECT_TRUE(d.push(p).has_value());
        while (auto item = d.pull()) {
            EXPECT_TRUE(item->has_value());
            ++n;
        }
    }
    return n;
}

TEST(DepacketizerFuzz, MutatedStreamsNeverCrash) {
    h264_test::LogCapture quiet("error");
    const std::string aac =
        "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
        "config=121056E500";
    const Stream streams[] = {
        {{"video", "jpeg", 90000, std::nullopt, std::nullopt}, "jpeg420_ffmpeg.rtp", false},
        {{"video", "jpeg", 90000, std::nullopt, std::nullopt}, "jpeg420_libjpeg.rtp", false},
        {{"audio", "mpeg4-generic", 44100, 2, aac}, "aac_aggregated.rtp", true},
        {{"audio", "mpeg4-generic", 44100, 2, aac}, "aac_fragmented.rtp", false},
        {{"audio", "mpeg4-generic", 44100, 2, aac}, "aac_fragmented.rtp", true},
        {{"audio", "pcmu", 8000, 1, std::nullopt}, "pcmu.rtp", false},
        {{"audio", "l16", 44100, 2, std::nullopt}, "l16_stereo.rtp", false},
        {{"audio", "g723", 8000, std::nullopt, std::nullopt}, nullptr, false},
        {{"application", "vnd.onvif.metadata.gzip", 90000, std::nullopt, std::nullopt},
         nullptr,
         false},
    };
    std::mt19937 rng(20261216);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.capture ? s.capture : s.encoding);
        const auto packets = packets_of(s);
        std::size_t items = 0, errors = 0;
        for (int round = 0; round < 25; ++round) {
            auto d = std::optional<Depacketizer>(create(s));
            for (const auto& in : packets) {
                if (!d->push(make(mutate(in, rng, s.clock_rate))))
                    ++errors;
                while (auto item = d->pull()) {
                    if (!item->has_value()) {
                        ++errors;
                        continue;
                    }
                    ++items;
                    check_item(s, **item);
                }
            }
        }
        // Mutations cost items, but a stream never jams: items keep coming.
        const std::size_t clean = clean_items(s, packets);
        EXPECT_GE(items * 4, clean * 25)
            << items << " of " << clean * 25 << ", " << errors << " errors";
    }
}

// NAL units, each after its 4-byte length and with a valid `header_len`-byte header, that add
// up to the frame.
bool nal_units_add_up(const std::vector<std::uint8_t>& d, std::size_t header_len) {
    for (std::size_t i = 0; i < d.size();) {
        if (d.size() - i < 4 + header_len)
            return false;
        const std::size_t n = std::size_t{d[i]} << 24 | d[i + 1] << 16 | d[i + 2] << 8 | d[i + 3];
        if (n < header_len || n > d.size() - i - 4 || (d[i + 4] & 0x80) ||
            (header_len == 2 && (d[i + 5] & 7) == 0))
            return false;
        i += 4 + n;
    }
    return true;
}

TEST(DepacketizerFuzz, MutatedStreamsReadOnThroughTheDemuxer) {
    h264_test::LogCapture quiet("error");
    struct Video {
        const char* rtpmap;
        std::string capture;
        std::size_t header_len;  // of a NAL unit; 0 for JPEG
    };
    const std::string h265 = std::string(QELVOR_FIXTURES_DIR) + "/h265/";
    const Video streams[] = {
        {"H264/90000", h264_test::fixture_path("baseline_640x360.ffmpeg.rtp"), 1},
        {"H264/90000", h264_test::fixture_path("main_1278x718_ntsc.gst-rtsp-server.rtp"), 1},
        {"H265/90000", h265 + "main_640x360.gst.rtp", 2},
        {"H265/90000", h265 + "main_1278x718_ntsc.ffmpeg.rtp", 2},
        {"JPEG/90000", fixture("jpeg420_ffmpeg.rtp"), 0},
    };
    std::mt19937 rng(20261217);
    std::size_t frames = 0, errors = 0;
    for (const auto& s : streams) {
        SCOPED_TRACE(s.capture);
        const auto packets = read_capture(s.capture, 90000);
        for (int round = 0; round < 12; ++round) {
            std::vector<demux_test::RtpOut> out;
            std::uint16_t seq = 1;
            for (const auto& in : packets) {
                const Pkt p = mutate(in, rng, 90000);
                seq = static_cast<std::uint16_t>(seq + p.loss);  // a reported loss is a gap
                out.push_back({seq++, static_cast<std::uint32_t>(p.ts), p.mark,
                               std::string(p.payload.begin(), p.payload.end())});
            }
            const auto reads = demux_test::read_all(demux_test::video_sdp(s.rtpmap), out);
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads.back().kind, demux_test::Read::End);
            for (const auto& r : reads) {
                if (r.kind == demux_test::Read::Error)
                    ++errors;
                if (r.kind != demux_test::Read::Frame)
                    continue;
                ++frames;
                if (s.header_len != 0) {
                    EXPECT_TRUE(nal_units_add_up(r.data, s.header_len)) << "round " << round;
                } else {
                    ASSERT_GE(r.data.size(), 4u);
                    EXPECT_TRUE(r.data[0] == 0xFF && r.data[1] == 0xD8 &&
                                r.data[r.data.size() - 2] == 0xFF && r.data.back() == 0xD9);
                }
            }
        }
    }
    EXPECT_GT(frames, 100u);
    EXPECT_GT(errors, 10u);
}

std::string check(const std::string& input, std::size_t* items) {
    return telvik_fuzz::depacketizer_fuzz_check(reinterpret_cast<const std::uint8_t*>(input.data()),
                                                input.size(), items);
}

TEST(DepacketizerFuzz, ReplaysSeedCorpus) {
    h264_test::LogCapture quiet("trace");  // log formatting runs too
    const auto seeds = telvik_test::fuzz_corpus("telvik/codec/depacketizer_corpus");
    ASSERT_GE(seeds.size(), 8u);
    for (const auto& s : seeds) {
        std::size_t items = 0;
        EXPECT_EQ(check(s, &items), "");
        EXPECT_GT(items, 0u) << "selector " << static_cast<int>(s[0]);  // every seed yields
    }
}

TEST(DepacketizerFuzz, FixedSeedMutations) {
    h264_test::LogCapture quiet("error");
    const auto seeds = telvik_test::fuzz_corpus("telvik/codec/depacketizer_corpus");
    // Bytes that mean something to the payload headers: markers, flags, small lengths.
    telvik_test::Mutator m(20261216, std::string("\xff\xd8\xd9\x01\x02\x03\x10\x40\x80", 9) + '\0');
    std::size_t items = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string s = m.mutate(seeds[m.pick(seeds.size())]);
        s[0] = seeds[i % seeds.size()][0];  // keep each seed's stream most of the time
        if (i % 5 == 0)
            s[0] = static_cast<char>(m.pick(256));
        ASSERT_EQ(check(s, &items), "") << "iteration " << i;
    }
    EXPECT_GT(items, 1000u);
}

}  // namespace
}  // namespace depacketizer_fuzz_test
