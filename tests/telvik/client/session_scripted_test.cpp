// Sessions against a scripted fake camera on loopback: keepalive methods and schedule on a
// manual clock, answers to server requests, silent keepalives, and where TEARDOWN goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <functional>
#include <string>
#include <thread>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"
#include "telvik/client/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using namespace std::chrono_literals;

// A listening loopback socket; each connection is handled by the script, blocking.
class FakeCamera {
  public:
    FakeCamera() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeCamera() {
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }
    std::uint16_t port() const { return port_; }

    // Runs the script in a thread; it gets this object to accept connections.
    void run(std::function<void(FakeCamera&)> script) {
        thread_ = std::thread([this, script = std::move(script)] { script(*this); });
    }
    int accept() { return ::accept(fd_, nullptr, nullptr); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One request head (the client sends no bodies), or "" at the end of input.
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
void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const auto n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}
std::string header(const std::string& req, const std::string& name) {
    const auto at = req.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    const auto start = at + name.size() + 4;
    return req.substr(start, req.find("\r\n", start) - start);
}
std::string reply(const std::string& req, const std::string& extra = "",
                  const std::string& body = "") {
    std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + header(req, "CSeq") + "\r\n" + extra;
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// An interleaved RTP packet on channel 0: one single-NAL access unit.
std::string rtp_frame(std::uint16_t seq) {
    std::string p = {
        char(0x80), char(0xe0), char(seq >> 8), char(seq & 0xff), 0, 0, 0, char(seq), 0, 0,
        0x12,       0x34};
    p += std::string{0x09, char(0xf0)};  // access unit delimiter
    std::string f = {'$', 0, 0, char(p.size())};
    return f + p;
}

// DESCRIBE, SETUP and PLAY answered on `fd`; returns false when the client went away.
bool answer_until_playing(int fd, const std::string& content_base, const std::string& session) {
    auto r = read_request(fd);
    if (r.rfind("DESCRIBE", 0) != 0)
        return false;
    write_all(fd, reply(r, "Content-Type: application/sdp\r\n" + content_base, kSdp));
    r = read_request(fd);
    if (r.rfind("SETUP", 0) != 0)
        return false;
    write_all(fd, reply(r, "Session: " + session +
                               "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    return true;
}

template <typename F>
void run_client(F body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
}

boost::urls::url parse(const std::string& s) {
    return boost::urls::url(*boost::urls::parse_uri(s));
}

TEST(SessionScripted, KeepalivesRepliesAndSilentServer) {
    platform::runtime::ManualClock clock;
    FakeCamera cam;
    std::vector<std::string> seen;  // requests after PLAY, in order
    std::string answer_501;
    cam.run([&](FakeCamera& c) {
        const int fd = c.accept();
        if (!answer_until_playing(fd, "", "abc;timeout=60")) {
            ::close(fd);
            return;
        }
        auto r = read_request(fd);  // PLAY
        write_all(fd, rtp_frame(1) + reply(r) + rtp_frame(2));
        // A request from the server is answered 501 with its CSeq.
        write_all(fd, "GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 77\r\n\r\n");
        std::string a;
        char ch;
        while (a.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1)
            a += ch;
        answer_501 = a;
        write_all(fd, rtp_frame(3));
        clock.advance(30s);
        r = read_request(fd);  // first keepalive
        seen.push_back(r);
        write_all(fd, reply(r,
                            "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, "
                            "SET_PARAMETER\r\n") +
                          rtp_frame(4));
        std::this_thread::sleep_for(200ms);
        clock.advance(30s);
        r = read_request(fd);  // second keepalive: left unanswered
        seen.push_back(r);
        write_all(fd, rtp_frame(5));
        std::this_thread::sleep_for(200ms);
        clock.advance(30s);
        r = read_request(fd);  // TEARDOWN on the existing connection
        seen.push_back(r);
        write_all(fd, reply(r));
        ::close(fd);
    });
    std::vector<std::uint16_t> seqs;
    std::string error;
    auto group = std::make_shared<SessionGroup>(clock);
    run_client([&]() -> asio::awaitable<void> {
        SessionOptions o;
        o.session_group(group).teardown(TearDownPolicy::Always);
        auto s = co_await Session<Described>::describe(parse(cam.url()), std::move(o), clock);
        EXPECT_TRUE(s.has_value()) << (s ? "" : telvik::to_display(s.error()));
        if (!s)
            co_return;
        auto st = co_await s->setup(0, SetupSettings{});
        EXPECT_TRUE(st.has_value()) << (st ? "" : telvik::to_display(st.error()));
        auto p = co_await std::move(*s).play(PlaySettings{});
        EXPECT_TRUE(p.has_value()) << (p ? "" : telvik::to_display(p.error()));
        if (!p)
            co_return;
        for (;;) {
            auto item = co_await p->next();
            if (!item) {
                error = "end of stream";
                break;
            }
            if (!*item) {
                error = telvik::to_display(item->error());
                break;
            }
            if (auto* pkt = std::get_if<telvik::rtp::InboundRtpPacket>(&**item))
                seqs.push_back(pkt->sequence_number());
        }
    });
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{2, 3, 4, 5}));  // 1 came before PLAY's answer
    EXPECT_NE(answer_501.find("RTSP/1.0 501 Not Implemented\r\n"), std::string::npos) << answer_501;
    EXPECT_NE(answer_501.find("CSeq: 77\r\n"), std::string::npos) << answer_501;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rfind("OPTIONS rtsp://127.0.0.1:", 0), 0u) << seen[0];
    EXPECT_EQ(header(seen[0], "Session"), "abc");
    EXPECT_EQ(header(seen[0], "CSeq"), "4");
    EXPECT_EQ(seen[1].rfind("SET_PARAMETER ", 0), 0u) << seen[1];
    EXPECT_NE(error.find("Server failed to respond to keepalive 5 within 30s"), std::string::npos)
        << error;
    EXPECT_EQ(seen[2].rfind("TEARDOWN ", 0), 0u) << seen[2];
    EXPECT_EQ(header(seen[2], "Session"), "abc");
    EXPECT_TRUE(group->sessions().empty());
}

// TEARDOWN on fresh connections goes to the host the caller named, whatever Content-Base says.
TEST(SessionScripted, FreshTeardownOnlyToTheCallersHost) {
    platform::runtime::ManualClock clock;
    FakeCamera cam;
    std::string teardown;
    cam.run([&](FakeCamera& c) {
        int fd = c.accept();
        const bool ok = answer_until_playing(
            fd, "Content-Base: rtsp://192.0.2.1:554/elsewhere/\r\n", "xyz;timeout=4294967295");
        ::close(fd);  // the existing connection fails the TEARDOWN
        if (!ok)
            return;
        fd = c.accept();
        teardown = read_request(fd);
        write_all(
            fd, "RTSP/1.0 454 Session Not Found\r\nCSeq: " + header(teardown, "CSeq") + "\r\n\r\n");
        ::close(fd);
    });
    run_client([&]() -> asio::awaitable<void> {
        SessionOptions o;
        o.teardown(TearDownPolicy::Always);
        auto s = co_await Session<Described>::describe(parse(cam.url()), std::move(o), clock);
        EXPECT_TRUE(s.has_value()) << (s ? "" : telvik::to_display(s.error()));
        if (!s)
            co_return;
        auto st = co_await s->setup(0, SetupSettings{});
        EXPECT_TRUE(st.has_value()) << (st ? "" : telvik::to_display(st.error()));
    });  // dropped at the end of the coroutine; run() waits for the TEARDOWN task
    EXPECT_EQ(teardown.rfind("TEARDOWN rtsp://192.0.2.1:554/elsewhere/ RTSP/1.0", 0), 0u)
        << teardown;
    EXPECT_EQ(header(teardown, "Session"), "xyz");
}

}  // namespace

namespace {

// A UDP "source" naming another host is not followed: media sockets stay on the RTSP peer,
// which gets the firewall-opening packets.
TEST(SessionScripted, UdpSourceOtherThanPeerIgnored) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = 0;
    // An even port whose odd neighbour is not needed: only the RTP hole-punch is checked.
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    FakeCamera cam;
    cam.run([&](FakeCamera& c) {
        const int fd = c.accept();
        auto r = read_request(fd);
        write_all(fd, reply(r, "Content-Type: application/sdp\r\n", kSdp));
        r = read_request(fd);
        write_all(fd, reply(r, "Session: u1\r\nTransport: RTP/AVP/UDP;unicast;server_port=" +
                                   std::to_string(port) + "-" + std::to_string(port + 1) +
                                   ";source=192.0.2.9\r\n"));
        read_request(fd);  // TEARDOWN
        ::close(fd);
    });
    run_client([&]() -> asio::awaitable<void> {
        SessionOptions o;
        o.teardown(TearDownPolicy::Never);
        auto s = co_await Session<Described>::describe(parse(cam.url()), std::move(o));
        EXPECT_TRUE(s.has_value());
        if (!s)
            co_return;
        auto st = co_await s->setup(0, SetupSettings{RtpTransport::Udp, std::nullopt});
        EXPECT_TRUE(st.has_value()) << (st ? "" : telvik::to_display(st.error()));
        const auto* init = std::get_if<StreamStateInit>(&s->streams()[0].state);
        EXPECT_NE(init, nullptr);
        if (init) {
            const auto& u = std::get<telvik::error::UdpStreamContext>(init->ctx.inner());
            EXPECT_EQ(u.peer_ip.to_string(), "127.0.0.1");
            EXPECT_EQ(u.peer_rtp_port, port);
        }
    });
    std::uint8_t buf[64];
    const auto n = ::recv(udp, buf, sizeof buf, 0);
    EXPECT_EQ(n, 12);  // the RTP hole-punch reached the RTSP peer
    ::close(udp);
}

}  // namespace
