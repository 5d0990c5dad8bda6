// DESCRIBE responses into presentations: base URL, control, tool, streams; refusals.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <random>

#include "client/describe.hpp"
#include "platform/error.hpp"
#include "telvik/client/logic_support.hpp"
#include "telvik/client/url_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace describe_test {
namespace {

using namespace telvik::client;
namespace msg = telvik::rtsp::msg;

using telvik_test::url;

msg::Response response(std::vector<std::pair<std::string, std::string>> headers) {
    msg::Response r{*msg::StatusCode::make(200), "OK", {}};
    for (auto& [n, v] : headers)
        r.headers.insert(*msg::HeaderName::from_bytes(n), *msg::HeaderValue::from_string(v));
    return r;
}

platform::Expected<Presentation, std::string> describe(
    std::string_view sdp, std::vector<std::pair<std::string, std::string>> headers = {
                              {"Content-Type", "application/sdp"}}) {
    return parse::parse_describe(url("rtsp://cam/stream"), response(std::move(headers)),
                                 platform::Bytes::copy_from(sdp));
}

constexpr std::string_view kVideo =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";

TEST(ParseDescribe, RecordedGstreamerResponse) {
    auto r = telvik_test::parse_response(telvik_test::read_fixture("describe.bin"));
    auto p = parse::parse_describe(url("rtsp://127.0.0.1:36385/test"), r.head, r.body);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->base_url.buffer(), "rtsp://127.0.0.1:36385/test/");
    EXPECT_EQ(p->control.buffer(), "rtsp://127.0.0.1:36385/test/");  // a=control:*
    ASSERT_TRUE(p->tool.has_value());
    EXPECT_EQ(p->tool->text(), "GStreamer");
    ASSERT_EQ(p->streams.size(), 1u);
    const auto& s = p->streams[0];
    EXPECT_EQ(s.media, "video");
    EXPECT_EQ(s.encoding_name, "h264");
    EXPECT_EQ(s.rtp_payload_type, 96);
    EXPECT_EQ(s.clock_rate, 90000u);
    EXPECT_EQ(s.framerate, 15.0f);
    EXPECT_EQ(s.control->buffer(), "rtsp://127.0.0.1:36385/test/stream=0");
    ASSERT_TRUE(s.parameters().has_value());
    const auto* v = s.parameters()->video();
    ASSERT_NE(v, nullptr);
    EXPECT_GT(v->pixel_dimensions.first, 0);
}

TEST(ParseDescribe, ContentType) {
    {
        telvik_test::LogCapture logs;
        auto p = describe(std::string("v=0\r\n") + std::string(kVideo), {});
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(logs.count("DESCRIBE response at rtsp://cam/stream has no content type; trying "
                             "sdp anyway"),
                  1u);
    }
    for (const char* ct : {"application/sdp; charset=utf-8", "Application/SDP", "text/plain"}) {
        auto p = describe(std::string("v=0\r\n") + std::string(kVideo), {{"Content-Type", ct}});
        ASSERT_FALSE(p.has_value()) << ct;
        EXPECT_EQ(p.error(), std::string("DESCRIBE response at rtsp://cam/stream has unexpected "
                                         "content type ") +
                                 ct);
    }
}

TEST(ParseDescribe, BaseUrlAndControl) {
    const std::string sdp = std::string("v=0\r\n") + std::string(kVideo);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string session_attrs;
        const char* base;
        const char* control;
        const char* stream_control;
    } cases[] = {
        {{{"Content-Base", "rtsp://cam/stream/"}},
         "",
         "rtsp://cam/stream/",
         "rtsp://cam/stream",
         "rtsp://cam/stream/trackID=1"},
        {{{"Content-Location", "rtsp://cam/loc"}},
         "",
         "rtsp://cam/loc",
         "rtsp://cam/stream",
         "rtsp://cam/loc/trackID=1"},
        {{{"Content-Base", "rtsp://cam/base/"}, {"Content-Location", "rtsp://cam/loc/"}},
         "",
         "rtsp://cam/base/",
         "rtsp://cam/stream",
         "rtsp://cam/base/trackID=1"},
        {{}, "", "rtsp://cam/stream", "rtsp://cam/stream", "rtsp://cam/stream/trackID=1"},
        {{},
         "a=control:*\r\n",
         "rtsp://cam/stream",
         "rtsp://cam/stream",
         "rtsp://cam/stream/trackID=1"},
        {{{"Content-Base", "rtsp://cam/b/"}},
         "a=control:agg\r\n",
         "rtsp://cam/b/",
         "rtsp://cam/b/agg",
         "rtsp://cam/b/trackID=1"},
        // A value-less control after one with a value falls back to the request URL.
        {{},
         "a=control:agg\r\na=control\r\n",
         "rtsp://cam/stream",
         "rtsp://cam/stream",
         "rtsp://cam/stream/trackID=1"},
    };
    for (auto& c : cases) {
        c.headers.emplace_back("Content-Type", "application/sdp");
        auto p =
            describe(std::string("v=0\r\n") + c.session_attrs + std::string(kVideo), c.headers);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->base_url.buffer(), c.base);
        EXPECT_EQ(p->control.buffer(), c.control);
        EXPECT_EQ(p->streams[0].control->buffer(), c.stream_control);
    }
    auto bad = describe(sdp, {{"Content-Type", "application/sdp"}, {"Content-Base", "/stream/"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("bad Content-Base \"/stream/\": ")) << bad.error();
    auto bad_loc =
        describe(sdp, {{"Content-Type", "application/sdp"}, {"Content-Location", "x y"}});
    ASSERT_FALSE(bad_loc.has_value());
    EXPECT_TRUE(bad_loc.error().starts_with("bad Content-Location \"x y\": ")) << bad_loc.error();
    auto bad_join = describe("v=0\r\na=control:bad url\r\n" + std::string(kVideo));
    ASSERT_FALSE(bad_join.has_value());
    EXPECT_TRUE(
        bad_join.error().starts_with("unable to join base url rtsp://cam/stream with "
                                     "control url \"bad url\""))
        << bad_join.error();
}

TEST(ParseDescribe, Tool) {
    auto two = describe("v=0\r\na=tool:first\r\na=tool:LIVE555 Streaming Media v2016.01.01\r\n" +
                        std::string(kVideo));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->tool->text(), "LIVE555 Streaming Media v2016.01.01");
    auto cleared = describe("v=0\r\na=tool:first\r\na=tool\r\n" + std::string(kVideo));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(cleared->tool.has_value());
}

TEST(ParseDescribe, UnparseableStreamsAreLeftOut) {
    telvik_test::LogCapture logs;
    auto p = describe(
        "v=0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
        "m=audio 0 udp 0\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:a\r\n");
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_EQ(p->streams.size(), 2u);
    EXPECT_EQ(p->streams[1].control->buffer(), "rtsp://cam/stream/a");
    const auto warnings = logs.all();
    std::size_t n = 0;
    for (const auto& l : warnings) {
        if (l.find("Ignoring unparseable stream 1: Expected RTP-based proto") == std::string::npos)
            continue;
        ++n;
        // The raw SDP in the warning has its line breaks escaped.
        const auto at = l.find("raw SDP: ");
        ASSERT_NE(at, std::string::npos) << l;
        const std::string raw = l.substr(at);
        EXPECT_TRUE(raw.starts_with("raw SDP: v=0\\r\\nm=video")) << raw;
        EXPECT_EQ(raw.find('\n'), raw.size() - (raw.ends_with('\n') ? 1 : 0)) << raw;
    }
    EXPECT_EQ(n, 1u);

    auto none = describe("v=0\r\nm=audio 0 udp 0\r\nm=video 0 RTP/AVP 96\r\n");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No parseable streams (and 2 unparseable streams)");
    auto empty = describe("v=0\r\ns=nothing\r\n");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "No parseable streams (and 0 unparseable streams)");
}

TEST(ParseDescribe, BadSdpIsBoundedAndEscaped) {
    auto p = describe("<html>\nnot sdp\n</html>\n");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().starts_with("Unable to parse SDP: ")) << p.error();
    const auto body_at = p.error().find("\n\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(p.error().substr(body_at + 2), "<html>\\nnot sdp\\n</html>\\n");

    // A huge body does not make a huge error text.
    std::string huge = "garbage";
    huge.append(200000, 'x');
    auto h = describe(huge);
    ASSERT_FALSE(h.has_value());
    EXPECT_LT(h.error().size(), 4096u);
    EXPECT_NE(h.error().find("more bytes)"), std::string::npos);
}

TEST(ParseDescribe, NoUserinfoInTexts) {
    auto p = parse::parse_describe(url("rtsp://admin:hunter2@cam/stream"),
                                   response({{"Content-Type", "text/html"}}),
                                   platform::Bytes::copy_from(std::string_view("v=0\r\n")));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(),
              "DESCRIBE response at rtsp://cam/stream has unexpected content type "
              "text/html");
    EXPECT_EQ(parse::url_for_display(url("rtsp://u@cam:554/x?y")), "rtsp://cam:554/x?y");
}

// Without a "//" authority everything before the path's last '@' is taken as userinfo: an
// operator who left out the "//" (or the scheme) still has the password hidden.
TEST(ParseDescribe, UrlForDisplayWithoutAuthority) {
    const std::pair<std::string, std::string> rows[] = {
        {"cam:Pw7xQz9k@127.0.0.1:9/cam", "cam:127.0.0.1:9/cam"},
        {"rtsp:cam:Pw7xQz9k@127.0.0.1/cam", "rtsp:127.0.0.1/cam"},
        {"rtsp:/cam:Pw7xQz9k@127.0.0.1/cam", "rtsp:127.0.0.1/cam"},
        {"http:cam:Pw7x@Qz9k@127.0.0.1/cam?q=1", "http:127.0.0.1/cam?q=1"},
        {"admin:Pw7xQz9k@127.0.0.1:554", "admin:127.0.0.1:554"},
        {"rtsp:/cam/x", "rtsp:/cam/x"},
        {"rtsp://a:Pw7xQz9k@cam/x", "rtsp://cam/x"},
    };
    for (const auto& [text, shown] : rows)
        EXPECT_EQ(parse::url_for_display(url(text)), shown) << text;
}

}  // namespace

namespace {

// Fixed-seed mutations of the recorded response: every outcome is a value, never a crash,
// and error texts stay bounded.
TEST(ParseDescribe, MutatedBodiesNeverCrash) {
    auto r = telvik_test::parse_response(telvik_test::read_fixture("describe.bin"));
    const std::string body(r.body.as_text());
    std::mt19937 rng(20261216);
    std::size_t parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string m = body;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits && !m.empty(); ++e) {
            const std::size_t at = rng() % m.size();
            switch (rng() % 4) {
                case 0:
                    m[at] = static_cast<char>(rng());
                    break;
                case 1:
                    m.erase(at, 1 + rng() % 16);
                    break;
                case 2:
                    m.insert(at, 1, "\r\n= :/*"[rng() % 7]);
                    break;
                default:
                    m.resize(at);
                    break;
            }
        }
        auto p = parse::parse_describe(url("rtsp://127.0.0.1:36385/test"), r.head,
                                       platform::Bytes::copy_from(std::string_view(m)));
        if (p)
            ++parsed;
        else
            EXPECT_LT(p.error().size(), 8192u);
    }
    EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace describe_test
