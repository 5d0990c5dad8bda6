// The background TEARDOWN's schedule on a manual clock: a server that refuses every fresh
// connection gets attempts 0, 1, 3, 7, 15, 31 and 47 s after the first (which follows the
// 5 s given to the existing connection), then every 16 s until the session
// expires; a huge server timeout is bounded at 300 s.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"
#include "support/scripted_camera.hpp"
#include "telvik/client/session.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_teardown_test {
namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using namespace std::chrono_literals;
using test_support::rtsp_reply;
using test_support::ScriptedCamera;

std::mutex g_mutex;
std::string g_log;
void sink(std::string_view line) {
    std::lock_guard l(g_mutex);
    g_log += line;
    g_log += '\n';
}
std::string log_text() {
    std::lock_guard l(g_mutex);
    return g_log;
}

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

struct Case {
    const char* timeout;
    int expire_after_s;
    int attempts;
};

TEST(SessionTeardown, FreshConnectionScheduleUntilExpiry) {
    const Case cases[] = {{"60", 60, 7}, {"4294967295", 300, 22}};
    platform::log::init("info,telvik::client::teardown=debug", "never");
    platform::log::set_sink(&sink);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.timeout);
        {
            std::lock_guard l(g_mutex);
            g_log.clear();
        }
        platform::runtime::ManualClock clock;
        std::atomic<bool> camera_done = false;
        // DESCRIBE and SETUP, then the camera goes away: every later connect is refused.
        ScriptedCamera cam([&](ScriptedCamera& c) {
            auto conn = c.accept();
            c.stop_listening();
            auto r = conn.request();
            conn.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", kSdp));
            r = conn.request();
            conn.send(rtsp_reply(r, "Session: s1;timeout=" + std::string(tc.timeout) +
                                        "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
            conn.request();  // the TEARDOWN on the existing connection: no answer
            camera_done = true;
        });
        const std::string url = cam.url();
        auto group = std::make_shared<SessionGroup>(clock);
        asio::io_context io;
        std::atomic<bool> dropped = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                SessionOptions o;
                o.session_group(group).teardown(TearDownPolicy::Always);
                auto s = co_await Session<Described>::describe(
                    boost::urls::url(*boost::urls::parse_uri(url)), std::move(o), clock);
                EXPECT_TRUE(s.has_value());
                if (s) {
                    auto st = co_await s->setup(0, SetupSettings{});
                    EXPECT_TRUE(st.has_value());
                }
                dropped = true;
            },
            asio::detached);
        // This thread runs the client, so each move of the clock comes once the client has done
        // all it could before it (a refused connect included: its error is ready at once).
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!(dropped && camera_done) && std::chrono::steady_clock::now() < until)
            io.run_one_for(10ms);
        cam.join();
        EXPECT_EQ(group->sessions().size(), 1u);
        for (int s = 0; s <= tc.expire_after_s + 1 && !io.stopped(); ++s) {
            while (io.poll() > 0) {
            }
            clock.advance(1s);
        }
        io.run_for(30s);
        EXPECT_TRUE(io.stopped());
        const auto text = log_text();
        EXPECT_NE(text.find("TEARDOWN s1 aborted on session expiration"), std::string::npos)
            << text;
        const auto last = "fresh connection attempt " + std::to_string(tc.attempts) + " failed";
        const auto beyond = "fresh connection attempt " + std::to_string(tc.attempts + 1) + " ";
        EXPECT_NE(text.find(last), std::string::npos) << text;
        EXPECT_EQ(text.find(beyond), std::string::npos) << text;
        EXPECT_TRUE(group->sessions().empty());
    }
    platform::log::set_sink(nullptr);
    platform::log::init_from_env();
}

}  // namespace
}  // namespace session_teardown_test
