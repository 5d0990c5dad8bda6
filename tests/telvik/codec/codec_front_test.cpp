// The depacketizer front and the codec item values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace codec_front_test {
namespace {

using namespace h264_test;
using telvik::codec::Depacketizer;
using telvik::codec::FrameFormat;
using telvik::codec::ParameterSetInsertion;
using telvik::codec::VideoFrame;
using telvik::codec::VideoParameters;
using telvik::codec::VideoParametersCodec;

std::string create_error(std::string_view media, std::string_view encoding, std::uint32_t rate,
                         std::optional<std::uint16_t> channels = std::nullopt,
                         std::optional<std::string_view> fmtp = std::nullopt) {
    auto d = Depacketizer::create(media, encoding, rate, channels, fmtp);
    return d ? std::string() : d.error();
}

TEST(DepacketizerFront, ChoosesByMediaAndEncoding) {
    const std::string fmtp =
        "packetization-mode=1;sprop-parameter-sets=" + b64(sps_nal({})) + "," + b64(pps_nal());
    auto h264 = Depacketizer::create("video", "h264", 90000, std::nullopt, fmtp);
    ASSERT_TRUE(h264.has_value());
    EXPECT_EQ(h264->kind(), Depacketizer::Kind::H264);
    EXPECT_EQ(create_error("video", "h264", 8000),
              "invalid H.264 clock rate 8000; must always be 90000");
    auto h265 = Depacketizer::create("video", "h265", 90000, std::nullopt, std::nullopt);
    ASSERT_TRUE(h265.has_value());
    EXPECT_EQ(h265->kind(), Depacketizer::Kind::H265);
    EXPECT_EQ(create_error("video", "h265", 8000),
              "invalid H.265 clock rate 8000; must always be 90000");

    // Not depacketized here: reported with the reason text, never a crash. Encoding names
    // are compared exactly (the caller lower-cases them).
    struct Case {
        const char* media;
        const char* encoding;
    };
    for (const auto& c :
         {Case{"video", "H264"}, Case{"audio", "jpeg"}, Case{"audio", "l8"},
          Case{"application", "vnd.onvif.metadata.exi"}, Case{"video", "vnd.onvif.metadata"},
          Case{"video", "pcmu"}, Case{"image", "mpeg4-generic"}, Case{"text", "t140"}}) {
        EXPECT_EQ(
            create_error(c.media, c.encoding, 90000),
            fmt::format("no depacketizer for media/encoding_name {}/{}", c.media, c.encoding));
    }
}

TEST(DepacketizerFront, AudioJpegAndMetadataBranches) {
    using Kind = Depacketizer::Kind;
    using telvik::codec::MetadataCompression;
    struct Case {
        const char* media;
        const char* encoding;
        std::uint32_t clock_rate;
        std::optional<std::uint16_t> channels;
        std::optional<std::string_view> fmtp;
        Kind kind;
        std::uint16_t expected_channels;  // audio only
    };
    const std::string_view aac_fmtp =
        "streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; "
        "IndexLength=3; IndexDeltaLength=3";
    const Case cases[] = {
        {"image", "jpeg", 90000, std::nullopt, std::nullopt, Kind::Jpeg, 0},
        {"video", "jpeg", 8000, 3, "junk", Kind::Jpeg, 0},
        {"application", "vnd.onvif.metadata", 90000, std::nullopt, std::nullopt, Kind::Onvif, 0},
        {"application", "vnd.onvif.metadata.gzip", 90000, std::nullopt, std::nullopt, Kind::Onvif,
         0},
        {"application", "vnd.onvif.metadata.exi.onvif", 90000, std::nullopt, std::nullopt,
         Kind::Onvif, 0},
        {"application", "vnd.onvif.metadata.exi.ext", 1000, std::nullopt, std::nullopt, Kind::Onvif,
         0},
        {"audio", "mpeg4-generic", 44100, 2, aac_fmtp, Kind::Aac, 2},
        {"audio", "mpeg4-generic", 44100, std::nullopt, aac_fmtp, Kind::Aac, 2},
        {"audio", "g723", 8000, std::nullopt, std::nullopt, Kind::G723, 1},
        {"audio", "u8", 8000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "l16", 44100, 2, std::nullopt, Kind::SimpleAudio, 2},
        {"audio", "l16", 12345, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "pcma", 8000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "pcmu", 8000, 1, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "g722", 8000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "dvi4", 16000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "g726-16", 8000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "g726-24", 8000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "g726-32", 8000, std::nullopt, std::nullopt, Kind::SimpleAudio, 1},
        {"audio", "g726-40", 8000, 6, std::nullopt, Kind::SimpleAudio, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.media, c.encoding));
        auto d = Depacketizer::create(c.media, c.encoding, c.clock_rate, c.channels, c.fmtp);
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(d->kind(), c.kind);
        EXPECT_FALSE(d->pull().has_value());  // nothing before the first push
        auto params = d->parameters();
        if (c.kind == Kind::Jpeg) {
            EXPECT_FALSE(params.has_value());  // known with the first picture
            continue;
        }
        ASSERT_TRUE(params.has_value());
        if (c.kind == Kind::Onvif) {
            ASSERT_NE(params->message(), nullptr);
            continue;
        }
        ASSERT_NE(params->audio(), nullptr);
        EXPECT_EQ(params->audio()->clock_rate, c.clock_rate);
        EXPECT_EQ(params->audio()->channels, c.expected_channels);
    }
    auto exi = Depacketizer::create("application", "vnd.onvif.metadata.exi.onvif", 90000,
                                    std::nullopt, std::nullopt);
    EXPECT_EQ(exi->parameters()->message()->compression, MetadataCompression::ExiOnvif);

    // The inner constructors' texts pass through unchanged.
    EXPECT_EQ(create_error("audio", "g723", 16000),
              "Expected clock rate of 8000 for G.723, got 16000");
    EXPECT_EQ(create_error("audio", "mpeg4-generic", 44100), "AAC requires format specific params");
    EXPECT_EQ(create_error("audio", "mpeg4-generic", 48000, 2, aac_fmtp),
              "Expected RTP clock rate 48000 and AAC sampling frequency 44100 to match");
}

TEST(DepacketizerFront, AacFrameFormatSwitchesExtraData) {
    auto d = Depacketizer::create("audio", "mpeg4-generic", 44100, 2,
                                  "mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;"
                                  "indexdeltalength=3");
    ASSERT_TRUE(d.has_value()) << d.error();
    const std::vector<std::uint8_t> asc{0x12, 0x10};
    EXPECT_EQ(d->parameters()->audio()->extra_data, asc);
    d->set_frame_format(FrameFormat{false, true, ParameterSetInsertion::Always});
    EXPECT_TRUE(d->parameters()->audio()->extra_data.empty());
    d->set_frame_format(FrameFormat{});
    EXPECT_EQ(d->parameters()->audio()->extra_data, asc);
}

TEST(DepacketizerFront, ParametersPushPullAndFrameFormat) {
    auto without = Depacketizer::create("video", "h264", 90000, std::nullopt, std::nullopt);
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->parameters().has_value());
    EXPECT_FALSE(without->pull().has_value());
    without->set_frame_format(FrameFormat{true, false, ParameterSetInsertion::Always});

    auto stap = ByteVec{0x78};
    for (const auto& n : {sps_nal({}), pps_nal()}) {
        stap.push_back(0);
        stap.push_back(static_cast<std::uint8_t>(n.size()));
        stap.insert(stap.end(), n.begin(), n.end());
    }
    ASSERT_TRUE(without->push(packet(1, 0, false, stap)).has_value());
    EXPECT_FALSE(without->pull().has_value());
    EXPECT_FALSE(without->parameters().has_value());
    ASSERT_TRUE(without->push(packet(2, 0, true, {0x65, 0x88})).has_value());
    auto item = without->pull();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value());
    const auto* frame = std::get_if<VideoFrame>(&**item);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->is_random_access_point);
    EXPECT_EQ(frame->data.size(), 4 + sps_nal({}).size() + 4 + pps_nal().size() + 4 + 2);
    EXPECT_FALSE(without->pull().has_value());
    auto params = without->parameters();
    ASSERT_TRUE(params.has_value());
    ASSERT_NE(params->video(), nullptr);
    EXPECT_EQ(params->audio(), nullptr);
    EXPECT_EQ(params->video()->rfc6381_codec, "avc1.4D401F");
    EXPECT_EQ(params->video()->extra_data[3], 1);  // start-code form

    // A bad packet is an error text; a queued DepacketizeError comes out of pull.
    EXPECT_EQ(without->push(packet(3, 3000, false, {})).error(), "Empty NAL");
    ASSERT_TRUE(without->push(packet(4, 6000, false, {0x7C, 0x85, 1})).has_value());
    ASSERT_TRUE(without->push(packet(5, 9000, true, {0x41, 1})).has_value());
    auto err = without->pull();
    ASSERT_TRUE(err.has_value());
    ASSERT_FALSE(err->has_value());
    EXPECT_EQ(err->error().sequence_number, 5);
    auto next = without->pull();
    ASSERT_TRUE(next.has_value() && next->has_value());
}

TEST(CodecValues, VideoParametersEquality) {
    auto base = [] {
        VideoParameters v;
        v.codec.value = VideoParametersCodec::H264{bytes_of({0x67, 1, 2}), bytes_of({0x68, 1})};
        v.rfc6381_codec = "avc1.010203";
        v.extra_data = bytes_of({1, 2, 3});
        v.pixel_dimensions = {640, 360};
        v.coded_pixel_dimensions = {640, 368};
        v.frame_rate = telvik::codec::Ratio{2, 50};
        return v;
    };
    EXPECT_EQ(base(), base());
    auto pps = base();
    pps.codec.value = VideoParametersCodec::H264{bytes_of({0x67, 1, 2}), bytes_of({0x68, 2})};
    EXPECT_NE(base(), pps);
    auto no_rate = base();
    no_rate.frame_rate.reset();
    EXPECT_NE(base(), no_rate);
    auto sar = base();
    sar.pixel_aspect_ratio = telvik::codec::Ratio{1, 1};
    EXPECT_NE(base(), sar);
    VideoParameters jpeg_a, jpeg_b;
    jpeg_a.codec.value = VideoParametersCodec::Jpeg{};
    jpeg_b.codec.value = VideoParametersCodec::Jpeg{};
    jpeg_a.pixel_dimensions = jpeg_b.pixel_dimensions = {320, 240};
    EXPECT_EQ(jpeg_a, jpeg_b);
    auto h265 = jpeg_a;
    h265.codec.value = VideoParametersCodec::H265{};
    EXPECT_NE(jpeg_a, h265);
}

TEST(CodecValues, DefaultsAndDebugForms) {
    EXPECT_EQ(FrameFormat{}, (FrameFormat{false, false, ParameterSetInsertion::Always}));
    EXPECT_EQ(static_cast<int>(ParameterSetInsertion::OnChange), 1);
    EXPECT_EQ(static_cast<int>(telvik::codec::MetadataCompression::ExiExt), 3);

    std::vector<std::uint8_t> data(100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    VideoFrame f{*telvik::Timestamp::make(90000, 90000, 0),
                 telvik::error::PacketContext::dummy(),
                 telvik::error::PacketContext::dummy(),
                 2,
                 true,
                 true,
                 false,
                 data,
                 7};
    std::string dbg;
    f.fmt_debug(dbg);
    EXPECT_TRUE(
        dbg.starts_with("VideoFrame { timestamp: 90000 (mod-2^32: 90000), npt 1.000, start_ctx: "))
        << dbg;
    EXPECT_NE(dbg.find("loss: 2, has_new_parameters: true, is_random_access_point: true, "
                       "is_disposable: false, data: "),
              std::string::npos)
        << dbg;
    EXPECT_NE(dbg.find("Length: 100 (0x64) bytes"), std::string::npos) << dbg;
    EXPECT_NE(dbg.find("0030:   30 31 32 33"), std::string::npos) << dbg;  // four rows of 16
    EXPECT_EQ(dbg.find("0040:"), std::string::npos) << dbg;
    EXPECT_NE(dbg.find("... 36 (0x24) bytes not shown ..."), std::string::npos) << dbg;
    EXPECT_EQ(dbg.find("stream_id"), std::string::npos) << dbg;

    telvik::codec::DepacketizeError e{telvik::error::PacketContext::dummy(), 0x1a2b, 7,
                                      "bad \"thing\""};
    std::string edbg;
    e.fmt_debug(edbg);
    EXPECT_EQ(edbg, "DepacketizeError { pkt_ctx: " +
                        telvik::to_debug(telvik::error::PacketContext::dummy()) +
                        ", ssrc: 6699, sequence_number: 7, description: \"bad \\\"thing\\\"\" }");
}

}  // namespace
}  // namespace codec_front_test
