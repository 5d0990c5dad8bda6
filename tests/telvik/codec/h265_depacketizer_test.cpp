// The H.265 depacketizer: access unit boundaries, AP and FU, loss, parameter sets, output
// formats, errors, the bound on an access unit; and RTP captures of libx265 streams.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "codec/h265.hpp"
#include "h265_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace h265_depacketizer_test {
namespace {

using namespace h265_test;
using h264_test::b64;
using h264_test::packet;
using telvik::codec::DepacketizeError;
using telvik::codec::FrameFormat;
using telvik::codec::ParameterSetInsertion;
using telvik::codec::VideoFrame;
using H265 = telvik::codec::h265::Depacketizer;

const ByteVec kIdr = {0x26, 0x01, 0xaf, 0x11, 0x22};  // IDR_W_RADL
const ByteVec kTrail = {0x02, 0x01, 0xd0, 0x33};      // TRAIL_R
const ByteVec kCra = {0x2a, 0x01, 0xaf, 0x44};        // CRA_NUT
const ByteVec kSei = {0x4e, 0x01, 0x05, 0x01, 0x80};  // prefix SEI

ByteVec frame_of(const std::vector<ByteVec>& nals, bool start_codes = false) {
    ByteVec out;
    for (const auto& n : nals) {
        if (start_codes) {
            out.insert(out.end(), {0, 0, 0, 1});
        } else {
            const auto len = static_cast<std::uint32_t>(n.size());
            out.insert(out.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16),
                                   std::uint8_t(len >> 8), std::uint8_t(len)});
        }
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

ByteVec ap(const std::vector<ByteVec>& nals) {
    ByteVec out{0x60, 0x01};
    for (const auto& n : nals) {
        out.push_back(std::uint8_t(n.size() >> 8));
        out.push_back(std::uint8_t(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

ByteVec fu(const ByteVec& header, bool start, bool end, const ByteVec& data) {
    const std::uint8_t type = (header[0] >> 1) & 0x3F;
    ByteVec out{std::uint8_t((header[0] & 0x81) | (49 << 1)), header[1],
                std::uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Loss goes through the carry that the front keeps.
struct Harness {
    H265 d;
    telvik::codec::LossCarry carry;
    std::vector<VideoFrame> frames;
    std::vector<DepacketizeError> errors;
    std::uint16_t seq = 0;

    explicit Harness(std::optional<std::string_view> fmtp = std::nullopt)
        : d(*H265::create(90000, fmtp)) {}

    std::string push(std::int64_t ts, bool mark, const ByteVec& payload, std::uint16_t loss = 0) {
        seq = static_cast<std::uint16_t>(seq + 1 + loss);
        auto r = carry.push(d, packet(seq, ts, mark, payload, loss));
        while (auto item = carry.pull(d)) {
            if (*item) {
                frames.push_back(std::get<VideoFrame>(std::move(**item)));
            } else {
                errors.push_back(std::move(item->error()));
            }
        }
        return r ? std::string() : r.error();
    }
};

TEST(H265Depacketizer, CreateChecksClockRateAndWarnsOnBadParams) {
    EXPECT_EQ(H265::create(48000, std::nullopt).error(),
              "invalid H.265 clock rate 48000; must always be 90000");
    h264_test::LogCapture log("warn");
    auto d = H265::create(90000, std::string_view("sprop-vps=AAAA"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->parameters(), nullptr);
    EXPECT_NE(
        log.all().find("Ignoring bad H.265 format-specific-params \"sprop-vps=AAAA\": no sps"),
        std::string::npos)
        << log.all();
    auto front =
        telvik::codec::Depacketizer::create("video", "h265", 90000, std::nullopt, std::nullopt);
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->kind(), telvik::codec::Depacketizer::Kind::H265);
}

TEST(H265Depacketizer, ParameterSetsInBandInsertionAndRandomAccess) {
    const ByteVec vps = vps_nal(), sps = sps_nal(), pps = pps_nal();
    for (auto mode : {ParameterSetInsertion::Always, ParameterSetInsertion::OnChange,
                      ParameterSetInsertion::Never}) {
        Harness h;
        h.d.set_frame_format(FrameFormat{false, false, mode});
        for (const auto& n : {vps, sps, pps})
            EXPECT_EQ(h.push(0, false, n), "");
        EXPECT_EQ(h.push(0, true, kIdr), "");
        // The same sets again before the next IDR: nothing new.
        h.push(3000, false, ap({vps, sps, pps}));
        h.push(3000, true, kIdr);
        h.push(6000, true, kCra);
        h.push(9000, true, kTrail);
        ASSERT_EQ(h.frames.size(), 4u);
        const bool first_has = mode != ParameterSetInsertion::Never;
        EXPECT_EQ(h.frames[0].data, first_has ? frame_of({vps, sps, pps, kIdr}) : frame_of({kIdr}));
        EXPECT_TRUE(h.frames[0].has_new_parameters);
        EXPECT_EQ(h.frames[1].data, mode == ParameterSetInsertion::Always
                                        ? frame_of({vps, sps, pps, kIdr})
                                        : frame_of({kIdr}));
        EXPECT_FALSE(h.frames[1].has_new_parameters);
        EXPECT_EQ(h.frames[2].data, frame_of({kCra}));
        std::vector<bool> raps;
        for (const auto& f : h.frames) {
            raps.push_back(f.is_random_access_point);
            EXPECT_FALSE(f.is_disposable);
        }
        EXPECT_EQ(raps, (std::vector<bool>{true, true, false, false}));  // CRA is not one
        ASSERT_NE(h.d.parameters(), nullptr);
        EXPECT_EQ(h.d.parameters()->rfc6381_codec, "hvc1.1.6.L93.B0");
    }
    // A changed PPS is new parameters again.
    Harness h;
    h.push(0, false, ap({vps, sps, pps}));
    h.push(0, true, kIdr);
    h.push(3000, false, pps_nal({.tiles = true}));
    h.push(3000, true, kIdr);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_TRUE(h.frames[1].has_new_parameters);
}

TEST(H265Depacketizer, BogusMarksAndTimestampsOnParameterSets) {
    Harness h;
    h.push(0, true, vps_nal());
    h.push(0, true, sps_nal());
    h.push(0, true, pps_nal());
    h.push(3000, true, kIdr);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].timestamp.timestamp(), 3000);
    EXPECT_EQ(h.frames[0].data, frame_of({vps_nal(), sps_nal(), pps_nal(), kIdr}));
    // A prefix SEI with its own mark ends an access unit of its own.
    h.push(6000, true, kSei);
    h.push(9000, true, kTrail);
    ASSERT_EQ(h.frames.size(), 3u);
    // It has no VCL unit that rules it out, so it is a random access point: sets inserted.
    EXPECT_EQ(h.frames[1].data, frame_of({vps_nal(), sps_nal(), pps_nal(), kSei}));
    EXPECT_TRUE(h.frames[1].is_random_access_point);
}

TEST(H265Depacketizer, FragmentsAndStartCodes) {
    Harness h;
    h.d.set_frame_format(FrameFormat{true, false, ParameterSetInsertion::Always});
    h.push(0, false, ap({vps_nal(), sps_nal(), pps_nal()}));
    h.push(0, false, fu(kIdr, true, false, {0xaf}));
    h.push(0, false, fu(kIdr, false, false, {0x11}));
    h.push(0, true, fu(kIdr, false, true, {0x22}));
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data, frame_of({vps_nal(), sps_nal(), pps_nal(), kIdr}, true));
    const auto& extra = h.d.parameters()->extra_data;
    EXPECT_EQ(ByteVec(extra.begin(), extra.end()),
              frame_of({vps_nal(), sps_nal(), pps_nal()}, true));
    // A timestamp change inside a fragment queues an error; the packet starts the next unit.
    h.push(3000, false, fu(kTrail, true, false, {0xd0}));
    EXPECT_EQ(h.push(6000, true, kTrail), "");
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0].description,
              "timestamp changed from 3000 (mod-2^32: 3000), npt 0.033 to 6000 (mod-2^32: 6000), "
              "npt 0.067 in the middle of a fragmented NAL");
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].data, frame_of({kTrail}, true));
}

TEST(H265Depacketizer, PushErrorsAndCleanRestart) {
    struct Case {
        std::vector<std::pair<bool, ByteVec>> before;  // (mark, payload)
        bool mark;
        ByteVec payload;
        std::uint16_t loss;
        std::string error;
    };
    const ByteVec start = fu(kIdr, true, false, {0x01});
    const Case cases[] = {
        {{}, false, {0x26}, 0, "Short NAL"},
        {{}, false, {0x80, 0x01, 0x00}, 0, "forbidden zero bit is set in NAL header 0x8001"},
        {{}, false, {0x40, 0x00, 0x00}, 0, "zero temporal_id_plus1 in NAL header 0x4000"},
        {{{false, start}},
         false,
         kTrail,
         0,
         "Non-fragmented NAL Header { unit_type: TrailR, nuh_layer_id: 0, nuh_temporal_id_plus1: "
         "1 } while fragment in progress"},
        {{{false, start}},
         false,
         ap({kTrail}),
         0,
         "Non-fragmented NAL Header { unit_type: Unspec48, nuh_layer_id: 0, "
         "nuh_temporal_id_plus1: 1 } while fragment in progress"},
        {{},
         false,
         [] {
             auto a = ap({kTrail});
             a.push_back(0);
             return a;
         }(),
         0,
         "AP has 1 remaining bytes; expecting 2-byte length"},
        {{},
         false,
         ByteVec{0x60, 0x01, 0x00, 0x09, 0x02, 0x01},
         0,
         "AP too short: 2 bytes remaining, expecting 9-byte NAL"},
        {{}, false, ByteVec{0x60, 0x01, 0x00, 0x01, 0x02}, 0, "Short NAL"},
        {{},
         false,
         ap({ByteVec{0x62, 0x01, 0x00}}),
         0,
         "unexpected/bad nal header Header { unit_type: Unspec49, nuh_layer_id: 0, "
         "nuh_temporal_id_plus1: 1 }"},
        {{}, false, {0x62, 0x01}, 0, "FU len 0 too short"},
        {{}, false, {0x62, 0x01, 0xe0}, 0, "Invalid FU header e0"},
        {{}, true, fu(kIdr, true, false, {1}), 0, "FU pkt with MARK && !END"},
        {{{false, start}}, false, start, 0, "FU with start bit while frag in progress"},
        {{{false, start}}, true, fu(kIdr, false, false, {1}), 0, "FU pkt with MARK && !END"},
        {{},
         false,
         fu(kIdr, false, false, {1}),
         0,
         "FU has start bit unset while no frag in progress"},
        {{},
         false,
         ByteVec{0x62, 0x01, 0x80 | 48, 0x00},
         0,
         "unexpected/bad nal header Header { unit_type: Unspec48, nuh_layer_id: 0, "
         "nuh_temporal_id_plus1: 1 }"},
        {{},
         false,
         {0x64, 0x01, 0x00},
         0,
         "unexpected/bad nal header Header { unit_type: Unspec50, nuh_layer_id: 0, "
         "nuh_temporal_id_plus1: 1 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Harness h;
        for (const auto& [m, p] : c.before)
            ASSERT_EQ(h.push(0, m, p), "");
        EXPECT_EQ(h.push(0, c.mark, c.payload, c.loss), c.error);
        // The access unit in progress is gone; the next packet starts afresh, and its frame
        // counts the packets thrown away as lost.
        EXPECT_EQ(h.push(3000, true, kTrail), "");
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].data, frame_of({kTrail}));
        EXPECT_EQ(h.frames[0].loss, c.before.size() + 1 + c.loss);
    }
}

TEST(H265Depacketizer, LossAccounting) {
    Harness h;
    h.push(0, true, kTrail);
    // A middle fragment whose start was lost: skipped without error, loss carried on.
    EXPECT_EQ(h.push(3000, false, fu(kTrail, false, false, {1}), 1), "");
    EXPECT_EQ(h.push(3000, true, fu(kTrail, false, true, {2})), "");
    h.push(6000, true, kTrail);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].loss, 1);
    // A loss inside an access unit drops it; the next frame reports the loss.
    h.push(9000, false, fu(kTrail, true, false, {1}));
    h.push(9000, true, fu(kTrail, false, true, {2}), 2);
    h.push(12000, true, kTrail);
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_EQ(h.frames[2].timestamp.timestamp(), 12000);
    EXPECT_EQ(h.frames[2].loss, 2);
}

// An access unit is bounded by what it holds and what it would hand out.
TEST(H265Depacketizer, OversizedAndTinyNalAccessUnitsAreDropped) {
    ByteVec tiny = {0x60, 0x01};
    while (tiny.size() + 4 <= 60000)
        tiny.insert(tiny.end(), {0x00, 0x02, 0x4c, 0x01});  // 2-byte filler-type units
    ByteVec big(60000, 0x11);
    struct Case {
        const char* name;
        ByteVec first, rest;
    };
    const Case cases[] = {
        {"endless fragment", fu(kTrail, true, false, big), fu(kTrail, false, false, big)},
        {"APs of header-only NAL units", tiny, tiny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::string error = h.push(0, false, c.first);
        for (std::size_t sent = 0; error.empty() && sent < 40u << 20; sent += c.rest.size())
            error = h.push(0, false, c.rest);
        EXPECT_NE(error.find("exceeds 16777216 bytes; dropped"), std::string::npos) << error;
        h.push(0, true, kTrail);
        h.push(3000, true, kTrail);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].data, frame_of({kTrail}));
        EXPECT_GT(h.frames[0].loss, 0);
    }
}

TEST(H265DepacketizerDeathTest, PushWithPendingDataStops) {
    Harness h;
    h.push(0, true, kTrail);
    EXPECT_DEATH(
        {
            platform::discard(h.carry.push(h.d, packet(5, 3000, true, kTrail)));
            platform::discard(h.carry.push(h.d, packet(6, 6000, true, kTrail)));
        },
        "push with data already pending: VideoFrame");
}

// ---------------------------------------------------------------------------------------------
// RTP captures of libx265 streams (ffmpeg's RTP muxer and GStreamer's rtph265pay).

struct Capture {
    std::string name;
    std::vector<telvik::rtp::RawPacket> packets;
    std::optional<std::string> fmtp;
    std::vector<h264_test::FrameSum> sums;
    std::vector<std::size_t> keyframes;
    nlohmann::json variant;
};

// One "size,md5" line per access unit.
std::vector<h264_test::FrameSum> read_sums(const std::string& name) {
    std::istringstream in(h264_test::read_file(fixture_path(name)));
    std::vector<h264_test::FrameSum> out;
    std::string line;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        out.push_back({std::stoul(line.substr(0, comma)), line.substr(comma + 1)});
    }
    return out;
}

std::vector<Capture> captures() {
    std::vector<Capture> out;
    const auto exp = expected();
    for (const auto& v : exp["variants"]) {
        for (const auto& c : v["captures"]) {
            Capture cap{c["file"],
                        read_capture(c["file"]),
                        std::nullopt,
                        read_sums(v["sums"]),
                        v["keyframes"].get<std::vector<std::size_t>>(),
                        v};
            if (c.contains("sdp"))
                cap.fmtp = h264_test::sdp_fmtp(h264_test::read_file(fixture_path(c["sdp"])));
            out.push_back(std::move(cap));
        }
    }
    return out;
}

struct Replay {
    std::vector<VideoFrame> frames;
    std::vector<std::string> errors;
};

Replay replay(const Capture& cap, bool with_sdp, FrameFormat format,
              const std::set<std::size_t>& dropped = {}) {
    Replay out;
    const auto& packets = cap.packets;
    auto front = telvik::codec::Depacketizer::create(
        "video", "h265", 90000, std::nullopt,
        with_sdp && cap.fmtp ? std::optional<std::string_view>(*cap.fmtp) : std::nullopt);
    EXPECT_TRUE(front.has_value());
    front->set_frame_format(format);
    const std::uint32_t start = packets.front().timestamp();
    std::optional<std::uint16_t> next_seq;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (dropped.count(i))
            continue;
        const auto& raw = packets[i];
        const auto loss =
            next_seq ? static_cast<std::uint16_t>(raw.sequence_number() - *next_seq) : 0;
        next_seq = static_cast<std::uint16_t>(raw.sequence_number() + 1);
        const std::int64_t ts = std::int64_t{start} + std::int32_t(raw.timestamp() - start);
        auto r = front->push(telvik::rtp::InboundRtpPacket(
            raw, *telvik::Timestamp::make(ts, 90000, start), 0,
            telvik::error::PacketContext::dummy(), static_cast<std::uint16_t>(loss)));
        if (!r)
            out.errors.push_back(r.error());
        while (auto item = front->pull()) {
            if (*item)
                out.frames.push_back(std::get<VideoFrame>(std::move(**item)));
            else
                out.errors.push_back(item->error().description);
        }
    }
    return out;
}

TEST(H265Captures, AccessUnitsEqualTheSourceFrames) {
    const auto caps = captures();
    ASSERT_GE(caps.size(), 3u);
    std::set<int> kinds;
    for (const auto& cap : caps) {
        for (const auto& raw : cap.packets)
            kinds.insert((raw.payload()[0] >> 1) & 0x3F);
        for (bool with_sdp : {true, false}) {
            if (with_sdp && !cap.fmtp)
                continue;
            const std::string label = cap.name + (with_sdp ? " with SDP" : " without SDP");
            auto r = replay(cap, with_sdp, FrameFormat{true, false, ParameterSetInsertion::Always});
            EXPECT_TRUE(r.errors.empty()) << label << ": " << r.errors.front();
            ASSERT_EQ(r.frames.size(), cap.sums.size()) << label;
            std::vector<std::size_t> raps;
            for (std::size_t i = 0; i < r.frames.size(); ++i) {
                EXPECT_EQ(r.frames[i].data.size(), cap.sums[i].size) << label << " frame " << i;
                EXPECT_EQ(h264_test::md5_hex(r.frames[i].data), cap.sums[i].md5)
                    << label << " frame " << i;
                // In-band sets equal to the SDP's are not new.
                EXPECT_EQ(r.frames[i].has_new_parameters, i == 0 && !with_sdp) << label;
                if (r.frames[i].is_random_access_point)
                    raps.push_back(i);
            }
            EXPECT_EQ(raps, cap.keyframes) << label;
        }
    }
    EXPECT_TRUE(kinds.count(48) && kinds.count(49)) << "APs and FUs in the captures";
}

TEST(H265Captures, DroppedPacketsAreCounted) {
    for (const auto& cap : captures()) {
        // Drop every packet of the second frame: it is missing, the third reports the loss.
        std::vector<std::vector<std::size_t>> frames;
        for (std::size_t i = 0; i < cap.packets.size(); ++i) {
            if (i == 0 || cap.packets[i].timestamp() != cap.packets[i - 1].timestamp())
                frames.emplace_back();
            frames.back().push_back(i);
        }
        if (frames.size() < 3)
            continue;
        SCOPED_TRACE(cap.name);
        const std::set<std::size_t> dropped(frames[1].begin(), frames[1].end());
        auto r =
            replay(cap, true, FrameFormat{true, false, ParameterSetInsertion::Always}, dropped);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        ASSERT_EQ(r.frames.size(), cap.sums.size() - 1);
        EXPECT_EQ(r.frames[1].loss, frames[1].size());
        EXPECT_EQ(h264_test::md5_hex(r.frames[1].data), cap.sums[2].md5);
        // A lost middle fragment of the first frame drops it.
        if (frames[0].size() >= 3) {
            auto m = replay(cap, true, FrameFormat{true, false, ParameterSetInsertion::Always},
                            {frames[0][frames[0].size() - 2]});
            ASSERT_EQ(m.frames.size(), cap.sums.size() - 1);
            EXPECT_EQ(m.frames[0].loss, 1);
            EXPECT_EQ(h264_test::md5_hex(m.frames[0].data), cap.sums[1].md5);
        }
    }
}

}  // namespace
}  // namespace h265_depacketizer_test
