// A caller that reads on after a depacketizer error, through the demuxer of a session with a
// scripted camera: no packet stops the process, and a frame that a failing packet finished
// still comes out before that packet's error.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "demux_support.hpp"
#include "support/log_capture.hpp"

namespace demux_test {

std::ostream& operator<<(std::ostream& o, const Read& r) {
    switch (r.kind) {
        case Read::Frame:
            return o << "frame{ts " << r.ts << ", loss " << r.loss << "}";
        case Read::Error:
            return o << "error{" << r.text << "}";
        case Read::End:
            break;
    }
    return o << "end";
}

}  // namespace demux_test

// A namespace of its own: test files are compiled several to a unit.
namespace demux_errors_test {
namespace {

using demux_test::Read;
using demux_test::RtpOut;

// What a read is expected to give: a frame (timestamp, loss), an error whose text holds
// `text`, or the end of the stream.
struct Want {
    Read::Kind kind;
    std::int64_t ts = 0;
    std::uint16_t loss = 0;
    std::string text = {};
};
Want frame(std::int64_t ts, std::uint16_t loss = 0) {
    return {Read::Frame, ts, loss};
}
Want error(std::string text) {
    return {Read::Error, 0, 0, std::move(text)};
}
const Want kEnd{Read::End};

bool matches(const Read& r, const Want& w) {
    if (r.kind != w.kind)
        return false;
    if (r.kind == Read::Frame)
        return r.ts == w.ts && r.loss == w.loss;
    if (r.kind == Read::Error)
        return r.text.find(w.text) != std::string::npos;
    return true;
}

// Packets with consecutive sequence numbers.
std::vector<RtpOut> numbered(std::vector<std::tuple<std::uint32_t, bool, std::string>> in) {
    std::vector<RtpOut> out;
    std::uint16_t seq = 1;
    for (auto& [ts, mark, payload] : in)
        out.push_back({seq++, ts, mark, std::move(payload)});
    return out;
}

const std::string kP{0x41, char(0x9a), 0x02, 0x11};              // H.264 non-IDR slice
const std::string kForbidden264{char(0x85), 0x01};               // H.264, F bit set
const std::string kFuAStart{0x5c, char(0x81), 0x01};             // H.264 FU-A start
const std::string kTrail{0x02, 0x01, char(0xd0), 0x33};          // H.265 TRAIL_R
const std::string kPaci{0x64, 0x01, 0x00, 0x00};                 // H.265 type 50
const std::string kForbidden265{char(0x80), 0x01, 0x00};         // H.265, F bit set
const std::string kFuStart{0x62, 0x01, char(0x81), char(0xd0)};  // H.265 FU start

TEST(DemuxedDepacketizerErrors, ReadingOnAfterEachErrorNeverStopsTheProcess) {
    const std::string h264 = demux_test::video_sdp("H264/90000");
    const std::string h265 = demux_test::video_sdp("H265/90000");
    struct Case {
        const char* name;
        const std::string& sdp;
        std::vector<RtpOut> packets;
        std::vector<Want> reads;
    };
    const Case cases[] = {
        {"H.265: a PACI packet that ends an access unit by its new timestamp",
         h265,
         numbered({{0, false, kTrail},
                   {3000, false, kPaci},
                   {3000, true, kTrail},
                   {6000, true, kTrail}}),
         {frame(0), error("unexpected/bad nal header"), frame(3000, 1), frame(6000), kEnd}},
        {"H.265: a forbidden bit after a timestamp change",
         h265,
         numbered({{0, false, kTrail}, {3000, false, kForbidden265}, {6000, true, kTrail}}),
         {frame(0), error("forbidden zero bit is set in NAL header 0x8001"), frame(6000, 1), kEnd}},
        {"H.265: a fragment start, then a new timestamp with a forbidden bit",
         h265,
         numbered({{0, false, kFuStart}, {3000, false, kForbidden265}, {6000, true, kTrail}}),
         // The queued error ends the demuxed stream.
         {error("in the middle of a fragmented NAL"), kEnd}},
        {"H.264: a forbidden bit after a timestamp change",
         h264,
         numbered(
             {{0, false, kP}, {3000, false, kForbidden264}, {3000, true, kP}, {6000, true, kP}}),
         {frame(0), error("NAL header 85 has F bit set"), frame(3000, 1), frame(6000), kEnd}},
        {"H.264: a fragment start, then a new timestamp with a forbidden bit",
         h264,
         numbered({{0, false, kFuAStart}, {3000, false, kForbidden264}, {6000, true, kP}}),
         {error("in the middle of a fragmented NAL"), kEnd}},
        {"H.264: a failed packet with nothing finished",
         h264,
         numbered({{0, true, kP}, {3000, true, kForbidden264}, {6000, true, kP}}),
         {frame(0), error("NAL header 85 has F bit set"), frame(6000, 1), kEnd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reads = demux_test::read_all(c.sdp, c.packets);
        bool same = reads.size() == c.reads.size();
        for (std::size_t i = 0; same && i < reads.size(); ++i)
            same = matches(reads[i], c.reads[i]);
        EXPECT_TRUE(same) << ::testing::PrintToString(reads);
    }
}

TEST(DemuxedDepacketizerErrors, APushErrorHiddenByTheErrorThatEndsTheStreamIsLogged) {
    struct Case {
        const char* name;
        std::string sdp;
        std::vector<RtpOut> packets;
        const char* push_error;
    };
    const Case cases[] = {
        {"H.264", demux_test::video_sdp("H264/90000"),
         numbered({{0, false, kFuAStart}, {3000, false, kForbidden264}}),
         "NAL header 85 has F bit set"},
        {"H.265", demux_test::video_sdp("H265/90000"),
         numbered({{0, false, kFuStart}, {3000, false, kForbidden265}}),
         "forbidden zero bit is set in NAL header 0x8001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log("info,telvik::client=debug");
        const auto reads = demux_test::read_all(c.sdp, c.packets);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_NE(reads[0].text.find("in the middle of a fragmented NAL"), std::string::npos);
        EXPECT_EQ(reads[1].kind, Read::End);
        const std::string logged = log.joined();
        const auto at = logged.find(c.push_error);
        ASSERT_NE(at, std::string::npos) << logged;
        // With the session's context: the connection, the stream and the packet.
        const std::string rest = logged.substr(at);
        EXPECT_NE(rest.find("conn: "), std::string::npos) << rest;
        EXPECT_NE(rest.find("stream: "), std::string::npos) << rest;
        EXPECT_NE(rest.find("seq: 2"), std::string::npos) << rest;
    }
}

}  // namespace
}  // namespace demux_errors_test
