// The framed connection against the real test camera (gst-rtsp-server on loopback).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "platform/error.hpp"
#include "support/rtsp_server.hpp"
#include "telvik/transport/io_run.hpp"
#include "transport/connection.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace camera_test {
namespace {

namespace asio = boost::asio;
using namespace telvik::transport;
namespace msg = telvik::rtsp::msg;
namespace err = telvik::error;

using telvik_transport_test::run;

msg::OwnedMessage request(const msg::Method& method, const std::string& url, int cseq) {
    msg::Request req{method, boost::urls::url(*boost::urls::parse_absolute_uri(url)), {}};
    req.headers.append(msg::names::CSEQ, *msg::HeaderValue::from_string(std::to_string(cseq)));
    req.headers.append(msg::names::ACCEPT, *msg::HeaderValue::from_str("application/sdp"));
    return msg::OwnedMessage::request(std::move(req));
}

TEST(CameraConnection, OptionsAndDescribeAgainstGstRtspServer) {
    test_support::RtspServer camera;
    const std::string url = camera.url();
    struct Got {
        std::vector<ReceivedMessage> replies;
        err::ConnectionContext ctx;
    };
    auto got = run([&]() -> asio::awaitable<Got> {
        auto c = co_await Connection::connect(co_await asio::this_coro::executor, "localhost",
                                              camera.port());
        if (!c)
            throw std::runtime_error(telvik::to_display(c.error()));
        Got g{{}, c->ctx()};
        const auto options = request(msg::methods::OPTIONS, url, 1);
        const auto describe = request(msg::methods::DESCRIBE, url, 2);
        c->start_send(options);
        c->start_send(describe);  // both in one write
        auto flushed = co_await c->flush();
        if (!flushed)
            throw std::runtime_error(telvik::to_display(flushed.error()));
        while (g.replies.size() < 2) {
            auto n = co_await c->next();
            auto* m = std::get_if<ReceivedMessage>(&n);
            if (!m)
                throw std::runtime_error("no reply");
            g.replies.push_back(std::move(*m));
        }
        co_return g;
    }());
    EXPECT_EQ(got.ctx.peer_addr.port, camera.port());
    EXPECT_TRUE(got.ctx.peer_addr.ip.is_loopback());
    ASSERT_EQ(got.replies.size(), 2u);
    const auto* opt = got.replies[0].msg.as_response();
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->head.status_code.code(), 200);
    EXPECT_EQ(opt->head.headers.get("cseq")->as_str(), "1");
    EXPECT_NE(opt->head.headers.get("Public")->as_str().find("DESCRIBE"), std::string::npos);
    EXPECT_EQ(got.replies[0].ctx.pos, 0u);
    const auto* desc = got.replies[1].msg.as_response();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->head.status_code.code(), 200);
    EXPECT_EQ(desc->head.headers.get("CSeq")->as_str(), "2");
    EXPECT_TRUE(desc->body.as_text().starts_with("v=0\r\n"));
    EXPECT_NE(desc->body.as_text().find("H264/90000"), std::string::npos);
    EXPECT_GT(got.replies[1].ctx.pos, 0u);
}

TEST(ConnectionConnect, FailuresAndAddressForms) {
    // A port nobody listens on: connection refused.
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = a.local_endpoint().port();
    a.close();
    auto r = run([&]() -> asio::awaitable<platform::Expected<Connection, err::IoError>> {
        co_return co_await Connection::connect(co_await asio::this_coro::executor, "127.0.0.1",
                                               closed_port);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), err::IoErrorKind::ConnectionRefused);
    EXPECT_EQ(telvik::to_display(err::Error(err::ConnectError{r.error()})),
              "Unable to connect to RTSP server: Connection refused");

    // Dotted addresses are decimal octets, leading zeros included.
    EXPECT_EQ(parse_dotted_decimal("010.0.0.1")->to_string(), "10.0.0.1");
    EXPECT_EQ(parse_dotted_decimal("127.0.0.1")->to_string(), "127.0.0.1");
    for (const char* bad :
         {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4 ", "0001.2.3.4", ""})
        EXPECT_FALSE(parse_dotted_decimal(bad)) << bad;
}

TEST(ConnectionConnect, Ipv6Literal) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec)
        acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 loopback here";
    acceptor.listen();
    const auto port = acceptor.local_endpoint().port();
    // The connection must not outlive the io_context of run(): give back its context text.
    auto r = run([&]() -> asio::awaitable<platform::Expected<std::string, err::IoError>> {
        auto c = co_await Connection::connect(co_await asio::this_coro::executor, "[::1]", port);
        if (!c)
            co_return std::unexpected(c.error());
        co_return telvik::to_display(c->ctx());
    }());
    ASSERT_TRUE(r) << telvik::to_display(r.error());
    EXPECT_NE(r->find("->[::1]:"), std::string::npos) << *r;
}

}  // namespace
}  // namespace camera_test
