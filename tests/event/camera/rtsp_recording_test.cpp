// Recording segments from the gst-rtsp-server test camera: what ffprobe reads of a segment,
// consecutive segments on one stream holding every frame, a camera killed mid-segment, and a
// session kept alive past its timeout (10 s against a 4 s timeout, rather than 90 s against 60).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "event/subscribers/camera/capture.hpp"
#include "media.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/mp4_check.hpp"
#include "support/rtsp_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = event::subscribers::camera::capture;
using O = std::optional<std::string>;

constexpr long long kFramePeriod = 6000;  // 15 frames a second at 90 kHz

struct Segment {
    platform::Result<bool> result = false;
    std::optional<std::int64_t> first_ts;  // the keyframe carried in, if any
    std::optional<std::int64_t> kept_ts;   // the keyframe carried out
    std::string kept_md5;
};

// Opens the camera and records `count` segments of `seconds` one after another on its stream.
boost::asio::awaitable<std::vector<Segment>> record_on(std::string url, std::filesystem::path dir,
                                                       int count, std::uint64_t seconds) {
    std::vector<Segment> out;
    auto stream = co_await capture::open_video(url, O{}, O{});
    if (!stream) {
        out.push_back({std::unexpected(stream.error()), {}, {}, {}});
        co_return out;
    }
    for (int n = 0; n < count; ++n) {
        Segment s;
        if (stream->pending_keyframe)
            s.first_ts = stream->pending_keyframe->timestamp;
        s.result =
            co_await capture::record_segment(*stream, dir / (std::to_string(n) + ".mp4"), seconds);
        if (stream->pending_keyframe) {
            s.kept_ts = stream->pending_keyframe->timestamp;
            s.kept_md5 = test_support::md5_hex(stream->pending_keyframe->data);
        }
        const bool ok = s.result.has_value();
        out.push_back(std::move(s));
        if (!ok)
            break;
    }
    co_return out;
}

std::vector<Segment> record(const std::string& url, const std::filesystem::path& dir, int count,
                            std::uint64_t seconds) {
    platform::runtime::Runtime rt;
    return rt.block_on(record_on(url, dir, count, seconds));
}

TEST(RtspRecording, ConsecutiveSegmentsHoldEveryFrame) {
    test_support::RtspServer camera({"--fps", "15", "--key-int", "10"});
    camera_test::Viewer viewer(camera.url());
    test_support::TempDir dir("qelvor-rtsp-rec");
    const auto segs = record(camera.url(), dir.path(), 3, 1);
    ASSERT_EQ(segs.size(), 3u);
    for (std::size_t n = 0; n < segs.size(); ++n) {
        SCOPED_TRACE(n);
        const auto path = dir / (std::to_string(n) + ".mp4");
        ASSERT_TRUE(segs[n].result) << segs[n].result.error().alternate();
        EXPECT_TRUE(*segs[n].result);
        ASSERT_TRUE(segs[n].kept_ts);

        const auto facts = test_support::mp4_facts(path);
        EXPECT_EQ(facts.errors, "");
        EXPECT_EQ(test_support::recording_summary(facts),
                  "isom 512 isomiso2avc1mp41 h264 320x240 1/90000 und");
        const auto packets = test_support::mp4_packets(path);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(facts.nb_read_frames, static_cast<long>(packets.size()));
        EXPECT_NEAR(facts.duration, ((packets.size() - 1) * kFramePeriod + 3000) / 90000.0, 0.002);
        EXPECT_TRUE(packets.front().key);
        EXPECT_EQ(packets.front().pts, 0);
        EXPECT_EQ(packets.size() % 10, 0u);  // whole groups of pictures
        for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
            EXPECT_EQ(packets[i].duration, kFramePeriod) << i;
            EXPECT_EQ(packets[i].key, i % 10 == 0) << i;
        }
        EXPECT_EQ(packets.back().duration, 3000);
        EXPECT_TRUE(test_support::decodes_cleanly(path));
        if (n > 0) {
            // Starts with the keyframe the segment before kept, and covers exactly the time up
            // to the keyframe it keeps itself: no frame missing in between.
            EXPECT_EQ(segs[n].first_ts, segs[n - 1].kept_ts);
            EXPECT_EQ(test_support::mp4_packet_md5s(path).front(), segs[n - 1].kept_md5);
            EXPECT_EQ(static_cast<long long>(packets.size()) * kFramePeriod,
                      *segs[n].kept_ts - *segs[n].first_ts);
        }
    }
}

// The camera dies mid-segment: its connection closes, which ends the stream, so the segment is
// finished with what came (the stream-error path is covered on scripted frames).
TEST(RtspRecording, CameraKilledMidSegmentEndsTheSegment) {
    test_support::RtspServer camera;
    camera_test::Viewer viewer(camera.url());
    test_support::TempDir dir("qelvor-rtsp-rec");
    // Killed 1.5 s into the segment, counted from its file's start, however long the opening
    // took.
    std::thread killer([&] {
        (void)test_support::wait_until([&] { return std::filesystem::exists(dir / "0.mp4"); }, 30s);
        std::this_thread::sleep_for(1500ms);
        camera.kill_now();
    });
    const auto segs = record(camera.url(), dir.path(), 1, 10);
    killer.join();
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_TRUE(segs[0].result) << segs[0].result.error().alternate();
    EXPECT_TRUE(*segs[0].result);
    EXPECT_FALSE(segs[0].kept_ts);
    const auto facts = test_support::mp4_facts(dir / "0.mp4");
    EXPECT_EQ(facts.errors, "");
    EXPECT_GT(facts.nb_read_frames, 0);
    EXPECT_LT(facts.duration, 5.0);
    EXPECT_TRUE(test_support::decodes_cleanly(dir / "0.mp4"));
}

// A 10 s segment on a session that expires after 4 s without keepalives.
TEST(RtspRecording, KeepalivesHoldTheSession) {
    test_support::RtspServer camera({"--session-timeout", "4", "--fps", "15", "--key-int", "15"});
    camera_test::Viewer viewer(camera.url());
    test_support::TempDir dir("qelvor-rtsp-rec");
    const auto segs = record(camera.url(), dir.path(), 1, 10);
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_TRUE(segs[0].result) << segs[0].result.error().alternate();
    ASSERT_TRUE(segs[0].kept_ts);  // it ended at a keyframe, not at the stream's end
    const auto packets = test_support::mp4_packets(dir / "0.mp4");
    EXPECT_GE(packets.size(), 150u);
}

}  // namespace
