// H.264 parameter sets, avcC, sprop-parameter-sets and Annex B splitting.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "codec/h264.hpp"
#include "codec/h264_reader.hpp"
#include "codec/h26x.hpp"
#include "h264_support.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace h264_params_test {
namespace {

using namespace h264_test;
using telvik::codec::h264::InternalParameters;
using telvik::codec::h264::parse_format_specific_params;
using telvik::codec::h264::process_annex_b;

platform::Expected<InternalParameters, std::string> parse(const ByteVec& sps, const ByteVec& pps,
                                                          bool logged = false,
                                                          bool start_codes = false) {
    return InternalParameters::parse_sps_and_pps(sps, pps, logged, start_codes);
}

std::vector<ByteVec> annex_b(const ByteVec& in) {
    std::vector<ByteVec> out;
    auto r = process_annex_b(bytes_of(in),
                             [&](platform::Bytes nal) -> platform::Expected<void, std::string> {
                                 out.emplace_back(nal.begin(), nal.end());
                                 return {};
                             });
    if (!r)
        out.push_back(ByteVec{'E', 'R', 'R'});
    return out;
}

TEST(ProcessAnnexB, SplitsOnStartCodesAndRefusesForbiddenSequences) {
    EXPECT_EQ(annex_b({0, 0, 1, 'A', 0, 0, 0, 1, 'B', 0, 0}), (std::vector<ByteVec>{{'A'}, {'B'}}));
    EXPECT_EQ(annex_b({'A', 0, 0, 3, 'B'}), (std::vector<ByteVec>{{'A', 0, 0, 3, 'B'}}));
    EXPECT_EQ(annex_b({'A', 0, 'B', 0, 0, 0, 0, 1, 'C'}),
              (std::vector<ByteVec>{{'A', 0, 'B'}, {'C'}}));
    EXPECT_EQ(annex_b({}), std::vector<ByteVec>{});
    EXPECT_EQ(annex_b({0, 0, 0}), std::vector<ByteVec>{});

    auto fails = [&](const ByteVec& in) {
        auto r = process_annex_b(
            bytes_of(in),
            [](platform::Bytes) -> platform::Expected<void, std::string> { return {}; });
        return r ? std::string() : r.error();
    };
    EXPECT_EQ(fails({0, 0, 2}), "forbidden sequence 00 00 02 in NAL");
    EXPECT_EQ(fails({'A', 0, 0, 0, 5}), "forbidden sequence 00 00 00 in NAL");
    EXPECT_EQ(fails({'A', 0, 0, 0, 0, 2}), "forbidden sequence 00 00 02 in NAL");
    // The action's error ends the scan.
    int calls = 0;
    auto r = process_annex_b(bytes_of({0, 0, 1, 'A', 0, 0, 1, 'B'}),
                             [&](platform::Bytes) -> platform::Expected<void, std::string> {
                                 ++calls;
                                 return std::unexpected(std::string("stop"));
                             });
    EXPECT_EQ(r.error(), "stop");
    EXPECT_EQ(calls, 1);
}

TEST(ParseSpsAndPps, PixelDimensions) {
    struct Case {
        const char* name;
        SpsFields fields;
        std::array<std::uint16_t, 4> dims;  // width, height, coded width, coded height
    };
    SpsFields hd;
    SpsFields full_hd;
    full_hd.width_mbs_minus1 = 119;
    full_hd.height_map_units_minus1 = 67;
    full_hd.crop = std::array<std::uint32_t, 4>{0, 0, 0, 4};
    SpsFields interlaced = full_hd;
    interlaced.frame_mbs_only = false;
    interlaced.height_map_units_minus1 = 33;
    interlaced.crop = std::array<std::uint32_t, 4>{0, 0, 0, 2};
    // Baseline does not code chroma_format_idc: it is 4:2:0, so the crop unit is 2 rows.
    SpsFields baseline;
    baseline.profile_idc = 66;
    baseline.width_mbs_minus1 = 39;
    baseline.height_map_units_minus1 = 22;
    baseline.crop = std::array<std::uint32_t, 4>{0, 0, 0, 4};
    SpsFields mono;
    mono.profile_idc = 100;
    mono.chroma_format_idc = 0;
    mono.width_mbs_minus1 = 6;
    mono.height_map_units_minus1 = 5;
    mono.crop = std::array<std::uint32_t, 4>{0, 12, 0, 6};
    SpsFields yuv422 = mono;
    yuv422.chroma_format_idc = 2;
    yuv422.crop = std::array<std::uint32_t, 4>{1, 5, 1, 5};
    SpsFields yuv444 = mono;
    yuv444.profile_idc = 244;
    yuv444.chroma_format_idc = 3;
    yuv444.crop = std::array<std::uint32_t, 4>{1, 2, 3, 4};
    SpsFields zero = hd;
    zero.crop = std::array<std::uint32_t, 4>{320, 320, 180, 180};
    const std::vector<Case> cases = {
        {"1280x720 progressive", hd, {1280, 720, 1280, 720}},
        {"1920x1080 coded 1920x1088", full_hd, {1920, 1080, 1920, 1088}},
        {"interlaced doubles height and crop unit", interlaced, {1920, 1080, 1920, 1088}},
        {"baseline 640x360", baseline, {640, 360, 640, 368}},
        {"monochrome crop unit 1", mono, {100, 90, 112, 96}},
        {"4:2:2 crop units 2 and 1", yuv422, {100, 90, 112, 96}},
        {"4:4:4 crop unit 1", yuv444, {109, 89, 112, 96}},
        {"cropped to nothing", zero, {0, 0, 1280, 720}},
    };
    for (const auto& c : cases) {
        auto p = parse(sps_nal(c.fields), pps_nal());
        ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error();
        const auto& v = p->video_parameters;
        EXPECT_EQ(v.pixel_dimensions, (telvik::codec::Dimensions{c.dims[0], c.dims[1]})) << c.name;
        EXPECT_EQ(v.coded_pixel_dimensions, (telvik::codec::Dimensions{c.dims[2], c.dims[3]}))
            << c.name;
    }
}

TEST(ParseSpsAndPps, DimensionErrorsNameTheElement) {
    struct Case {
        const char* name;
        SpsFields fields;
        std::string needle;
    };
    SpsFields wide;
    wide.width_mbs_minus1 = 4096;  // 65552 does not fit
    SpsFields tall;
    tall.height_map_units_minus1 = 2047;
    tall.frame_mbs_only = false;
    SpsFields huge_crop;
    huge_crop.crop = std::array<std::uint32_t, 4>{0, 40000, 0, 0};
    SpsFields over_crop;
    over_crop.crop = std::array<std::uint32_t, 4>{0, 0, 200, 200};
    SpsFields max_ue;
    max_ue.width_mbs_minus1 = 4294967294u;  // 64-bit arithmetic: no wrap to a small width
    const std::vector<Case> cases = {
        {"width", wide, "pic_width_in_mbs_minus1\", value: 4096"},
        {"height", tall, "pic_height_in_map_units_minus1\", value: 2047"},
        {"right offset", huge_crop, "right_offset\", value: 40000"},
        {"cropping beyond the picture", over_crop, "CroppingError"},
        {"largest ue width", max_ue, "pic_width_in_mbs_minus1\", value: 4294967294"},
    };
    for (const auto& c : cases) {
        auto p = parse(sps_nal(c.fields), pps_nal());
        ASSERT_FALSE(p.has_value()) << c.name;
        EXPECT_TRUE(p.error().starts_with("SPS has invalid pixel dimensions: ")) << p.error();
        EXPECT_NE(p.error().find(c.needle), std::string::npos) << p.error();
    }
}

TEST(ParseSpsAndPps, CodecStringAvccAndOptionalValues) {
    SpsFields s;
    s.aspect_ratio_idc = 3;
    s.timing = std::pair<std::uint32_t, std::uint32_t>{1001, 60000};
    const ByteVec sps = sps_nal(s);
    const ByteVec pps = pps_nal();
    auto p = parse(sps, pps);
    ASSERT_TRUE(p.has_value()) << p.error();
    const auto& v = p->video_parameters;
    EXPECT_EQ(v.rfc6381_codec, "avc1.4D401F");
    EXPECT_EQ(v.pixel_aspect_ratio, (telvik::codec::Ratio{10, 11}));
    EXPECT_EQ(v.frame_rate, (telvik::codec::Ratio{2002, 60000}));
    ByteVec avcc = {1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(sps.size())};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.insert(avcc.end(), {1, 0, static_cast<std::uint8_t>(pps.size())});
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    EXPECT_EQ(ByteVec(v.extra_data.begin(), v.extra_data.end()), avcc);
    EXPECT_EQ(ByteVec(p->sps_nal.begin(), p->sps_nal.end()), sps);
    EXPECT_EQ(ByteVec(p->pps_nal.begin(), p->pps_nal.end()), pps);
    // The NAL units are views into the extra data, not copies.
    EXPECT_EQ(p->sps_nal.data(), v.extra_data.data() + 8);
    const auto& codec = std::get<telvik::codec::VideoParametersCodec::H264>(v.codec.value);
    EXPECT_EQ(codec.sps.data(), p->sps_nal.data());
    EXPECT_EQ(codec.pps.data(), p->pps_nal.data());

    auto sc = parse(sps, pps, false, true);
    ASSERT_TRUE(sc.has_value());
    ByteVec start_form = {0, 0, 0, 1};
    start_form.insert(start_form.end(), sps.begin(), sps.end());
    start_form.insert(start_form.end(), {0, 0, 0, 1});
    start_form.insert(start_form.end(), pps.begin(), pps.end());
    EXPECT_EQ(
        ByteVec(sc->video_parameters.extra_data.begin(), sc->video_parameters.extra_data.end()),
        start_form);

    struct Opt {
        const char* name;
        std::optional<std::uint8_t> idc;
        std::pair<std::uint16_t, std::uint16_t> sar;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> timing;
        std::optional<telvik::codec::Ratio> want_sar;
        std::optional<telvik::codec::Ratio> want_rate;
    };
    const std::vector<Opt> opts = {
        {"no VUI", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt},
        {"unspecified aspect ratio", 0, {}, std::nullopt, std::nullopt, std::nullopt},
        {"reserved aspect ratio", 17, {}, std::nullopt, std::nullopt, std::nullopt},
        {"2:1 from the table", 16, {}, std::nullopt, telvik::codec::Ratio{2, 1}, std::nullopt},
        {"extended SAR", 255, {5, 3}, std::nullopt, telvik::codec::Ratio{5, 3}, std::nullopt},
        {"largest tick that doubles",
         std::nullopt,
         {},
         std::pair<std::uint32_t, std::uint32_t>{2147483647u, 0},
         std::nullopt,
         telvik::codec::Ratio{4294967294u, 0}},
        {"tick too large to double",
         std::nullopt,
         {},
         std::pair<std::uint32_t, std::uint32_t>{2147483648u, 90000},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& o : opts) {
        SpsFields fields;
        fields.aspect_ratio_idc = o.idc;
        fields.sar = o.sar;
        fields.timing = o.timing;
        auto r = parse(sps_nal(fields), pps);
        ASSERT_TRUE(r.has_value()) << o.name << ": " << r.error();
        EXPECT_EQ(r->video_parameters.pixel_aspect_ratio, o.want_sar) << o.name;
        EXPECT_EQ(r->video_parameters.frame_rate, o.want_rate) << o.name;
    }
}

TEST(ParseSpsAndPps, Failures) {
    auto short_sps = parse({0x67, 0x4D, 0x40, 0x1F, 0xE8}, pps_nal());
    EXPECT_EQ(short_sps.error(), "bad sps");
    auto empty = parse({}, pps_nal());
    EXPECT_EQ(empty.error(), "bad sps");
    // Truncated after the level: the parse error shows the NAL and names the element.
    auto truncated = parse({0x67, 0x4D, 0x40, 0x1F, 0x00, 0x00}, pps_nal());
    ASSERT_FALSE(truncated.has_value());
    EXPECT_TRUE(truncated.error().starts_with("Bad SPS 674d401f0000: ")) << truncated.error();
    EXPECT_NE(truncated.error().find("seq_parameter_set_id"), std::string::npos)
        << truncated.error();

    ByteVec big_pps(70000, 0x55);
    big_pps[0] = 0x68;
    auto big = parse(sps_nal({}), big_pps);
    EXPECT_EQ(big.error(), "PPS NAL is 70000 bytes long; must fit in u16");
    EXPECT_TRUE(parse(sps_nal({}), big_pps, false, true).has_value());  // no limit with start codes
    ByteVec big_sps = sps_nal({});
    big_sps.resize(65536, 0);
    big_sps.back() = 0x80;
    EXPECT_EQ(parse(big_sps, pps_nal()).error(), "SPS NAL is 65536 bytes long; must fit in u16");
}

TEST(ParseSpsAndPps, TrailingDataWarnsOncePerStream) {
    LogCapture logs("warn");
    SpsFields s;
    s.after_trailing = {0x80};
    const ByteVec sps = sps_nal(s);
    auto first = parse(sps, pps_nal());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->sps_trailing_data_logged);
    EXPECT_EQ(logs.count("Ignoring trailing data in SPS 67"), 1u);
    EXPECT_EQ(logs.count("will not log about trailing data again for this stream."), 1u);
    auto second = parse(sps, pps_nal(), first->sps_trailing_data_logged);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->sps_trailing_data_logged);
    EXPECT_EQ(logs.count("Ignoring trailing data"), 1u);
    auto clean = parse(sps_nal({}), pps_nal());
    EXPECT_FALSE(clean->sps_trailing_data_logged);
}

TEST(ParseFormatSpecificParams, SpropParameterSets) {
    const ByteVec sps = sps_nal({});
    const ByteVec pps = pps_nal();
    const std::string sprop = b64(sps) + "," + b64(pps);
    ByteVec both = {0, 0, 0, 1};
    both.insert(both.end(), sps.begin(), sps.end());
    both.insert(both.end(), {0, 0, 0, 1});
    both.insert(both.end(), pps.begin(), pps.end());
    ByteVec sei = {0x06, 0x05, 0x01, 0x80};
    ByteVec bad_header = sps;
    bad_header[0] |= 0x80;

    struct Case {
        std::string fmtp;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"packetization-mode=1;sprop-parameter-sets=" + sprop, ""},
        {"packetization-mode=1; sprop-parameter-sets=" + sprop + "; profile-level-id=4D401F", ""},
        // Cameras end the list with ";" or repeat it: the empty pieces carry nothing.
        {"packetization-mode=1;sprop-parameter-sets=" + sprop + ";", ""},
        {"packetization-mode=1;;sprop-parameter-sets=" + sprop + "; ;", ""},
        {"sprop-parameter-sets=" + sprop + ",", ""},
        {"sprop-parameter-sets=" + b64(both), ""},
        {"sprop-parameter-sets=AAAA;sprop-parameter-sets=" + sprop, ""},  // the last one counts
        {"packetization-mode;sprop-parameter-sets=" + sprop, "key without value"},
        {"packetization-mode=1", "no sprop-parameter-sets in H.264 format-specific-params"},
        {"Sprop-parameter-sets=" + sprop,
         "no sprop-parameter-sets in H.264 format-specific-params"},
        {"sprop-parameter-sets=" + b64(sps) + ",a*b=",
         "bad sprop-parameter-sets: invalid base64 encoding in NAL: a*b="},
        {"sprop-parameter-sets=" + b64(sps) + "," + b64(sps),
         "multiple SPSs are currently unsupported"},
        {"sprop-parameter-sets=" + b64(pps) + "," + b64(pps),
         "multiple PPSs are currently unsupported"},
        {"sprop-parameter-sets=" + sprop + "," + b64(sei),
         "bad sprop-parameter-sets: unexpected non-SPS/PPS NAL: 06050180"},
        {"sprop-parameter-sets=" + b64(bad_header),
         "bad sprop-parameter-sets: bad header in NAL: e7"},
        {"sprop-parameter-sets=" + b64(pps), "bad sprop-parameter-sets: no sps"},
        {"sprop-parameter-sets=" + b64(sps), "bad sprop-parameter-sets: no pps"},
        {"sprop-parameter-sets=" + b64({0, 0, 2}), "forbidden sequence 00 00 02 in NAL"},
        {"sprop-parameter-sets=", "bad sprop-parameter-sets: no sps"},
    };
    for (const auto& c : cases) {
        auto p = parse_format_specific_params(c.fmtp);
        if (c.error.empty()) {
            ASSERT_TRUE(p.has_value()) << c.fmtp << ": " << p.error();
            EXPECT_EQ(ByteVec(p->sps_nal.begin(), p->sps_nal.end()), sps) << c.fmtp;
            EXPECT_EQ(ByteVec(p->pps_nal.begin(), p->pps_nal.end()), pps) << c.fmtp;
            EXPECT_EQ(p->video_parameters.pixel_dimensions, (telvik::codec::Dimensions{1280, 720}));
        } else {
            ASSERT_FALSE(p.has_value()) << c.fmtp;
            EXPECT_TRUE(p.error().starts_with(c.error)) << c.fmtp << ": " << p.error();
        }
    }
}

TEST(ToBytes, JoinsHeaderAndPieces) {
    const std::vector<platform::Bytes> pieces = {bytes_of({1, 2}), bytes_of({}), bytes_of({3})};
    auto b = telvik::codec::h264::to_bytes(0x67, 4, pieces);
    EXPECT_EQ(ByteVec(b.begin(), b.end()), (ByteVec{0x67, 1, 2, 3}));
}

// Real libx264 streams: the SDP's sprop-parameter-sets and the in-band SPS/PPS give what
// ffprobe and trace_headers report, and an avcC that is the prefix of ffmpeg's own record.
TEST(H264Fixtures, ParametersMatchFfprobeAndTraceHeaders) {
    const auto expected = nlohmann::json::parse(read_file(fixture_path("expected.json")));
    ASSERT_GE(expected["variants"].size(), 9u);
    for (const auto& v : expected["variants"]) {
        const std::string name = v["name"];
        const auto nals = split_nals(read_file(fixture_path(v["source"])));
        std::optional<ByteVec> sps, pps;
        for (const auto& n : nals) {
            if ((n[0] & 0x1F) == 7 && !sps)
                sps = n;
            if ((n[0] & 0x1F) == 8 && !pps)
                pps = n;
        }
        ASSERT_TRUE(sps && pps) << name;
        auto p = parse(*sps, *pps);
        ASSERT_TRUE(p.has_value()) << name << ": " << p.error();
        const auto& vp = p->video_parameters;
        EXPECT_EQ(vp.pixel_dimensions.first, v["width"].get<int>()) << name;
        EXPECT_EQ(vp.pixel_dimensions.second, v["height"].get<int>()) << name;
        EXPECT_EQ(vp.coded_pixel_dimensions.first, v["coded_width"].get<int>()) << name;
        EXPECT_EQ(vp.coded_pixel_dimensions.second, v["coded_height"].get<int>()) << name;
        EXPECT_EQ(vp.rfc6381_codec, v["codec"].get<std::string>()) << name;
        if (v["pixel_aspect_ratio"].is_null()) {
            EXPECT_FALSE(vp.pixel_aspect_ratio.has_value()) << name;
        } else {
            ASSERT_TRUE(vp.pixel_aspect_ratio.has_value()) << name;
            EXPECT_EQ(vp.pixel_aspect_ratio->first, v["pixel_aspect_ratio"][0].get<std::uint32_t>())
                << name;
            EXPECT_EQ(vp.pixel_aspect_ratio->second,
                      v["pixel_aspect_ratio"][1].get<std::uint32_t>())
                << name;
            // ffprobe's sample_aspect_ratio is the same ratio.
            const std::string sar = v["ffprobe"]["sample_aspect_ratio"];
            const auto colon = sar.find(':');
            const std::uint64_t a = std::stoul(sar.substr(0, colon)),
                                b = std::stoul(sar.substr(colon + 1));
            EXPECT_EQ(a * vp.pixel_aspect_ratio->second, b * vp.pixel_aspect_ratio->first) << name;
        }
        ASSERT_TRUE(vp.frame_rate.has_value()) << name;
        EXPECT_EQ(vp.frame_rate->first, v["frame_rate"][0].get<std::uint32_t>()) << name;
        EXPECT_EQ(vp.frame_rate->second, v["frame_rate"][1].get<std::uint32_t>()) << name;
        {
            // ffprobe's r_frame_rate is the inverse ratio.
            const std::string r = v["ffprobe"]["r_frame_rate"];
            const auto slash = r.find('/');
            const std::uint64_t num = std::stoul(r.substr(0, slash)),
                                den = std::stoul(r.substr(slash + 1));
            EXPECT_EQ(num * vp.frame_rate->first, den * vp.frame_rate->second) << name;
        }
        // ffmpeg's own record (from an MP4 remux) keeps a zero byte that ends a NAL unit before
        // a 4-byte start code and adds the high-profile extension; compare field by field.
        const std::string hex = v["ffmpeg_avcc"];
        ByteVec theirs;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            theirs.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const ByteVec ours(vp.extra_data.begin(), vp.extra_data.end());
        ASSERT_EQ(ours.size(), 11 + sps->size() + pps->size()) << name;
        EXPECT_EQ(ByteVec(ours.begin(), ours.begin() + 6),
                  ByteVec(theirs.begin(), theirs.begin() + 6))
            << name;
        auto unit = [](const ByteVec& rec, std::size_t at) {
            const std::size_t n = std::size_t{rec.at(at)} << 8 | rec.at(at + 1);
            ByteVec u(rec.begin() + at + 2, rec.begin() + at + 2 + n);
            while (!u.empty() && u.back() == 0)
                u.pop_back();
            return std::pair{u, at + 2 + n};
        };
        auto [our_sps, our_next] = unit(ours, 6);
        auto [their_sps, their_next] = unit(theirs, 6);
        EXPECT_EQ(our_sps, their_sps) << name;
        EXPECT_EQ(ours.at(our_next), 1) << name;
        EXPECT_EQ(theirs.at(their_next), 1) << name;
        EXPECT_EQ(unit(ours, our_next + 1).first, unit(theirs, their_next + 1).first) << name;
        EXPECT_EQ(unit(ours, our_next + 1).second, ours.size()) << name;

        // The same parameters come from a sprop-parameter-sets text.
        auto from_sdp = parse_format_specific_params(
            "packetization-mode=1;sprop-parameter-sets=" + b64(*sps) + "," + b64(*pps) + ";");
        ASSERT_TRUE(from_sdp.has_value()) << name;
        EXPECT_EQ(from_sdp->video_parameters, vp) << name;
    }
}

}  // namespace
}  // namespace h264_params_test
