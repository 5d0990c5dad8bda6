// Sessions against the test camera (gst-rtsp-server on loopback): DESCRIBE, SETUP over TCP,
// PLAY, H.264 frames, keepalives and TEARDOWN, with and without authentication.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>

#include "support/rtsp_server.hpp"
#include "telvik/client/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace telvik::client;

template <typename F>
void run(F body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
    io.run();  // also runs the background TEARDOWN to its end
    if (failure)
        std::rethrow_exception(failure);
}

boost::urls::url parse(const std::string& s) {
    return boost::urls::url(*boost::urls::parse_uri(s));
}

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
};

// Opens the camera, plays the first H.264 stream over TCP and reads frames for `seconds`.
asio::awaitable<Capture> capture(std::string url, SessionOptions options, double seconds,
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
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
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
        c = co_await capture(camera.url(), camera_options(group), 2.0);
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
        c = co_await capture(camera.url(), camera_options(group), 2.0, RtpTransport::Udp);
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
            c = co_await capture(camera.url(), camera_options(group, tc.creds), 1.0);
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
        c = co_await capture(camera.url(), camera_options(nullptr), 7.0);
    });
    EXPECT_EQ(c.error, "");
    EXPECT_GE(c.frames, 60);
}

TEST(SessionGst, RefusesOtherSchemesWithoutShowingCredentials) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await Session<Described>::describe(parse("http://admin:secret@127.0.0.1:1/x"),
                                                       SessionOptions{});
        EXPECT_FALSE(s.has_value());
        if (s)
            co_return;
        const auto text = telvik::to_display(s.error());
        EXPECT_NE(text.find("only scheme rtsp supported"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("admin"), std::string::npos) << text;
    });
}

}  // namespace
