#include "telvik/context.hpp"

#include <gtest/gtest.h>

// A namespace of its own: test files are compiled several to a unit.
namespace context_test {
namespace {

using namespace telvik::error;
namespace ip = boost::asio::ip;

TEST(WallTime, Rfc3339WithMinimalFraction) {
    struct Case {
        std::int64_t secs;
        std::uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {1714564800, 0, "2024-05-01T12:00:00Z"},
        {1714564800, 500'000'000, "2024-05-01T12:00:00.5Z"},
        {1714564800, 250'000'000, "2024-05-01T12:00:00.25Z"},
        {1714564800, 1, "2024-05-01T12:00:00.000000001Z"},
        {1714564801, 123'456'000, "2024-05-01T12:00:01.123456Z"},
    };
    for (const auto& c : cases) {
        WallTime w(c.secs, c.nanos);
        EXPECT_EQ(fmt::format("{}", w), c.text);
        EXPECT_EQ(fmt::format("{:?}", w), fmt::format("WallTime({})", c.text));
    }
}

TEST(Contexts, DisplayForms) {
    WallTime w(1714564800, 250'000'000);
    ConnectionContext conn{
        {ip::make_address("127.0.0.1"), 40000}, {ip::make_address("127.0.0.2"), 554}, w};
    EXPECT_EQ(fmt::format("{}", conn),
              "127.0.0.1:40000(me)->127.0.0.2:554@2024-05-01T12:00:00.25Z");
    ConnectionContext conn6{{ip::make_address("::1"), 1}, {ip::make_address("fe80::2"), 2}, w};
    EXPECT_EQ(fmt::format("{}", conn6), "[::1]:1(me)->[fe80::2]:2@2024-05-01T12:00:00.25Z");

    RtspMessageContext msg{1234, w, Instant{}};
    EXPECT_EQ(fmt::format("{}", msg), "1234@2024-05-01T12:00:00.25Z");

    EXPECT_EQ(fmt::format("{}", StreamContext::tcp({0})), "TCP, interleaved channel ids 0-1");
    EXPECT_EQ(fmt::format("{}", StreamContext::tcp({254})), "TCP, interleaved channel ids 254-255");
    EXPECT_EQ(fmt::format("{}", StreamContext::tcp({255})), "TCP, interleaved channel ids 255-0");
    EXPECT_EQ(fmt::format("{}", StreamContext::udp({ip::make_address("10.0.0.1"),
                                                    ip::make_address("10.0.0.2"), 5000, 65535})),
              "10.0.0.1:5000-5001(me) -> 10.0.0.2:65535-0");
    EXPECT_EQ(fmt::format("{}", StreamContext::dummy()), "dummy");

    EXPECT_EQ(fmt::format("{}", PacketContext::tcp(msg)), "1234@2024-05-01T12:00:00.25Z");
    EXPECT_EQ(fmt::format("{}", PacketContext::udp(Instant{}, w)), "2024-05-01T12:00:00.25Z");
    EXPECT_EQ(fmt::format("{}", PacketContext::dummy()), "dummy");
}

TEST(Contexts, DebugForms) {
    WallTime w(0, 0);
    ConnectionContext conn{
        {ip::make_address("127.0.0.1"), 1}, {ip::make_address("127.0.0.1"), 2}, w};
    EXPECT_EQ(fmt::format("{:?}", conn),
              "ConnectionContext { local_addr: 127.0.0.1:1, peer_addr: 127.0.0.1:2, "
              "established_wall: WallTime(1970-01-01T00:00:00Z) }");
    RtspMessageContext msg{5, w, Instant{std::chrono::nanoseconds(3'000'000'007)}};
    EXPECT_EQ(fmt::format("{:?}", msg),
              "RtspMessageContext { pos: 5, received_wall: WallTime(1970-01-01T00:00:00Z), "
              "received: Instant { tv_sec: 3, tv_nsec: 7 } }");
    EXPECT_EQ(fmt::format("{:?}", StreamContext::tcp({2})),
              "StreamContext(Tcp(TcpStreamContext { rtp_channel_id: 2 }))");
    EXPECT_EQ(fmt::format("{:?}", StreamContext::dummy()), "StreamContext(Dummy)");
    EXPECT_EQ(fmt::format("{:?}", PacketContext::tcp(msg)),
              "PacketContext(Tcp { msg_ctx: " + fmt::format("{:?}", msg) + " })");
    EXPECT_EQ(fmt::format("{:?}", PacketContext::udp(Instant{}, w)),
              "PacketContext(Udp { received: Instant { tv_sec: 0, tv_nsec: 0 }, received_wall: "
              "WallTime(1970-01-01T00:00:00Z) })");
}

TEST(Format, DebugAndBoundedText) {
    EXPECT_EQ(telvik::debug_str("a\"b\\c\n\r\t\x01\x7f"), R"("a\"b\\c\n\r\t\u{1}\u{7f}")");
    EXPECT_EQ(telvik::bounded_text("OK\r\n[fake] line"), "OK\\r\\n[fake] line");
    EXPECT_EQ(telvik::bounded_text(std::string(300, 'x'), 10), "xxxxxxxxxx... (290 more bytes)");
    // A UTF-8 sequence is never split.
    EXPECT_EQ(telvik::bounded_text("ab\xc3\xa9z", 3), "ab... (3 more bytes)");
}

}  // namespace
}  // namespace context_test
