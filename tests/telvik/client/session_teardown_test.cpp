// The background TEARDOWN's schedule on a manual clock: a server that refuses every fresh
// connection gets attempts 0, 1, 3, 7, 15, 31 and 47 s after the first (which follows the
// 5 s given to the existing connection), then every 16 s until the session
// expires; a huge server timeout is bounded at 300 s.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "telvik/client/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using namespace std::chrono_literals;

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

std::string read_request(int fd) {
    std::string s;
    char c;
    while (s.find("\r\n\r\n") == std::string::npos) {
        if (::read(fd, &c, 1) != 1)
            return "";
        s += c;
    }
    return s;
}
std::string cseq(const std::string& req) {
    const auto at = req.find("CSeq: ") + 6;
    return req.substr(at, req.find("\r\n", at) - at);
}
void write_all(int fd, const std::string& s) {
    (void)!::write(fd, s.data(), s.size());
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
        const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(lfd, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cam";
        // DESCRIBE and SETUP, then the camera goes away: every later connect is refused.
        std::thread server([&] {
            const int fd = ::accept(lfd, nullptr, nullptr);
            ::close(lfd);
            auto r = read_request(fd);
            write_all(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq(r) +
                              "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                              std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp);
            r = read_request(fd);
            write_all(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq(r) +
                              "\r\nSession: s1;timeout=" + tc.timeout +
                              "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
            read_request(fd);  // the TEARDOWN on the existing connection: no answer
            ::close(fd);
        });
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
        std::thread runner([&] { io.run(); });
        while (!dropped)
            std::this_thread::sleep_for(1ms);
        server.join();
        EXPECT_EQ(group->sessions().size(), 1u);
        for (int s = 0; s <= tc.expire_after_s + 1 && !io.stopped(); ++s) {
            std::this_thread::sleep_for(s < 6 ? 30ms : 3ms);
            clock.advance(1s);
        }
        runner.join();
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
