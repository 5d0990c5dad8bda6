// Readers of CSeq, SETUP and OPTIONS responses, and the keepalive period.
#include <gtest/gtest.h>

#include "client/session_inner.hpp"
#include "client/session_parse.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_parse_test {
namespace {

namespace msg = telvik::rtsp::msg;
using namespace telvik::client;

msg::Response response(std::initializer_list<std::pair<const char*, const char*>> headers) {
    msg::Response r{*msg::StatusCode::make(200), "OK", {}};
    for (const auto& [n, v] : headers)
        r.headers.insert(*msg::HeaderName::from_bytes(n), *msg::HeaderValue::from_str(v));
    return r;
}

TEST(SessionParse, Cseq) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"7", 7u},          {"+7", 7u},          {"4294967295", 4294967295u},
        {"4294967296", {}}, {"-1", {}},          {"7a", {}},
        {"0000000001", 1u}, {"00000000001", {}}, {"12345678901", {}},
    };
    for (const auto& [v, want] : cases)
        EXPECT_EQ(parse::get_cseq(response({{"CSeq", v}})), want) << v;
    EXPECT_EQ(parse::get_cseq(response({})), std::nullopt);
}

TEST(SessionParse, SetupSessionHeader) {
    struct Case {
        const char* session;
        const char* id;
        std::uint32_t timeout;
        const char* error;
    };
    const Case cases[] = {
        {"abc;timeout=30", "abc", 30, ""},
        {"abc; timeout=30", "abc", 30, ""},
        {"abc", "abc", 60, ""},
        {"abc;timeout=0", "", 0, "Invalid timeout=0 in Session header \"abc;timeout=0\""},
        {"abc;expires=30", "", 0, "Unparseable Session header \"abc;expires=30\""},
        {"abc;timeout=30;x=1", "", 0, "Unparseable timeout 30;x=1"},
    };
    for (const auto& c : cases) {
        auto r = parse::parse_setup(
            response({{"Session", c.session}, {"Transport", "RTP/AVP/TCP;interleaved=0-1"}}));
        if (*c.error) {
            ASSERT_FALSE(r.has_value()) << c.session;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << c.session << ": " << r.error();
            EXPECT_EQ(r->session_id, c.id);
            EXPECT_EQ(r->timeout_sec, c.timeout);
        }
    }
}

TEST(SessionParse, SetupTransport) {
    struct Case {
        const char* transport;
        std::optional<std::uint8_t> channel;
        std::optional<std::uint16_t> server_port;
        std::optional<std::uint32_t> ssrc;
        const char* error;
    };
    const Case cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=DEADbeef", 2, {}, 0xdeadbeef, ""},
        {"RTP/AVP/TCP;interleaved=4", 4, {}, {}, ""},
        {"RTP/AVP/TCP;interleaved=255", 255, {}, {}, ""},
        {"RTP/AVP/TCP;interleaved=4-6", {}, {}, {}, "Expected adjacent channels; got 4-6"},
        {"RTP/AVP/TCP;interleaved=x-1", {}, {}, {}, "bad channel number x"},
        {"RTP/AVP/UDP;server_port=6970-6971", {}, 6970, {}, ""},
        {"RTP/AVP/UDP;server_port=6970",
         {},
         {},
         {},
         "Transport header \"RTP/AVP/UDP;server_port=6970\" has bad server_port"},
        {"RTP/AVP/UDP;server_port=6970-6972",
         {},
         {},
         {},
         "Transport header \"RTP/AVP/UDP;server_port=6970-6972\" has bad server_port"},
        {"RTP/AVP/UDP;ssrc=123456789", {}, {}, {}, "Unparseable ssrc 123456789"},
        {"RTP/AVP/UDP;source=nothost",
         {},
         {},
         {},
         "Transport header has unparseable source \"nothost\""},
    };
    for (const auto& c : cases) {
        auto r = parse::parse_setup(response({{"Session", "s"}, {"Transport", c.transport}}));
        if (*c.error) {
            ASSERT_FALSE(r.has_value()) << c.transport;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << c.transport << ": " << r.error();
            EXPECT_EQ(r->channel_id, c.channel);
            EXPECT_EQ(r->server_port, c.server_port);
            EXPECT_EQ(r->ssrc, c.ssrc);
        }
    }
    EXPECT_EQ(parse::parse_setup(response({{"Transport", "x"}})).error(), "Missing Session header");
    EXPECT_EQ(parse::parse_setup(response({{"Session", "s"}})).error(), "Missing Transport header");
}

TEST(SessionParse, OptionsPublic) {
    const auto all = parse::parse_options(response(
        {{"public", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER"}}));
    EXPECT_TRUE(all.set_parameter);
    EXPECT_TRUE(all.get_parameter);
    const auto get = parse::parse_options(response({{"Public", "OPTIONS,GET_PARAMETER"}}));
    EXPECT_FALSE(get.set_parameter);
    EXPECT_TRUE(get.get_parameter);
    const auto lower = parse::parse_options(response({{"Public", "set_parameter"}}));
    EXPECT_FALSE(lower.set_parameter);
    EXPECT_FALSE(parse::parse_options(response({})).get_parameter);
}

TEST(SessionParse, KeepaliveInterval) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {60, "30s"}, {45, "22.5s"}, {1, "500ms"}, {120, "30s"}, {4294967295u, "30s"}};
    for (const auto& [t, want] : cases)
        EXPECT_EQ(format_duration(keepalive_interval(t)), want) << t;
}

}  // namespace
}  // namespace session_parse_test
