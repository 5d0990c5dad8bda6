#include "telvik/rtsp/msg.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "telvik/mostly_ascii.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace msg_test {
namespace {

using namespace telvik::rtsp::msg;

std::string wire(const OwnedMessage& m) {
    auto v = m.to_bytes();
    return std::string(v.begin(), v.end());
}

HeaderName name(std::string s) {
    return *HeaderName::from_bytes(std::move(s));
}
HeaderValue value(std::string s) {
    return *HeaderValue::from_string(std::move(s));
}

TEST(Method, TokenValidation) {
    EXPECT_TRUE(Method::from_bytes("GET_PARAMETER"));
    EXPECT_EQ(Method::from_bytes("X-Y.z~!")->as_str(), "X-Y.z~!");
    for (std::string bad : {std::string(""), std::string("A B"), std::string("A/B"),
                            std::string("A:B"), std::string("A\xc3\xa9")}) {
        EXPECT_FALSE(Method::from_bytes(bad)) << bad;
    }
    auto e = Method::from_bytes(std::string("a\"\n\0\xff", 5));
    ASSERT_FALSE(e);
    EXPECT_EQ(fmt::format("{}", e.error()), R"(invalid RTSP method token "a"\n\x00\xFF")");
    EXPECT_EQ(fmt::format("{:?}", e.error()), "InvalidMethodError([97, 34, 10, 0, 255])");
    EXPECT_EQ(fmt::format("{:?}", methods::DESCRIBE), "Method(\"DESCRIBE\")");
    EXPECT_EQ(methods::PLAY, *Method::from_bytes("PLAY"));

    auto n = HeaderName::from_bytes("Bad Name");
    ASSERT_FALSE(n);
    EXPECT_EQ(fmt::format("{}", n.error()), R"(invalid RTSP header name token "Bad Name")");
    // A huge rejected token shows bounded.
    auto huge = HeaderName::from_bytes(std::string(10000, ' '));
    ASSERT_FALSE(huge);
    EXPECT_LT(fmt::format("{}", huge.error()).size(), 400u);
}

TEST(HeaderValue, Validation) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"x", true},      {"a b", true},         {"a\tb", true},   {"", false},
        {" ", false},     {" a", false},         {"a ", false},    {"\ta", false},
        {"a\t", false},   {"a\rb", false},       {"a\nb", false},  {"a\xc3\xa9z", false},
        {"sess ", false}, {"agent\x01x", false}, {"a\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeaderValue::from_str(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(fmt::format("{}", HeaderValue::from_str("").error()), "invalid RTSP header value");
}

TEST(Headers, CaseInsensitiveMapAndJoining) {
    Headers h;
    h.append(name("Public"), value("OPTIONS"));
    h.append(name("public"), value("PLAY"));
    ASSERT_EQ(h.size(), 1u);
    ASSERT_NE(h.get("PUBLIC"), nullptr);
    EXPECT_EQ(h.get("PUBLIC")->as_str(), "OPTIONS, PLAY");
    EXPECT_EQ(h.entries().begin()->first.as_str(), "Public");
    h.append(name("PUBLIC"), value("TEARDOWN"));
    EXPECT_EQ(h.get("public")->as_str(), "OPTIONS, PLAY, TEARDOWN");

    h.insert(names::CSEQ, value("1"));
    h.insert(name("cseq"), value("2"));
    EXPECT_EQ(h.get("CSEQ")->as_str(), "2");
    EXPECT_EQ(h.get("not there"), nullptr);

    Headers from{
        {names::CSEQ, value("1")}, {names::SESSION, value("a")}, {name("session"), value("b")}};
    EXPECT_EQ(from.get("Session")->as_str(), "a, b");
    EXPECT_EQ(fmt::format("{:?}", from),
              R"(Headers({HeaderName("CSeq"): "1", HeaderName("Session"): "a, b"}))");
}

TEST(StatusCode, RangeAndSuccess) {
    EXPECT_FALSE(StatusCode::make(99));
    EXPECT_FALSE(StatusCode::make(600));
    EXPECT_EQ(fmt::format("{}", StatusCode::make(600).error()),
              "status code 600 outside the valid range 100..=599");
    EXPECT_FALSE(StatusCode::make(199)->is_success());
    EXPECT_TRUE(StatusCode::make(200)->is_success());
    EXPECT_TRUE(StatusCode::make(299)->is_success());
    EXPECT_FALSE(StatusCode::make(300)->is_success());
    EXPECT_EQ(fmt::format("{:?}", *StatusCode::make(404)), "StatusCode(404)");
}

TEST(Writer, WireForms) {
    Request req{methods::DESCRIBE,
                boost::urls::url(*boost::urls::parse_absolute_uri("rtsp://h:554/s?x")),
                {}};
    req.headers.append(names::USER_AGENT, value("telvik_0.4.19"));
    req.headers.append(names::CSEQ, value("2"));
    req.headers.append(names::AUTHORIZATION, value("Basic eA=="));
    req.headers.append(names::ACCEPT, value("application/sdp"));
    EXPECT_EQ(wire(OwnedMessage::request(req)),
              "DESCRIBE rtsp://h:554/s?x RTSP/1.0\r\nAccept: application/sdp\r\n"
              "Authorization: Basic eA==\r\nCSeq: 2\r\nUser-Agent: telvik_0.4.19\r\n\r\n");

    Request star{methods::OPTIONS, std::nullopt, {}};
    EXPECT_EQ(wire(OwnedMessage::request(star)), "OPTIONS * RTSP/1.0\r\n\r\n");
    EXPECT_EQ(OwnedMessage::request(star).method_str(), "OPTIONS");

    Response ok{*StatusCode::make(200), "OK", {}};
    ok.headers.append(names::CSEQ, value("1"));
    ok.headers.append(names::CONTENT_LENGTH, value("3"));
    EXPECT_EQ(wire(OwnedMessage::response(ok, platform::Bytes::copy_from("abc"))),
              "RTSP/1.0 200 OK\r\nContent-Length: 3\r\nCSeq: 1\r\n\r\nabc");
    Response empty_reason{*StatusCode::make(454), "", {}};
    EXPECT_EQ(wire(OwnedMessage::response(empty_reason)), "RTSP/1.0 454 \r\n\r\n");

    EXPECT_EQ(wire(OwnedMessage::data(1, platform::Bytes::copy_from("xyz"))),
              std::string("\x24\x01\x00\x03xyz", 7));
}

TEST(Writer, DebugFormsBoundPeerText) {
    Response r{*StatusCode::make(200), std::string(1000, 'r') + "\n", {}};
    const auto text = fmt::format(
        "{:?}", OwnedMessage::response(r, platform::Bytes::copy_from(std::string(5000, 'b'))));
    EXPECT_LT(text.size(), 800u);
    EXPECT_NE(text.find("... (1001 bytes)"), std::string::npos);
    EXPECT_NE(text.find("... (5000 bytes)"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(fmt::format("{:?}", OwnedMessage::data(
                                      0, platform::Bytes::copy_from(std::string("\r\n\0\x80", 4)))),
              R"(Data { channel_id: 0, body: b"\r\n\0\x80" })");
}

TEST(MostlyAscii, Escapes) {
    const std::string bytes("a\"\n\0\xff\r", 6);
    EXPECT_EQ(fmt::format("{:?}", telvik::mostly_ascii::mostly_ascii(bytes, true)),
              "\"a\"\\n\\x00\\xFF\\r\"");
    EXPECT_EQ(fmt::format("{:?}", telvik::mostly_ascii::mostly_ascii(bytes, false)),
              "\"a\"\n\\x00\\xFF\\r\"");
}

// "{:?}" gives the derived debug forms on one line; "{:#?}" the pretty ones: one field per
// line, indented by four spaces and followed by a comma, nested values pretty too.
TEST(DebugForms, CompactAndPretty) {
    Headers two;
    two.insert(name("Session"), value("abc"));
    two.insert(name("CSeq"), value("2"));
    Headers one;
    one.insert(name("CSeq"), value("4"));
    const Response response{*StatusCode::make(200), "OK", two};
    const Request request{Method::constant("OPTIONS"),
                          boost::urls::url(*boost::urls::parse_uri("rtsp://cam/s")), one};
    const Request no_uri{Method::constant("TEARDOWN"), std::nullopt, {}};
    struct Case {
        std::string compact, pretty;
        std::string expected_compact, expected_pretty;
    };
    const auto both = [](const auto& v) {
        return std::pair{fmt::format("{:?}", v), fmt::format("{:#?}", v)};
    };
    const auto [sc, sp] = both(*StatusCode::make(454));
    const auto [mc, mp] = both(Method::constant("PLAY"));
    const auto [nc, np] = both(name("CSeq"));
    const auto [vc, vp] = both(value("a \"b\""));
    const auto [hc, hp] = both(Headers{});
    const auto [rc, rp] = both(response);
    const auto [qc, qp] = both(request);
    const auto [uc, up] = both(no_uri);
    const Case cases[] = {
        {sc, sp, "StatusCode(454)", "StatusCode(\n    454,\n)"},
        {mc, mp, R"(Method("PLAY"))", "Method(\n    \"PLAY\",\n)"},
        {nc, np, R"(HeaderName("CSeq"))", "HeaderName(\n    \"CSeq\",\n)"},
        {vc, vp, R"("a \"b\"")", R"("a \"b\"")"},
        {hc, hp, "Headers({})", "Headers(\n    {},\n)"},
        {rc, rp,
         R"(Response { status_code: StatusCode(200), reason_phrase: "OK", headers: )"
         R"(Headers({HeaderName("CSeq"): "2", HeaderName("Session"): "abc"}) })",
         R"(Response {
    status_code: StatusCode(
        200,
    ),
    reason_phrase: "OK",
    headers: Headers(
        {
            HeaderName(
                "CSeq",
            ): "2",
            HeaderName(
                "Session",
            ): "abc",
        },
    ),
})"},
        {qc, qp,
         R"(Request { method: Method("OPTIONS"), request_uri: Some("rtsp://cam/s"), )"
         R"(headers: Headers({HeaderName("CSeq"): "4"}) })",
         R"(Request {
    method: Method(
        "OPTIONS",
    ),
    request_uri: Some(
        "rtsp://cam/s",
    ),
    headers: Headers(
        {
            HeaderName(
                "CSeq",
            ): "4",
        },
    ),
})"},
        {uc, up,
         R"(Request { method: Method("TEARDOWN"), request_uri: None, headers: Headers({}) })",
         R"(Request {
    method: Method(
        "TEARDOWN",
    ),
    request_uri: None,
    headers: Headers(
        {},
    ),
})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.compact, c.expected_compact);
        EXPECT_EQ(c.pretty, c.expected_pretty);
    }
}

}  // namespace
}  // namespace msg_test
