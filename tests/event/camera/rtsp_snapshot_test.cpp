// Stream opening and snapshots against real RTSP peers: the gst-rtsp-server test camera
// (profiles, sizes, Basic and Digest authentication) and a scripted misbehaving camera.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "event/subscribers/camera/capture.hpp"
#include "media.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/rtsp_server.hpp"
#include "support/scripted_camera.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Camera = test_support::ScriptedCamera;
namespace capture = event::subscribers::camera::capture;
using O = std::optional<std::string>;
using camera_test::baseline;
using test_support::run;

std::string chain(const platform::Error& e) {
    return e.alternate();
}

// What an opened stream showed; the session is dropped inside the runtime.
struct Opened {
    std::optional<std::string> error;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> sps, pps;
    bool pending_keyframe = false;
};

boost::asio::awaitable<Opened> open_in(std::string url, capture::OpenLimits limits) {
    auto r = co_await capture::open_video(std::move(url), O{}, O{}, limits);
    Opened o;
    if (!r) {
        o.error = chain(r.error());
        co_return o;
    }
    o.width = r->width;
    o.height = r->height;
    o.sps = r->sps;
    o.pps = r->pps;
    o.pending_keyframe = r->pending_keyframe.has_value();
    co_return o;
}

Opened open_camera(std::string url, capture::OpenLimits limits = {}) {
    return run(open_in(std::move(url), limits));
}

std::string base64(const std::vector<std::uint8_t>& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// The fmtp of a stream whose parameter sets are those of `s`.
std::string fmtp_of(const camera_test::Stream& s) {
    return "packetization-mode=1;sprop-parameter-sets=" + base64(s.sps) + "," + base64(s.pps);
}

// The camera's picture as ffmpeg decodes it from the same server: its first keyframe, from the
// elementary stream ffmpeg receives. The camera repeats SPS and PPS before every slice of a
// keyframe, which ffmpeg takes for the start of a new picture (it then shows half pictures), so
// the repeats are dropped before decoding. The picture goes to RGB with the BT.601 matrix, as the
// snapshot's does, also where the stream is tagged BT.709 (the 1080p one).
std::string ffmpeg_frame(const std::string& url, const std::filesystem::path& dir) {
    const auto cap = dir / "cap.h264";
    const auto clean = dir / "clean.h264";
    camera_test::run_tool("ffmpeg", {"-v", "error", "-y", "-rtsp_transport", "tcp", "-i", url,
                                     "-frames:v", "40", "-c", "copy", "-f", "h264", cap.string()});
    const auto es = camera_test::read_file(cap);
    std::vector<std::uint8_t> out;
    bool have_sps = false, have_pps = false;
    std::size_t start = std::string::npos;
    const auto emit = [&](std::size_t b, std::size_t e) {
        const int type = es[b] & 0x1F;
        if ((type == 7 && std::exchange(have_sps, true)) ||
            (type == 8 && std::exchange(have_pps, true)))
            return;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), es.begin() + b, es.begin() + e);
    };
    for (std::size_t i = 0; i + 3 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos)
                emit(start, i);
            start = i + 3;
        }
    }
    if (start != std::string::npos && start < es.size())
        emit(start, es.size());
    std::ofstream(clean, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    auto r = camera_test::run_tool(
        "ffmpeg",
        {"-v", "error", "-skip_frame", "nokey", "-i", clean.string(), "-frames:v", "1", "-vf",
         "scale=in_color_matrix=bt601", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    return r.stdout_data;
}

TEST(RtspSnapshot, ProfilesSizesAndAuthentication) {
    struct Case {
        std::string profile;
        int width, height;
        std::string auth;
    };
    const std::vector<Case> cases = {
        {"baseline", 320, 240, "none"},
        {"main", 640, 480, "basic"},
        {"high", 1920, 1080, "digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile + " " + c.auth);
        // A still pattern, so every frame of the stream shows the same picture.
        const std::vector<std::string> args = {"--profile", c.profile,
                                               "--width",   std::to_string(c.width),
                                               "--height",  std::to_string(c.height),
                                               "--auth",    c.auth,
                                               "--pattern", "smpte100",
                                               "--fps",     "15"};
        test_support::RtspServer camera(args);
        test_support::TempDir dir;
        const auto out = dir / "snap.jpg";
        const O user = c.auth == "none" ? O{} : O{"user"};
        const O pass = c.auth == "none" ? O{} : O{"pass"};
        auto r = run(capture::capture_snapshot(camera.url(), user, pass, out));
        ASSERT_TRUE(r) << chain(r.error());
        const auto p = camera_test::probe(out);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.pix_fmt, "yuvj444p");
        EXPECT_TRUE(camera_test::decodes_cleanly(out));
        // ffmpeg's picture comes from a second camera like this one: each then sends the first
        // keyframe of a freshly started encoder, and a still scene encodes the same every time.
        test_support::RtspServer twin(args);
        std::string ff_url = twin.url();
        if (user)
            ff_url.insert(7, "user:pass@");
        EXPECT_GE(camera_test::psnr(camera_test::ffmpeg_rgb(out), ffmpeg_frame(ff_url, dir.path())),
                  30.0);
    }
}

TEST(RtspSnapshot, WrongCredentialsAndConcurrentSnapshots) {
    test_support::RtspServer camera({"--auth", "digest"});
    test_support::TempDir dir;
    auto bad = run(capture::capture_snapshot(camera.url(), "user", "wrong-secret", dir / "x.jpg"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "RTSP DESCRIBE failed");
    EXPECT_EQ(chain(bad.error()).find("wrong-secret"), std::string::npos);
    auto none = run(capture::capture_snapshot(camera.url(), O{}, O{}, dir / "x.jpg"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "RTSP DESCRIBE failed");

    // Two snapshots of one camera that is already streaming, at the same time, each get their
    // picture (with the retries the command makes: a session that joins the running stream may
    // see the packet before the one its PLAY answer names and give up).
    using namespace boost::asio::experimental::awaitable_operators;
    const auto both =
        [](std::string url,
           std::filesystem::path d) -> boost::asio::awaitable<std::pair<std::string, std::string>> {
        auto [a, b] = co_await (capture::capture_snapshot_retry(url, "user", "pass", d / "a.jpg") &&
                                capture::capture_snapshot_retry(url, "user", "pass", d / "b.jpg"));
        co_return std::pair{a ? "ok" : chain(a.error()), b ? "ok" : chain(b.error())};
    };
    camera_test::Viewer viewer("rtsp://user:pass@127.0.0.1:" + std::to_string(camera.port()) +
                               "/test");
    auto [a, b] = run(both(camera.url(), dir.path()));
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(b, "ok");
    EXPECT_TRUE(camera_test::decodes_cleanly(dir / "a.jpg"));
    EXPECT_TRUE(camera_test::decodes_cleanly(dir / "b.jpg"));
}

TEST(OpenVideo, OpensTheFirstVideoStream) {
    // Audio first: the video stream (the second) is the one set up.
    Camera cam(Camera::answering({Camera::playing(Camera::h264_sdp(
        fmtp_of(baseline()),
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=0\r\n"))}));
    auto r = open_camera(cam.url());
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 360u);
    EXPECT_EQ(r.sps, baseline().sps);
    EXPECT_EQ(r.pps, baseline().pps);
    EXPECT_FALSE(r.pending_keyframe);
    std::vector<std::string> setups;
    for (const auto& req : cam.requests())
        if (req.starts_with("SETUP "))
            setups.push_back(req);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_NE(setups[0].find("trackID=9"), std::string::npos) << setups[0];
    EXPECT_NE(setups[0].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos)
        << setups[0];

    // 1920x1088 coded with 8 lines cropped: the picture size is 1920x1080.
    const auto hd = camera_test::load_stream(camera_test::high_1080p_stream());
    Camera cam_hd(Camera::answering({Camera::playing(Camera::h264_sdp(fmtp_of(hd)))}));
    auto h = open_camera(cam_hd.url());
    ASSERT_FALSE(h.error) << *h.error;
    EXPECT_EQ(h.width, 1920u);
    EXPECT_EQ(h.height, 1080u);
}

TEST(OpenVideo, RefusedBeforeSetup) {
    struct Case {
        const char* name;
        std::string sdp;
        std::string status;
        std::string expected;  // whole chain, or its start when it ends with "..."
    };
    const std::string fmtp = fmtp_of(baseline());
    const std::vector<Case> cases = {
        {"h265 first",
         Camera::h264_sdp(fmtp,
                          "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\n"
                          "a=control:trackID=0\r\n"),
         "200 OK",
         "on-device capture supports H.264 only (stream is 'h265') \u2014 set the camera's stream "
         "URL to its H.264 substream"},
        {"no sprop-parameter-sets", Camera::h264_sdp("packetization-mode=1"), "200 OK",
         "video parameters unavailable from camera"},
        {"upper and lower case", Camera::h264_sdp(fmtp, "", "h264"), "200 OK", "ok"},
        {"no video",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=control:trackID=0\r\n",
         "200 OK", "camera has no video stream"},
        {"not found", "", "404 Not Found", "RTSP DESCRIBE failed: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = Camera::playing(c.sdp);
        answers["DESCRIBE"].status = c.status;
        Camera cam(Camera::answering({answers}));
        auto r = open_camera(cam.url());
        const std::string got = r.error.value_or("ok");
        if (c.expected.ends_with("..."))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
        else
            EXPECT_EQ(got, c.expected);
        if (r.error) {
            for (const auto& m : cam.methods())
                EXPECT_NE(m, "SETUP");
        }
    }
}

TEST(OpenVideo, UrlsRefused) {
    Camera cam(Camera::answering({Camera::playing(Camera::h264_sdp(fmtp_of(baseline())))}));
    const std::string port = std::to_string(cam.port());
    struct Case {
        std::string url;
        std::string expected;  // start of the chain
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port + "/cam", "invalid RTSP URL: relative URL without a base"},
        {"cam.local/stream", "invalid RTSP URL: relative URL without a base"},
        {"rtsp://127.0.0.1:99999/cam", "invalid RTSP URL: invalid port number"},
        {"rtsp://admin:t0ps3cret@127.0.0.1:" + port + "/cam", "RTSP DESCRIBE failed: "},
        {"http://127.0.0.1:" + port + "/cam", "RTSP DESCRIBE failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = open_camera(c.url);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->starts_with(c.expected)) << *r.error;
        EXPECT_EQ(r.error->find("t0ps3cret"), std::string::npos);
    }
    EXPECT_TRUE(cam.requests().empty());
}

// A camera that stops answering SETUP or PLAY no longer holds the capture.
TEST(OpenVideo, SetupAndPlayAreBounded) {
    for (const char* step : {"SETUP", "PLAY"}) {
        SCOPED_TRACE(step);
        auto answers = Camera::playing(Camera::h264_sdp(fmtp_of(baseline())));
        answers[step].silent = true;
        Camera cam(Camera::answering({answers}));
        const auto t0 = std::chrono::steady_clock::now();
        auto r = open_camera(cam.url(),
                             capture::OpenLimits{.describe = 15s, .setup = 300ms, .play = 300ms});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.error, std::string("RTSP ") + step + " timed out: deadline has elapsed");
        // Well below the production bound of 15 s.
        EXPECT_LT(took, 10s);
    }
}

// Each step is bounded by 15 s in production; here by its short stand-in.
TEST(OpenVideo, SilentDescribeTimesOut) {
    EXPECT_EQ(capture::OpenLimits{}.describe, 15s);
    EXPECT_EQ(capture::OpenLimits{}.setup, 15s);
    EXPECT_EQ(capture::OpenLimits{}.play, 15s);
    auto answers = Camera::playing("");
    answers["DESCRIBE"].silent = true;
    Camera cam(Camera::answering({answers}));
    const auto t0 = std::chrono::steady_clock::now();
    auto r =
        open_camera(cam.url(), capture::OpenLimits{.describe = 500ms, .setup = 15s, .play = 15s});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.error, "RTSP DESCRIBE timed out: deadline has elapsed");
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s);
}

// Through the RTSP session: a stream that ends, and frames that never make a keyframe.
TEST(RtspSnapshot, StreamEndsBeforeAKeyframe) {
    Camera cam(
        Camera::answering({.by_method = Camera::playing(Camera::h264_sdp(fmtp_of(baseline()))),
                           .close_after_play = true}));
    test_support::TempDir dir;
    auto r = run(capture::capture_snapshot(cam.url(), O{}, O{}, dir / "x.jpg"));
    ASSERT_FALSE(r);
    EXPECT_EQ(chain(r.error()), "stream ended before a keyframe arrived");
}

// P-slices every 40 ms but never a keyframe: the 20 s limit, on a manual clock read by the
// session's frame source.
TEST(RtspSnapshot, NoKeyframeWithin20s) {
    Camera cam(
        Camera::answering({.by_method = Camera::playing(Camera::h264_sdp(fmtp_of(baseline()))),
                           .stream_p_slices = true}));
    test_support::TempDir dir;
    platform::runtime::ManualClock clock;
    struct Outcome {
        std::string error;                          // of the snapshot, or of the opening
        platform::runtime::Clock::duration took{};  // on the manual clock
    };
    auto body = [&]() -> boost::asio::awaitable<Outcome> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto source = co_await capture::open_video_source(cam.url(), O{}, O{});
        if (!source)
            co_return Outcome{.error = chain(source.error())};
        const auto start = clock.now();
        Outcome o{.error = "still waiting 5 s after the limit"};
        auto snapshot = [&]() -> boost::asio::awaitable<void> {
            auto r = co_await capture::snapshot_from_source(**source, clock, dir / "x.jpg");
            o.took = clock.now() - start;
            o.error = r ? "a picture" : chain(r.error());
        };
        auto drive = [&]() -> boost::asio::awaitable<void> {
            // The clock moves once the snapshot waits on it (its limit counts from then).
            CO_ASSERT_TRUE(co_await test_support::eventually([&] { return clock.sleepers() > 0; }));
            // Frames keep coming while the clock stands just short of the limit.
            for (int i = 0; i < 199; ++i) {
                clock.advance(100ms);
                co_await test_support::sleep_for(1ms);
            }
            co_await test_support::sleep_for(200ms);
            clock.advance(100ms);
            co_await test_support::sleep_for(5s);  // ended by the snapshot long before
        };
        co_await (snapshot() || drive());
        co_return o;
    };
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = run(body());
    EXPECT_EQ(o.error, "timed out waiting for a keyframe: deadline has elapsed");
    EXPECT_EQ(o.took, 20s);
    // Far from the 20 s in real time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
