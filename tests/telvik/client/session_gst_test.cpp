// Sessions against the test camera (gst-rtsp-server on loopback): DESCRIBE, SETUP over TCP,
// PLAY, H.264 frames, keepalives and TEARDOWN, with and without authentication.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/session_inner.hpp"
#include "platform/log.hpp"
#include "support/rtsp_server.hpp"
#include "telvik/client/session.hpp"
#include "telvik/client/url_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_gst_test {
namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

template <typename F>
void run(F body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
    io.run();  // also runs the background TEARDOWN to its end
    if (failure)
        std::rethrow_exception(failure);
}

using telvik_test::parse;

std::optional<std::size_t> first_h264_video(const std::vector<Stream>& streams) {
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (streams[i].media == "video" && streams[i].encoding_name == "h264")
            return i;
    return std::nullopt;
}

SessionOptions camera_options(std::shared_ptr<SessionGroup> group,
                              std::optional<RtspCredentials> creds = std::nullopt) {
    SessionOptions o;
    o.session_group(std::move(group))
        .credentials(std::move(creds))
        .teardown(TearDownPolicy::Always);
    return o;
}

struct Capture {
    int frames = 0;
    int keyframes = 0;
    int rtcp = 0;
    std::string error;
    std::chrono::steady_clock::duration last_frame{};  // since reading began
};

// How long to read: at least `at_least`, and until `frames` frames (a keyframe among them) have
// come, but no longer than `at_most`.
struct Reading {
    std::chrono::milliseconds at_least{0};
    int frames = 0;
    std::chrono::milliseconds at_most = 20s;
};

// Opens the camera, plays the first H.264 stream over TCP and reads frames as `reading` says.
asio::awaitable<Capture> capture(std::string url, SessionOptions options, Reading reading,
                                 RtpTransport transport = RtpTransport::Tcp) {
    Capture c;
    auto described = co_await Session<Described>::describe(parse(url), std::move(options));
    if (!described) {
        c.error = telvik::to_display(described.error());
        co_return c;
    }
    const auto i = first_h264_video(described->streams());
    EXPECT_TRUE(i.has_value());
    if (!i)
        co_return c;
    if (auto s = co_await described->setup(*i, SetupSettings{transport, std::nullopt}); !s) {
        c.error = telvik::to_display(s.error());
        co_return c;
    }
    auto playing = co_await std::move(*described).play(PlaySettings{});
    if (!playing) {
        c.error = telvik::to_display(playing.error());
        co_return c;
    }
    auto demuxed = std::move(*playing).demuxed();
    if (!demuxed) {
        c.error = telvik::to_display(demuxed.error());
        co_return c;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto enough = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now >= start + reading.at_most ||
               (now >= start + reading.at_least && c.frames >= reading.frames &&
                (reading.frames == 0 || c.keyframes > 0));
    };
    while (!enough()) {
        auto item = co_await demuxed->next();
        if (!item) {
            c.error = "end of stream";
            break;
        }
        if (!*item) {
            c.error = telvik::to_display(item->error());
            break;
        }
        if (auto* f = std::get_if<telvik::codec::VideoFrame>(&**item)) {
            EXPECT_FALSE(f->data.empty());
            ++c.frames;
            c.keyframes += f->is_random_access_point ? 1 : 0;
            c.last_frame = std::chrono::steady_clock::now() - start;
        } else if (std::holds_alternative<telvik::rtcp::ReceivedCompoundPacket>(**item)) {
            ++c.rtcp;
        }
    }
    co_return c;
}

TEST(SessionGst, PlaysH264OverTcpAndTearsDown) {
    test_support::RtspServer camera;
    auto group = std::make_shared<SessionGroup>();
    Capture c;
    run([&]() -> asio::awaitable<void> {
        c = co_await capture(camera.url(), camera_options(group), {.frames = 10});
    });
    EXPECT_EQ(c.error, "");
    EXPECT_GE(c.frames, 10);
    EXPECT_GE(c.keyframes, 1);
    // The background TEARDOWN ran to its end and the group forgot the session.
    EXPECT_TRUE(group->sessions().empty());
}

TEST(SessionGst, PlaysH264OverUdp) {
    test_support::RtspServer camera;
    auto group = std::make_shared<SessionGroup>();
    Capture c;
    run([&]() -> asio::awaitable<void> {
        c = co_await capture(camera.url(), camera_options(group), {.frames = 10},
                             RtpTransport::Udp);
    });
    EXPECT_EQ(c.error, "");
    EXPECT_GE(c.frames, 10);
    EXPECT_GE(c.keyframes, 1);
    EXPECT_TRUE(group->sessions().empty());
}

TEST(SessionGst, DescribeListsTheStream) {
    test_support::RtspServer camera;
    run([&]() -> asio::awaitable<void> {
        auto s = co_await Session<Described>::describe(parse(camera.url()), SessionOptions{});
        EXPECT_TRUE(s.has_value()) << (s ? "" : telvik::to_display(s.error()));
        if (!s)
            co_return;
        EXPECT_FALSE(s->streams().empty());
        if (s->streams().empty())
            co_return;
        const auto& st = s->streams()[0];
        EXPECT_EQ(st.media, "video");
        EXPECT_EQ(st.encoding_name, "h264");
        EXPECT_EQ(st.clock_rate, 90000u);
        EXPECT_TRUE(st.control.has_value());
        EXPECT_EQ(st.depacketizer_error(), nullptr);
    });
}

struct AuthCase {
    const char* scheme;
    std::optional<RtspCredentials> creds;
    const char* error_part;  // empty: success
};

TEST(SessionGst, Authentication) {
    const AuthCase cases[] = {
        {"digest", RtspCredentials{"user", "pass"}, ""},
        {"basic", RtspCredentials{"user", "pass"}, ""},
        {"digest", RtspCredentials{"user", "wrong"},
         "Received Unauthorized after trying digest auth"},
        {"digest", std::nullopt, "Authentication requested and no credentials supplied"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.scheme) + (tc.creds ? " " + tc.creds->password : " none"));
        test_support::RtspServer camera({"--auth", tc.scheme});
        auto group = std::make_shared<SessionGroup>();
        Capture c;
        run([&]() -> asio::awaitable<void> {
            c = co_await capture(camera.url(), camera_options(group, tc.creds), {.frames = 3});
        });
        if (std::string(tc.error_part).empty()) {
            EXPECT_EQ(c.error, "");
            EXPECT_GE(c.frames, 3);
        } else {
            EXPECT_NE(c.error.find(tc.error_part), std::string::npos) << c.error;
            EXPECT_EQ(c.error.find("wrong"), std::string::npos) << c.error;
        }
        EXPECT_TRUE(group->sessions().empty());
    }
}

// Keepalives (OPTIONS first, then SET/GET_PARAMETER) keep a short-timeout session alive for
// more than three of its timeouts.
TEST(SessionGst, KeepalivesHoldAShortSession) {
    test_support::RtspServer camera({"--session-timeout", "2"});
    Capture c;
    run([&]() -> asio::awaitable<void> {
        c = co_await capture(camera.url(), camera_options(nullptr), {.at_least = 7s});
    });
    EXPECT_EQ(c.error, "");
    // Frames still came after three timeouts, and not just a trickle (15 a second nominally).
    EXPECT_GE(c.last_frame, 6s);
    EXPECT_GE(c.frames, 20);
}

TEST(SessionGst, RefusesOtherSchemesWithoutShowingCredentials) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await Session<Described>::describe(parse("http://admin:secret@127.0.0.1:1/x"),
                                                       SessionOptions{});
        EXPECT_FALSE(s.has_value());
        if (s)
            co_return;
        const auto text = telvik::to_display(s.error());
        EXPECT_NE(text.find("only scheme rtsp is supported"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("admin"), std::string::npos) << text;
    });
}

// Log lines with the moment each was written (the log's own stamps have whole seconds).
class TimedLog {
  public:
    explicit TimedLog(const char* filter) {
        platform::log::init(filter, "never");
        std::lock_guard l(mutex());
        lines().clear();
        platform::log::set_sink(&sink);
    }
    ~TimedLog() {
        platform::log::set_sink(nullptr);
        platform::log::init("info", "never");
    }
    TimedLog(const TimedLog&) = delete;
    TimedLog& operator=(const TimedLog&) = delete;

    // When the first line containing `text` at or after `from` was written.
    std::optional<SteadyTime> first(std::string_view text, SteadyTime from = {}) const {
        std::lock_guard l(mutex());
        for (const auto& [at, line] : lines())
            if (at >= from && line.find(text) != std::string::npos)
                return at;
        return std::nullopt;
    }
    // The lines containing `text`, one after the other.
    std::string joined(std::string_view text) const {
        std::lock_guard l(mutex());
        std::string out;
        for (const auto& e : lines())
            if (e.second.find(text) != std::string::npos)
                out += e.second;
        return out;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<SteadyTime, std::string>>& lines() {
        static std::vector<std::pair<SteadyTime, std::string>> l;
        return l;
    }
    static void sink(std::string_view line) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard l(mutex());
        lines().emplace_back(now, std::string(line));
    }
};

int receive_low_water(Session<Playing>& s) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(s.inner().conn->inner.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, &len);
    return v;
}

struct TeardownCase {
    std::chrono::milliseconds batch;
    TearDownPolicy policy;
};

struct TeardownSeen {
    std::chrono::steady_clock::duration keepalive{};  // sent to answer read
    std::chrono::steady_clock::duration teardown{};   // drop to answer read
    int low_water = 0;                                // when the session was dropped
};

// Plays over TCP until a keepalive was answered and (with batching) the socket's low-water mark
// is well above the size of a reply, then drops the session.
TeardownSeen play_and_drop(const test_support::RtspServer& camera, const TeardownCase& tc,
                           const TimedLog& log) {
    TeardownSeen seen;
    std::optional<SteadyTime> dropped;
    run([&]() -> asio::awaitable<void> {
        SessionOptions o;
        o.teardown(tc.policy).read_batch(tc.batch);
        auto d = co_await Session<Described>::describe(parse(camera.url()), std::move(o));
        EXPECT_TRUE(d.has_value()) << (d ? "" : telvik::to_display(d.error()));
        if (!d)
            co_return;
        auto s = co_await d->setup(0, SetupSettings{});
        EXPECT_TRUE(s.has_value()) << (s ? "" : telvik::to_display(s.error()));
        if (!s)
            co_return;
        auto playing = co_await std::move(*d).play(PlaySettings{});
        EXPECT_TRUE(playing.has_value()) << (playing ? "" : telvik::to_display(playing.error()));
        if (!playing)
            co_return;
        const auto started = std::chrono::steady_clock::now();
        const auto give_up = started + 20s;
        // Above any reply's size: a reply would wait for bytes that never come.
        const int wanted = tc.batch > 0ms ? 256 : 1;
        while (std::chrono::steady_clock::now() < give_up) {
            auto item = co_await playing->next();
            EXPECT_TRUE(item && *item) << (item && !*item ? telvik::to_display(item->error()) : "");
            if (!item || !*item)
                co_return;
            if (log.first("keepalive succeeded", started) && receive_low_water(*playing) >= wanted)
                break;
        }
        seen.low_water = receive_low_water(*playing);
        dropped = std::chrono::steady_clock::now();
        const auto sent = log.first("sending Options keepalive", started);
        const auto answered = log.first("keepalive succeeded", started);
        if (sent && answered)
            seen.keepalive = *answered - *sent;
    });
    if (!dropped)
        return seen;
    // The first outcome on the existing connection: succeeded, failed or timed out.
    const auto outcome = log.first("on existing conn", *dropped);
    EXPECT_TRUE(outcome.has_value()) << log.joined("TEARDOWN");
    if (outcome)
        seen.teardown = *outcome - *dropped;
    EXPECT_EQ(log.first("on existing conn succeeded (status 200)", *dropped), outcome)
        << log.joined("TEARDOWN");
    EXPECT_FALSE(log.first("fresh connection attempt", *dropped)) << log.joined("TEARDOWN");
    EXPECT_FALSE(log.first("Giving up", *dropped)) << log.joined("TEARDOWN");
    return seen;
}

// The playing session raises the socket's receive low-water mark to read in batches; every
// reply on that connection is still read at once: the keepalive's while playing, and the
// TEARDOWN's after the drop, which goes on the same connection whatever the policy.
TEST(SessionGst, RepliesAreReadAtOnceAfterBatchedReads) {
    TimedLog log(
        "info,telvik::client=trace,telvik::client::teardown=debug,"
        "telvik::client::rtp=info,telvik::client::parse=info");
    // A 6 s session timeout: the first keepalive goes out 3 s after PLAY, and the camera keeps
    // a connection whose session ended for longer than the 5 s TEARDOWN gives it.
    test_support::RtspServer camera({"--session-timeout", "6"});
    // Unbatched first, for the figure printed beside the batched one.
    const auto plain = play_and_drop(camera, {0ms, TearDownPolicy::Always}, log);
    EXPECT_EQ(plain.low_water, 1);
    // A reply left behind a mark that never fills is read only when the TEARDOWN's 5 s run out;
    // what a busy machine adds to the exchange stays well below that.
    const auto bound = 2s + plain.teardown;
    for (const auto policy : {TearDownPolicy::Always, TearDownPolicy::Auto}) {
        SCOPED_TRACE(policy == TearDownPolicy::Always ? "Always" : "Auto");
        const auto seen = play_and_drop(camera, {25ms, policy}, log);
        EXPECT_GE(seen.low_water, 256);
        EXPECT_LT(seen.keepalive, bound)
            << std::chrono::duration<double>(seen.keepalive).count() << " s";
        EXPECT_LT(seen.teardown, bound)
            << std::chrono::duration<double>(seen.teardown).count() << " s";
        std::printf(
            "batched: TEARDOWN on the existing connection ended after %.3f s "
            "(unbatched %.3f s)\n",
            std::chrono::duration<double>(seen.teardown).count(),
            std::chrono::duration<double>(plain.teardown).count());
    }
}

}  // namespace
}  // namespace session_gst_test
