// SETUP with every log line of the client formatted and a session id long enough that each text
// made of it lives on the heap, over TCP and UDP: in the sanitizer build a text freed while the
// session still uses its memory is reported here.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"
#include "support/scripted_camera.hpp"
#include "telvik/client/session.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_long_id_test {
namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using namespace std::chrono_literals;
using test_support::rtsp_reply;
using test_support::ScriptedCamera;

std::mutex g_mutex;
std::vector<std::string> g_lines;

std::size_t lines_with(std::string_view needle) {
    std::lock_guard l(g_mutex);
    std::size_t n = 0;
    for (const auto& line : g_lines)
        n += line.find(needle) != std::string::npos;
    return n;
}

TEST(SessionLongId, SetupLogsAndKeepsALongSessionId) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
    const std::string id(48, 'k');
    struct Case {
        const char* name;
        RtpTransport transport;
        const char* reply;
    };
    const Case cases[] = {
        {"tcp", RtpTransport::Tcp, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
        {"udp", RtpTransport::Udp,
         "Transport: RTP/AVP/UDP;unicast;client_port=1-2;server_port=40000-40001\r\n"},
    };
    platform::log::init("off,telvik=trace", "never");
    platform::log::set_sink([](std::string_view line) {
        std::lock_guard l(g_mutex);
        g_lines.emplace_back(line);
    });
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        {
            std::lock_guard l(g_mutex);
            g_lines.clear();
        }
        ScriptedCamera cam([&](ScriptedCamera& c) {
            auto conn = c.accept();
            auto r = conn.request();
            conn.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", sdp));
            r = conn.request();
            conn.send(rtsp_reply(r, "Session: " + id + ";timeout=60\r\n" + tc.reply));
            conn.drain_and_close();
        });
        const std::string url = cam.url();
        platform::runtime::ManualClock clock;
        asio::io_context io;
        std::atomic<bool> done = false;
        std::string session_id;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                SessionOptions o;
                o.teardown(TearDownPolicy::Never);
                auto s = co_await Session<Described>::describe(
                    boost::urls::url(*boost::urls::parse_uri(url)), std::move(o), clock);
                EXPECT_TRUE(s.has_value());
                if (s) {
                    SetupSettings settings;
                    settings.transport = tc.transport;
                    auto st = co_await s->setup(0, settings);
                    EXPECT_TRUE(st.has_value());
                }
                done = true;
            },
            asio::detached);
        io.run_for(30s);
        EXPECT_TRUE(done);
        cam.join();
        EXPECT_EQ(lines_with("established session \"" + id + "\""), 1u);
    }
    platform::log::set_sink(nullptr);
    platform::log::init("info", "never");
}

}  // namespace
}  // namespace session_long_id_test
