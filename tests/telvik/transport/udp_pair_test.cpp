#include "transport/udp_pair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "platform/log.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace udp_pair_test {
namespace {

namespace ip = boost::asio::ip;
namespace err = telvik::error;

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void capture(std::string_view line) {
    std::lock_guard lock(g_lines_mutex);
    g_lines.emplace_back(line);
}

// A 32-bit draw that makes uniform_below(60000) give exactly `v` (the largest such draw, so
// it is never in the rejected zone).
std::uint32_t draw_for(std::uint32_t v) {
    return static_cast<std::uint32_t>((((std::uint64_t{v} + 1) << 32) - 1) / 60000);
}

TEST(UdpPair, EvenOddPairOnLoopback) {
    for (int i = 0; i < 5; ++i) {
        auto p = telvik::UdpPair::for_ip(ip::make_address("127.0.0.1"));
        ASSERT_TRUE(p) << telvik::to_display(p.error());
        EXPECT_EQ(p->rtp_port % 2, 0);
        EXPECT_GE(p->rtp_port, 5000);
        EXPECT_LE(p->rtp_port, 64998);
        EXPECT_GE(p->rtp_socket.get(), 0);
        EXPECT_GE(p->rtcp_socket.get(), 0);
    }
}

TEST(UdpPair, TakenPairIsSkippedWithATraceLine) {
    EXPECT_EQ(5000 + telvik::uniform_below(60000, [] { return draw_for(1234); }), 6234u);
    auto first = telvik::UdpPair::for_ip(ip::make_address("127.0.0.1"));
    ASSERT_TRUE(first);
    const std::uint32_t taken = first->rtp_port;
    // Draw the taken pair first (an odd draw lands on the same even port), then another.
    std::vector<std::uint32_t> draws = {draw_for(taken + 1 - 5000),
                                        draw_for((taken + 2000) % 60000)};
    std::size_t next = 0;
    platform::log::init("off,telvik=trace", "never");
    platform::log::set_sink(capture);
    auto p = telvik::UdpPair::for_ip_with(ip::make_address("127.0.0.1"),
                                          [&] { return draws[next++ % draws.size()]; });
    platform::log::set_sink(nullptr);
    platform::log::init("info", "never");
    ASSERT_TRUE(p) << telvik::to_display(p.error());
    EXPECT_NE(p->rtp_port, taken);
    EXPECT_EQ(p->rtp_port % 2, 0);
    std::lock_guard lock(g_lines_mutex);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find(
                  fmt::format("telvik] Try 0/10: unable to bind RTP addr 127.0.0.1:{}", taken)),
              std::string::npos)
        << g_lines[0];
    g_lines.clear();
}

TEST(UdpPair, GivesUpAfterTenTakenPairs) {
    auto first = telvik::UdpPair::for_ip(ip::make_address("127.0.0.1"));
    ASSERT_TRUE(first);
    const std::uint32_t taken = first->rtp_port;
    int draws = 0;
    auto p = telvik::UdpPair::for_ip_with(ip::make_address("127.0.0.1"), [&] {
        ++draws;
        return draw_for(taken - 5000);
    });
    ASSERT_FALSE(p);
    EXPECT_EQ(draws, 10);
    EXPECT_EQ(p.error().kind(), err::IoErrorKind::AddrInUse);
    EXPECT_EQ(telvik::to_display(p.error()),
              "Unable to find even/odd pair in 127.0.0.1:5000..65000 after 10 tries");
}

TEST(UdpPair, AddressNotLocalFailsAtOnce) {
    int draws = 0;
    auto p = telvik::UdpPair::for_ip_with(ip::make_address("192.0.2.1"), [&] {
        ++draws;
        return draw_for(100);
    });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), err::IoErrorKind::AddrNotAvailable);
    EXPECT_EQ(draws, 1);
}

TEST(UdpPair, RegisteredWithTheRuntime) {
    boost::asio::io_context io;
    auto p = telvik::transport::UdpPair::for_ip(io.get_executor(), ip::make_address("127.0.0.1"));
    ASSERT_TRUE(p) << telvik::to_display(p.error());
    EXPECT_EQ(p->rtp_socket.local_endpoint().port(), p->rtp_port);
    EXPECT_EQ(p->rtcp_socket.local_endpoint().port(), p->rtp_port + 1);
    EXPECT_TRUE(p->rtp_socket.non_blocking());
    // A datagram to the RTP socket arrives.
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
    const char hello[] = "rtp";
    sender.send_to(boost::asio::buffer(hello, 3), p->rtp_socket.local_endpoint());
    char buf[8];
    boost::system::error_code ec;
    std::size_t n = 0;
    // Up to 5 s: on a busy machine even loopback delivery can lag.
    for (int i = 0; i < 1000 && n == 0; ++i) {
        n = p->rtp_socket.receive(boost::asio::buffer(buf), 0, ec);
        if (ec == boost::asio::error::would_block)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::string(buf, n), "rtp");
}

}  // namespace
}  // namespace udp_pair_test
