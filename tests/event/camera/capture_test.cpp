// The snapshot capture against scripted frame sources: keyframe wait, deadline, decoding from
// the keyframe on, the three attempts, and the stream-opening helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/support.hpp"
#include "media.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using camera_test::baseline;
using camera_test::ScriptedSource;
using camera_test::Stream;
using camera_test::TestSeam;
namespace capture = event::subscribers::camera::capture;
using Bytes = std::vector<std::uint8_t>;

platform::Result<void> run_once(TestSeam& t, const std::filesystem::path& out,
                                std::string url = "rtsp://127.0.0.1:8554/cam") {
    platform::runtime::Runtime rt;
    auto seam = t.seam();
    return rt.block_on(capture::capture_snapshot(seam, url, "user", "pass", out));
}

platform::Result<void> run_retry(TestSeam& t, const std::filesystem::path& out,
                                 std::string url = "rtsp://127.0.0.1:8554/cam") {
    platform::runtime::Runtime rt;
    auto seam = t.seam();
    return rt.block_on(capture::capture_snapshot_retry(seam, url, std::nullopt, std::nullopt, out));
}

std::string chain(const platform::Result<void>& r) {
    return r ? "ok" : r.error().alternate();
}

// A frame of the given NAL units (each given bare), length-prefixed.
capture::SourceFrame frame_of(std::vector<Bytes> nals, bool rap) {
    capture::SourceFrame f;
    f.is_random_access_point = rap;
    for (const auto& n : nals) {
        const auto len = static_cast<std::uint32_t>(n.size());
        for (int k = 3; k >= 0; --k)
            f.data.push_back(static_cast<std::uint8_t>(len >> (8 * k)));
        f.data.insert(f.data.end(), n.begin(), n.end());
    }
    return f;
}

TEST(SnapshotCapture, FixtureSplitsAsTheSessionDelivers) {
    const Stream& s = baseline();
    ASSERT_EQ(s.frames.size(), 12u);
    EXPECT_TRUE(s.frames[0].is_random_access_point);
    EXPECT_TRUE(s.frames[6].is_random_access_point);
    EXPECT_FALSE(s.frames[1].is_random_access_point);
    EXPECT_EQ(s.sps.at(0) & 0x1F, 7);
    EXPECT_EQ(s.pps.at(0) & 0x1F, 8);
}

// Frames before the first keyframe and items of other kinds are skipped; the keyframe's picture
// is the one written, at the decoder's size.
TEST(SnapshotCapture, WritesTheFirstKeyframesPicture) {
    const Stream& s = baseline();
    test_support::TempDir dir;
    const auto out = dir / "snap.jpg";
    std::vector<ScriptedSource::Step> steps;
    steps.push_back({10ms, s.frames[3]});
    steps.push_back({20ms, capture::OtherItem{}});
    steps.push_back({30ms, s.frames[4]});
    steps.push_back({40ms, s.frames[6]});
    steps.push_back({50ms, s.frames[7]});
    TestSeam t;
    t.openers.push_back(TestSeam::scripted(s.sps, s.pps, steps));
    auto r = run_once(t, out);
    ASSERT_TRUE(r) << chain(r);
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].url, "rtsp://127.0.0.1:8554/cam");
    EXPECT_EQ(t.calls[0].user, "user");
    EXPECT_EQ(t.calls[0].pass, "pass");

    const auto p = camera_test::probe(out);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(p.pix_fmt, "yuvj444p");
    EXPECT_TRUE(camera_test::decodes_cleanly(out));
    const double db = camera_test::psnr(
        camera_test::ffmpeg_rgb(out),
        camera_test::ffmpeg_rgb(camera_test::fixture("baseline_640x360.h264"), 6));
    EXPECT_GE(db, 30.0);
}

TEST(SnapshotCapture, EndsOfAnAttemptBeforeAPicture) {
    const Stream& s = baseline();
    struct Case {
        const char* name;
        std::vector<ScriptedSource::Step> steps;
        bool end;
        std::string expected;
        std::chrono::seconds elapsed;  // on the capture's clock
    };
    std::vector<Case> cases;
    // The only keyframe comes after 20 s; other items meanwhile do not move the deadline.
    cases.push_back({"late keyframe",
                     {{5s, capture::OtherItem{}},
                      {10s, s.frames[1]},
                      {19s, capture::OtherItem{}},
                      {21s, s.frames[0]}},
                     true,
                     "timed out waiting for a keyframe: deadline has elapsed",
                     20s});
    cases.push_back({"silent camera",
                     {},
                     false,
                     "timed out waiting for a keyframe: deadline has elapsed",
                     20s});
    cases.push_back(
        {"stream ends", {{1s, s.frames[1]}}, true, "stream ended before a keyframe arrived", 1s});
    cases.push_back({"stream fails",
                     {{1s, s.frames[2]},
                      {2s, capture::StreamError{platform::Error("Connection reset by peer")}}},
                     true,
                     "RTSP stream error: Connection reset by peer",
                     2s});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        TestSeam t;
        const auto start = t.clock.now();
        t.openers.push_back(TestSeam::scripted(s.sps, s.pps, c.steps, c.end));
        auto r = run_once(t, dir / "snap.jpg");
        EXPECT_EQ(chain(r), c.expected);
        EXPECT_EQ(t.clock.now() - start, c.elapsed);
        EXPECT_FALSE(std::filesystem::exists(dir / "snap.jpg"));
    }
}

// A keyframe that yields no picture: the frames after it are decoded (with the parameter sets
// in front of each) until one comes out.
TEST(SnapshotCapture, DecodesOnFromAKeyframeWithoutPicture) {
    const Stream& s = baseline();
    test_support::TempDir dir;
    // An access unit that holds only an SEI: marked random access, but no picture in it.
    const Bytes sei = {0x06, 0x05, 0x01, 0x00, 0x80};
    std::vector<ScriptedSource::Step> steps;
    steps.push_back({1s, frame_of({sei}, true)});
    steps.push_back({2s, s.frames[0]});
    TestSeam t;
    t.openers.push_back(TestSeam::scripted(s.sps, s.pps, steps));
    auto r = run_once(t, dir / "snap.jpg");
    ASSERT_TRUE(r) << chain(r);
    EXPECT_EQ(camera_test::probe(dir / "snap.jpg").width, 640);
}

// The last length prefix claims more than remains: the units before it are decoded.
TEST(SnapshotCapture, TruncatedLastUnitIsDropped) {
    const Stream& s = baseline();
    test_support::TempDir dir;
    capture::SourceFrame f = s.frames[0];
    f.data.insert(f.data.end(), {0x00, 0x00, 0x10, 0x00, 0x41, 0x9a});
    TestSeam t;
    t.openers.push_back(TestSeam::scripted(s.sps, s.pps, {{0s, f}}));
    auto r = run_once(t, dir / "snap.jpg");
    ASSERT_TRUE(r) << chain(r);
    EXPECT_TRUE(camera_test::decodes_cleanly(dir / "snap.jpg"));
}

TEST(SnapshotCapture, ReplacesAnExistingFile) {
    const Stream& s = baseline();
    test_support::TempDir dir;
    const auto out = dir / "snap.jpg";
    std::ofstream(out) << std::string(1 << 20, 'x');
    TestSeam t;
    t.openers.push_back(TestSeam::serving(s));
    auto r = run_once(t, out);
    ASSERT_TRUE(r) << chain(r);
    EXPECT_LT(std::filesystem::file_size(out), 1u << 20);
    EXPECT_TRUE(camera_test::decodes_cleanly(out));
}

// A decoder error on the first keyframe ends the attempt at once; nothing later is tried.
TEST(SnapshotCapture, DecoderErrorEndsTheAttempt) {
    const Stream& s = baseline();
    test_support::TempDir dir;
    // An IDR slice whose header names a PPS that does not exist.
    const Bytes bad_idr = {0x65, 0x88, 0x84, 0x3f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::vector<ScriptedSource::Step> steps;
    steps.push_back({1s, frame_of({bad_idr}, true)});
    steps.push_back({2s, s.frames[0]});
    TestSeam t;
    t.openers.push_back(TestSeam::scripted(s.sps, s.pps, steps));
    auto r = run_once(t, dir / "snap.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "H.264 decode failed");
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_TRUE(r.error().chain()[1].starts_with("OpenH264 encountered an error. Native:"))
        << r.error().chain()[1];
    EXPECT_TRUE(r.error().chain()[1].ends_with(
        ". Decoding State:0. User Message:None. Backtraces enabled."));
}

TEST(SnapshotCapture, OpenErrorsPassUnchanged) {
    test_support::TempDir dir;
    TestSeam t;
    t.openers.push_back(TestSeam::failing("camera has no video stream"));
    auto r = run_once(t, dir / "snap.jpg");
    EXPECT_EQ(chain(r), "camera has no video stream");
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A stream that opened and sends nothing until released.
class HeldOpenSource final : public capture::FrameSource {
  public:
    explicit HeldOpenSource(boost::asio::steady_timer& release) : release_(release) {}
    const std::vector<std::uint8_t>& sps() const override { return none_; }
    const std::vector<std::uint8_t>& pps() const override { return none_; }
    std::uint32_t width() const override { return 0; }
    std::uint32_t height() const override { return 0; }
    std::optional<capture::SegmentFrame>& pending_keyframe() override { return pending_; }
    boost::asio::awaitable<capture::SourceItem> next(
        const platform::runtime::Clock&, platform::runtime::Clock::time_point) override {
        co_await release_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return capture::StreamEnd{};
    }

  private:
    boost::asio::steady_timer& release_;
    std::vector<std::uint8_t> none_;
    std::optional<capture::SegmentFrame> pending_;
};

// What a capture freed goes back to the system when it ends, though a block taken after it
// (a recording thread's, say) keeps the allocator from giving it back by itself; and so it does
// beside a capture that waits for a camera that never answers, and beside captures that are
// reading, within a few captures that end while another one runs.
TEST(SnapshotCapture, WhatAnEndedCaptureFreedGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    namespace asio = boost::asio;
    constexpr std::size_t kBlocks = 32 * 1024, kBlock = 1024;  // 32 MiB, all from the arenas
    enum class Beside { nothing, unanswered, reading };
    struct Case {
        const char* name;
        Beside beside;
        int captures;  // in a row, one of which must give back
    };
    const Case cases[] = {
        {"alone", Beside::nothing, 1},
        {"beside a camera that never answers", Beside::unanswered, 1},
        {"beside a capture reading its stream", Beside::reading, capture::kTrimEveryCaptures}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t peak = 0;
        void* pin = nullptr;
        test_support::TempDir dir;
        TestSeam t;
        t.openers.push_back([&](TestSeam& seam) -> TestSeam::Opened {
            std::vector<void*> blocks(kBlocks);
            for (auto& b : blocks) {
                b = std::malloc(kBlock);
                std::memset(b, 1, kBlock);
            }
            // Too large for any hole left so far: it comes from above the blocks.
            if (!pin) {
                pin = std::malloc(96 * 1024);
                std::memset(pin, 1, 96 * 1024);
            }
            peak = resident_bytes();
            for (void* b : blocks)
                std::free(b);
            return std::make_unique<ScriptedSource>(seam.clock, Bytes{}, Bytes{},
                                                    std::vector<ScriptedSource::Step>{});
        });
        std::vector<std::size_t> after;
        platform::runtime::Runtime rt;
        auto strand = asio::make_strand(rt.executor());
        asio::steady_timer release(strand, asio::steady_timer::time_point::max());
        capture::CaptureSeam other;
        other.clock = &platform::runtime::steady_clock();
        other.sleep = [](platform::runtime::Clock::duration) -> asio::awaitable<void> {
            co_return;
        };
        other.open = [&](std::string, std::optional<std::string>,
                         std::optional<std::string>) -> asio::awaitable<TestSeam::Opened> {
            if (c.beside == Beside::reading)
                co_return std::make_unique<HeldOpenSource>(release);
            co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return platform::fail("RTSP DESCRIBE timed out");
        };
        bool other_ended = c.beside == Beside::nothing;
        auto body = [&]() -> asio::awaitable<void> {
            if (c.beside != Beside::nothing) {
                const std::string other_url = "rtsp://127.0.0.1:8554/other";
                const std::filesystem::path other_path = dir / "o.jpg";
                auto held = capture::capture_snapshot(other, other_url, std::nullopt, std::nullopt,
                                                      other_path);
                asio::co_spawn(
                    strand, std::move(held),
                    [&](std::exception_ptr, platform::Result<void>) { other_ended = true; });
                // The other capture is waiting before ours starts.
                co_await asio::post(strand, asio::use_awaitable);
            }
            auto seam = t.seam();
            const std::string url = "rtsp://127.0.0.1:8554/cam";
            const std::filesystem::path path = dir / "snap.jpg";
            for (int i = 0; i < c.captures; ++i) {
                auto one = capture::capture_snapshot(seam, url, std::nullopt, std::nullopt, path);
                auto r = co_await std::move(one);
                EXPECT_EQ(chain(r), "stream ended before a keyframe arrived");
                after.push_back(resident_bytes());
            }
            release.cancel();
            while (!other_ended)
                co_await asio::post(strand, asio::use_awaitable);
        };
        rt.block_on(asio::co_spawn(strand, body, asio::use_awaitable));
        std::free(pin);
        ASSERT_FALSE(after.empty());
        const std::size_t lowest = *std::min_element(after.begin(), after.end());
        EXPECT_LT(lowest + 24 * 1024 * 1024, peak) << "peak " << peak << ", lowest " << lowest;
    }
}

TEST(SnapshotCapture, ThreeAttemptsTwoSecondsApart) {
    const Stream& s = baseline();
    {
        SCOPED_TRACE("all fail");
        test_support::TempDir dir;
        subscribers_test::LogCapture logs;
        TestSeam t;
        t.openers.push_back(TestSeam::failing("RTSP DESCRIBE failed: first"));
        t.openers.push_back(TestSeam::scripted(s.sps, s.pps, {}, true));
        t.openers.push_back(TestSeam::failing("RTSP SETUP failed: third"));
        auto r = run_retry(t, dir / "snap.jpg");
        EXPECT_EQ(chain(r), "RTSP SETUP failed: third");
        ASSERT_EQ(t.calls.size(), 3u);
        EXPECT_EQ(t.sleeps, (std::vector<platform::runtime::Clock::duration>{2s, 2s}));
        EXPECT_EQ(t.calls[1].at - t.calls[0].at, 2s);
        EXPECT_EQ(t.calls[2].at - t.calls[1].at, 2s);
        EXPECT_EQ(t.calls[0].user, std::nullopt);
        const std::vector<std::string> expected = {
            "event::subscribers::camera::capture] snapshot attempt 1/3 failed: RTSP DESCRIBE "
            "failed: first",
            "event::subscribers::camera::capture] snapshot attempt 2/3 failed: stream ended "
            "before a keyframe arrived",
            "event::subscribers::camera::capture] snapshot attempt 3/3 failed: RTSP SETUP "
            "failed: third"};
        EXPECT_EQ(logs.entries(), expected);
    }
    {
        SCOPED_TRACE("second succeeds");
        test_support::TempDir dir;
        subscribers_test::LogCapture logs;
        TestSeam t;
        t.openers.push_back(TestSeam::failing("RTSP DESCRIBE timed out: deadline has elapsed"));
        t.openers.push_back(TestSeam::serving(s));
        auto r = run_retry(t, dir / "snap.jpg");
        ASSERT_TRUE(r) << chain(r);
        EXPECT_EQ(t.calls.size(), 2u);
        EXPECT_EQ(t.sleeps.size(), 1u);
        EXPECT_EQ(logs.entries().size(), 1u);
    }
}

// The userinfo of the camera URL never shows in the error or the attempt's log line.
TEST(SnapshotCapture, UrlUserinfoNeverShows) {
    test_support::TempDir dir;
    subscribers_test::LogCapture logs;
    TestSeam t;
    const std::string url = "rtsp://admin:s3cret@10.0.0.5:554/stream";
    t.openers.push_back(TestSeam::failing(
        "RTSP DESCRIBE failed: Invalid argument: Bad URL rtsp://admin:s3cret@10.0.0.5:554/stream"));
    auto r = run_retry(t, dir / "snap.jpg", url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().alternate(),
              "RTSP DESCRIBE failed: Invalid argument: Bad URL rtsp://10.0.0.5:554/stream");
    ASSERT_EQ(logs.entries().size(), 3u);
    for (const auto& line : logs.entries())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(StreamOpening, ParseAvcc) {
    struct Case {
        const char* name;
        Bytes record;
        std::string expected;  // "sps/pps" sizes or the error
    };
    // 01 64 00 1F FF E1 | len SPS | count | len PPS
    const auto rec = [](std::vector<Bytes> spss, std::vector<Bytes> ppss, std::uint8_t b5_base,
                        Bytes tail = {}) {
        Bytes r = {0x01, 0x64, 0x00, 0x1F, 0xFF, static_cast<std::uint8_t>(b5_base | spss.size())};
        for (auto& s : spss) {
            r.push_back(static_cast<std::uint8_t>(s.size() >> 8));
            r.push_back(static_cast<std::uint8_t>(s.size()));
            r.insert(r.end(), s.begin(), s.end());
        }
        r.push_back(static_cast<std::uint8_t>(ppss.size()));
        for (auto& p : ppss) {
            r.push_back(static_cast<std::uint8_t>(p.size() >> 8));
            r.push_back(static_cast<std::uint8_t>(p.size()));
            r.insert(r.end(), p.begin(), p.end());
        }
        r.insert(r.end(), tail.begin(), tail.end());
        return r;
    };
    const Bytes sps10(10, 0x67), sps12(12, 0x67), pps4(4, 0x68);
    Bytes short_sps = rec({Bytes(20, 0x67)}, {pps4}, 0xE0);
    short_sps[7] = 30;  // SPS length 30 with 20 bytes left
    short_sps.resize(8 + 20);
    std::vector<Case> cases = {
        {"five bytes", {1, 0x64, 0, 0x1F, 0xFF}, "avcC record too short (5 bytes)"},
        {"no SPS, nothing after",
         {1, 0x64, 0, 0x1F, 0xFF, 0xE0},
         "avcC truncated reading PPS count"},
        {"SPS length cut",
         {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0x00},
         "avcC truncated reading SPS length"},
        {"SPS cut", short_sps, "avcC truncated reading SPS"},
        {"no SPS, one PPS", rec({}, {pps4}, 0xE0), "avcC missing SPS/PPS"},
        {"no PPS", rec({sps10}, {}, 0xE0), "avcC missing SPS/PPS"},
        {"empty last SPS", rec({sps10, {}}, {pps4}, 0xE0), "avcC missing SPS/PPS"},
        {"empty PPS", rec({sps10}, {{}}, 0xE0), "avcC missing SPS/PPS"},
        {"PPS length cut", Bytes{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 1, 0x67, 1, 0},
         "avcC truncated reading PPS length"},
        {"PPS cut", Bytes{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 5, 0x68},
         "avcC truncated reading PPS"},
        {"two SPS: the last counts", rec({sps10, sps12}, {pps4}, 0xE0), "12/4"},
        {"reserved bits clear", rec({sps10}, {pps4}, 0x00), "10/4"},
        {"high-profile tail ignored", rec({sps10}, {pps4}, 0xE0, {0xFD, 0xF8, 0xF8, 0x00}), "10/4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = capture::parse_avcc(c.record);
        const std::string got =
            r ? std::to_string(r->sps.size()) + "/" + std::to_string(r->pps.size())
              : r.error().alternate();
        EXPECT_EQ(got, c.expected);
    }
    // The codec layer's record of a real stream.
    const Bytes real = {0x01, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0x00, 0x04, 0x67,
                        0x42, 0xc0, 0x1e, 0x01, 0x00, 0x03, 0x68, 0xcb, 0x80};
    auto r = capture::parse_avcc(real);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sps, (Bytes{0x67, 0x42, 0xc0, 0x1e}));
    EXPECT_EQ(r->pps, (Bytes{0x68, 0xcb, 0x80}));
}

TEST(StreamOpening, AvccToAnnexB) {
    struct Case {
        Bytes in;
        Bytes appended;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 5, 0x41}, {0, 0, 0, 1, 0x65, 0x88}},
        {{0, 0, 0, 0}, {0, 0, 0, 1}},
        {{0, 0, 0}, {}},
        {{0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x41, 0x9a, 0xff},
         {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x41, 0x9a}},
        {{0xff, 0xff, 0xff, 0xff, 0x65}, {}},
    };
    for (const auto& c : cases) {
        Bytes out = {0xAA};
        capture::avcc_to_annexb(c.in, out);
        Bytes expected = {0xAA};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(StreamOpening, CredentialsAndSessionGroup) {
    using O = std::optional<std::string>;
    struct Case {
        O user, pass;
        bool formed;
    };
    const std::vector<Case> cases = {
        {"u", "p", true},           {"u", "", true},
        {"", "p", false},           {"u", std::nullopt, false},
        {std::nullopt, "p", false}, {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto creds = capture::make_creds(c.user, c.pass);
        ASSERT_EQ(creds.has_value(), c.formed);
        if (creds) {
            EXPECT_EQ(creds->username, *c.user);
            EXPECT_EQ(creds->password, *c.pass);
        }
    }
    auto a = capture::session_group();
    auto b = capture::session_group();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_GE(a.use_count(), 3);
}

}  // namespace
