// The H.264 depacketizer: access unit boundaries, FU-A and STAP-A, loss, parameter sets,
// output formats, errors; and real RTP captures of libx264 streams.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/h264.hpp"
#include "h264_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace h264_depacketizer_test {
namespace {

using namespace h264_test;
using telvik::codec::DepacketizeError;
using telvik::codec::FrameFormat;
using telvik::codec::ParameterSetInsertion;
using telvik::codec::VideoFrame;
using H264 = telvik::codec::h264::Depacketizer;

const ByteVec kIdr = {0x65, 0x88, 0x84, 0x00, 0x21, 0x7f};
const ByteVec kP = {0x41, 0x9a, 0x02, 0x11};
const ByteVec kB = {0x01, 0x9e, 0x03, 0x12};  // nal_ref_idc 0
const ByteVec kSei = {0x06, 0x05, 0x01, 0x80};

ByteVec sps() {
    return sps_nal({});
}
ByteVec pps(std::uint8_t salt = 0) {
    return pps_nal(salt);
}

// Frame data with 4-byte lengths (or start codes).
ByteVec frame_of(const std::vector<ByteVec>& nals, bool start_codes = false) {
    ByteVec out;
    for (const auto& n : nals) {
        if (start_codes) {
            out.insert(out.end(), {0, 0, 0, 1});
        } else {
            const auto len = static_cast<std::uint32_t>(n.size());
            out.insert(out.end(),
                       {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                        static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
        }
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

ByteVec stap_a(const std::vector<ByteVec>& nals) {
    ByteVec out{0x78};
    for (const auto& n : nals) {
        out.push_back(static_cast<std::uint8_t>(n.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

ByteVec fu_a(std::uint8_t nal_header, bool start, bool end, const ByteVec& data) {
    ByteVec out{
        static_cast<std::uint8_t>((nal_header & 0xE0) | 28),
        static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_header & 0x1F))};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Loss goes through the carry that the front keeps.
struct Harness {
    H264 d;
    telvik::codec::LossCarry carry;
    std::vector<VideoFrame> frames;
    std::vector<DepacketizeError> errors;
    std::vector<std::string> push_errors;
    std::uint16_t seq = 0;

    explicit Harness(std::optional<std::string_view> fmtp = std::nullopt)
        : d(*H264::create(90000, fmtp)) {}

    // Returns the push error, if any.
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
        if (!r) {
            push_errors.push_back(r.error());
            return r.error();
        }
        return {};
    }
};

TEST(H264Depacketizer, CreateChecksClockRateAndWarnsOnBadParams) {
    auto bad = H264::create(8000, std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid H.264 clock rate 8000; must always be 90000");
    auto no_params = H264::create(90000, std::nullopt);
    ASSERT_TRUE(no_params.has_value());
    EXPECT_EQ(no_params->parameters(), nullptr);
    auto junk = H264::create(90000, std::string_view("packetization-mode=1"));
    ASSERT_TRUE(junk.has_value());  // only a warning
    EXPECT_EQ(junk->parameters(), nullptr);
    EXPECT_FALSE(junk->pull().has_value());
}

TEST(H264Depacketizer, ParameterSetsInBandThenKeyframe) {
    Harness h;
    h.push(1000, false, sps());
    h.push(1000, false, pps());
    EXPECT_EQ(h.d.parameters(), nullptr);
    h.push(1000, true, kIdr);
    ASSERT_EQ(h.frames.size(), 1u);
    const VideoFrame& f = h.frames[0];
    EXPECT_TRUE(f.is_random_access_point);
    EXPECT_FALSE(f.is_disposable);
    EXPECT_TRUE(f.has_new_parameters);
    EXPECT_EQ(f.loss, 0);
    EXPECT_EQ(f.timestamp.timestamp(), 1000);
    EXPECT_EQ(f.data, frame_of({sps(), pps(), kIdr}));
    ASSERT_NE(h.d.parameters(), nullptr);
    EXPECT_EQ(h.d.parameters()->pixel_dimensions, (telvik::codec::Dimensions{1280, 720}));

    // The same SPS and PPS again: no new parameters; Always re-inserts them.
    h.push(4000, false, stap_a({sps(), pps()}));
    h.push(4000, true, kIdr);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_FALSE(h.frames[1].has_new_parameters);
    EXPECT_EQ(h.frames[1].data, frame_of({sps(), pps(), kIdr}));

    // A different PPS is new; a P frame after it carries nothing extra.
    h.push(7000, false, pps(5));
    h.push(7000, true, kIdr);
    h.push(10000, true, kP);
    ASSERT_EQ(h.frames.size(), 4u);
    EXPECT_TRUE(h.frames[2].has_new_parameters);
    EXPECT_EQ(h.frames[2].data, frame_of({sps(), pps(5), kIdr}));
    EXPECT_FALSE(h.frames[3].is_random_access_point);
    EXPECT_FALSE(h.frames[3].is_disposable);
    EXPECT_EQ(h.frames[3].data, frame_of({kP}));
    EXPECT_TRUE(h.errors.empty());
    EXPECT_TRUE(h.push_errors.empty());
}

TEST(H264Depacketizer, InsertionModes) {
    struct Case {
        ParameterSetInsertion mode;
        bool second_has_sets;
    };
    for (const auto& c :
         {Case{ParameterSetInsertion::Always, true}, Case{ParameterSetInsertion::OnChange, false},
          Case{ParameterSetInsertion::Never, false}}) {
        Harness h;
        h.d.set_frame_format(FrameFormat{false, false, c.mode});
        h.push(0, false, stap_a({sps(), pps()}));
        h.push(0, true, kIdr);
        h.push(3000, false, stap_a({sps(), pps()}));
        h.push(3000, true, kIdr);
        ASSERT_EQ(h.frames.size(), 2u);
        const bool first_has_sets = c.mode != ParameterSetInsertion::Never;
        EXPECT_EQ(h.frames[0].data,
                  first_has_sets ? frame_of({sps(), pps(), kIdr}) : frame_of({kIdr}));
        EXPECT_EQ(h.frames[1].data,
                  c.second_has_sets ? frame_of({sps(), pps(), kIdr}) : frame_of({kIdr}));
    }
}

TEST(H264Depacketizer, BogusMarksAndTimestampsOnParameterSets) {
    Harness h;
    h.push(1000, true, sps());
    h.push(1001, true, pps());
    h.push(4000, true, kIdr);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].timestamp.timestamp(), 4000);
    EXPECT_EQ(h.frames[0].data, frame_of({sps(), pps(), kIdr}));

    // An SEI with its own timestamp joins the next picture, too.
    h.push(6000, false, kSei);
    h.push(7000, true, kB);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].timestamp.timestamp(), 7000);
    EXPECT_TRUE(h.frames[1].is_disposable);
    EXPECT_FALSE(h.frames[1].is_random_access_point);
    EXPECT_EQ(h.frames[1].data, frame_of({kSei, kB}));
}

TEST(H264Depacketizer, AccessUnitEndsOnTimestampChangeWithoutMark) {
    Harness h(std::nullopt);
    h.push(0, false, stap_a({sps(), pps()}));
    h.push(0, false, kSei);
    h.push(0, false, kIdr);
    EXPECT_TRUE(h.frames.empty());
    h.push(3000, false, kP);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_TRUE(h.frames[0].is_random_access_point);
    EXPECT_EQ(h.frames[0].data, frame_of({sps(), pps(), kSei, kIdr}));
    h.push(6000, true, kB);
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_EQ(h.frames[1].data, frame_of({kP}));
    EXPECT_EQ(h.frames[2].data, frame_of({kB}));
}

TEST(H264Depacketizer, FuAReassembly) {
    struct Case {
        const char* name;
        std::vector<ByteVec> fragments;  // data of start, middles, end
        std::vector<ByteVec> nals;       // expected NAL units (IDR header 0x65 first)
    };
    const std::vector<Case> cases = {
        {"plain", {{0x88, 0x84}, {0x00, 0x21}, {0x7f}}, {{0x65, 0x88, 0x84, 0x00, 0x21, 0x7f}}},
        {"start code inside",
         {{0x88, 0x00, 0x00, 0x01, 0x41, 0x9a}, {0x02}},
         {{0x65, 0x88}, {0x41, 0x9a, 0x02}}},
        {"start code split across fragments",
         {{0x88, 0x00}, {0x00, 0x01, 0x41}, {0x9a}},
         {{0x65, 0x88}, {0x41, 0x9a}}},
        {"four-byte start code split",
         {{0x88, 0x00, 0x00}, {0x00}, {0x01, 0x41}},
         {{0x65, 0x88}, {0x41}}},
        {"zero then 05 stays data",
         {{0x88, 0x00}, {0x05}, {0x06}},
         {{0x65, 0x88, 0x00, 0x05, 0x06}}},
        {"two zeros then 03 stays data",
         {{0x88, 0x00, 0x00}, {0x03, 0x07}},
         {{0x65, 0x88, 0x00, 0x00, 0x03, 0x07}}},
        {"trailing zeros dropped", {{0x88, 0x01}, {0x00, 0x00}}, {{0x65, 0x88, 0x01}}},
        {"start code at the very end", {{0x88}, {0x00, 0x00, 0x01}}, {{0x65, 0x88}}},
        {"header only", {{}, {}}, {{0x65}}},
    };
    for (const auto& c : cases) {
        Harness h;
        for (std::size_t i = 0; i < c.fragments.size(); ++i) {
            const bool start = i == 0, end = i + 1 == c.fragments.size();
            h.push(100, end, fu_a(0x65, start, end, c.fragments[i]));
        }
        ASSERT_EQ(h.frames.size(), 1u) << c.name;
        EXPECT_TRUE(h.push_errors.empty()) << c.name << ": " << h.push_errors.front();
        EXPECT_EQ(h.frames[0].data, frame_of(c.nals)) << c.name;
    }
    // The rebuilt header takes F and NRI from the indicator, the type from the FU header.
    Harness h;
    h.push(0, false, ByteVec{0x5C, 0x85, 0x01});  // NRI 2, type 5
    h.push(0, true, ByteVec{0x5C, 0x45, 0x02});
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data, frame_of({{0x45, 0x01, 0x02}}));
}

TEST(H264Depacketizer, FuAErrorsAndLostStart) {
    {
        Harness h;
        EXPECT_EQ(h.push(0, false, fu_a(0x65, false, false, {1, 2}), 1), "");
        EXPECT_EQ(h.push(0, true, fu_a(0x65, false, true, {3})), "");  // discarded in Loss
        h.push(3000, true, kP);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].loss, 1);
        EXPECT_EQ(h.frames[0].data, frame_of({kP}));
    }
    {
        Harness h;
        EXPECT_EQ(h.push(0, false, fu_a(0x65, false, false, {1, 2})),
                  "FU-A has start bit unset while no frag in progress");
    }
    {
        // A timestamp change inside a fragment queues one error; the packet starts anew.
        Harness h;
        h.push(0, false, fu_a(0x65, true, false, {1}));
        EXPECT_EQ(h.push(3000, true, kP), "");
        ASSERT_EQ(h.errors.size(), 1u);
        EXPECT_EQ(h.errors[0].description,
                  "timestamp changed from 0 (mod-2^32: 0), npt 0.000 to 3000 (mod-2^32: 3000), npt "
                  "0.033 in the middle of a fragmented NAL");
        EXPECT_EQ(h.errors[0].ssrc, 0x1234u);
        EXPECT_EQ(h.errors[0].sequence_number, 2);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].data, frame_of({kP}));
    }
}

TEST(H264Depacketizer, PushErrorsAndCleanRestart) {
    struct Case {
        const char* name;
        std::vector<ByteVec> before;  // pushed first without mark, same timestamp
        ByteVec payload;
        bool mark;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}, false, "Empty NAL"},
        {"forbidden bit", {}, {0x85, 1}, false, "NAL header 85 has F bit set"},
        {"single during fragment",
         {fu_a(0x65, true, false, {1})},
         kP,
         false,
         "Non-fragmented NAL 41 while FU-A fragment in progress"},
        {"STAP-A during fragment",
         {fu_a(0x65, true, false, {1})},
         stap_a({kP}),
         false,
         "STAP-A NAL while FU-A fragment in progress"},
        {"STAP-A with an extra byte",
         {},
         [] {
             auto s = stap_a({kP, kB});
             s.push_back(0);
             return s;
         }(),
         false,
         "STAP-A has 1 remaining bytes; expecting 2-byte length, non-empty NAL"},
        {"STAP-A size beyond the rest",
         {},
         {0x78, 0x00, 0x09, 0x41, 0x9a},
         false,
         "STAP-A too short: 2 bytes remaining, expecting hdr + 9-byte NAL"},
        {"STAP-A zero length", {}, {0x78, 0x00, 0x00, 0x41}, false, "zero length in STAP-A"},
        {"STAP-A bad inner header", {}, stap_a({{0x81, 1}}), false, "bad NAL header 81"},
        {"FU-B", {}, {0x1D, 0x85, 1}, false, "unimplemented/unexpected interleaved mode NAL (1d)"},
        {"STAP-B", {}, {0x19, 0, 0}, false, "unimplemented/unexpected interleaved mode NAL (19)"},
        {"type 0", {}, {0x00, 1}, false, "bad nal header 00"},
        {"type 30", {}, {0x1E, 1}, false, "bad nal header 1e"},
        {"FU-A too short", {}, {0x7C}, false, "FU-A len 1 too short"},
        {"FU-A start and end", {}, {0x7C, 0xC5, 1}, false, "Invalid FU-A header c5"},
        {"FU-A start with mark", {}, {0x7C, 0x85, 1}, true, "FU-A pkt with MARK && !END"},
        {"FU-A middle with mark",
         {fu_a(0x65, true, false, {1})},
         fu_a(0x65, false, false, {2}),
         true,
         "FU-A pkt with MARK && !END"},
        {"FU-A start during fragment",
         {fu_a(0x65, true, false, {1})},
         fu_a(0x65, true, false, {2}),
         false,
         "FU-A with start bit while frag in progress"},
        {"FU-A bad inner header",
         {fu_a(0x65, true, false, {0, 0, 1})},
         fu_a(0x65, false, true, {0x81}),
         true,
         "bad NAL header 81"},
        {"FU-A forbidden 00 00 02",
         {},
         fu_a(0x65, true, false, {1, 0, 0, 2}),
         false,
         "forbidden sequence 00 00 02 in NAL"},
        {"FU-A forbidden 00 00 00",
         {fu_a(0x65, true, false, {1, 0, 0})},
         fu_a(0x65, false, true, {0, 4}),
         true,
         "forbidden sequence 00 00 00 in NAL"},
        {"single forbidden 00 00 00",
         {},
         {0x41, 0, 0, 0, 5},
         false,
         "forbidden sequence 00 00 00 in NAL"},
    };
    for (const auto& c : cases) {
        Harness h;
        for (const auto& b : c.before)
            EXPECT_EQ(h.push(500, false, b), "") << c.name;
        EXPECT_EQ(h.push(500, c.mark, c.payload), c.error) << c.name;
        // Whatever was in progress is gone; the next packets make a clean frame, which
        // counts the packets thrown away as lost.
        h.push(900, true, kP);
        ASSERT_EQ(h.frames.size(), 1u) << c.name;
        EXPECT_EQ(h.frames[0].data, frame_of({kP})) << c.name;
        EXPECT_EQ(h.frames[0].timestamp.timestamp(), 900) << c.name;
        EXPECT_EQ(h.frames[0].loss, c.before.size() + 1) << c.name;
    }
}

TEST(H264Depacketizer, LossAccounting) {
    Harness h;
    h.push(0, true, kP);
    // Loss in the middle of an access unit drops it; losses add up into the next frame.
    h.push(3000, false, fu_a(0x41, true, false, {1}), 2);
    h.push(3000, false, fu_a(0x41, false, false, {2}), 1);
    h.push(3000, false, fu_a(0x41, false, false, {3}));
    h.push(3000, true, fu_a(0x41, false, true, {4}), 3);
    h.push(6000, true, kP);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].timestamp.timestamp(), 6000);
    EXPECT_EQ(h.frames[1].loss, 6);
    // Loss just before a new timestamp belongs to the access unit it starts.
    h.push(9000, true, kP, 4);
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_EQ(h.frames[2].loss, 4);
    EXPECT_TRUE(h.push_errors.empty());
}

TEST(H264Depacketizer, OversizedAccessUnitIsDroppedAndCountedAsLoss) {
    Harness h;
    h.push(0, true, kP);
    const ByteVec chunk(60000, 0x11);
    std::string error;
    int pushed = 0;
    h.push(3000, false, fu_a(0x41, true, false, chunk));
    for (pushed = 1; pushed < 400 && error.empty(); ++pushed) {
        error = h.push(3000, false, fu_a(0x41, false, false, chunk));
    }
    EXPECT_NE(error.find("exceeds 16777216 bytes"), std::string::npos) << error;
    // The bound counts what the unit holds: each packet's whole buffer and the bookkeeping,
    // so the 279th 60000-byte fragment is the one that passes it.
    EXPECT_EQ(pushed, 279);
    // The rest of the unit is skipped without an error; the next frame reports every packet
    // of the dropped unit, the skipped ones too.
    EXPECT_EQ(h.push(3000, false, fu_a(0x41, false, false, chunk)), "");
    EXPECT_EQ(h.push(3000, true, fu_a(0x41, false, true, chunk)), "");
    h.push(6000, true, kP);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].loss, 281);
    EXPECT_EQ(h.frames[1].data, frame_of({kP}));
}

// Tiny NAL units cost more to hold and hand out than their payload: a unit full of them is
// dropped by what it would cost, before a frame larger than the bound can come out.
TEST(H264Depacketizer, TinyNalUnitsCannotMakeAFrameAboveTheBound) {
    ByteVec stap{0x78};
    while (stap.size() + 3 <= 60000)
        stap.insert(stap.end(), {0x00, 0x01, 0x09});  // 1-byte access unit delimiters
    ByteVec codes;
    while (codes.size() + 4 <= 60000)
        codes.insert(codes.end(), {0x00, 0x00, 0x01, 0x09});
    struct Case {
        const char* name;
        ByteVec first;
        ByteVec rest;
    };
    const Case cases[] = {
        {"STAP-A of 1-byte NAL units", stap, stap},
        {"FU-A full of start codes", fu_a(0x41, true, false, codes),
         fu_a(0x41, false, false, codes)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        std::string error = h.push(0, false, tc.first);
        // 12 MiB of payload would make frames of 20 MB and more.
        for (std::size_t sent = tc.first.size(); error.empty() && sent < 12u << 20;
             sent += tc.rest.size()) {
            error = h.push(0, false, tc.rest);
        }
        EXPECT_NE(error.find("exceeds 16777216 bytes"), std::string::npos) << error;
        h.push(0, true, fu_a(0x41, false, true, {0x09}));
        h.push(3000, true, kP);
        for (const auto& f : h.frames)
            EXPECT_LE(f.data.size(), telvik::codec::h264::kMaxAccessUnitBytes);
        ASSERT_FALSE(h.frames.empty());
        EXPECT_EQ(h.frames.back().data, frame_of({kP}));
    }
}

TEST(H264Depacketizer, StartCodeOutput) {
    Harness h;
    h.d.set_frame_format(FrameFormat{true, false, ParameterSetInsertion::Always});
    h.push(0, false, stap_a({sps(), pps()}));
    h.push(0, false, fu_a(0x65, true, false, {0x88}));
    h.push(0, true, fu_a(0x65, false, true, {0x84}));
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data, frame_of({sps(), pps(), {0x65, 0x88, 0x84}}, true));
    const auto& extra = h.d.parameters()->extra_data;
    EXPECT_EQ(ByteVec(extra.begin(), extra.end()), frame_of({sps(), pps()}, true));
}

TEST(H264Depacketizer, SetFrameFormatReparsesAndKeepsParametersWhenThatFails) {
    const std::string fmtp =
        "packetization-mode=1;sprop-parameter-sets=" + b64(sps()) + "," + b64(pps());
    Harness h{std::string_view(fmtp)};
    ASSERT_NE(h.d.parameters(), nullptr);
    EXPECT_EQ(h.d.parameters()->extra_data[0], 1);  // avcC
    h.d.set_frame_format(FrameFormat{true, false, ParameterSetInsertion::Always});
    EXPECT_EQ(h.d.parameters()->extra_data[3], 1);  // 00 00 00 01
    EXPECT_EQ(h.d.parameters()->pixel_dimensions, (telvik::codec::Dimensions{1280, 720}));

    // A 70000-byte PPS is fine in start-code form, but cannot be written into avcC.
    ByteVec big_pps(70000, 0x55);
    big_pps[0] = 0x68;
    h.push(0, false, stap_a({sps()}));
    h.push(0, false,
           fu_a(0x68, true, false, ByteVec(big_pps.begin() + 1, big_pps.begin() + 40000)));
    h.push(0, false, fu_a(0x68, false, true, ByteVec(big_pps.begin() + 40000, big_pps.end())));
    h.push(0, true, kIdr);
    ASSERT_EQ(h.frames.size(), 1u);
    const auto before = *h.d.parameters();
    h.d.set_frame_format(FrameFormat{});
    ASSERT_NE(h.d.parameters(), nullptr);
    EXPECT_EQ(*h.d.parameters(), before);
    EXPECT_EQ(h.d.frame_format(), FrameFormat{});
}

TEST(H264Depacketizer, LogsInconsistentFuAHeadersOnceAndValidatesAtDebugLevel) {
    {
        LogCapture logs("warn");
        Harness h;
        h.push(0, false, fu_a(0x65, true, false, {1}));
        h.push(0, false, fu_a(0x45, false, false, {2}));  // NRI changed
        h.push(0, true, fu_a(0x25, false, true, {3}));
        h.push(3000, false, fu_a(0x65, true, false, {1}));
        h.push(3000, true, fu_a(0x45, false, true, {2}));
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(h.frames[0].data, frame_of({{0x65, 1, 2, 3}}));  // accepted anyway
        EXPECT_EQ(logs.count("FU-A has inconsistent NAL header: NalHeader { nal_ref_idc: 3, "
                             "nal_unit_type: SliceLayerWithoutPartitioningIdr } then NalHeader { "
                             "nal_ref_idc: 2, nal_unit_type: SliceLayerWithoutPartitioningIdr }; "
                             "will not log about this again for this stream"),
                  1u)
            << logs.all();
    }
    {
        LogCapture logs("info,telvik::codec::h264=debug");
        Harness h;
        h.push(0, false, kP);
        h.push(0, false, kSei);
        h.push(0, false, ByteVec{0x09, 0xF0});  // access unit delimiter, not first
        h.push(0, true, kB);
        h.push(3000, true, kSei);  // a mark on SEI does not end the unit
        h.push(6000, true, ByteVec{0x0A});
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(logs.count("bad access unit (ended by mark) at ts 0 (mod-2^32: 0), npt 0.000"),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("* SEI after VCL"), 1u);
        EXPECT_EQ(
            logs.count("* access unit delimiter must be first in AU; was preceded by NalHeader { "
                       "nal_ref_idc: 0, nal_unit_type: SEI }"),
            1u);
        EXPECT_EQ(logs.count("NALs are:\\n  0: NalHeader { nal_ref_idc: 2, nal_unit_type: "
                             "SliceLayerWithoutPartitioningNonIdr }\\n  1: "),
                  1u)
            << logs.all();
        EXPECT_EQ(
            logs.count(
                "Bogus mid-access unit mark on NalHeader { nal_ref_idc: 0, nal_unit_type: SEI }"),
            1u);
        EXPECT_EQ(logs.count("Bogus mid-access unit timestamp change after"), 1u);
        EXPECT_EQ(logs.count("* end of sequence without VCL"), 1u);
        EXPECT_EQ(logs.count("* missing VCL"), 1u);
    }
}

TEST(H264DepacketizerDeathTest, PushWithPendingDataStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            H264 d = *H264::create(90000, std::nullopt);
            telvik::codec::LossCarry carry;
            platform::discard(carry.push(d, packet(1, 0, true, kP)));
            platform::discard(carry.push(d, packet(2, 3000, true, kP)));
        },
        "push with data already pending: VideoFrame");
}

// ---------------------------------------------------------------------------------------------
// Real captures.

struct Replay {
    std::vector<VideoFrame> frames;
    std::vector<std::string> errors;
    std::optional<telvik::codec::VideoParameters> parameters;
};

// Feeds the packets (minus `dropped` indices) in order, with loss counted from sequence gaps.
Replay replay(const std::vector<telvik::rtp::RawPacket>& packets, std::optional<std::string> fmtp,
              FrameFormat format, const std::set<std::size_t>& dropped = {}) {
    Replay out;
    auto front = telvik::codec::Depacketizer::create(
        "video", "h264", 90000, std::nullopt,
        fmtp ? std::optional<std::string_view>(*fmtp) : std::nullopt);
    EXPECT_TRUE(front.has_value());
    front->set_frame_format(format);
    const std::uint32_t start = packets.front().timestamp();
    std::optional<std::uint16_t> next_seq;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (dropped.count(i))
            continue;
        const auto& raw = packets[i];
        const std::uint16_t loss =
            next_seq ? static_cast<std::uint16_t>(raw.sequence_number() - *next_seq) : 0;
        next_seq = static_cast<std::uint16_t>(raw.sequence_number() + 1);
        const std::int64_t ts =
            static_cast<std::int64_t>(start) + static_cast<std::int32_t>(raw.timestamp() - start);
        telvik::rtp::InboundRtpPacket pkt(raw, *telvik::Timestamp::make(ts, 90000, start), 3,
                                          telvik::error::PacketContext::dummy(), loss);
        auto r = front->push(std::move(pkt));
        if (!r)
            out.errors.push_back(r.error());
        while (auto item = front->pull()) {
            if (!*item) {
                out.errors.push_back(item->error().description);
                continue;
            }
            out.frames.push_back(std::get<VideoFrame>(std::move(**item)));
        }
    }
    if (auto p = front->parameters()) {
        if (p->video())
            out.parameters = *p->video();
    }
    return out;
}

// Length-prefixed frame data in Annex B form.
ByteVec to_annex_b(const ByteVec& lp) {
    ByteVec out;
    for (std::size_t i = 0; i + 4 <= lp.size();) {
        const std::size_t n =
            std::size_t{lp[i]} << 24 | lp[i + 1] << 16 | lp[i + 2] << 8 | lp[i + 3];
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), lp.begin() + i + 4, lp.begin() + i + 4 + n);
        i += 4 + n;
    }
    return out;
}

struct Capture {
    std::string name;
    std::vector<telvik::rtp::RawPacket> packets;
    std::optional<std::string> fmtp;
    std::vector<FrameSum> sums;
    std::vector<std::size_t> keyframes;
    nlohmann::json variant;
};

std::vector<Capture> captures() {
    std::vector<Capture> out;
    const auto expected = nlohmann::json::parse(read_file(fixture_path("expected.json")));
    for (const auto& v : expected["variants"]) {
        for (const auto& c : v["captures"]) {
            Capture cap;
            cap.name = c["file"];
            cap.packets = read_capture(cap.name);
            EXPECT_EQ(cap.packets.size(), c["packets"].get<std::size_t>()) << cap.name;
            if (c.contains("sdp"))
                cap.fmtp = sdp_fmtp(read_file(fixture_path(c["sdp"])));
            cap.sums = read_framemd5(v["framemd5"]);
            cap.keyframes = v["keyframes"].get<std::vector<std::size_t>>();
            cap.variant = v;
            out.push_back(std::move(cap));
        }
    }
    return out;
}

TEST(H264Captures, AccessUnitsEqualTheSourceFrames) {
    const auto caps = captures();
    ASSERT_GE(caps.size(), 4u);
    std::set<std::string> kinds_seen;
    for (const auto& cap : caps) {
        for (const auto& raw : cap.packets) {
            const std::uint8_t t = raw.payload()[0] & 0x1F;
            kinds_seen.insert(t == 24 ? "stap-a" : t == 28 ? "fu-a" : "single");
        }
        for (bool with_sdp : {true, false}) {
            if (with_sdp && !cap.fmtp)
                continue;
            const auto fmtp = with_sdp ? cap.fmtp : std::nullopt;
            const std::string label = cap.name + (with_sdp ? " with SDP" : " without SDP");
            auto r =
                replay(cap.packets, fmtp, FrameFormat{true, false, ParameterSetInsertion::Always});
            EXPECT_TRUE(r.errors.empty()) << label << ": " << r.errors.front();
            ASSERT_EQ(r.frames.size(), cap.sums.size()) << label;
            std::vector<std::size_t> raps;
            for (std::size_t i = 0; i < r.frames.size(); ++i) {
                const auto& f = r.frames[i];
                EXPECT_EQ(f.data.size(), cap.sums[i].size) << label << " frame " << i;
                EXPECT_EQ(md5_hex(f.data), cap.sums[i].md5) << label << " frame " << i;
                EXPECT_EQ(f.loss, 0) << label;
                EXPECT_EQ(f.stream_id, 3u) << label;
                EXPECT_EQ(f.has_new_parameters, i == 0 && !with_sdp) << label << " frame " << i;
                if (f.is_random_access_point)
                    raps.push_back(i);
            }
            EXPECT_EQ(raps, cap.keyframes) << label;
            ASSERT_TRUE(r.parameters.has_value()) << label;
            EXPECT_EQ(r.parameters->pixel_dimensions.first, cap.variant["width"].get<int>())
                << label;
            EXPECT_EQ(r.parameters->pixel_dimensions.second, cap.variant["height"].get<int>())
                << label;
            EXPECT_EQ(r.parameters->rfc6381_codec, cap.variant["codec"].get<std::string>())
                << label;

            // The default format: 4-byte lengths and the avcC record.
            auto lp = replay(cap.packets, fmtp, FrameFormat{});
            ASSERT_EQ(lp.frames.size(), cap.sums.size()) << label;
            for (std::size_t i = 0; i < lp.frames.size(); ++i) {
                EXPECT_EQ(md5_hex(to_annex_b(lp.frames[i].data)), cap.sums[i].md5)
                    << label << " frame " << i;
            }
            ASSERT_TRUE(lp.parameters.has_value());
            EXPECT_EQ(lp.parameters->extra_data[0], 1) << label;
        }
    }
    EXPECT_EQ(kinds_seen, (std::set<std::string>{"single", "stap-a", "fu-a"}));
}

TEST(H264Captures, DroppedPacketsAreCountedAndFlagged) {
    const auto caps = captures();
    for (const auto& cap : caps) {
        // Group packets into frames by timestamp.
        std::vector<std::size_t> frame_of_packet;
        std::vector<std::vector<std::size_t>> frames;
        for (std::size_t i = 0; i < cap.packets.size(); ++i) {
            if (i == 0 || cap.packets[i].timestamp() != cap.packets[i - 1].timestamp())
                frames.emplace_back();
            frames.back().push_back(i);
            frame_of_packet.push_back(frames.size() - 1);
        }
        ASSERT_EQ(frames.size(), cap.sums.size()) << cap.name;
        auto type_of = [&](std::size_t i) { return cap.packets[i].payload()[0] & 0x1F; };

        struct Drop {
            std::string what;
            std::set<std::size_t> packets;
            std::set<std::size_t> missing_frames;
            std::size_t lossy_frame;
            std::uint16_t loss;
        };
        std::vector<Drop> drops;
        // The whole first frame that is a single packet: it is missing, the next reports 1.
        for (std::size_t f = 1; f + 1 < frames.size(); ++f) {
            if (frames[f].size() == 1 && type_of(frames[f][0]) != 24) {
                drops.push_back({"single-packet frame", {frames[f][0]}, {f}, f + 1, 1});
                break;
            }
        }
        // A middle or last fragment of a fragmented frame: the frame is dropped.
        for (std::size_t f = 0; f + 1 < frames.size(); ++f) {
            std::vector<std::size_t> fu;
            for (auto i : frames[f]) {
                if (type_of(i) == 28)
                    fu.push_back(i);
            }
            if (fu.size() >= 3) {
                drops.push_back({"middle fragment", {fu[1]}, {f}, f + 1, 1});
                drops.push_back({"last fragment (mark)", {fu.back()}, {f}, f + 1, 1});
                drops.push_back({"two fragments", {fu[1], fu[2]}, {f}, f + 1, 2});
                break;
            }
        }
        // The parameter sets in front of a later keyframe: the keyframe survives unchanged
        // (the stored sets are inserted) and reports the loss.
        const std::size_t key = cap.keyframes.at(1);
        if (type_of(frames[key][0]) == 24 || type_of(frames[key][0]) == 7) {
            drops.push_back({"parameter sets of a keyframe", {frames[key][0]}, {}, key, 1});
        }
        ASSERT_GE(drops.size(), 3u) << cap.name;

        for (const auto& d : drops) {
            const std::string label = cap.name + ": " + d.what;
            auto r = replay(cap.packets, cap.fmtp,
                            FrameFormat{true, false, ParameterSetInsertion::Always}, d.packets);
            EXPECT_TRUE(r.errors.empty()) << label << ": " << r.errors.front();
            std::vector<std::size_t> expected_frames;
            for (std::size_t f = 0; f < frames.size(); ++f) {
                if (!d.missing_frames.count(f))
                    expected_frames.push_back(f);
            }
            ASSERT_EQ(r.frames.size(), expected_frames.size()) << label;
            for (std::size_t k = 0; k < r.frames.size(); ++k) {
                const std::size_t f = expected_frames[k];
                EXPECT_EQ(md5_hex(r.frames[k].data), cap.sums[f].md5) << label << " frame " << f;
                EXPECT_EQ(r.frames[k].loss, f == d.lossy_frame ? d.loss : 0)
                    << label << " frame " << f;
            }
        }
    }
}

}  // namespace
}  // namespace h264_depacketizer_test
