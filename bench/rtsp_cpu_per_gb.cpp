// Our RTSP client as a benchmark peer: DESCRIBE, SETUP of the first video stream over TCP,
// PLAY, then every frame of `demuxed` until the server ends the stream. Prints one JSON line
// (frames, frame bytes, lost packets, wall and CPU seconds, peak RSS). Run by hand through
// bench/rtsp_cpu_per_gb, which sets it side by side with ffmpeg on the same replay server.
//
//     bench_rtsp_cpu_per_gb rtsp://127.0.0.1:PORT/stream
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/log.hpp"
#include "telvik/client/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace telvik::client;

struct Counts {
    std::uint64_t frames = 0;
    std::uint64_t frame_bytes = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t rtcp = 0;
    std::string error;
};

asio::awaitable<void> receive(std::string url_text, Counts& out) {
    const auto parsed = boost::urls::parse_uri(url_text);
    if (!parsed) {
        out.error = "bad URL";
        co_return;
    }
    auto s = co_await Session<Described>::describe(boost::urls::url(*parsed), SessionOptions{});
    if (!s) {
        out.error = telvik::to_display(s.error());
        co_return;
    }
    std::size_t video = s->streams().size();
    for (std::size_t i = 0; i < s->streams().size(); ++i)
        if (s->streams()[i].media == "video") {
            video = i;
            break;
        }
    if (video == s->streams().size()) {
        out.error = "no video stream";
        co_return;
    }
    if (auto st = co_await s->setup(video, SetupSettings{}); !st) {
        out.error = telvik::to_display(st.error());
        co_return;
    }
    auto playing = co_await std::move(*s).play(PlaySettings{});
    if (!playing) {
        out.error = telvik::to_display(playing.error());
        co_return;
    }
    auto demuxed = std::move(*playing).demuxed();
    if (!demuxed) {
        out.error = telvik::to_display(demuxed.error());
        co_return;
    }
    for (;;) {
        auto item = co_await demuxed->next();
        if (!item)
            break;
        if (!*item) {
            out.error = telvik::to_display(item->error());
            break;
        }
        if (const auto* f = std::get_if<telvik::codec::VideoFrame>(&**item)) {
            ++out.frames;
            out.frame_bytes += f->data.size();
            out.lost_packets += f->loss;
        } else if (std::holds_alternative<telvik::rtcp::ReceivedCompoundPacket>(**item)) {
            ++out.rtcp;
        }
    }
}

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s rtsp://host:port/path\n", argv[0]);
        return 2;
    }
    platform::log::init_from_env();
    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    asio::io_context io;
    asio::co_spawn(io, receive(argv[1], counts), [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    });
    io.run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const nlohmann::ordered_json out = {
        {"frames", counts.frames},
        {"frame_bytes", counts.frame_bytes},
        {"lost_packets", counts.lost_packets},
        {"rtcp", counts.rtcp},
        {"wall_s", wall},
        {"user_s", seconds(ru.ru_utime)},
        {"sys_s", seconds(ru.ru_stime)},
        {"maxrss_kb", ru.ru_maxrss},
        {"error", counts.error},
    };
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return counts.error.empty() ? 0 : 1;
}
