// SDP parsing, media descriptions into streams, static payload types and control joins.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "client/sdp.hpp"
#include "platform/error.hpp"
#include "telvik/client/logic_support.hpp"
#include "telvik/client/url_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace sdp_test {
namespace {

using namespace telvik::client;

using telvik_test::url;

sdp::SessionDescription parse_sdp(std::string_view text) {
    auto r = sdp::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : sdp::SessionDescription{};
}

// The one media description of "v=0\r\n" + `media`, parsed against `base`.
platform::Expected<Stream, std::string> media(std::string_view text,
                                              std::string_view base = "rtsp://cam/media/") {
    auto sd = parse_sdp(std::string("v=0\r\ns=x\r\n") + std::string(text));
    EXPECT_EQ(sd.media.size(), 1u);
    if (sd.media.empty())
        return std::unexpected(std::string("no media"));
    return parse::parse_media(url(base), sd.media[0]);
}

TEST(Sdp, SplitsSessionAndMediaAttributes) {
    auto sd = parse_sdp(
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\na=tool:GStreamer\r\na=recvonly\r\na=empty:\r\n"
        "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP\r\n");
    ASSERT_EQ(sd.attributes.size(), 3u);
    EXPECT_EQ(sd.attributes[0].name, "tool");
    EXPECT_EQ(sd.attributes[0].value, "GStreamer");
    EXPECT_EQ(sd.attributes[1].value, std::nullopt);  // property attribute
    EXPECT_EQ(sd.attributes[2].value, "");            // present but empty
    ASSERT_EQ(sd.media.size(), 2u);
    EXPECT_EQ(sd.media[0].media, "video");
    EXPECT_EQ(sd.media[0].proto, "RTP/AVP");
    EXPECT_EQ(sd.media[0].fmt, "96 97");
    ASSERT_EQ(sd.media[0].attributes.size(), 1u);
    EXPECT_EQ(sd.media[1].fmt, "");
}

TEST(Sdp, RefusesWhatIsNotSdp) {
    for (std::string_view text :
         {"", "hello world\n", "v=0\nm=video 0\n", "x=0\n", "a=tool:x\n", "v=0\r\nbogus\r\n"}) {
        auto r = sdp::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        EXPECT_FALSE(r.has_value()) << text;
    }
}

TEST(StaticPayloadTypes, TableAndDebugForms) {
    const auto& t = parse::STATIC_PAYLOAD_TYPES;
    for (int pt : {1, 2, 19, 20, 21, 22, 23, 24, 27, 29, 30})
        EXPECT_FALSE(t[pt].has_value()) << pt;
    EXPECT_STREQ(t[9]->encoding, "g722");
    EXPECT_EQ(t[9]->clock_rate, 8000u);
    EXPECT_STREQ(t[33]->media, "video");
    EXPECT_EQ(t[14]->channels, std::nullopt);
    std::string d;
    t[0]->fmt_debug(d);
    EXPECT_EQ(d,
              "StaticPayloadType { encoding: \"pcmu\", media: \"audio\", clock_rate: 8000, "
              "channels: Some(1) }");
    EXPECT_EQ(fmt::format("{:#?}", *t[26]),
              "StaticPayloadType {\n    encoding: \"jpeg\",\n    media: \"video\",\n    "
              "clock_rate: 90000,\n    channels: None,\n}");
}

TEST(ParseMedia, H264WithFmtpAndControl) {
    const std::string h264 =
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwD0eLF1,"
        "aM48gA==\r\na=control:trackID=1\r\na=framerate:29.97\r\n";
    for (std::string_view base : {"rtsp://cam/media/", "rtsp://cam/media"}) {
        auto s = media(h264, base);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->media, "video");
        EXPECT_EQ(s->encoding_name, "h264");
        EXPECT_EQ(s->rtp_payload_type, 96);
        EXPECT_EQ(s->clock_rate, 90000u);
        EXPECT_EQ(s->channels, std::nullopt);
        EXPECT_FLOAT_EQ(*s->framerate, 29.97f);
        EXPECT_EQ(s->control->buffer(), "rtsp://cam/media/trackID=1");
        EXPECT_TRUE(std::holds_alternative<StreamStateUninit>(s->state));
        ASSERT_NE(s->depacketizer_ptr(), nullptr);
        // The parameter sets of the fmtp reached the depacketizer.
        auto params = s->parameters();
        ASSERT_TRUE(params.has_value());
        ASSERT_NE(params->video(), nullptr);
        EXPECT_EQ(params->video()->rfc6381_codec.substr(0, 5), "avc1.");
    }
}

struct MediaCase {
    const char* name;
    std::string text;
    // Expected on success: encoding, clock rate, channels; on failure: the reason text.
    std::string encoding;
    std::uint32_t clock_rate = 0;
    std::optional<std::uint16_t> channels;
    std::string error;
};

TEST(ParseMedia, Table) {
    const MediaCase cases[] = {
        {"static pcmu", "m=audio 0 RTP/AVP 0\r\n", "pcmu", 8000, 1, ""},
        {"static jpeg", "m=video 0 RTP/AVP 26\r\n", "jpeg", 90000, std::nullopt, ""},
        {"static l16 stereo", "m=audio 0 RTP/AVP 10\r\n", "l16", 44100, 2, ""},
        {"static media mismatch",
         "m=video 0 RTP/AVP 0\r\n",
         "",
         0,
         {},
         "SDP media type video must match RTP payload type StaticPayloadType {\n    encoding: "
         "\"pcmu\",\n    media: \"audio\",\n    clock_rate: 8000,\n    channels: Some(\n        "
         "1,\n    ),\n}"},
        {"dynamic without rtpmap",
         "m=video 0 RTP/AVP 96\r\n",
         "",
         0,
         {},
         "Expected rtpmap parameter or assigned static payload type (got 96)"},
        {"token differs as text",
         "m=video 0 RTP/AVP 096\r\na=rtpmap:96 H264/90000\r\n",
         "",
         0,
         {},
         "Expected rtpmap parameter or assigned static payload type (got 96)"},
        {"only first format",
         "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 "
         "H265/90000\r\n",
         "h264", 90000, std::nullopt, ""},
        {"second format's bad rtpmap still fails",
         "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97\r\n",
         "",
         0,
         {},
         "invalid rtmap attribute"},
        {"rtpmap without value",
         "m=video 0 RTP/AVP 96\r\na=rtpmap\r\n",
         "",
         0,
         {},
         "rtpmap attribute with no value"},
        {"pt above 127", "m=video 0 RTP/AVP 200\r\n", "", 0, {}, "invalid RTP payload type 200"},
        {"pt not a number", "m=video 0 RTP/AVP x\r\n", "", 0, {}, "invalid RTP payload type \"x\""},
        {"pt not a u8", "m=video 0 RTP/AVP 300\r\n", "", 0, {}, "invalid RTP payload type \"300\""},
        {"pt with plus", "m=audio 0 RTP/AVP +8\r\n", "pcma", 8000, 1, ""},
        {"not rtp", "m=video 0 udp 96\r\n", "", 0, {}, "Expected RTP-based proto"},
        {"tcp rtp", "m=audio 0 TCP/RTP/AVP 0\r\n", "pcmu", 8000, 1, ""},
        {"mp2t", "m=video 0 MP2T/H2221/UDP 33\r\n", "mp2t", 90000, std::nullopt, ""},
        {"trailing spaces", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000   \r\n", "h264", 90000,
         std::nullopt, ""},
        {"rtpmap without space",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96\r\n",
         "",
         0,
         {},
         "invalid rtmap attribute"},
        {"rtpmap without slash",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n",
         "",
         0,
         {},
         "invalid rtpmap attribute"},
        {"empty clock rate",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/\r\n",
         "",
         0,
         {},
         "bad clockrate in rtpmap"},
        {"zero channels",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/0\r\n",
         "",
         0,
         {},
         "Invalid channels specification \"0\""},
        {"channels with slash",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/2/x\r\n",
         "",
         0,
         {},
         "Invalid channels specification \"2/x\""},
        {"clock rate zero accepted", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n", "h264", 0,
         std::nullopt, ""},
        {"second rtpmap counts",
         "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/8000\r\na=rtpmap:96 PCMU/16000/2\r\n", "pcmu",
         16000, 2, ""},
        {"fmtp before broken rtpmap",
         "m=video 0 RTP/AVP 96\r\na=fmtp\r\na=rtpmap:96\r\n",
         "",
         0,
         {},
         "fmtp attribute with no value"},
        {"no formats",
         "m=video 0 RTP/AVP\r\n",
         "",
         0,
         {},
         "media description has no RTP payload type"},
    };
    for (const auto& c : cases) {
        auto s = media(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
            EXPECT_EQ(s->encoding_name, c.encoding) << c.name;
            EXPECT_EQ(s->clock_rate, c.clock_rate) << c.name;
            EXPECT_EQ(s->channels, c.channels) << c.name;
        } else {
            ASSERT_FALSE(s.has_value()) << c.name;
            EXPECT_EQ(s.error(), c.error) << c.name;
        }
    }
}

TEST(ParseMedia, AttributeDetails) {
    telvik_test::LogCapture logs;
    auto s = media(
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96\r\n"
        "a=control:a\r\na=control\r\na=framerate:fast\r\n");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->control, std::nullopt);    // a value-less control resets it
    EXPECT_EQ(s->framerate, std::nullopt);  // unparseable framerate ignored
    EXPECT_EQ(logs.count("ignoring invalid fmtp attribute value \"96\""), 1u);
    // Without parameter sets the H.264 depacketizer does not know its parameters yet.
    EXPECT_NE(s->depacketizer_ptr(), nullptr);
    EXPECT_FALSE(s->parameters().has_value());

    auto unknown = media("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n");
    ASSERT_TRUE(unknown.has_value());
    ASSERT_NE(unknown->depacketizer_error(), nullptr);
    EXPECT_FALSE(unknown->depacketizer_error()->empty());
    EXPECT_FALSE(unknown->parameters().has_value());
}

TEST(JoinControl, Table) {
    struct Case {
        const char* base;
        const char* control;
        const char* want;
    } cases[] = {
        {"rtsp://cam/a/", "*", "rtsp://cam/a/"},
        {"rtsp://cam/a", "rtsp://other/x", "rtsp://other/x"},
        {"rtsp://cam/a", "trackID=1", "rtsp://cam/a/trackID=1"},
        {"rtsp://cam/a/", "trackID=1", "rtsp://cam/a/trackID=1"},
        {"rtsp://cam/a", "/path", "rtsp://cam/a//path"},
        {"rtsp://cam/a?x=1", "t", "rtsp://cam/a?x=1/t"},
        {"rtsp://cam/a", "", "rtsp://cam/a/"},
        {"rtsp://cam/a/", "", "rtsp://cam/a/"},
    };
    for (const auto& c : cases) {
        auto r = parse::join_control(url(c.base), c.control);
        ASSERT_TRUE(r.has_value()) << c.base << " + " << c.control;
        EXPECT_EQ(r->buffer(), c.want);
    }
    auto bad = parse::join_control(url("rtsp://cam/a"), "bad url");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(
        bad.error().starts_with("unable to join base url rtsp://cam/a with control url "
                                "\"bad url\": "))
        << bad.error();
    // A base URL's credentials never show.
    auto hidden = parse::join_control(url("rtsp://user:secret@cam/a"), "bad url");
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error().find("secret"), std::string::npos) << hidden.error();
}

}  // namespace
}  // namespace sdp_test
