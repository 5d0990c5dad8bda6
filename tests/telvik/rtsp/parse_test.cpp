#include "rtsp/parse.hpp"

#include <gtest/gtest.h>

#include "telvik/rtsp/parse_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace parse_test {
namespace {

using namespace telvik_test;
using telvik::rtsp::inputs::Contiguous;
using telvik::rtsp::parse::FeedError;
using telvik::rtsp::parse::Incomplete;
using telvik::rtsp::parse::Invalid;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* const kFixtures[] = {"options.bin",   "describe.bin", "describe_401.bin",
                                 "basic_401.bin", "setup.bin",    "play.bin"};

TEST(ParseFixtures, RealResponsesReadIdenticallyAtEverySplit) {
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string data = read_fixture(name);
        ASSERT_FALSE(data.empty());
        const auto whole = feed_whole(data);
        ASSERT_EQ(whole.error, "");
        ASSERT_EQ(whole.messages.size(), 1u);
        EXPECT_EQ(whole.left, 0u);
        EXPECT_EQ(whole.stream_pos, data.size());
        for (std::size_t at = 0; at <= data.size(); ++at) {
            const auto split = feed_split(data, at);
            ASSERT_EQ(split.messages, whole.messages) << "split at " << at;
            ASSERT_EQ(split.stream_pos, data.size());
        }
        const auto bytewise = feed_bytewise(data);
        EXPECT_EQ(bytewise.messages, whole.messages);
    }
}

TEST(ParseFixtures, DescribeResponseContent) {
    const std::string data = read_fixture("describe.bin");
    Parser p;
    Contiguous in(bytes_of(data));
    auto r = p.feed(in);
    ASSERT_TRUE(r);
    const auto& resp = std::get<telvik::rtsp::msg::Response>(r->head);
    EXPECT_EQ(resp.status_code.code(), 200);
    EXPECT_EQ(resp.reason_phrase, "OK");
    EXPECT_EQ(resp.headers.get("cseq")->as_str(), "2");
    EXPECT_EQ(resp.headers.get("content-type")->as_str(), "application/sdp");
    const auto len = std::stoul(resp.headers.get("Content-Length")->as_str());
    EXPECT_EQ(r->body.size(), len);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r->body.data()), 4), "v=0\r");
    // The body is a view of the input.
    EXPECT_EQ(r->body.data(),
              reinterpret_cast<const std::uint8_t*>(data.data()) + data.size() - len);
}

TEST(ParseFixtures, RecordedSessionUnderRandomChunking) {
    const std::string data = read_fixture("session_tcp.bin");
    ASSERT_GT(data.size(), 1000u);
    const auto whole = feed_whole(data);
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(whole.left, 0u);
    std::size_t frames = 0, responses = 0;
    for (const auto& m : whole.messages) {
        if (m.rfind("Data {", 0) == 0)
            ++frames;
        if (m.rfind("Response {", 0) == 0)
            ++responses;
    }
    EXPECT_EQ(responses, 2u);  // PLAY and TEARDOWN
    EXPECT_GT(frames, 10u);
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const auto chunked = feed_chunks(data, random_chunks(data.size(), seed, 1 + seed * 37));
        ASSERT_EQ(chunked.messages, whole.messages) << "seed " << seed;
    }
    EXPECT_EQ(feed_bytewise(data).messages, whole.messages);
}

struct Case {
    const char* name;
    std::string input;
    std::string first;  // debug form of the first message, or "" when none
    std::string error;  // display of the error, or "" when none
};

TEST(Parse, GrammarCases) {
    const std::vector<Case> cases = {
        {"empty lines skipped", "\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "OK", headers: Headers({HeaderName("CSeq"): "1"}) }, body: b"" })",
         ""},
        {"lone LF before request", "\nOPTIONS * RTSP/1.0\r\n\r\n", "",
         "byte 0: request-line > method"},
        {"CR x before message", "\r\n\rx", "", "byte 2: (no context)"},
        {"CR x at once", "\rx", "", "byte 0: (no context)"},
        {"RTSP/1.1", "RTSP/1.1 200 OK\r\n\r\n", "", "byte 0: status-line > RTSP-Version"},
        {"no space after code", "RTSP/1.0 200\r\n\r\n", "", "byte 12: status-line"},
        {"status 099", "RTSP/1.0 099 x\r\n\r\n", "",
         "byte 12: status-line > status-code: status code 99 outside the valid range 100..=599"},
        {"status 600", "RTSP/1.0 600 x\r\n\r\n", "",
         "byte 12: status-line > status-code: status code 600 outside the valid range 100..=599"},
        {"status not digits", "RTSP/1.0 2x0 OK\r\n\r\n", "", "byte 9: status-line > status-code"},
        {"empty reason", "RTSP/1.0 200 \r\n\r\n",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "", headers: Headers({}) }, body: b"" })",
         ""},
        {"bare LF in reason", "RTSP/1.0 200 OK\nCSeq: 1\r\n\r\n",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "OK\nCSeq: 1", headers: Headers({}) }, body: b"" })",
         ""},
        {"CR x in reason", "RTSP/1.0 200 OK\rx\n", "", "byte 13: status-line > reason-phrase"},
        {"reason not UTF-8", "RTSP/1.0 200 O\xffK\r\n\r\n", "",
         "byte 18: status-line > reason-phrase: invalid utf-8 sequence of 1 bytes from index 1"},
        {"CSeq:1 without blank", "RTSP/1.0 200 OK\r\nCSeq:1\r\n\r\n",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "OK", headers: Headers({HeaderName("CSeq"): "1"}) }, body: b"" })",
         ""},
        {"blank before colon", "RTSP/1.0 200 OK\r\nCSeq : 1\r\n\r\n", "",
         "byte 27: response > message-header > field-name: invalid RTSP header name token \"CSeq "
         "\""},
        {"only blanks as value", "RTSP/1.0 200 OK\r\nCSeq:   \r\n\r\n", "",
         "byte 27: response > message-header > field-value"},
        {"bad name", "RTSP/1.0 200 OK\r\nBad Name: x\r\n\r\n", "",
         "byte 30: response > message-header > field-name: invalid RTSP header name token \"Bad "
         "Name\""},
        {"value above 0x7e", "RTSP/1.0 200 OK\r\nX: a\xe9z\r\n\r\n", "",
         "byte 25: response > message-header > field-value: invalid RTSP header value"},
        {"no colon", "RTSP/1.0 200 OK\r\nCSeq\r\n\r\n", "",
         "byte 17: response > message-header > field-name"},
        {"colon first", "RTSP/1.0 200 OK\r\n: x\r\n\r\n", "",
         "byte 17: response > message-header > field-name"},
        {"bare LF in value", "RTSP/1.0 200 OK\r\nX: a\nb\r\n\r\n", "",
         "byte 17: response > message-header > field-value"},
        {"CR x in value", "RTSP/1.0 200 OK\r\nX: a\rb\r\n\r\n", "",
         "byte 17: response > message-header > field-value"},
        {"CR x ending head", "RTSP/1.0 200 OK\r\n\rx", "", "byte 17: response"},
        {"folded line", "RTSP/1.0 200 OK\r\nX: a\r\n b: c\r\n\r\n", "",
         "byte 30: response > message-header > field-name: invalid RTSP header name token \" b\""},
        {"two Session lines joined",
         "RTSP/1.0 200 OK\r\nSession: a\r\nSession: b;timeout=60\r\n\r\n",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "OK", headers: Headers({HeaderName("Session"): "a, b;timeout=60"}) }, body: b"" })",
         ""},
        {"trailing blanks trimmed", "RTSP/1.0 200 OK\r\nX:\t a b \t\r\n\r\n",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "OK", headers: Headers({HeaderName("X"): "a b"}) }, body: b"" })",
         ""},
        {"content length", "RTSP/1.0 200 OK\r\nContent-Length: +3\r\n\r\nabcRTSP",
         R"(Response { head: Response { status_code: StatusCode(200), reason_phrase: "OK", headers: Headers({HeaderName("Content-Length"): "+3"}) }, body: b"abc" })",
         ""},
        {"content length not a number", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", "",
         "byte 39: response > Content-Length: invalid digit found in string"},
        {"content length too large",
         "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "",
         "byte 57: response > Content-Length: number too large to fit in target type"},
        {"content length repeated",
         "RTSP/1.0 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", "",
         "byte 57: response > Content-Length: invalid digit found in string"},
        {"huge content length", "RTSP/1.0 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
         "", "byte 57: response > message-too-large"},
        {"empty data frame", std::string("$\0\0\0", 4), R"(Data { channel_id: 0, body: b"" })", ""},
        {"data frame", std::string("$\x03\0\x02xyz", 7), R"(Data { channel_id: 3, body: b"xy" })",
         ""},
        {"request without uri", "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n",
         R"(Request { head: Request { method: Method("OPTIONS"), request_uri: None, headers: Headers({HeaderName("CSeq"): "7"}) }, body: b"" })",
         ""},
        {"request with uri", "GET_PARAMETER rtsp://cam/x?y=1 RTSP/1.0\r\n\r\n",
         R"(Request { head: Request { method: Method("GET_PARAMETER"), request_uri: Some("rtsp://cam/x?y=1"), headers: Headers({}) }, body: b"" })",
         ""},
        {"star with more", "OPTIONS *x RTSP/1.0\r\n\r\n", "",
         "byte 9: request-line > RTSP-Version"},
        {"relative uri", "OPTIONS /path RTSP/1.0\r\n\r\n", "",
         "byte 13: request-line > Request-URI: "},
        {"empty uri", "OPTIONS  RTSP/1.0\r\n\r\n", "", "byte 8: request-line > Request-URI"},
        {"no space after method", "OPTIONS\t* RTSP/1.0\r\n\r\n", "", "byte 7: request-line"},
        {"request version", "OPTIONS * RTSP/2.0\r\n\r\n", "",
         "byte 9: request-line > RTSP-Version"},
        {"request bad header", "OPTIONS * RTSP/1.0\r\nX\r\n\r\n", "",
         "byte 20: request > message-header > field-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = feed_whole(c.input);
        if (c.first.empty()) {
            EXPECT_TRUE(whole.messages.empty());
        } else {
            ASSERT_FALSE(whole.messages.empty());
            const auto& first = whole.messages[0];
            EXPECT_EQ(first.substr(0, first.rfind('|')), c.first);
        }
        if (std::string(c.name) == "relative uri") {
            EXPECT_EQ(whole.error.rfind(c.error, 0), 0u) << whole.error;
            EXPECT_GT(whole.error.size(), c.error.size());
        } else {
            EXPECT_EQ(whole.error, c.error);
        }
        // The same outcome whatever the split.
        for (std::size_t at = 0; at <= c.input.size(); ++at) {
            const auto split = feed_split(c.input, at);
            ASSERT_EQ(split.messages, whole.messages) << "split at " << at;
            ASSERT_EQ(split.error, whole.error) << "split at " << at;
        }
    }
}

TEST(Parse, ByteAtATimeConsumesOnlyCompleteLines) {
    const std::string data = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2\r\n\r\nab";
    Parser p;
    std::string buf;
    std::vector<std::uint64_t> positions;
    for (std::size_t i = 0; i < data.size(); ++i) {
        buf += data[i];
        Contiguous in(bytes_of(buf));
        auto r = p.feed(in);
        positions.push_back(p.stream_pos());
        if (i + 1 < data.size()) {
            ASSERT_FALSE(r);
            ASSERT_TRUE(std::holds_alternative<Incomplete>(r.error()));
            EXPECT_TRUE(i < 16 || p.in_message());
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r->body.data()), 2), "ab");
        }
        buf.erase(0, in.consumed());
    }
    // Grows at the end of the status line (17), of each header line (26, 45), after the
    // empty line (47) and by the body (49).
    std::vector<std::uint64_t> steps;
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (i == 0 || positions[i] != positions[i - 1])
            steps.push_back(positions[i]);
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{0, 17, 26, 45, 47, 49}));
    EXPECT_FALSE(p.in_message());
}

TEST(Parse, BodyHintAndMessagePositions) {
    const std::string head = "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string data = head + std::string(30, 'x');
    Parser p;
    Contiguous in(bytes_of(data));
    auto r = p.feed(in);
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<Incomplete>(r.error()));
    EXPECT_EQ(std::get<Incomplete>(r.error()).hint, 70u);
    EXPECT_EQ(in.consumed(), head.size());  // the head is held by the reader
    EXPECT_TRUE(p.in_message());

    // "$" with fewer than four bytes needs more and consumes nothing.
    Parser q;
    const std::string partial("$\x01\x00", 3);
    Contiguous in2(bytes_of(partial));
    auto r2 = q.feed(in2);
    ASSERT_FALSE(r2);
    EXPECT_EQ(in2.consumed(), 0u);
    EXPECT_FALSE(q.in_message());

    // Two responses in one input: the second begins where the first ended.
    const std::string two = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    const auto out = feed_whole(two);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.positions, (std::vector<std::uint64_t>{0, 28}));
}

// A peer must not make the reader hold more than the bound, whatever it sends.
TEST(ParseLimits, PeerCannotGrowTheBuffer) {
    constexpr std::uint64_t kMax = 4096;
    const std::string endless_headers = "RTSP/1.0 200 OK\r\n" + [] {
        std::string s;
        for (int i = 0; s.size() < 10000; ++i)
            s += fmt::format("X-{}: v\r\n", i);
        return s;
    }();
    const std::string long_line = "RTSP/1.0 200 OK\r\nX: " + std::string(10000, 'a');
    const std::string long_status = "RTSP/1.0 200 " + std::string(10000, 'a');
    const std::string long_method = std::string(10000, 'A');
    const std::string long_uri = "OPTIONS rtsp://h/" + std::string(10000, 'a');
    const std::string empties = [] {
        std::string s;
        while (s.size() < 10000)
            s += "\r\n";
        return s;
    }();
    const std::string big_body = "RTSP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n";
    struct LimitCase {
        const char* name;
        const std::string& input;
        const char* error_suffix;
    };
    const LimitCase cases[] = {
        {"endless header lines", endless_headers, "response > message-too-large"},
        {"line without end", long_line, "response > message-too-large"},
        {"status line without end", long_status, "response > message-too-large"},
        {"method without end", long_method, "request > message-too-large"},
        {"uri without end", long_uri, "request > message-too-large"},
        {"endless empty lines", empties, ": message-too-large"},
        {"body above the bound", big_body, "response > message-too-large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = feed_chunks(c.input, std::vector<std::size_t>{c.input.size()}, kMax);
        EXPECT_TRUE(whole.error.ends_with(c.error_suffix)) << whole.error;
        // Arriving in pieces, the error comes before the reader holds much more than the bound.
        const auto chunked = feed_chunks(c.input, random_chunks(c.input.size(), 7, 300), kMax);
        EXPECT_TRUE(chunked.error.ends_with(c.error_suffix)) << chunked.error;
        EXPECT_LE(chunked.left, kMax + 300);
    }
    // The default bound is 1 MiB.
    EXPECT_EQ(Parser().max_message_size(), 1u << 20);
    const std::string just_fits =
        "RTSP/1.0 200 OK\r\nContent-Length: 4055\r\n\r\n" + std::string(4055, 'b');
    ASSERT_EQ(just_fits.size(), kMax);
    EXPECT_EQ(feed_chunks(just_fits, std::vector<std::size_t>{kMax}, kMax).error, "");
    const std::string one_more =
        "RTSP/1.0 200 OK\r\nContent-Length: 4056\r\n\r\n" + std::string(4056, 'b');
    EXPECT_EQ(feed_chunks(one_more, std::vector<std::size_t>{one_more.size()}, kMax).error,
              "byte 41: response > message-too-large");
}

// Bytes fed one at a time are scanned once: a 512 KiB header line fed byte by byte must not
// cost a rescan per byte (that would take minutes).
TEST(ParseLimits, ByteAtATimeStaysLinear) {
    const std::string line =
        "RTSP/1.0 200 OK\r\nX-Long: " + std::string(512 * 1024, 'v') + "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    const auto out = feed_bytewise(line);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.messages.size(), 1u);
    EXPECT_LT(took, std::chrono::seconds(20));
    const std::string uri =
        "OPTIONS rtsp://h/" + std::string(256 * 1024, 'a') + " RTSP/1.0\r\n\r\n";
    EXPECT_EQ(feed_bytewise(uri).messages.size(), 1u);
    const std::string reason = "RTSP/1.0 200 " + std::string(256 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(feed_bytewise(reason).messages.size(), 1u);
}

TEST(Parse, ContentLengthHelper) {
    using telvik::rtsp::parse::content_length;
    namespace msg = telvik::rtsp::msg;
    auto headers_with = [](std::string v) {
        msg::Headers h;
        h.insert(msg::names::CONTENT_LENGTH, *msg::HeaderValue::from_string(std::move(v)));
        return h;
    };
    EXPECT_EQ(content_length(msg::Headers{}).value(), 0u);
    EXPECT_EQ(content_length(headers_with("42")).value(), 42u);
    EXPECT_EQ(content_length(headers_with("+42")).value(), 42u);
    EXPECT_EQ(content_length(headers_with("18446744073709551615")).value(), UINT64_MAX);
    EXPECT_EQ(fmt::format("{}", content_length(headers_with("+")).error()),
              "byte 0: Content-Length: invalid digit found in string");
    EXPECT_EQ(fmt::format("{}", content_length(headers_with("18446744073709551616")).error()),
              "byte 0: Content-Length: number too large to fit in target type");
    EXPECT_EQ(fmt::format("{}", content_length(headers_with("1 2")).error()),
              "byte 0: Content-Length: invalid digit found in string");
}

}  // namespace
}  // namespace parse_test
