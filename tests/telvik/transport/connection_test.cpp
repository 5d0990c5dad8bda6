#include "transport/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <future>
#include <thread>

#include "support/rtsp_server.hpp"
#include "telvik/rtsp/parse_support.hpp"
#include "telvik/transport/io_run.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace connection_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace telvik::transport;
namespace msg = telvik::rtsp::msg;
namespace err = telvik::error;
using telvik::to_display;

using telvik_transport_test::run;

// A loopback peer that accepts one connection and runs `script` on it in its own thread.
class Peer {
  public:
    explicit Peer(std::function<void(tcp::socket&)> script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, script = std::move(script)] {
            tcp::socket s(io_);
            acceptor_.accept(s);
            script(s);
        });
    }
    ~Peer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    static void write(tcp::socket& s, std::string_view data) { asio::write(s, asio::buffer(data)); }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

asio::awaitable<Connection> connect_to(std::uint16_t port) {
    auto c = co_await Connection::connect(co_await asio::this_coro::executor, "127.0.0.1", port);
    if (!c)
        throw std::runtime_error(to_display(c.error()));
    co_return std::move(*c);
}

// Collects everything the connection yields until the end or an error.
struct Collected {
    std::vector<ReceivedMessage> messages;
    std::optional<err::Error> error;
    bool ended_after = false;  // the stream ended on the poll after the error
};

asio::awaitable<Collected> collect(Connection& c) {
    Collected out;
    for (;;) {
        auto n = co_await c.next();
        if (auto* m = std::get_if<ReceivedMessage>(&n)) {
            out.messages.push_back(std::move(*m));
            continue;
        }
        if (auto* e = std::get_if<err::Error>(&n)) {
            out.error = *e;
            out.ended_after = std::holds_alternative<EndOfStream>(co_await c.next());
        }
        co_return out;
    }
}

Collected receive(std::function<void(tcp::socket&)> script) {
    Peer peer(std::move(script));
    return run([&]() -> asio::awaitable<Collected> {
        auto c = co_await connect_to(peer.port());
        co_return co_await collect(c);
    }());
}

const std::string kOk1 = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
const std::string kOk2 = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nabc";

TEST(Connection, TwoResponsesInOneWriteAndTheirPositions) {
    auto got = receive([](tcp::socket& s) { Peer::write(s, kOk1 + kOk2); });
    ASSERT_FALSE(got.error) << to_display(*got.error);
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[0].ctx.pos, 0u);
    EXPECT_EQ(got.messages[1].ctx.pos, kOk1.size());
    const auto* second = got.messages[1].msg.as_response();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->head.headers.get("CSeq")->as_str(), "2");
    EXPECT_EQ(second->body.as_text(), "abc");
}

// A message's position is where the decode call that completed it began; its receive time
// is that of the read that brought its last bytes.
TEST(Connection, BodyArrivingLaterGetsThePositionWhereItBeginsAndItsOwnTime) {
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\n";
    const auto wall_before = err::WallTime::now();
    const auto mono_before = std::chrono::steady_clock::now();
    // The body goes out only after the client has the first message, so the two never share a
    // read however late the client gets to run.
    std::promise<void> first_seen;
    auto first_seen_f = first_seen.get_future();
    Collected got;
    {
        Peer peer([&](tcp::socket& s) {
            Peer::write(s, kOk1 + head);
            if (first_seen_f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return;
            // The gap the body's own receive time must show.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Peer::write(s, "hello");
        });
        got = run([&]() -> asio::awaitable<Collected> {
            auto c = co_await connect_to(peer.port());
            Collected out;
            auto first = co_await c.next();
            if (auto* m = std::get_if<ReceivedMessage>(&first))
                out.messages.push_back(std::move(*m));
            first_seen.set_value();
            Collected rest = co_await collect(c);
            for (auto& m : rest.messages)
                out.messages.push_back(std::move(m));
            out.error = std::move(rest.error);
            co_return out;
        }());
    }
    const auto wall_after = err::WallTime::now();
    const auto mono_after = std::chrono::steady_clock::now();
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[1].ctx.pos, kOk1.size() + head.size());
    EXPECT_EQ(got.messages[1].msg.as_response()->body.as_text(), "hello");
    const auto secs = [](const err::WallTime& w) { return w.secs() + w.nanos() * 1e-9; };
    for (const auto& m : got.messages) {
        EXPECT_GE(secs(m.ctx.received_wall), secs(wall_before));
        EXPECT_LE(secs(m.ctx.received_wall), secs(wall_after));
        EXPECT_GE(m.ctx.received, mono_before);
        EXPECT_LE(m.ctx.received, mono_after);
        EXPECT_EQ(to_display(m.ctx).find("@1970-"), std::string::npos) << to_display(m.ctx);
    }
    EXPECT_GE(got.messages[1].ctx.received - got.messages[0].ctx.received,
              std::chrono::milliseconds(90));
    EXPECT_GE(secs(got.messages[1].ctx.received_wall) - secs(got.messages[0].ctx.received_wall),
              0.09);
}

// Without a socket too: bytes handed to the codec stamp the messages they complete, also
// those decoded later from the same bytes.
TEST(Codec, MessagesCarryTheTimeTheirBytesArrived) {
    Codec codec(err::ConnectionContext::dummy());
    const auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
    };
    const auto t0 = std::chrono::steady_clock::now();
    codec.append(bytes(kOk1 + kOk2.substr(0, 10)));
    auto first = codec.decode();
    ASSERT_TRUE(std::holds_alternative<ReceivedMessage>(first));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(codec.decode()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto t1 = std::chrono::steady_clock::now();
    codec.append(bytes(kOk2.substr(10)));
    auto second = codec.decode();
    ASSERT_TRUE(std::holds_alternative<ReceivedMessage>(second));
    const auto& a = std::get<ReceivedMessage>(first).ctx;
    const auto& b = std::get<ReceivedMessage>(second).ctx;
    EXPECT_GE(a.received, t0);
    EXPECT_LT(a.received, t1);
    EXPECT_GE(b.received, t1);
    EXPECT_NE(a.received_wall.secs(), 0);
    EXPECT_EQ(b.pos, kOk1.size());
}

TEST(Connection, InterleavedFramesComeOutAsData) {
    std::string frames;
    for (int ch = 0; ch < 4; ++ch) {
        const std::string payload(100 + ch, static_cast<char>('a' + ch));
        frames += '$';
        frames += static_cast<char>(ch);
        frames += static_cast<char>(payload.size() >> 8);
        frames += static_cast<char>(payload.size() & 0xff);
        frames += payload;
    }
    auto got = receive([&](tcp::socket& s) { Peer::write(s, frames + kOk1); });
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.messages.size(), 5u);
    for (int ch = 0; ch < 4; ++ch) {
        const auto* d = got.messages[ch].msg.as_data();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->channel_id, ch);
        EXPECT_EQ(d->body.as_text(), std::string(100 + ch, static_cast<char>('a' + ch)));
    }
    // Frames of one read are views of one buffer.
    EXPECT_EQ(got.messages[1].msg.as_data()->body.data(),
              got.messages[0].msg.as_data()->body.data() + 100 + 4);
    EXPECT_NE(got.messages[4].msg.as_response(), nullptr);
}

TEST(Connection, FramingErrorThenEnd) {
    const std::string bad = "RTSP/2.0 200 OK\r\n\r\n";
    auto got = receive([&](tcp::socket& s) { Peer::write(s, bad); });
    ASSERT_TRUE(got.error);
    const auto* fe = got.error->as<err::RtspFramingError>();
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->msg_ctx.pos, 0u);
    EXPECT_EQ(fe->description,
              "Invalid RTSP message: byte 0: status-line > RTSP-Version; buffered:\n"
              "Length: 19 (0x13) bytes\n"
              "0000:   52 54 53 50  2f 32 2e 30  20 32 30 30  20 4f 4b 0d   RTSP/2.0 200 OK.\n"
              "0010:   0a 0d 0a                                             ...");
    EXPECT_TRUE(got.ended_after);
    EXPECT_TRUE(to_display(*got.error).starts_with("RTSP framing error: Invalid RTSP message: "));
}

TEST(Connection, EndOfStreamCases) {
    struct Case {
        const char* name;
        std::string sent;
        std::size_t messages;
        bool remaining;  // "bytes remaining on stream"
    };
    const Case cases[] = {
        {"clean end between messages", kOk1, 1, false},
        {"nothing at all", "", 0, false},
        {"only an empty line", "\r\n", 0, true},
        {"partial status line", "RTSP/1.0 20", 0, true},
        // The reader already consumed these lines; the end is still not clean.
        {"head without its empty line", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0, true},
        {"body cut short", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, true},
        {"frame cut short", std::string("$\0\0\x09xy", 6), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = receive([&](tcp::socket& s) {
            if (!c.sent.empty())
                Peer::write(s, c.sent);
        });
        EXPECT_EQ(got.messages.size(), c.messages);
        if (!c.remaining) {
            EXPECT_FALSE(got.error);
            continue;
        }
        ASSERT_TRUE(got.error);
        const auto* re = got.error->as<err::RtspReadError>();
        ASSERT_NE(re, nullptr) << to_display(*got.error);
        EXPECT_EQ(to_display(re->source), "bytes remaining on stream");
        EXPECT_EQ(re->msg_ctx.pos, c.sent.size());
        EXPECT_TRUE(got.ended_after);
    }
}

TEST(Connection, RecordedStreamThroughASocketInRandomPieces) {
    const std::string data = telvik_test::read_fixture("session_tcp.bin");
    const auto expected = telvik_test::feed_whole(data).messages;
    const auto chunks = telvik_test::random_chunks(data.size(), 99, 700);
    auto got = receive([&](tcp::socket& s) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < chunks.size() && at < data.size(); ++i) {
            const std::size_t n = std::min(chunks[i], data.size() - at);
            Peer::write(s, std::string_view(data).substr(at, n));
            at += n;
            if (i % 8 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& m = got.messages[i].msg;
        const auto& body = m.as_data() ? m.as_data()->body : m.as_response()->body;
        EXPECT_EQ(fmt::format("{:?}", m) + "|" + std::string(body.as_text()), expected[i]) << i;
    }
}

TEST(Connection, SendFlushesAndWaitsForASlowReader) {
    std::promise<void> may_read;
    auto may_read_f = may_read.get_future().share();
    std::string received;
    const std::string body(16 << 20, 'x');
    {
        Peer peer([&](tcp::socket& s) {
            may_read_f.wait();
            boost::system::error_code ec;
            std::array<char, 65536> buf;
            while (true) {
                const auto n = s.read_some(asio::buffer(buf), ec);
                if (ec)
                    break;
                received.append(buf.data(), n);
            }
        });
        run([&]() -> asio::awaitable<int> {
            auto c = co_await connect_to(peer.port());
            msg::Request req{msg::methods::SET_PARAMETER, std::nullopt, {}};
            req.headers.append(msg::names::CSEQ, *msg::HeaderValue::from_str("1"));
            req.headers.append(msg::names::CONTENT_LENGTH,
                               *msg::HeaderValue::from_string(std::to_string(body.size())));
            c.start_send(msg::OwnedMessage::request(req, platform::Bytes::copy_from(body)));
            // Over the threshold: flushing starts, and the socket fills up.
            EXPECT_TRUE(std::holds_alternative<Pending>(c.poll_ready()));
            EXPECT_GT(c.write_buffered(), 0u);
            may_read.set_value();
            auto r = co_await c.flush();
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(c.write_buffered(), 0u);
            // A small one goes out at once.
            // (Named first: g++ 12 mishandles temporaries built inside a co_await.)
            const auto options =
                msg::OwnedMessage::request(msg::Request{msg::methods::OPTIONS, std::nullopt, {}});
            auto r2 = co_await c.send(options);
            EXPECT_TRUE(r2.has_value());
            EXPECT_EQ(c.write_buffered(), 0u);
            c.socket().shutdown(tcp::socket::shutdown_send);
            co_return 0;
        }());
    }
    const std::string head =
        "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 16777216\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(received.size(), head.size() + body.size() + 22);
    EXPECT_EQ(received.substr(0, head.size()), head);
    EXPECT_EQ(received.substr(received.size() - 22), "OPTIONS * RTSP/1.0\r\n\r\n");
}

// Batched reads raise the socket's receive low-water mark; an awaited message never waits
// behind it: the wait lowers it first, so a reply far shorter than the mark is read at once.
TEST(Connection, AwaitedReplyIsReadWhateverTheLowWaterMark) {
    std::promise<void> reading;
    auto reading_started = reading.get_future();
    Peer peer([&](tcp::socket& s) {
        reading_started.wait();
        Peer::write(s, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
        char c;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);  // until the client closes
    });
    std::optional<Next> got;
    int raised = 0, after = 0;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto c = co_await connect_to(peer.port());
            c.set_receive_low_water(4096);
            raised = c.receive_low_water();
            // Runs once the read below is waiting.
            asio::post(io, [&] { reading.set_value(); });
            got = co_await c.next();
            after = c.receive_low_water();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(raised, 4096);
    ASSERT_TRUE(got.has_value()) << "the reply was not read within 5 s";
    ASSERT_TRUE(std::holds_alternative<ReceivedMessage>(*got));
    EXPECT_EQ(std::get<ReceivedMessage>(*got).ctx.pos, 0u);
    EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace connection_test
