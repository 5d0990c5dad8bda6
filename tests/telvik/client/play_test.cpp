// RTP-Info parsing and the policies that start each set-up stream's timeline and parser.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "client/describe.hpp"
#include "client/play.hpp"
#include "client/session_parse.hpp"
#include "telvik/client/logic_support.hpp"
#include "telvik/client/url_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace play_test {
namespace {

using namespace telvik::client;
namespace msg = telvik::rtsp::msg;

using telvik_test::url;

// Two H.264 streams, v and w, under rtsp://cam/s/; `setup` says which are in Init.
Presentation two_streams(bool setup_v = true, bool setup_w = true) {
    msg::Response r{*msg::StatusCode::make(200), "OK", {}};
    r.headers.insert(msg::names::CONTENT_TYPE, *msg::HeaderValue::from_str("application/sdp"));
    r.headers.insert(msg::names::CONTENT_BASE, *msg::HeaderValue::from_str("rtsp://cam/s/"));
    auto p = parse::parse_describe(
        url("rtsp://cam/s"), r,
        platform::Bytes::copy_from(std::string_view(
            "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
            "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=control:w\r\n")));
    EXPECT_TRUE(p.has_value());
    if (setup_v)
        p->streams[0].state = StreamStateInit{};
    if (setup_w)
        p->streams[1].state = StreamStateInit{};
    return std::move(*p);
}

msg::Response play_response(std::string_view rtp_info) {
    msg::Response r{*msg::StatusCode::make(200), "OK", {}};
    if (!rtp_info.empty())
        r.headers.insert(msg::names::RTP_INFO, *msg::HeaderValue::from_str(rtp_info));
    return r;
}

const StreamStateInit& init_of(const Presentation& p, std::size_t i) {
    return std::get<StreamStateInit>(p.streams[i].state);
}

TEST(ParsePlay, RecordedGstreamerResponse) {
    auto d = telvik_test::parse_response(telvik_test::read_fixture("describe.bin"));
    auto p = parse::parse_describe(url("rtsp://127.0.0.1:36385/test"), d.head, d.body);
    ASSERT_TRUE(p.has_value());
    p->streams[0].state = StreamStateInit{};
    auto r = telvik_test::parse_response(telvik_test::read_fixture("play.bin"));
    ASSERT_TRUE(parse::parse_play(r.head, *p).has_value());
    EXPECT_EQ(init_of(*p, 0).initial_seq, 18701);
    EXPECT_EQ(init_of(*p, 0).initial_rtptime, 2829191710u);
    ASSERT_TRUE(start_streams(*p, PlaySettings{}).has_value());
    const auto& playing = std::get<StreamStatePlaying>(p->streams[0].state);
    EXPECT_EQ(playing.rtp_handler.expected_seq()->next, 18701);
    // One set-up stream: its rtptime is not used as the start.
    EXPECT_FALSE(playing.timeline.start().has_value());
}

TEST(ParsePlay, Entries) {
    telvik_test::LogCapture logs;
    auto p = two_streams(true, false);
    auto ok = parse::parse_play(
        play_response("url=v;seq=5;rtptime=abc;ssrc= 0000ABCD ;other=1;, url=rtsp://cam/s/w;"
                      "seq=9, url=rtsp://cam/s/x;seq=1"),
        p);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(init_of(p, 0).initial_seq, 5);
    EXPECT_EQ(init_of(p, 0).ssrc, 0xabcdu);
    EXPECT_FALSE(init_of(p, 0).initial_rtptime.has_value());
    EXPECT_EQ(logs.count("Unparseable rtptime in RTP-Info header"), 1u);
    EXPECT_EQ(logs.count("PLAY response described stream rtsp://cam/s/w in Uninit state"), 1u);
    EXPECT_EQ(logs.count("RTP-Info contains unknown stream rtsp://cam/s/x"), 1u);
    EXPECT_TRUE(std::holds_alternative<StreamStateUninit>(p.streams[1].state));

    struct Case {
        const char* rtp_info;
        const char* error;
    } cases[] = {
        {"seq=1", "RTP-Info missing stream URL"},
        {"url=v;seq", "RTP-Info param has no ="},
        {"url=v;seq=70000", "bad seq \"70000\""},
        {"url=v;ssrc=xyz", "Unparseable ssrc xyz"},
        {"url=bad url", "unable to join base url rtsp://cam/s/ with control url \"bad url\""},
    };
    for (const auto& c : cases) {
        auto q = two_streams();
        auto r = parse::parse_play(play_response(c.rtp_info), q);
        ASSERT_FALSE(r.has_value()) << c.rtp_info;
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    auto none = two_streams();
    EXPECT_TRUE(parse::parse_play(play_response(""), none).has_value());
}

TEST(StartStreams, InitialTimestampPolicies) {
    struct Case {
        InitialTimestampPolicy policy;
        bool both_rtptimes;
        bool ok;
        std::optional<std::uint32_t> start_v;
    } cases[] = {
        {InitialTimestampPolicy::Default, false, false, {}},
        {InitialTimestampPolicy::Require, false, false, {}},
        {InitialTimestampPolicy::Ignore, false, true, {}},
        {InitialTimestampPolicy::Permissive, false, true, {}},
        {InitialTimestampPolicy::Default, true, true, 1000},
        {InitialTimestampPolicy::Permissive, true, true, 1000},
        {InitialTimestampPolicy::Ignore, true, true, {}},
    };
    for (const auto& c : cases) {
        auto p = two_streams();
        const std::string info =
            c.both_rtptimes ? "url=v;rtptime=1000,url=w;rtptime=2000" : "url=v;rtptime=1000";
        ASSERT_TRUE(parse::parse_play(play_response(info), p).has_value());
        PlaySettings s;
        s.initial_timestamp_policy = c.policy;
        auto r = start_streams(p, s);
        ASSERT_EQ(r.has_value(), c.ok) << initial_timestamp_policy_name(c.policy);
        if (!r) {
            EXPECT_EQ(r.error(), std::string("Expected rtptime on PLAY with mode ") +
                                     initial_timestamp_policy_name(c.policy) +
                                     ", missing on stream 1 (Some(rtsp://cam/s/w)). Consider "
                                     "setting initial timestamp mode permissive.");
            // Nothing moved to Playing.
            EXPECT_TRUE(std::holds_alternative<StreamStateInit>(p.streams[0].state));
            continue;
        }
        EXPECT_EQ(std::get<StreamStatePlaying>(p.streams[0].state).timeline.start(), c.start_v);
    }
}

TEST(StartStreams, InitialSequencePolicies) {
    struct Case {
        InitialSequenceNumberPolicy policy;
        std::uint16_t seq;
        bool expected;
    } cases[] = {
        {InitialSequenceNumberPolicy::Default, 0, false},
        {InitialSequenceNumberPolicy::Default, 1, false},
        {InitialSequenceNumberPolicy::IgnoreSuspiciousValues, 1, false},
        {InitialSequenceNumberPolicy::Default, 2, true},
        {InitialSequenceNumberPolicy::Respect, 0, true},
        {InitialSequenceNumberPolicy::Respect, 1, true},
    };
    for (const auto& c : cases) {
        telvik_test::LogCapture logs;
        auto p = two_streams(true, false);
        ASSERT_TRUE(
            parse::parse_play(play_response("url=v;seq=" + std::to_string(c.seq)), p).has_value());
        PlaySettings s;
        s.initial_seq_policy = c.policy;
        ASSERT_TRUE(start_streams(p, s).has_value());
        const auto& playing = std::get<StreamStatePlaying>(p.streams[0].state);
        EXPECT_EQ(playing.rtp_handler.expected_seq().has_value(), c.expected) << c.seq;
        if (!c.expected) {
            EXPECT_EQ(logs.count(fmt::format("ignoring PLAY seq={} on stream 0 due to policy {}",
                                             c.seq, initial_sequence_number_policy_name(c.policy))),
                      1u);
        }
        EXPECT_TRUE(std::holds_alternative<StreamStateUninit>(p.streams[1].state));
    }
}

TEST(StartStreams, TimelineRefusalFailsPlay) {
    auto p = two_streams(true, false);
    PlaySettings s;
    s.max_forward_jump_secs = 24000;
    auto r = start_streams(p, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "clock_rate=90000 rejected because max forward jump of 24000 sec exceeds i32::MAX");
}

// An ssrc reads the same in SETUP's Transport header and in PLAY's RTP-Info: hexadecimal digits
// of either case with an optional "+", blanks around them trimmed, at most 32 bits.
TEST(ParsePlay, SsrcReadAsInSetup) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> ssrc;  // none: refused
    };
    const Case cases[] = {
        {"+1A2b", 0x1a2b},         {"0000ABCD", 0xabcd},        {" 12 ", 0x12},
        {"ffffffff", 0xffffffffu}, {"100000000", std::nullopt}, {"+", std::nullopt},
        {"++1", std::nullopt},     {"-1", std::nullopt},        {"xyz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        msg::Response setup{*msg::StatusCode::make(200), "OK", {}};
        setup.headers.insert(msg::names::SESSION, *msg::HeaderValue::from_str("s1"));
        setup.headers.insert(
            msg::names::TRANSPORT,
            *msg::HeaderValue::from_string("RTP/AVP/TCP;ssrc=" + std::string(c.text) + ";unicast"));
        const auto from_setup = parse::parse_setup(setup);
        auto p = two_streams(true, false);
        const auto from_play =
            parse::parse_play(play_response("url=v;ssrc=" + std::string(c.text) + ";seq=5"), p);
        if (c.ssrc) {
            ASSERT_TRUE(from_setup.has_value()) << from_setup.error();
            EXPECT_EQ(from_setup->ssrc, c.ssrc);
            ASSERT_TRUE(from_play.has_value()) << from_play.error();
            EXPECT_EQ(init_of(p, 0).ssrc, c.ssrc);
        } else {
            ASSERT_FALSE(from_setup.has_value());
            EXPECT_TRUE(from_setup.error().starts_with("Unparseable ssrc")) << from_setup.error();
            ASSERT_FALSE(from_play.has_value());
            EXPECT_TRUE(from_play.error().starts_with("Unparseable ssrc")) << from_play.error();
        }
    }
}

}  // namespace
}  // namespace play_test
