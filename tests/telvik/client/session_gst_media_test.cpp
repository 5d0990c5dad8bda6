// A session with the test camera serving Motion-JPEG video with PCMU and stereo L16 audio:
// every stream gets its depacketizer from the SDP, and JPEG pictures and audio frames arrive
// through SETUP, PLAY and the demuxer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <string>

#include "support/rtsp_server.hpp"
#include "telvik/client/session.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_gst_media_test {
namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using Kind = telvik::codec::Depacketizer::Kind;

struct Received {
    std::map<std::size_t, int> items;  // per stream index
    std::string error;
    std::vector<std::string> problems;
};

asio::awaitable<Received> play_all(std::string url, double seconds) {
    Received r;
    SessionOptions options;
    options.session_group(std::make_shared<SessionGroup>()).teardown(TearDownPolicy::Always);
    // Named first: temporaries inside a co_await expression are unsafe with g++ 12.
    const boost::urls::url target(*boost::urls::parse_uri(url));
    auto described = co_await Session<Described>::describe(target, std::move(options));
    if (!described) {
        r.error = telvik::to_display(described.error());
        co_return r;
    }
    // What DESCRIBE made of the streams.
    const auto& s = described->streams();
    EXPECT_EQ(s.size(), 3u);
    if (s.size() != 3)
        co_return r;
    EXPECT_EQ(s[0].encoding_name, "jpeg");
    EXPECT_EQ(s[1].encoding_name, "pcmu");
    EXPECT_EQ(s[2].encoding_name, "l16");
    const std::optional<Kind> kinds[] = {Kind::Jpeg, Kind::SimpleAudio, Kind::SimpleAudio};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* dep = s[i].depacketizer_ptr();
        EXPECT_NE(dep, nullptr) << i;
        if (dep) {
            EXPECT_EQ(dep->kind(), kinds[i]);
        }
    }
    const auto l16 = s[2].parameters();
    EXPECT_TRUE(l16 && l16->audio());
    if (l16 && l16->audio()) {
        EXPECT_EQ(l16->audio()->channels, 2);
        EXPECT_EQ(l16->audio()->clock_rate, 44100u);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const SetupSettings settings{RtpTransport::Tcp, std::nullopt};
        auto set_up = co_await described->setup(i, settings);
        if (!set_up) {
            r.error = telvik::to_display(set_up.error());
            co_return r;
        }
    }
    const PlaySettings play_settings{};
    auto playing = co_await std::move(*described).play(play_settings);
    if (!playing) {
        r.error = telvik::to_display(playing.error());
        co_return r;
    }
    auto demuxed = std::move(*playing).demuxed();
    if (!demuxed) {
        r.error = telvik::to_display(demuxed.error());
        co_return r;
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        auto item = co_await demuxed->next();
        if (!item || !*item) {
            r.error = item ? telvik::to_display(item->error()) : "end of stream";
            break;
        }
        if (auto* f = std::get_if<telvik::codec::VideoFrame>(&**item)) {
            ++r.items[f->stream_id];
            const auto& d = f->data;
            if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[d.size() - 1] != 0xD9)
                r.problems.push_back("picture not from SOI to EOI");
        } else if (auto* a = std::get_if<telvik::codec::EncodedAudioFrame>(&**item)) {
            ++r.items[a->stream_id];
            // PCMU: a sample per byte; L16 stereo: two bytes per sample of each channel.
            const std::size_t expected = a->stream_id == 1 ? a->data.size() : a->data.size() / 2;
            if (a->frame_length != expected)
                r.problems.push_back("audio frame length");
        }
    }
    co_return r;
}

TEST(SessionGstMedia, JpegAndSimpleAudioStreams) {
    test_support::RtspServer server({"--media", "mjpeg-audio", "--protocols", "tcp"});
    const std::string url = server.url("/test");

    asio::io_context io;
    Received r;
    asio::co_spawn(io, play_all(url, 1.5), [&](std::exception_ptr e, Received got) {
        EXPECT_FALSE(e);
        r = std::move(got);
    });
    io.run();
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_GE(r.items[0], 5);   // 15 pictures a second
    EXPECT_GE(r.items[1], 10);  // audio buffers of some tens of milliseconds
    EXPECT_GE(r.items[2], 10);
}

}  // namespace
}  // namespace session_gst_media_test
