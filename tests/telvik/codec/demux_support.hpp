#pragma once
// A scripted camera that plays one stream's RTP packets over TCP, and the client reading them
// through its demuxer the way a caller does: every read until the end of the stream, reading
// on after each error.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "support/scripted_camera.hpp"
#include "telvik/client/session.hpp"

namespace demux_test {

struct RtpOut {
    std::uint16_t seq;
    std::uint32_t ts;
    bool mark;
    std::string payload;
};

// One read of the demuxer.
struct Read {
    enum Kind { Frame, Error, End } kind;
    std::int64_t ts = 0;  // frames: since the stream's first packet
    std::uint16_t loss = 0;
    std::string text = {};                // errors: the display text
    std::vector<std::uint8_t> data = {};  // frames
};

// An SDP of one video stream of payload type 96 with `rtpmap` (e.g. "H265/90000").
inline std::string video_sdp(const std::string& rtpmap) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 " +
           rtpmap + "\r\na=control:track1\r\n";
}

// Plays `packets` on interleaved channel 0 after PLAY, then ends the stream. Reads stop after
// `max_reads`, so a demuxer that never ends fails instead of hanging.
inline std::vector<Read> read_all(const std::string& sdp, const std::vector<RtpOut>& packets,
                                  std::size_t max_reads = 100000) {
    using test_support::rtsp_reply;
    test_support::ScriptedCamera cam([&](test_support::ScriptedCamera& c) {
        auto conn = c.accept();
        auto r = conn.request();  // DESCRIBE
        conn.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", sdp));
        r = conn.request();  // SETUP
        conn.send(rtsp_reply(
            r, "Session: s1;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        r = conn.request();  // PLAY
        std::string media;
        for (const auto& p : packets)
            media += test_support::interleaved(
                0, test_support::rtp_packet(p.seq, p.ts, 0x1234, p.mark, p.payload));
        conn.send(rtsp_reply(r, "Session: s1\r\n") + media);
        conn.shutdown_write();
        conn.drain_and_close();
    });
    std::vector<Read> out;
    namespace asio = boost::asio;
    using namespace telvik::client;
    auto body = [&]() -> asio::awaitable<void> {
        SessionOptions options;
        options.teardown(TearDownPolicy::Never);
        boost::urls::url url(*boost::urls::parse_uri(cam.url()));
        auto s = co_await Session<Described>::describe(std::move(url), std::move(options));
        if (!s) {
            ADD_FAILURE() << telvik::to_display(s.error());
            co_return;
        }
        SetupSettings settings;
        if (auto st = co_await s->setup(0, settings); !st) {
            ADD_FAILURE() << telvik::to_display(st.error());
            co_return;
        }
        PlaySettings play;
        auto p = co_await std::move(*s).play(play);
        if (!p) {
            ADD_FAILURE() << telvik::to_display(p.error());
            co_return;
        }
        auto d = std::move(*p).demuxed();
        if (!d) {
            ADD_FAILURE() << telvik::to_display(d.error());
            co_return;
        }
        while (out.size() < max_reads) {
            auto item = co_await d->next();
            if (!item) {
                out.push_back({Read::End});
                co_return;
            }
            if (!*item) {
                out.push_back({Read::Error, 0, 0, telvik::to_display(item->error()), {}});
                continue;
            }
            if (auto* f = std::get_if<telvik::codec::VideoFrame>(&**item))
                out.push_back({Read::Frame, f->timestamp.elapsed(), f->loss, {}, f->data});
        }
        ADD_FAILURE() << "no end of stream after " << max_reads << " reads";
    };
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, body, [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return out;
}

}  // namespace demux_test
