#include "telvik/error.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "telvik/hex.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace error_test {
namespace {

using namespace telvik::error;
using telvik::hex::LimitedHex;
namespace ip = boost::asio::ip;
namespace msg = telvik::rtsp::msg;

const WallTime kWall(1714564800, 250'000'000);
const ConnectionContext kConn{{ip::make_address("127.0.0.1"), 40000},
                              {ip::make_address("127.0.0.1"), 554},
                              WallTime(1714564800, 0)};
const RtspMessageContext kMsg{57, kWall, Instant{}};
const char* const kConnText = "127.0.0.1:40000(me)->127.0.0.1:554@2024-05-01T12:00:00Z";
const char* const kMsgText = "57@2024-05-01T12:00:00.25Z";

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0x30});
    return v;
}

TEST(ErrorDisplay, EveryKind) {
    auto refused = IoError::from_errno(ECONNREFUSED);
    auto eof = IoError::custom(IoErrorKind::Other, "bytes remaining on stream");
    struct Case {
        Error error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {InvalidArgument{"bad url"}, "Invalid argument: bad url"},
        {RtspFramingError{kConn, kMsg, "oops"},
         fmt::format("RTSP framing error: oops\n\nconn: {}\nmsg: {}", kConnText, kMsgText)},
        {RtspResponseError{kConn, kMsg, msg::methods::SETUP, 3, *msg::StatusCode::make(461),
                           "Unexpected RTSP response status"},
         fmt::format("461 response to SETUP CSeq=3: Unexpected RTSP response status\n\nconn: "
                     "{}\nmsg: {}",
                     kConnText, kMsgText)},
        {PacketError{kConn, StreamContext::tcp({2}), PacketContext::tcp(kMsg), 1, "corrupt"},
         fmt::format("corrupt\n\nconn: {}\nstream: TCP, interleaved channel ids 2-3\npkt: {}",
                     kConnText, kMsgText)},
        {RtpPacketError{kConn, StreamContext::dummy(), PacketContext::udp(Instant{}, kWall), 0,
                        0x1a2b, 7, "out of order"},
         fmt::format("out of order\n\nconn: {}\nstream: dummy\nssrc: 00001a2b\nseq: 7\npkt: "
                     "2024-05-01T12:00:00.25Z",
                     kConnText)},
        {ConnectError{refused}, "Unable to connect to RTSP server: Connection refused"},
        {RtspReadError{kConn, kMsg, eof},
         fmt::format("Error reading from RTSP peer: bytes remaining on stream\n\nconn: {}\nmsg: {}",
                     kConnText, kMsgText)},
        {UdpRecvError{kConn, StreamContext::dummy(), kWall, refused},
         fmt::format("Error receiving UDP packet: Connection refused\n\nconn: {}\nstream: "
                     "dummy\nat: 2024-05-01T12:00:00.25Z",
                     kConnText)},
        {WriteError{kConn,
                    IoError::custom(IoErrorKind::WriteZero, "failed to write frame to transport")},
         fmt::format("Error writing to RTSP peer: failed to write frame to transport\n\nconn: {}",
                     kConnText)},
        {FailedPrecondition{"no stream"}, "Failed precondition: no stream"},
        {Internal{platform::Error("inner").context("outer")}, "Internal error: outer"},
        {Timeout{}, "Timeout"},
        {Unsupported{"codec"}, "Unsupported: codec"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

TEST(ErrorDisplay, UnassignedChannelDumpsAtMost64Bytes) {
    Error e = RtspUnassignedChannelError{kConn, kMsg, 5, platform::Bytes(iota_bytes(100))};
    const std::string text = fmt::format("{}", e);
    const std::string expected_head =
        "Received interleaved data on unassigned channel 5: \nLength: 100 (0x64) bytes\n"
        "0000:   30 31 32 33  34 35 36 37  38 39 3a 3b  3c 3d 3e 3f   0123456789:;<=>?\n"
        "0010:   ";
    EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
    EXPECT_NE(text.find("\n0030:   60 61"), std::string::npos);
    EXPECT_EQ(text.find("\n0040:"), std::string::npos);
    EXPECT_NE(text.find("\n... 36 (0x24) bytes not shown ...\n\nconn: "), std::string::npos);
}

TEST(ErrorDebug, DerivedFormsAndSharing) {
    Error e = InvalidArgument{"x\ny"};
    EXPECT_EQ(fmt::format("{:?}", e), R"(InvalidArgument("x\ny"))");
    EXPECT_EQ(fmt::format("{:?}", Error(Timeout{})), "Timeout");
    EXPECT_EQ(
        fmt::format("{:?}", Error(ConnectError{IoError::from_errno(ECONNREFUSED)})),
        R"(ConnectError(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))");
    EXPECT_EQ(fmt::format("{:?}", Error(WriteError{ConnectionContext::dummy(),
                                                   IoError::custom(IoErrorKind::WriteZero, "w")})),
              "WriteError { conn_ctx: ConnectionContext { local_addr: 0.0.0.0:0, peer_addr: "
              "0.0.0.0:0, established_wall: WallTime(1970-01-01T00:00:00Z) }, source: Custom { "
              "kind: WriteZero, error: \"w\" } }");
    // Copies share one immutable value, also across threads.
    Error copy = e;
    EXPECT_EQ(&copy.kind(), &e.kind());
    std::string from_thread;
    std::thread([copy, &from_thread] { from_thread = copy.display(); }).join();
    EXPECT_EQ(from_thread, "Invalid argument: x\ny");
    ASSERT_NE(e.as<InvalidArgument>(), nullptr);
    EXPECT_EQ(e.as<Timeout>(), nullptr);
}

TEST(LimitedHex, DebugForm) {
    const auto bytes = iota_bytes(21);
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(fmt::format("{:?}", LimitedHex{all.first(0), 64}), "Length: 0 (0x0) bytes\n");
    EXPECT_EQ(fmt::format("{}", LimitedHex{all.first(0), 64}), "");
    // A row of 5: the fifth byte, eleven fillers, three blanks, five characters.
    EXPECT_EQ(fmt::format("{:?}", LimitedHex{all.first(5), 64}),
              "Length: 5 (0x5) bytes\n0000:   30 31 32 33  34" + std::string(11 * 3 + 2, ' ') +
                  "   01234");
    EXPECT_EQ(fmt::format("{:#?}", LimitedHex{all.first(16), 16}),
              "Length: 16 (0x10) bytes\n"
              "0000:   30 31 32 33  34 35 36 37  38 39 3a 3b  3c 3d 3e 3f   0123456789:;<=>?");
    EXPECT_EQ(fmt::format("{:?}", LimitedHex{all, 16}),
              "Length: 21 (0x15) bytes\n"
              "0000:   30 31 32 33  34 35 36 37  38 39 3a 3b  3c 3d 3e 3f   0123456789:;<=>?\n"
              "... 5 (0x5) bytes not shown ...");
    EXPECT_EQ(fmt::format("{}", LimitedHex{all, 4}), "30313233\n... 17 (0x11) bytes not shown ...");
    EXPECT_EQ(fmt::format("{}", LimitedHex{all.first(3), 3}), "303132");

    const std::uint8_t ctl[] = {0x00, 0x0a, 0x7f, 0x41};
    EXPECT_EQ(
        fmt::format("{:?}", LimitedHex{ctl, 64}),
        "Length: 4 (0x4) bytes\n0000:   00 0a 7f 41" + std::string(12 * 3 + 3, ' ') + "   ...A");
}

TEST(LimitedHex, OffsetWidthGrowsWithShownCount) {
    std::vector<std::uint8_t> big(0x10010, 0x41);
    auto dump = fmt::format("{:?}", LimitedHex{big, big.size()});
    EXPECT_NE(dump.find("\n000000:   41"), std::string::npos);
    EXPECT_NE(dump.find("\n010000:   41"), std::string::npos);
    // One row less and the offsets stay four digits wide.
    auto dump4 = fmt::format("{:?}", LimitedHex{big, 0x10000});
    EXPECT_NE(dump4.find("\nfff0:   41"), std::string::npos);
}

}  // namespace
}  // namespace error_test
