// One recording segment on scripted frames and a hand-moved clock: which frames become samples,
// their times and durations as ffprobe reads them back, the keyframe kept for the next segment,
// deadlines, read time-outs, stream errors and the unfinished file they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "event/subscribers/camera/capture.hpp"
#include "media.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/mp4_check.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using camera_test::baseline;
using camera_test::ScriptedSource;
using platform::runtime::Clock;
namespace capture = event::subscribers::camera::capture;

// A frame whose bytes tell it apart from every other one.
capture::SourceFrame frame(std::int64_t ts, bool key) {
    const auto t = static_cast<std::uint64_t>(ts);
    std::vector<std::uint8_t> d = {0, 0, 0, 9, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
    for (int k = 7; k >= 0; --k)
        d.push_back(static_cast<std::uint8_t>(t >> (8 * k)));
    return {.timestamp = ts, .is_random_access_point = key, .data = std::move(d)};
}

// A scripted item: 'K' keyframe, 'P' other frame, 'O' a non-video item, 'E' a stream error.
struct Item {
    int ms;
    char kind;
    std::int64_t ts = 0;
};

std::vector<ScriptedSource::Step> steps(const std::vector<Item>& items) {
    std::vector<ScriptedSource::Step> out;
    for (const Item& i : items) {
        capture::SourceItem item;
        switch (i.kind) {
            case 'K':
            case 'P':
                item = frame(i.ts, i.kind == 'K');
                break;
            case 'O':
                item = capture::OtherItem{};
                break;
            default:
                item = capture::StreamError{platform::Error("connection reset")};
        }
        out.push_back({std::chrono::milliseconds(i.ms), std::move(item)});
    }
    return out;
}

// Frames `spacing_ms` apart from `from_ms`, 9000 ticks apart, a keyframe every `gop`.
std::vector<Item> gops(int from_ms, int count, int spacing_ms, int gop, std::int64_t ts0 = 0) {
    std::vector<Item> out;
    for (int i = 0; i < count; ++i)
        out.push_back({from_ms + i * spacing_ms, i % gop == 0 ? 'K' : 'P', ts0 + i * 9000});
    return out;
}

struct Recorded {
    platform::Result<bool> result = false;
    std::vector<test_support::Packet> packets;
    std::vector<std::string> md5s;
    std::optional<std::int64_t> pending;
    bool has_moov = false;
};

Recorded record(ScriptedSource& source, platform::runtime::ManualClock& clock,
                const std::filesystem::path& path, std::uint64_t seconds,
                Clock::duration read_timeout = capture::kReadTimeout) {
    platform::runtime::Runtime rt;
    Recorded r;
    r.result = rt.block_on(capture::record_segment(source, path, seconds, clock, read_timeout));
    if (source.pending_keyframe())
        r.pending = source.pending_keyframe()->timestamp;
    if (!std::filesystem::exists(path))
        return r;
    for (const auto& b : test_support::boxes(path))
        r.has_moov = r.has_moov || b.type == "moov";
    if (r.result && r.has_moov) {
        r.packets = test_support::mp4_packets(path);
        r.md5s = test_support::mp4_packet_md5s(path);
    }
    return r;
}

struct P {
    long long pts, duration;
    bool key;
};

struct Case {
    const char* name;
    std::uint64_t seconds;
    std::vector<Item> items;
    bool end;  // the stream ends after the script (else it falls silent)
    std::optional<std::string> error;
    bool written;
    std::vector<P> packets;
    std::optional<std::int64_t> pending;
    std::size_t taken;  // items read from the source
};

class SegmentCases : public ::testing::TestWithParam<Case> {};

TEST_P(SegmentCases, Records) {
    const Case& c = GetParam();
    test_support::TempDir dir("qelvor-segment");
    const auto path = dir / "seg.mp4";
    {
        // An existing file is truncated.
        std::ofstream junk(path, std::ios::binary);
        junk << std::string(100000, 'x');
    }
    platform::runtime::ManualClock clock;
    ScriptedSource source(clock, baseline().sps, baseline().pps, steps(c.items), c.end);
    const Recorded r = record(source, clock, path, c.seconds);

    EXPECT_EQ(source.taken(), c.taken);
    EXPECT_EQ(r.pending, c.pending);
    if (c.error) {
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().alternate(), *c.error);
        EXPECT_FALSE(r.has_moov);  // left unfinished
        return;
    }
    ASSERT_TRUE(r.result) << r.result.error().alternate();
    EXPECT_EQ(*r.result, c.written);
    ASSERT_TRUE(r.has_moov);
    const auto top = test_support::boxes(path);
    EXPECT_EQ(top.back().offset + top.back().size, std::filesystem::file_size(path));
    ASSERT_EQ(r.packets.size(), c.packets.size());
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.packets[i].pts, c.packets[i].pts);
        EXPECT_EQ(r.packets[i].duration, c.packets[i].duration);
        EXPECT_EQ(r.packets[i].key, c.packets[i].key);
    }
}

std::vector<P> gop_packets(int count, int gop) {
    std::vector<P> out;
    for (int i = 0; i < count; ++i)
        out.push_back({i * 9000LL, i + 1 == count ? 3000 : 9000, i % gop == 0});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Segment, SegmentCases,
    ::testing::Values(
        Case{
            "SingleKeyframeThenEnd", 5, {{0, 'K', 7000}}, true, {}, true, {{0, 3000, true}}, {}, 1},
        Case{"LeadingNonKeyframesDropped",
             5,
             {{0, 'P', 100}, {40, 'O'}, {80, 'P', 3700}, {120, 'K', 7300}, {160, 'P', 10300}},
             true,
             {},
             true,
             {{0, 3000, true}, {3000, 3000, false}},
             {},
             5},
        Case{"EndBeforeKeyframe", 5, {{0, 'P', 100}, {40, 'O'}}, true, {}, false, {}, {}, 2},
        // 0 s records for one: the first drop at or after 1 s ends it, unread frames stay.
        Case{"DeadlineBeforeKeyframe",
             0,
             {{400, 'P', 1}, {900, 'O'}, {1000, 'P', 2}, {1100, 'K', 3}},
             true,
             {},
             false,
             {},
             {},
             3},
        // Same timestamp: 1; before the previous frame: 1; before the first frame: time 0.
        Case{"DurationRules",
             5,
             {{0, 'K', 10000},
              {40, 'P', 13000},
              {80, 'P', 13000},
              {120, 'P', 12000},
              {160, 'P', 5000}},
             true,
             {},
             true,
             {{0, 3000, true},
              {3000, 1, false},
              {3001, 1, false},
              {3002, 1, false},
              {3003, 3000, false}},
             {},
             5},
        // Deadline at 1 s inside the second group of pictures: it is finished, the third
        // group's keyframe is kept, unread.
        Case{"DeadlineMidGroup",
             1,
             gops(30, 20, 100, 5),
             true,
             {},
             true,
             gop_packets(15, 5),
             15 * 9000,
             16},
        // Past the deadline with only the first keyframe held: the next keyframe is written.
        Case{"LateSecondKeyframeWritten",
             1,
             {{1200, 'K', 0}, {1300, 'K', 9000}, {1400, 'K', 18000}},
             true,
             {},
             true,
             {{0, 9000, true}, {9000, 3000, true}},
             18000,
             3},
        // No keyframe after the deadline: ends at the first frame from 11 s on, written.
        Case{"NoKeyframeAfterDeadlineEndsAtTwiceTheLength",
             1,
             gops(0, 200, 100, 1000),
             false,
             {},
             true,
             gop_packets(111, 1000),
             {},
             111},
        Case{"ReadTimeout",
             5,
             {{0, 'K', 0}, {40, 'P', 3600}},
             false,
             "RTSP read timed out: deadline has elapsed",
             false,
             {},
             {},
             2},
        Case{"StreamError",
             5,
             {{0, 'K', 0}, {40, 'E'}},
             true,
             "RTSP stream error: connection reset",
             false,
             {},
             {},
             2},
        // Non-video items restart the read timer: 14 s gaps never time out.
        Case{"OtherItemsRestartTheReadTimer",
             30,
             {{0, 'K', 0}, {14000, 'O'}, {28000, 'O'}, {29000, 'P', 9000}},
             true,
             {},
             true,
             {{0, 9000, true}, {9000, 3000, false}},
             {},
             4}),
    [](const auto& info) { return std::string(info.param.name); });

// Three segments on one stream: each starts at time 0 with the keyframe that ended the one
// before, holds whole groups of pictures, and together they hold every frame that was sent.
TEST(RecordSegment, ConsecutiveSegmentsAreContiguous) {
    test_support::TempDir dir("qelvor-segment");
    platform::runtime::ManualClock clock;
    const auto items = gops(0, 100, 100, 7);  // 10 s, a keyframe every 0.7 s
    ScriptedSource source(clock, baseline().sps, baseline().pps, steps(items), false);

    std::vector<std::string> sent;
    for (const auto& i : items)
        sent.push_back(test_support::md5_hex(frame(i.ts, i.kind == 'K').data));
    std::vector<std::string> stored;
    std::optional<std::int64_t> carried;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto path = dir / ("seg" + std::to_string(n) + ".mp4");
        const Recorded r = record(source, clock, path, 2);
        ASSERT_TRUE(r.result && *r.result);
        ASSERT_FALSE(r.packets.empty());
        EXPECT_EQ(r.packets.front().pts, 0);
        EXPECT_TRUE(r.packets.front().key);
        EXPECT_EQ(r.packets.size() % 7, 0u);  // whole groups
        if (carried) {
            EXPECT_EQ(r.md5s.front(), test_support::md5_hex(frame(*carried, true).data));
        }
        ASSERT_TRUE(r.pending);
        carried = r.pending;
        stored.insert(stored.end(), r.md5s.begin(), r.md5s.end());
        EXPECT_TRUE(test_support::mp4_facts(path).ok);
    }
    ASSERT_LE(stored.size(), sent.size());
    EXPECT_EQ(stored, std::vector<std::string>(sent.begin(), sent.begin() + stored.size()));
    // The kept keyframe is the next frame the stream sent.
    EXPECT_EQ(*carried, items[stored.size()].ts);
}

TEST(RecordSegment, FileErrorsLeaveThePendingKeyframe) {
    platform::runtime::ManualClock clock;
    ScriptedSource source(clock, baseline().sps, baseline().pps, steps({{0, 'K', 0}}), true);
    source.pending_keyframe() = frame(42, true);
    const Recorded r = record(source, clock, "/nonexistent-dir/seg.mp4", 1);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().alternate(),
              "failed to create segment file: No such file or directory");
    EXPECT_EQ(r.pending, 42);
    EXPECT_EQ(source.taken(), 0u);
}

TEST(RecordSegment, RealFramesMakeAFileFfmpegDecodes) {
    test_support::TempDir dir("qelvor-segment");
    const auto path = dir / "real.mp4";
    platform::runtime::ManualClock clock;
    const auto& s = baseline();
    ScriptedSource source(clock, s.sps, s.pps, camera_test::frames_as_steps(s, 0ms, 40ms), true);
    const Recorded r = record(source, clock, path, 60);
    ASSERT_TRUE(r.result && *r.result);
    const auto facts = test_support::mp4_facts(path);
    EXPECT_EQ(facts.errors, "");
    EXPECT_EQ(test_support::recording_summary(facts),
              "isom 512 isomiso2avc1mp41 h264 640x360 1/90000 und");
    EXPECT_EQ(facts.nb_read_frames, static_cast<long>(s.frames.size()));
    ASSERT_EQ(r.md5s.size(), s.frames.size());
    for (std::size_t i = 0; i < s.frames.size(); ++i)
        EXPECT_EQ(r.md5s[i], test_support::md5_hex(s.frames[i].data)) << i;
    EXPECT_TRUE(test_support::decodes_cleanly(path));
}

}  // namespace
