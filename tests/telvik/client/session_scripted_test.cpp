// Sessions against a scripted fake camera on loopback: keepalive methods and schedule on a
// manual clock, answers to server requests, silent keepalives, where TEARDOWN goes, and
// cameras that misbehave (broken CSeqs, stray interleaved channels, foreign ssrcs, lost
// packets).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <netinet/tcp.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/stale.hpp"
#include "platform/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"
#include "support/async.hpp"
#include "support/netns.hpp"
#include "support/scripted_camera.hpp"
#include "telvik/client/session.hpp"
#include "telvik/client/url_support.hpp"
#include "telvik/codec/h264_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_scripted_test {
namespace {

namespace asio = boost::asio;
using namespace telvik::client;
using namespace std::chrono_literals;

using test_support::interleaved;
using test_support::rtp_packet;
using test_support::rtsp_header;
using test_support::rtsp_reply;
using test_support::ScriptedCamera;
using Connection = ScriptedCamera::Connection;

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// An interleaved RTP packet on channel 0: one single-NAL access unit.
std::string rtp_frame(std::uint16_t seq) {
    return interleaved(0, rtp_packet(seq, seq, 0x1234, true, std::string{0x09, char(0xf0)}));
}

// DESCRIBE and SETUP answered on `c`; returns false when the client went away.
bool answer_until_playing(Connection& c, const std::string& content_base,
                          const std::string& session) {
    auto r = c.request();
    if (r.rfind("DESCRIBE", 0) != 0)
        return false;
    c.send(rtsp_reply(r, "Content-Type: application/sdp\r\n" + content_base, kSdp));
    r = c.request();
    if (r.rfind("SETUP", 0) != 0)
        return false;
    c.send(rtsp_reply(
        r, "Session: " + session + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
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

using telvik_test::parse;

TEST(SessionScripted, KeepalivesRepliesAndSilentServer) {
    platform::runtime::ManualClock clock;
    ScriptedCamera cam;
    std::vector<std::string> seen;  // requests after PLAY, in order
    std::string answer_501;
    std::atomic<std::uint16_t> last_seq{0};  // the last frame the client has read
    // The clock moves once the client has read what came before (the reply and the frame
    // after it), so it plans its next keepalive from that reply.
    const auto read_up_to = [&](std::uint16_t seq) {
        EXPECT_TRUE(test_support::wait_until([&] { return last_seq.load() >= seq; }, 30s));
    };
    cam.run([&](ScriptedCamera& c) {
        auto conn = c.accept();
        if (!answer_until_playing(conn, "", "abc;timeout=60"))
            return;
        auto r = conn.request();  // PLAY
        conn.send(rtp_frame(1) + rtsp_reply(r) + rtp_frame(2));
        // A request from the server is answered 501 with its CSeq.
        conn.send("GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 77\r\n\r\n");
        answer_501 = conn.request();
        conn.send(rtp_frame(3));
        clock.advance(30s);
        r = conn.request();  // first keepalive
        seen.push_back(r);
        conn.send(rtsp_reply(r,
                             "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, "
                             "SET_PARAMETER\r\n") +
                  rtp_frame(4));
        read_up_to(4);
        clock.advance(30s);
        r = conn.request();  // second keepalive: left unanswered
        seen.push_back(r);
        conn.send(rtp_frame(5));
        read_up_to(5);
        clock.advance(30s);
        r = conn.request();  // TEARDOWN on the existing connection
        seen.push_back(r);
        conn.send(rtsp_reply(r));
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
            if (auto* pkt = std::get_if<telvik::rtp::InboundRtpPacket>(&**item)) {
                seqs.push_back(pkt->sequence_number());
                last_seq = pkt->sequence_number();
            }
        }
    });
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{2, 3, 4, 5}));  // 1 came before PLAY's answer
    EXPECT_NE(answer_501.find("RTSP/1.0 501 Not Implemented\r\n"), std::string::npos) << answer_501;
    EXPECT_NE(answer_501.find("CSeq: 77\r\n"), std::string::npos) << answer_501;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rfind("OPTIONS rtsp://127.0.0.1:", 0), 0u) << seen[0];
    EXPECT_EQ(rtsp_header(seen[0], "Session"), "abc");
    EXPECT_EQ(rtsp_header(seen[0], "CSeq"), "4");
    EXPECT_EQ(seen[1].rfind("SET_PARAMETER ", 0), 0u) << seen[1];
    EXPECT_NE(error.find("Server failed to respond to keepalive 5 within 30s"), std::string::npos)
        << error;
    EXPECT_EQ(seen[2].rfind("TEARDOWN ", 0), 0u) << seen[2];
    EXPECT_EQ(rtsp_header(seen[2], "Session"), "abc");
    EXPECT_TRUE(group->sessions().empty());
}

// Reads with a deadline, with and without batched wake-ups: a read that times out loses nothing
// (the packet that comes later is the next one read), and a lone packet after a fast stream is
// read long before the deadline, not held back by the low-water mark the stream had set.
TEST(SessionScripted, ReadDeadlinesLoseNothingAndBatchesDoNotHoldBack) {
    for (const auto batching : {0ms, 25ms}) {
        SCOPED_TRACE(batching.count());
        ScriptedCamera cam;
        std::atomic<std::int64_t> lone_sent_ns{0};
        std::atomic<bool> short_read_over{false}, lone_read{false};
        cam.run([&](ScriptedCamera& c) {
            auto conn = c.accept();
            if (!answer_until_playing(conn, "", "s1;timeout=60"))
                return;
            const auto r = conn.request();  // PLAY
            conn.send(rtsp_reply(r));
            const std::string body(1000, '\x41');
            for (std::uint16_t seq = 1; seq <= 100; ++seq) {
                if (!conn.send(interleaved(0, rtp_packet(seq, seq, 0x1234, true, body))))
                    return;
                std::this_thread::sleep_for(2ms);
            }
            // The lone packet comes after the client's short read has timed out.
            if (!test_support::wait_until([&] { return short_read_over.load(); }, 30s))
                return;
            lone_sent_ns = std::chrono::steady_clock::now().time_since_epoch().count();
            conn.send(rtp_frame(101));
            // Quiet until the client has it: only the batch's own limit reads it.
            (void)test_support::wait_until([&] { return lone_read.load(); }, 30s);
            conn.shutdown_write();
            conn.drain_and_close();
        });
        std::vector<std::uint16_t> seqs;
        std::chrono::steady_clock::duration timed_out_after{}, lone_late{};
        bool timed_out = false, ended = false;
        run_client([&]() -> asio::awaitable<void> {
            SessionOptions o;
            o.read_batch(batching);
            auto s = co_await Session<Described>::describe(parse(cam.url()), std::move(o));
            CO_ASSERT_TRUE(s.has_value());
            CO_ASSERT_TRUE((co_await s->setup(0, SetupSettings{})).has_value());
            auto p = co_await std::move(*s).play(PlaySettings{});
            CO_ASSERT_TRUE(p.has_value());
            const auto& steady = platform::runtime::steady_clock();
            const auto seq_of = [](const auto& item) {
                return std::get<telvik::rtp::InboundRtpPacket>(**item).sequence_number();
            };
            while (seqs.size() < 100) {
                auto item = co_await p->next();
                CO_ASSERT_TRUE(item && *item);
                seqs.push_back(seq_of(item));
            }
            const auto t0 = std::chrono::steady_clock::now();
            auto first = co_await p->next(steady, t0 + 100ms);
            timed_out = std::holds_alternative<ReadTimedOut>(first);
            timed_out_after = std::chrono::steady_clock::now() - t0;
            short_read_over = true;
            auto lone = co_await p->next(steady, std::chrono::steady_clock::now() + 10s);
            const auto got = std::chrono::steady_clock::now().time_since_epoch().count();
            lone_read = true;
            CO_ASSERT_TRUE(lone.index() == 0 && std::get<0>(lone) && *std::get<0>(lone));
            seqs.push_back(seq_of(std::get<0>(lone)));
            lone_late = std::chrono::nanoseconds(got - lone_sent_ns.load());
            auto end = co_await p->next();
            ended = !end;
        });
        std::vector<std::uint16_t> all(101);
        std::iota(all.begin(), all.end(), std::uint16_t{1});
        EXPECT_EQ(seqs, all);
        EXPECT_TRUE(timed_out);
        EXPECT_GE(timed_out_after, 100ms);
        // A read that ignored its deadline would wait for the lone packet, which comes only
        // after the timeout: until the camera gives up after 30 s.
        EXPECT_LT(timed_out_after, 100ms + 2s);
        // At most the batch's four intervals late (plus scheduling), far from the 10 s deadline
        // a packet held back by the low-water mark would wait for.
        EXPECT_LT(lone_late, 5s);
        EXPECT_TRUE(ended);
    }
}

// TEARDOWN on fresh connections goes to the host the caller named, whatever Content-Base says.
TEST(SessionScripted, FreshTeardownOnlyToTheCallersHost) {
    platform::runtime::ManualClock clock;
    ScriptedCamera cam;
    std::string teardown;
    cam.run([&](ScriptedCamera& c) {
        auto conn = c.accept();
        const bool ok = answer_until_playing(
            conn, "Content-Base: rtsp://192.0.2.1:554/elsewhere/\r\n", "xyz;timeout=4294967295");
        conn.close();  // the existing connection fails the TEARDOWN
        if (!ok)
            return;
        conn = c.accept();
        teardown = conn.request();
        conn.send(rtsp_reply(teardown, "", "", "454 Session Not Found"));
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
    EXPECT_EQ(rtsp_header(teardown, "Session"), "xyz");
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
    ScriptedCamera cam;
    cam.run([&](ScriptedCamera& c) {
        auto conn = c.accept();
        auto r = conn.request();
        conn.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", kSdp));
        r = conn.request();
        conn.send(rtsp_reply(
            r, "Session: u1\r\nTransport: RTP/AVP/UDP;unicast;server_port=" + std::to_string(port) +
                   "-" + std::to_string(port + 1) + ";source=192.0.2.9\r\n"));
        conn.request();  // TEARDOWN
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

// ---- misbehaving cameras: replies, stray channels, foreign ssrcs, lost packets ----

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;

// Log lines of the "telvik" targets at trace while alive.
struct Logs {
    Logs() {
        std::lock_guard l(g_log_mutex);
        g_log_lines.clear();
        platform::log::init("off,telvik=trace", "never");
        platform::log::set_sink([](std::string_view line) {
            std::lock_guard l(g_log_mutex);
            g_log_lines.emplace_back(line);
        });
    }
    ~Logs() {
        platform::log::set_sink(nullptr);
        platform::log::init("info", "never");
    }
    std::size_t count(std::string_view needle) const {
        std::lock_guard l(g_log_mutex);
        std::size_t n = 0;
        for (const auto& line : g_log_lines)
            n += line.find(needle) != std::string::npos;
        return n;
    }
};

std::string sdp_with(const std::string& session_attrs) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n" + session_attrs +
           "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=control:track1\r\n";
}

// A reply whose CSeq line is given verbatim ("" for none).
std::string reply_cseq(const std::string& cseq_line, const std::string& status = "200 OK") {
    return "RTSP/1.0 " + status + "\r\n" + cseq_line + "\r\n";
}

// An access unit delimiter in one packet on channel 0.
std::string aud(std::uint16_t seq, std::uint32_t ssrc = 0x12345678) {
    return interleaved(0, rtp_packet(seq, 3000u * seq, ssrc, true, std::string{0x09, char(0xf0)}));
}

// DESCRIBE and SETUP answered as a well-behaved camera would.
bool describe_and_setup(Connection& c, const std::string& sdp, const std::string& transport_extra) {
    auto r = c.request();
    if (r.rfind("DESCRIBE", 0) != 0)
        return false;
    c.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", sdp));
    r = c.request();
    if (r.rfind("SETUP", 0) != 0)
        return false;
    c.send(
        rtsp_reply(r, "Session: s1;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" +
                          transport_extra + "\r\n"));
    return true;
}

struct SeenPacket {
    std::uint16_t seq;
    std::uint16_t loss;
    friend bool operator==(const SeenPacket&, const SeenPacket&) = default;
};
struct SeenFrame {
    std::int64_t timestamp;
    std::uint16_t loss;
    friend bool operator==(const SeenFrame&, const SeenFrame&) = default;
};
std::ostream& operator<<(std::ostream& o, const SeenPacket& p) {
    return o << "{seq " << p.seq << ", loss " << p.loss << "}";
}
std::ostream& operator<<(std::ostream& o, const SeenFrame& f) {
    return o << "{ts " << f.timestamp << ", loss " << f.loss << "}";
}

// What one session against the camera came to.
struct Outcome {
    std::string failed_in;  // "describe", "setup", "play", "demuxed"; empty once playing
    std::string error;      // display text of the error; "end of stream" at a clean end
    std::vector<SeenPacket> packets;
    std::vector<SeenFrame> frames;
    std::vector<StaleSession> group_at_end;  // before the session is dropped
};

// DESCRIBE, SETUP of stream 0 over TCP, PLAY, then packets (or frames with `demux`) until
// the end or an error. `after` runs when it is over, before the session is dropped.
Outcome play_through(const ScriptedCamera& cam, SessionOptions options,
                     const platform::runtime::Clock& clock, bool demux,
                     std::function<void()> after = {}) {
    Outcome out;
    auto group = options.group;
    run_client([&]() -> asio::awaitable<void> {
        const auto fail = [&](const char* where, const telvik::error::Error& e) {
            out.failed_in = where;
            out.error = telvik::to_display(e);
            if (group)
                out.group_at_end = group->sessions();
            if (after)
                after();
        };
        auto s = co_await Session<Described>::describe(parse(cam.url()), std::move(options), clock);
        if (!s)
            co_return fail("describe", s.error());
        if (auto st = co_await s->setup(0, SetupSettings{}); !st)
            co_return fail("setup", st.error());
        auto p = co_await std::move(*s).play(PlaySettings{});
        if (!p)
            co_return fail("play", p.error());
        const auto finish = [&](std::optional<telvik::error::Error> e) {
            out.error = e ? telvik::to_display(*e) : "end of stream";
            if (group)
                out.group_at_end = group->sessions();
            if (after)
                after();
        };
        if (!demux) {
            for (;;) {
                auto item = co_await p->next();
                if (!item || !*item)
                    co_return finish(item ? std::optional(item->error()) : std::nullopt);
                if (auto* pkt = std::get_if<telvik::rtp::InboundRtpPacket>(&**item))
                    out.packets.push_back({pkt->sequence_number(), pkt->loss()});
            }
        }
        auto d = std::move(*p).demuxed();
        if (!d)
            co_return fail("demuxed", d.error());
        for (;;) {
            auto item = co_await d->next();
            if (!item || !*item)
                co_return finish(item ? std::optional(item->error()) : std::nullopt);
            if (auto* f = std::get_if<telvik::codec::VideoFrame>(&**item))
                out.frames.push_back({f->timestamp.elapsed(), f->loss});
        }
    });
    return out;
}

SessionOptions quiet_options(std::shared_ptr<SessionGroup> group = nullptr) {
    SessionOptions o;
    o.teardown(TearDownPolicy::Never).session_group(std::move(group));
    return o;
}

// Replies that answer the wrong request or carry no readable CSeq end the exchange (or the
// playing session, for a keepalive) with a framing error that names where the reply began.
TEST(SessionScripted, RepliesWithWrongOrMissingCseq) {
    struct Case {
        const char* step;  // the request whose reply is broken
        std::string cseq_line;
        std::string status;
        std::string failed_in;
        std::string expected;
    };
    const std::string prefix = "RTSP framing error: ";
    const Case cases[] = {
        {"SETUP", "CSeq: 1\r\n", "200 OK", "setup",
         "Expected response to SETUP CSeq 2, got OK response with CSeq 1"},
        {"SETUP", "CSeq: 1\r\n", "454 Session Not Found", "setup",
         "Expected response to SETUP CSeq 2, got Session Not Found response with CSeq 1"},
        {"SETUP", "", "200 OK", "setup",
         "Expected response to SETUP CSeq 2, got OK response with no/unparseable cseq"},
        {"SETUP", "CSeq: 2x\r\n", "200 OK", "setup",
         "Expected response to SETUP CSeq 2, got OK response with no/unparseable cseq"},
        {"SETUP", "CSeq: -2\r\n", "200 OK", "setup",
         "Expected response to SETUP CSeq 2, got OK response with no/unparseable cseq"},
        {"PLAY", "CSeq: 2\r\n", "200 OK", "play",
         "Expected response to PLAY CSeq 3, got OK response with CSeq 2"},
        {"PLAY", "", "200 OK", "play",
         "Expected response to PLAY CSeq 3, got OK response with no/unparseable cseq"},
        {"OPTIONS", "CSeq: 3\r\n", "200 OK", "", "Unexpected RTSP response Response {"},
        {"OPTIONS", "", "200 OK", "", "Unexpected RTSP response Response {"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.step) + " " + tc.cseq_line);
        platform::runtime::ManualClock clock;
        ScriptedCamera cam;
        std::uint64_t bad_at = 0;  // where the broken reply begins in the client's input
        cam.run([&](ScriptedCamera& f) {
            auto c = f.accept();
            auto r = c.request();  // DESCRIBE
            c.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", kSdp));
            r = c.request();  // SETUP
            if (std::string_view(tc.step) == "SETUP") {
                bad_at = c.sent();
                c.send(reply_cseq(tc.cseq_line, tc.status));
                return c.drain_and_close();
            }
            c.send(rtsp_reply(
                r, "Session: s1;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
            r = c.request();  // PLAY
            if (std::string_view(tc.step) == "PLAY") {
                bad_at = c.sent();
                c.send(reply_cseq(tc.cseq_line + "Session: s1\r\n", tc.status));
                return c.drain_and_close();
            }
            c.send(rtsp_reply(r, "Session: s1\r\n") + aud(1));
            // Once the client answered a request of ours, it is playing: the keepalive is due
            // one interval after its PLAY.
            c.send("GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 9\r\n\r\n");
            c.request();
            clock.advance(30s);
            r = c.request();  // OPTIONS keepalive, CSeq 4
            EXPECT_EQ(rtsp_header(r, "CSeq"), "4");
            bad_at = c.sent();
            c.send(reply_cseq(tc.cseq_line));
            c.drain_and_close();
        });
        const auto out = play_through(cam, quiet_options(), clock, false);
        EXPECT_EQ(out.failed_in, tc.failed_in);
        EXPECT_EQ(out.error.rfind(prefix + tc.expected, 0), 0u) << out.error;
        EXPECT_NE(out.error.find("\nmsg: " + std::to_string(bad_at) + "@20"), std::string::npos)
            << out.error;
        if (std::string_view(tc.step) == "OPTIONS") {
            EXPECT_EQ(out.packets, (std::vector<SeenPacket>{{1, 0}}));
            EXPECT_NE(out.error.find("\n    status_code: StatusCode(\n        200,\n    ),\n"),
                      std::string::npos)
                << out.error;
        }
    }
}

// Data on a channel no stream uses: under the Auto policy an old LIVE555 server is taken to
// leak a stale session's frames (recorded in the group for 65 s, and the exchange fails);
// other servers' frames are ignored, with one warning and trace lines after it.
TEST(SessionScripted, UnassignedChannelDataByServerTool) {
    struct Case {
        std::string tool;  // session-level a=tool value; empty for none
        UnassignedChannelPolicy policy;
        bool fails;
    };
    const std::string live555 = "LIVE555 Streaming Media v";
    const Case cases[] = {
        {live555 + "2016.01.01", UnassignedChannelPolicy::Auto, true},
        {live555 + "2017.06.04", UnassignedChannelPolicy::Auto, false},
        {"GStreamer RTSP Server", UnassignedChannelPolicy::Auto, false},
        {"", UnassignedChannelPolicy::Auto, false},
        {live555 + "2016.01.01", UnassignedChannelPolicy::Ignore, false},
        {"GStreamer RTSP Server", UnassignedChannelPolicy::AssumeStale, true},
    };
    const std::string stray(100, '\x5a');
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.tool + " policy " + std::to_string(int(tc.policy)));
        Logs logs;
        platform::runtime::ManualClock clock;
        auto group = std::make_shared<SessionGroup>(clock);
        ScriptedCamera cam;
        std::uint64_t stray_at = 0;
        cam.run([&](ScriptedCamera& f) {
            auto c = f.accept();
            if (!describe_and_setup(
                    c, sdp_with(tc.tool.empty() ? "" : "a=tool:" + tc.tool + "\r\n"), ""))
                return c.drain_and_close();
            auto r = c.request();  // PLAY
            stray_at = c.sent();
            c.send(interleaved(8, stray));
            c.send(rtsp_reply(r, "Session: s1\r\n") + aud(1) + interleaved(8, stray) + aud(2));
            c.shutdown_write();
            c.drain_and_close();
        });
        SessionOptions o = quiet_options(group);
        o.unassigned_channel(tc.policy);
        const auto out = play_through(cam, std::move(o), clock, false,
                                      [&] { clock.advance(kStaleLive555Expiry); });
        if (tc.fails) {
            EXPECT_EQ(out.failed_in, "play");
            EXPECT_EQ(out.error.rfind("Received interleaved data on unassigned channel 8: \n"
                                      "Length: 100 (0x64) bytes\n0000:   5a 5a 5a 5a  5a",
                                      0),
                      0u)
                << out.error;
            EXPECT_NE(out.error.find("... 36 (0x24) bytes not shown ...\n\nconn: 127.0.0.1:"),
                      std::string::npos)
                << out.error;
            EXPECT_NE(out.error.find("\nmsg: " + std::to_string(stray_at) + "@20"),
                      std::string::npos)
                << out.error;
            // A presumed stale TCP session, until it expires.
            ASSERT_EQ(out.group_at_end.size(), 1u);
            EXPECT_TRUE(out.group_at_end[0].is_tcp);
            EXPECT_EQ(logs.count("adding stale session"), 1u);
        } else {
            EXPECT_EQ(out.failed_in, "");
            EXPECT_EQ(out.error, "end of stream");
            EXPECT_EQ(out.packets, (std::vector<SeenPacket>{{1, 0}, {2, 0}}));
            EXPECT_TRUE(out.group_at_end.empty());
            EXPECT_EQ(logs.count("WARN  telvik::client] Ignoring data on unassigned RTSP "
                                 "interleaved data channel 8. This is the first such message."),
                      1u);
            EXPECT_EQ(logs.count("TRACE telvik::client] Ignoring data on unassigned RTSP "
                                 "interleaved data channel 8.\\n\\nconn: "),
                      1u);
        }
        // run_client returns once the expiry task ran: the group is empty again.
        EXPECT_TRUE(group->sessions().empty());
    }
}

// RTP whose ssrc is not the stream's: a first packet that differs from the announced ssrc is
// followed (a known camera quirk); after that a foreign ssrc fails the stream, and on an
// interleaved connection it is noted as a possible stale session. Reordering on TCP fails too.
TEST(SessionScripted, ForeignSsrcAndReorderedPackets) {
    struct Case {
        const char* name;
        std::string transport_extra;  // appended to the SETUP reply's Transport
        std::vector<std::pair<std::uint16_t, std::uint32_t>> packets;  // seq, ssrc
        std::vector<SeenPacket> delivered;
        std::string error;  // prefix of the error's display; "end of stream"
        bool stale_entry;
        std::size_t quirk_warnings;
    };
    const std::uint32_t a = 0x12345678, b = 0xbeef;
    const Case cases[] = {
        {"first packet differs from SETUP's ssrc",
         ";ssrc=0000BEEF",
         {{1, a}, {2, a}},
         {{1, 0}, {2, 0}},
         "end of stream",
         false,
         1},
        {"foreign ssrc after the first packet",
         "",
         {{1, a}, {2, b}},
         {{1, 0}},
         "wrong ssrc after 1 RTP pkts + 0 RTCP pkts; expecting ssrc=Some(Ssrc { init: RtpPacket, "
         "ssrc: 0x12345678 }) seq=Some(Seq { init: RtpPacket, next: 2 })\n\nconn: ",
         true,
         0},
        {"announced ssrc, then a foreign one",
         ";ssrc=12345678",
         {{1, a}, {2, a}, {3, b}},
         {{1, 0}, {2, 0}},
         "wrong ssrc after 2 RTP pkts + 0 RTCP pkts; expecting ssrc=Some(Ssrc { init: "
         "PlayResponseHeader, ssrc: 0x12345678 }) seq=Some(Seq { init: RtpPacket, next: 3 })",
         true,
         0},
        {"duplicate on TCP",
         "",
         {{1, a}, {2, a}, {2, a}},
         {{1, 0}, {2, 0}},
         "Out-of-order packet or large loss; expecting ssrc=Some(Ssrc { init: RtpPacket, ssrc: "
         "0x12345678 }) seq=Some(Seq { init: RtpPacket, next: 3 })",
         false,
         0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Logs logs;
        platform::runtime::ManualClock clock;
        auto group = std::make_shared<SessionGroup>(clock);
        ScriptedCamera cam;
        cam.run([&](ScriptedCamera& f) {
            auto c = f.accept();
            if (!describe_and_setup(c, kSdp, tc.transport_extra))
                return c.drain_and_close();
            auto r = c.request();  // PLAY
            std::string media;
            for (const auto& [seq, ssrc] : tc.packets)
                media += aud(seq, ssrc);
            c.send(rtsp_reply(r, "Session: s1\r\n") + media);
            c.shutdown_write();
            c.drain_and_close();
        });
        const auto out = play_through(cam, quiet_options(group), clock, false,
                                      [&] { clock.advance(kStaleLive555Expiry); });
        EXPECT_EQ(out.failed_in, "");
        EXPECT_EQ(out.packets, tc.delivered);
        EXPECT_EQ(out.error.rfind(tc.error, 0), 0u) << out.error;
        if (tc.error != "end of stream") {
            const auto& last = tc.packets.back();
            EXPECT_NE(out.error.find(fmt::format("\nstream: TCP, interleaved channel ids 0-1\n"
                                                 "ssrc: {:08x}\nseq: {}\npkt: ",
                                                 last.second, last.first)),
                      std::string::npos)
                << out.error;
        }
        EXPECT_EQ(out.group_at_end.size(), tc.stale_entry ? 1u : 0u);
        // The server is no known-buggy LIVE555: the stale-session note warns about it.
        EXPECT_EQ(logs.count("saw unexpected RTSP packet. This is presumed"),
                  tc.stale_entry ? 1u : 0u);
        EXPECT_EQ(logs.count("differs from the ssrc=Some(Ssrc { init: PlayResponseHeader, ssrc: "
                             "0x0000beef }) advertised in the SETUP/PLAY response"),
                  tc.quirk_warnings);
        EXPECT_TRUE(group->sessions().empty());
    }
}

// Gaps in the sequence numbers (across the 16-bit wrap) are counted as loss: each packet
// reports the packets missing just before it, and the H.264 frames that follow a loss carry
// it, while the access unit that lost a fragment is dropped.
TEST(SessionScripted, SequenceGapsCountedAsLoss) {
    const auto capture = h264_test::read_capture("baseline_640x360.ffmpeg.rtp");
    ASSERT_EQ(capture.size(), 18u);
    const std::string sdp_text =
        h264_test::read_file(h264_test::fixture_path("baseline_640x360.ffmpeg.sdp"));
    const std::string sdp = sdp_text + "a=control:track1\r\n";
    // Packet i goes out with sequence number 65534 + i: index 2 is sequence number 0. Index 2
    // is the middle fragment of the first (IDR) frame; 6 and 7 are whole frames.
    const std::set<std::size_t> dropped = {2, 6, 7};
    const auto seq_of = [](std::size_t i) { return static_cast<std::uint16_t>(65534 + i); };
    const auto serve = [&](ScriptedCamera& f) {
        auto c = f.accept();
        if (!describe_and_setup(c, sdp, ""))
            return c.drain_and_close();
        auto r = c.request();  // PLAY
        std::string media;
        for (std::size_t i = 0; i < capture.size(); ++i) {
            if (dropped.count(i))
                continue;
            const auto& p = capture[i];
            const auto payload = p.payload();
            media += interleaved(0, rtp_packet(seq_of(i), p.timestamp(), p.ssrc(), p.mark(),
                                               std::string(payload.as_text())));
        }
        c.send(rtsp_reply(r, "Session: s1\r\n") + media);
        c.shutdown_write();
        c.drain_and_close();
    };

    platform::runtime::ManualClock clock;
    {
        ScriptedCamera cam;
        cam.run(serve);
        const auto out = play_through(cam, quiet_options(), clock, false);
        EXPECT_EQ(out.error, "end of stream");
        std::vector<SeenPacket> expected;
        std::uint16_t missing = 0;
        for (std::size_t i = 0; i < capture.size(); ++i) {
            if (dropped.count(i)) {
                ++missing;
                continue;
            }
            expected.push_back({seq_of(i), missing});
            missing = 0;
        }
        EXPECT_EQ(out.packets, expected);
        EXPECT_EQ(out.packets[2], (SeenPacket{1, 1}));  // expected 0 after 65535
    }
    {
        ScriptedCamera cam;
        cam.run(serve);
        const auto out = play_through(cam, quiet_options(), clock, true);
        EXPECT_EQ(out.error, "end of stream");
        // Frame k begins at this packet index; its timestamp is 3600 ticks after the one
        // before it, counted from the first packet (the stream's timeline starts there).
        const auto ts = [&](std::size_t i) {
            return std::int64_t{capture[i].timestamp()} - std::int64_t{capture[0].timestamp()};
        };
        const std::vector<SeenFrame> expected = {
            {ts(4), 1},  // the lost fragment's loss moves on to the next frame
            {ts(5), 0},  {ts(8), 2},  {ts(9), 0},  {ts(13), 0},
            {ts(14), 0}, {ts(15), 0}, {ts(16), 0}, {ts(17), 0},
        };
        EXPECT_EQ(out.frames, expected);
    }
}

// Peak resident memory of this process since the last reset, in bytes.
void reset_peak_rss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}
std::size_t peak_rss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Private memory (clean + dirty) of this process now, in bytes.
std::size_t private_bytes() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    std::size_t total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Private_", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1)) * 1024;
    }
    return total;
}

// A hostile camera that never ends an access unit, or fills one with tiny NAL units, must not
// make the client hold much more than the access-unit bound, nor hand out a larger frame.
TEST(SessionScripted, HostileAccessUnitsStayWithinTheirBound) {
    constexpr std::size_t kCap = 16 * 1024 * 1024;
    struct Case {
        const char* name;
        bool goes_on;  // whether the client reads on after the unit is dropped
        // Writes the packets of the stream through `send` until it returns false.
        std::function<void(const std::function<bool(const std::string&)>&)> stream;
    };
    const std::string body(200, '\x11');
    const Case cases[] = {
        {"endless FU-A in 200-byte reads", false,
         [&](const auto& send) {
             // 40 MB at most: far past the bound, so the client stops first.
             for (std::uint32_t i = 0; i < 200000; ++i) {
                 const char fu = i == 0 ? char(0x85) : char(0x05);
                 const auto pkt = interleaved(0, rtp_packet(std::uint16_t(i), 0, 0x12345678, false,
                                                            std::string{0x7c, fu} + body));
                 if (!send(pkt))
                     return;
             }
         }},
        {"STAP-A of 2-byte NAL units, marked at 15 MiB", true,
         [&](const auto& send) {
             std::string stap = {0x18};
             for (int i = 0; i < 15000; ++i)
                 stap += std::string{0x00, 0x02, 0x0c, char(0xff)};  // filler data
             const std::size_t per_packet = stap.size();
             std::uint16_t seq = 0;
             for (std::size_t total = 0; total < kCap; total += per_packet, ++seq) {
                 const bool mark = total + per_packet >= 15 * 1024 * 1024;
                 if (!send(interleaved(0, rtp_packet(seq, 0, 0x12345678, mark, stap))))
                     return;
                 if (mark) {
                     ++seq;
                     break;
                 }
             }
             // A well-formed frame afterwards still arrives.
             send(interleaved(
                 0, rtp_packet(seq, 3000, 0x12345678, true, std::string{0x09, char(0xf0)})));
         }},
    };
    platform::runtime::ManualClock clock;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedCamera cam;
        cam.run([&](ScriptedCamera& f) {
            auto c = f.accept();
            if (!describe_and_setup(c, kSdp, ""))
                return c.drain_and_close();
            auto r = c.request();  // PLAY
            c.send(rtsp_reply(r, "Session: s1\r\n"));
            const int one = 1;
            ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            tc.stream([&](const std::string& pkt) { return c.send(pkt); });
            c.shutdown_write();
            c.drain_and_close();
        });
        reset_peak_rss();
        std::size_t largest_frame = 0;
        std::size_t frames = 0;
        std::string error;
        run_client([&]() -> asio::awaitable<void> {
            auto s =
                co_await Session<Described>::describe(parse(cam.url()), quiet_options(), clock);
            if (!s || !co_await s->setup(0, SetupSettings{}))
                co_return;
            auto p = co_await std::move(*s).play(PlaySettings{});
            if (!p)
                co_return;
            auto d = std::move(*p).demuxed();
            if (!d)
                co_return;
            for (;;) {
                auto item = co_await d->next();
                if (!item)
                    break;
                if (!*item) {
                    // The bound drops the unit; the stream goes on.
                    error = telvik::to_display(item->error());
                    if (!tc.goes_on || error.find("exceeds") == std::string::npos)
                        break;
                    continue;
                }
                if (auto* f = std::get_if<telvik::codec::VideoFrame>(&**item)) {
                    largest_frame = std::max(largest_frame, f->data.size());
                    ++frames;
                }
            }
        });
        const std::size_t peak = peak_rss();
        EXPECT_NE(error.find("exceeds 16777216 bytes"), std::string::npos) << error;
        EXPECT_LE(largest_frame, kCap);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
        EXPECT_LT(peak, 64u * 1024 * 1024) << "peak RSS " << peak;
#endif
        std::printf(
            "%s: peak RSS %zu bytes, private %zu bytes after, %zu frames, largest %zu "
            "bytes\n",
            tc.name, peak, private_bytes(), frames, largest_frame);
    }
}

// The heads that log lines and errors show in their pretty form ("{:#?}", one field per line):
// the SETUP response, the channel mappings PLAY goes with, a request from the server while
// playing, and a response that answers nothing the session asked.
TEST(SessionScripted, HeadsShownInTheirPrettyForm) {
    namespace msg = telvik::rtsp::msg;
    Logs logs;
    ScriptedCamera cam([&](ScriptedCamera& f) {
        auto c = f.accept();
        auto r = c.request();  // DESCRIBE
        c.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", kSdp));
        r = c.request();  // SETUP
        c.send(
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: s1;timeout=60\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        r = c.request();  // PLAY
        c.send(rtsp_reply(r, "Session: s1\r\n"));
        c.send("GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 9\r\n\r\n");
        c.request();
        c.send("RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n");
        c.drain_and_close();
    });
    const auto out = play_through(cam, quiet_options(), platform::runtime::steady_clock(), false);
    const auto header = [](const char* n, const char* v) {
        return std::pair{*msg::HeaderName::from_bytes(n), *msg::HeaderValue::from_str(v)};
    };
    const msg::Response setup{*msg::StatusCode::make(200),
                              "OK",
                              {header("CSeq", "2"), header("Session", "s1;timeout=60"),
                               header("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")}};
    const msg::Request request{msg::Method::constant("GET_PARAMETER"),
                               parse("rtsp://127.0.0.1/cam"),
                               {header("CSeq", "9")}};
    const msg::Response stray{*msg::StatusCode::make(200), "OK", {header("CSeq", "7")}};
    const std::string lines[] = {
        fmt::format("SETUP response: {:#?}", setup),
        "PLAY with channel mappings: {\n    \"0-1\": 0,\n}",
        fmt::format("Received RTSP request in Playing state. Responding unimplemented.\n{:#?}",
                    request),
    };
    // A log line is one line: its line feeds are written as escapes.
    for (const auto& line : lines)
        EXPECT_EQ(logs.count(platform::log::escape_controls(line) + "\n"), 1u) << line;
    EXPECT_NE(fmt::format("{:#?}", setup).find("\n    status_code: StatusCode(\n        200,"),
              std::string::npos);
    EXPECT_EQ(out.failed_in, "");
    EXPECT_EQ(
        out.error.rfind(
            fmt::format("RTSP framing error: Unexpected RTSP response {:#?}\n\nconn: ", stray), 0),
        0u)
        << out.error;
}

// SETUP over UDP that cannot bind its port pair names the system's reason. No descriptor is
// left for the sockets: the limit is the lowest free descriptor for the length of the SETUP.
TEST(SessionScripted, UdpPortPairFailureKeepsTheSystemsReason) {
#ifdef __SANITIZE_ADDRESS__
    // UBSan checks a dynamic type it has not seen before through a pipe of its own, which the
    // descriptor limit this test sets leaves no room for: it would report a bad type.
    GTEST_SKIP() << "needs descriptors the sanitizers' runtime would not have";
#endif
    ScriptedCamera cam([&](ScriptedCamera& f) {
        auto c = f.accept();
        auto r = c.request();
        c.send(rtsp_reply(r, "Content-Type: application/sdp\r\n", kSdp));
        c.drain_and_close();
    });
    std::string error;
    run_client([&]() -> asio::awaitable<void> {
        auto s = co_await Session<Described>::describe(parse(cam.url()), quiet_options());
        EXPECT_TRUE(s.has_value()) << (s ? "" : telvik::to_display(s.error()));
        if (!s)
            co_return;
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowest_free, 0);
        if (lowest_free < 0)
            co_return;
        ::close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        auto st = co_await s->setup(0, SetupSettings{RtpTransport::Udp, std::nullopt});
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_FALSE(st.has_value());
        if (!st)
            error = telvik::to_display(st.error());
    });
    EXPECT_EQ(error,
              "Internal error: binding UDP port pair: " + std::system_category().message(EMFILE));
}

// An empty port in the URL ("rtsp://host:/path") is the default port 554; a port that is no
// 16-bit number is refused before any connection. In a network namespace of its own, so the
// test can listen on 554.
TEST(SessionScripted, EmptyPortMeansTheDefaultPort) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{});
    ScriptedCamera cam(
        [&](ScriptedCamera& f) {
            auto c = f.accept();
            auto r = c.request();
            c.send(rtsp_reply(r, "", "", "404 Not Found"));
            c.drain_and_close();
        },
        554);
    struct Case {
        const char* url;
        const char* error_start;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:/cam",
         "404 response to DESCRIBE CSeq=1: Unexpected RTSP response status"},
        {"rtsp://127.0.0.1:65536/cam", "Invalid argument: bad port"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        std::string error;
        run_client([&]() -> asio::awaitable<void> {
            auto s = co_await Session<Described>::describe(parse(tc.url), quiet_options());
            EXPECT_FALSE(s.has_value());
            if (!s)
                error = telvik::to_display(s.error());
        });
        EXPECT_EQ(error.rfind(tc.error_start, 0), 0u) << error;
    }
}

}  // namespace
}  // namespace session_scripted_test
