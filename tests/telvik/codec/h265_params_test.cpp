// H.265 syntax and parameters: NAL headers, VUI, reference picture sets, scaling lists, SPS and
// PPS, the format-specific parameters, hvcC; and the parameters of real libx265 streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h265.hpp"
#include "codec/h265/nal.hpp"
#include "codec/h265/record.hpp"
#include "h265_support.hpp"
#include "platform/error.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace h265_params_test {
namespace {

using namespace h265_test;
using namespace telvik::codec::h265;
using h264_test::b64;

// A tolerant reader over raw RBSP bytes (no header, no emulation prevention).
struct Bits {
    ByteVec data;
    bool trailing = false;
    nal::Reader reader() {
        return nal::Reader(nal::BodyReader(telvik::codec::rbsp::RbspByteReader(data)), trailing);
    }
};

std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b)
        out += fmt::format("{:02x}", c);
    return out;
}

TEST(H265Nal, HeadersAndSplit) {
    struct Case {
        ByteVec bytes;
        std::string error;  // empty: fine
    };
    const Case cases[] = {
        {{}, "NAL unit too short"},
        {{0x40}, "NAL unit too short"},
        {{0x80, 0x01}, "forbidden zero bit is set in NAL header 0x8001"},
        {{0x40, 0x00}, "zero temporal_id_plus1 in NAL header 0x4000"},
        {{0x80, 0x00}, "forbidden zero bit is set in NAL header 0x8000"},
        {{0x42, 0x01}, ""},
    };
    for (const auto& c : cases) {
        auto r = nal::split(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value());
            EXPECT_FALSE(r->second.read_bool("x").has_value());  // empty body
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    auto sps = nal::Header::create(0x42, 0x01);
    EXPECT_EQ(sps->unit_type(), nal::UnitType::SpsNut);
    EXPECT_EQ(sps->nuh_layer_id(), 0);
    auto trail = nal::Header::create(0x01, 0xF9);
    EXPECT_EQ(trail->unit_type(), nal::UnitType::TrailN);
    EXPECT_EQ(trail->nuh_layer_id(), 63);
    EXPECT_EQ(trail->nuh_temporal_id_plus1(), 1);
    EXPECT_EQ(nal::Header::create(0x40, 0x01)->debug(),
              "Header { unit_type: VpsNut, nuh_layer_id: 0, nuh_temporal_id_plus1: 1 }");
    EXPECT_EQ(nal::unit_type_from_value(63).value(), nal::UnitType::Unspec63);
    EXPECT_EQ(nal::unit_type_from_value(64).error().text, "NAL 0x40 is out of range");
    EXPECT_EQ(nal::name(nal::UnitType::PrefixSeiNut), "PrefixSeiNut");
    EXPECT_EQ(nal::Error{"a\"b"}.debug(), "Error(\"a\\\"b\")");

    // The split reader drops emulation-prevention bytes.
    const ByteVec body = {0x40, 0x01, 0x25, 0x01, 0x00, 0x00, 0x03, 0x00, 0x80};
    auto s = nal::split(body);
    ASSERT_TRUE(s.has_value());
    ByteVec read;
    for (int i = 0; i < 6; ++i)
        read.push_back(*s->second.read_u8(8, "b"));
    EXPECT_EQ(read, (ByteVec{0x25, 0x01, 0x00, 0x00, 0x00, 0x80}));
    EXPECT_FALSE(s->second.read_bool("b").has_value());
}

TEST(H265Vui, AspectRatiosTimingAndRestrictions) {
    struct Ar {
        std::uint8_t idc;
        std::uint16_t w, h;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> expect;
    };
    const Ar ars[] = {
        {1, 0, 0, {{1, 1}}},       {13, 0, 0, {{160, 99}}},   {0, 0, 0, std::nullopt},
        {17, 0, 0, std::nullopt},  {254, 0, 0, std::nullopt}, {255, 4, 3, {{4, 3}}},
        {255, 0, 3, std::nullopt},
    };
    for (const auto& a : ars)
        EXPECT_EQ((nal::AspectRatioInfo{a.idc, a.w, a.h}.get()), a.expect) << int(a.idc);

    {  // every presence flag 0: exactly 10 bits, nothing kept
        Bits b{BitWriter().put(10, 0).put(6, 0x2A).bytes()};
        auto r = b.reader();
        auto v = nal::VuiParameters::from_bits(r, 0);
        ASSERT_TRUE(v.has_value());
        EXPECT_FALSE(v->aspect_ratio_info || v->timing_info || v->bitstream_restriction);
        EXPECT_EQ(*r.read_u8(6, "rest"), 0x2A);
    }
    {  // HRD with both HRD flags 0 and fixed_pic_rate_general_flag 1
        Bits b{BitWriter()
                   .put(32, 1)  // no 00 00 03 in the data: the reader drops those
                   .put(32, 30000)
                   .flag(false)   // poc proportional
                   .flag(true)    // hrd present
                   .flag(false)   // nal hrd
                   .flag(false)   // vcl hrd
                   .flag(true)    // fixed_pic_rate_general_flag
                   .ue(0)         // elemental_duration_in_tc_minus1
                   .ue(0)         // cpb count minus 1
                   .put(5, 0x15)  // what follows
                   .bytes()};
        auto r = b.reader();
        auto t = nal::VuiTimingInfo::from_bits(r, 0);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->vui_num_units_in_tick, 1u);
        EXPECT_EQ(t->vui_time_scale, 30000u);
        EXPECT_EQ(*r.read_u8(5, "rest"), 0x15);
    }
    {  // data ending inside the HRD parameters names the element: the zero bits after the
       // present flag are two absent HRD kinds, three flags, then a CPB count cut short
        Bits b{BitWriter().put(32, 1).put(32, 25).flag(false).flag(true).bytes()};
        auto r = b.reader();
        auto t = nal::VuiTimingInfo::from_bits(r, 0);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().text, "BitReaderError { element: \"nb_cpb\", kind: EndOfData }");
    }
    {  // a huge CPB count reads until the data runs out, without allocating for it
        BitWriter w;
        w.put(32, 1).put(32, 25).flag(false).flag(true).flag(true).flag(false).flag(false);
        w.put(4, 0).put(4, 0).put(15, 0);       // scales and lengths
        w.flag(false).flag(false).flag(false);  // not fixed, not within CVS, low_delay 0
        w.ue(0xFFFFFFFEull);                    // nb_cpb
        Bits b{w.bytes()};
        auto r = b.reader();
        auto t = nal::VuiTimingInfo::from_bits(r, 0);
        ASSERT_FALSE(t.has_value());
        EXPECT_NE(t.error().text.find("EndOfData"), std::string::npos) << t.error().text;
    }
    for (std::uint32_t idc : {4095u, 4096u}) {
        Bits b{BitWriter().put(3, 0).ue(idc).ue(0).ue(0).ue(0).ue(0).bytes()};
        auto r = b.reader();
        auto br = nal::BitstreamRestriction::from_bits(r);
        if (idc == 4095) {
            ASSERT_TRUE(br.has_value());
            EXPECT_EQ(br->min_spatial_segmentation_idc, 4095);
        } else {
            EXPECT_EQ(br.error().text, "min_spatial_segmentation_idc must be less than 4096");
        }
    }
}

TEST(H265Rps, ExplicitAndPredictedSets) {
    using Views = std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>;
    auto views = [](const nal::ShortTermRefPicSet& s) {
        auto [n, p] = s.delta_pocs();
        return Views{{n.begin(), n.end()}, {p.begin(), p.end()}};
    };
    // First set: negatives from deltas 0 and 1, one positive from delta 0.
    BitWriter w;
    w.ue(2).ue(1).ue(0).flag(true).ue(1).flag(true).ue(0).flag(true);
    // Second set predicted from it: deltaRps -1, all four used_by_curr_pic_flag 1.
    w.flag(true).flag(true).ue(0).flag(true).flag(true).flag(true).flag(true);
    Bits b{w.bytes()};
    auto r = b.reader();
    auto first = nal::ShortTermRefPicSet::from_bits(r, nullptr);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(views(*first), (Views{{-1, -3}, {1}}));
    auto second = nal::ShortTermRefPicSet::from_bits(r, &*first);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(views(*second), (Views{{-1, -2, -4}, {}}));

    struct Case {
        ByteVec bits;
        std::string error;
    };
    auto explicit_set = [](std::uint32_t neg, std::uint32_t pos, std::uint32_t delta) {
        BitWriter w;
        w.ue(neg).ue(pos);
        for (std::uint32_t i = 0; i < neg + pos; ++i)
            w.ue(delta).flag(true);
        return w.bytes();
    };
    const Case cases[] = {
        {explicit_set(16, 0, 0), ""},
        {explicit_set(16, 1, 0), "NumDeltaPocs must be in [0, 16]"},
        {explicit_set(1, 0, 32767), ""},
        {explicit_set(1, 0, 32768), "delta_poc_s0_minus1 must be in [0, 2^15 - 1]"},
        {explicit_set(0, 1, 32768), "delta_poc_s1_minus1 must be in [0, 2^15 - 1]"},
        // The first set never reads inter_ref_pic_set_prediction_flag: a leading 1 bit is
        // num_negative_pics 0.
        {BitWriter().flag(true).flag(true).bytes(), ""},
    };
    for (const auto& c : cases) {
        Bits cb{c.bits};
        auto cr = cb.reader();
        auto s = nal::ShortTermRefPicSet::from_bits(cr, nullptr);
        if (c.error.empty()) {
            EXPECT_TRUE(s.has_value()) << s.error().text;
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().text, c.error);
        }
    }
    {  // prediction bounds
        nal::ShortTermRefPicSet full;
        full.num_negative_pics = 16;
        for (int i = 0; i < 16; ++i)
            full.delta_poc_values[i] = -(i + 1);
        BitWriter pw;
        pw.flag(true).flag(true).ue(0);  // deltaRps -1: 16 shifted ones plus -1 itself
        for (int j = 0; j <= 16; ++j)
            pw.flag(true);
        Bits pb{pw.bytes()};
        auto pr = pb.reader();
        EXPECT_EQ(nal::ShortTermRefPicSet::from_bits(pr, &full).error().text,
                  "num_negative_pics must be less than 16");
        Bits big{BitWriter().flag(true).flag(false).ue(32768).bytes()};
        auto br = big.reader();
        EXPECT_EQ(nal::ShortTermRefPicSet::from_bits(br, &full).error().text,
                  "abs_delta_rps_minus1 must be in [0, 2^15 - 1]");
        nal::ShortTermRefPicSet pos;
        pos.num_positive_pics = 16;
        for (int i = 0; i < 16; ++i)
            pos.delta_poc_values[i] = i + 1;
        BitWriter qw;
        qw.flag(true).flag(false).ue(0);  // deltaRps +1
        for (int j = 0; j <= 16; ++j)
            qw.flag(true);
        Bits qb{qw.bytes()};
        auto qr = qb.reader();
        EXPECT_EQ(nal::ShortTermRefPicSet::from_bits(qr, &pos).error().text,
                  "NumDeltaPocs must be less than or equal to 16");
    }
}

TEST(H265ScalingListAndWindow, BitsRead) {
    BitWriter w;
    for (int i = 0; i < 20; ++i)
        w.flag(false).ue(0);
    w.put(3, 5);
    Bits b{w.bytes()};
    auto r = b.reader();
    ASSERT_TRUE(nal::ScalingListData::from_bits(r).has_value());
    EXPECT_EQ(*r.read_u8(3, "rest"), 5);

    // Explicit lists: a delta coefficient that fails to read is not reported.
    BitWriter e;
    e.flag(true);  // sizeId 0 matrixId 0: 16 coefficients
    for (int i = 0; i < 16; ++i)
        e.se(-3);
    for (int i = 0; i < 19; ++i)
        e.flag(false).ue(1);
    Bits eb{e.bytes()};
    auto er = eb.reader();
    EXPECT_TRUE(nal::ScalingListData::from_bits(er).has_value());

    Bits cw{BitWriter().put(4, 0xF).put(4, 0xA).bytes()};
    auto cr = cw.reader();
    auto win = nal::ConformanceWindow::from_bits(cr);
    ASSERT_TRUE(win.has_value());
    EXPECT_EQ(win->bottom_offset, 0u);
    EXPECT_EQ(*cr.read_u8(4, "rest"), 0xA);
}

platform::Expected<nal::Sps, nal::Error> parse_sps(const ByteVec& nal_bytes,
                                                   bool* trailing = nullptr) {
    static bool unused;
    auto s = nal::split(nal_bytes);
    if (!s)
        return std::unexpected(s.error());
    return nal::Sps::from_bits(nal::Reader(std::move(s->second), trailing ? *trailing : unused));
}

platform::Expected<nal::Pps, nal::Error> parse_pps(const ByteVec& nal_bytes,
                                                   bool* trailing = nullptr) {
    static bool unused;
    auto s = nal::split(nal_bytes);
    return nal::Pps::from_bits(nal::Reader(std::move(s->second), trailing ? *trailing : unused));
}

TEST(H265Sps, CodecStringsDimensionsAndRanges) {
    auto sps = parse_sps(sps_nal());
    ASSERT_TRUE(sps.has_value()) << sps.error().text;
    EXPECT_EQ(sps->rfc6381_codec(), "hvc1.1.6.L93.B0");

    struct CodecCase {
        std::array<std::uint8_t, 11> profile;
        std::string expect;
    };
    const CodecCase codecs[] = {
        {{0x62, 0x20, 0, 0, 0, 0x90, 0, 0, 0, 0, 0x01}, "hvc1.A2.4.H93.90.00.00.00.00.01"},
        {{0x01, 0x60, 0, 0, 0, 0x00, 0, 0, 0, 0, 0}, "hvc1.1.6.L93.00"},
        {{0x01, 0x60, 0, 0, 0, 0x90, 0, 0x12, 0, 0, 0}, "hvc1.1.6.L93.90.00.12"},
    };
    for (const auto& c : codecs) {
        nal::Sps s = *sps;
        s.profile = c.profile;
        EXPECT_EQ(s.rfc6381_codec(), c.expect);
    }

    struct DimCase {
        std::uint8_t chroma;
        std::uint32_t w, h;
        std::optional<nal::ConformanceWindow> win;
        std::string expect;  // "w h cw ch" or the error
    };
    const DimCase dims[] = {
        {1, 1920, 1088, nal::ConformanceWindow{0, 0, 0, 4}, "1920 1080 1920 1088"},
        {0, 1920, 1088, nal::ConformanceWindow{0, 0, 0, 4}, "1920 1084 1920 1088"},
        {2, 1280, 720, nal::ConformanceWindow{1, 0, 0, 1}, "1278 719 1280 720"},
        {1, 1920, 1080, std::nullopt, "1920 1080 1920 1080"},
        {1, 65536, 1080, std::nullopt, "bad pic_width_in_luma_samples"},
        {1, 1920, 65536, std::nullopt, "bad pic_height_in_luma_samples"},
        {1, 1920, 1080, nal::ConformanceWindow{0, 0, 0, 541}, "bad conformance window"},
        {1, 1920, 1080, nal::ConformanceWindow{0xFFFFFFFF, 1, 0, 0}, "bad conformance window"},
    };
    for (const auto& d : dims) {
        nal::Sps s = *sps;
        s.chroma_format_idc = d.chroma;
        s.pic_width_in_luma_samples = d.w;
        s.pic_height_in_luma_samples = d.h;
        s.conformance_window = d.win;
        auto r = s.all_pixel_dimensions();
        const std::string got =
            r ? fmt::format("{} {} {} {}", r->width, r->height, r->coded_width, r->coded_height)
              : r.error();
        EXPECT_EQ(got, d.expect);
    }

    struct ParseCase {
        SpsFields fields;
        std::string error;
    };
    const ParseCase parses[] = {
        {SpsFields{.max_sub_layers_minus1 = 6}, ""},
        {SpsFields{.max_sub_layers_minus1 = 7}, "sps_max_sub_layers_minus1 must be in [0, 6]"},
        {SpsFields{.chroma_format_idc = 4}, "chroma_format_idc must be in [0, 3]"},
        {SpsFields{.bit_depth_luma_minus8 = 9}, "bit_depth_luma_minus8 must be in [0, 8]"},
        {SpsFields{.extension_4bits = 1}, "sps_extension_4bits unimplemented"},
    };
    for (const auto& p : parses) {
        auto r = parse_sps(sps_nal(p.fields));
        if (p.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, p.error);
        }
    }
    // A truncated SPS names the element that ran out.
    ByteVec cut = sps_nal();
    cut.resize(15);
    auto r = parse_sps(cut);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("BitReaderError { element: \""), std::string::npos);
}

TEST(H265Pps, ExtensionsAndTrailingData) {
    bool trailing = false;
    auto plain = parse_pps(pps_nal(), &trailing);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_FALSE(trailing);
    auto tiles = parse_pps(pps_nal({.tiles = true, .entropy_coding_sync = true}));
    ASSERT_TRUE(tiles.has_value()) << tiles.error().text;
    EXPECT_TRUE(tiles->tiles_enabled_flag && tiles->entropy_coding_sync_enabled_flag);
    EXPECT_TRUE(parse_pps(pps_nal({.extension_flags = std::array<bool, 4>{}})).has_value());
    EXPECT_EQ(parse_pps(pps_nal({.extension_flags = std::array<bool, 4>{true, false, false, true}}))
                  .error()
                  .text,
              "pps_range_extension_flag unimplemented");
    EXPECT_EQ(
        parse_pps(pps_nal({.extension_flags = std::array<bool, 4>{false, false, false, true}}))
            .error()
            .text,
        "pps_scc_extension_flag unimplemented");
    EXPECT_TRUE(parse_pps(pps_nal({.trailing_junk = true}), &trailing).has_value());
    EXPECT_TRUE(trailing);
}

TEST(H265Parameters, FormatSpecificParams) {
    const std::string vps = b64(vps_nal()), sps = b64(sps_nal()), pps = b64(pps_nal());
    const std::string good =
        "profile-id=1; sprop-vps=" + vps + "; sprop-sps=" + sps + "; sprop-pps=" + pps;
    struct Case {
        std::string fmtp;
        std::string error;
    };
    const Case cases[] = {
        {good, ""},
        {good + ";tx-mode=SRST", ""},
        {"profile-id=1;sprop-vps=" + vps + ";sprop-sps=" + sps, "no pps"},
        {"sprop-sps=" + sps + ";sprop-pps=" + pps, "no vps"},
        {good + ";", "key  without value"},
        {good + ";tx-mode=MRST", "unsupported/unexpected tx-mode MRST; expected SRST"},
        {good + ";sprop-sps=" + sps, "multiple sprop-sps parameters"},
        {"sprop-vps=;" + good, "bad parameter sprop-vps: empty NAL"},
        {"sprop-sps=" + sps + "," + sps + ";sprop-vps=" + vps + ";sprop-pps=" + pps,
         "bad parameter sprop-sps: NAL has invalid base64 encoding: not canonical standard "
         "Base64"},
        {"sprop-vps=" + vps + ";sprop-sps=" + vps + ";sprop-pps=" + pps, "SPS NAL is not SPS"},
    };
    for (const auto& c : cases) {
        auto r = parse_format_specific_params(c.fmtp);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.fmtp << ": " << r.error();
            EXPECT_EQ(r->video_parameters.rfc6381_codec, "hvc1.1.6.L93.B0");
        } else {
            ASSERT_FALSE(r.has_value()) << c.fmtp;
            EXPECT_EQ(r.error(), c.error) << c.fmtp;
        }
    }
}

TEST(H265Parameters, DecoderConfigurationRecord) {
    const ByteVec vps = vps_nal(), sps = sps_nal(), pps = pps_nal();
    auto p = InternalParameters::parse_vps_sps_pps(vps, sps, pps, false, false);
    ASSERT_TRUE(p.has_value()) << p.error();
    const auto& extra = p->video_parameters.extra_data;
    EXPECT_EQ(hex(extra.span().subspan(0, 28)),
              "010160000000b00000000000"
              "5df000fcfdf8f800000f03a00001" +
                  fmt::format("{:04x}", vps.size()));
    EXPECT_EQ(extra.size(), 38 + vps.size() + sps.size() + pps.size());
    EXPECT_EQ(ByteVec(p->sps_nal.begin(), p->sps_nal.end()), sps);
    EXPECT_EQ(p->video_parameters.pixel_dimensions, (telvik::codec::Dimensions{1920, 1088}));
    EXPECT_FALSE(p->video_parameters.frame_rate.has_value());

    // min_spatial_segmentation_idc with the two PPS flags decides parallelismType.
    struct Case {
        PpsSpec pps;
        std::string bytes13_15;
    };
    const Case cases[] = {
        {{.tiles = true}, "f123fe"},
        {{.entropy_coding_sync = true}, "f123ff"},
        {{.tiles = true, .entropy_coding_sync = true}, "f123fc"},
        {{}, "f123fd"},
    };
    const ByteVec restricted =
        sps_nal({.vui = true, .timing = std::pair{1u, 30u}, .min_spatial_segmentation_idc = 0x123});
    for (const auto& c : cases) {
        auto q =
            InternalParameters::parse_vps_sps_pps(vps, restricted, pps_nal(c.pps), false, false);
        ASSERT_TRUE(q.has_value()) << q.error();
        EXPECT_EQ(hex(q->video_parameters.extra_data.span().subspan(13, 3)), c.bytes13_15);
        EXPECT_EQ(q->video_parameters.frame_rate, (telvik::codec::Ratio{1, 30}));
    }

    // The start-code form; the NAL views cover exactly the sets.
    auto s = InternalParameters::parse_vps_sps_pps(vps, sps, pps, false, true);
    ASSERT_TRUE(s.has_value());
    ByteVec expect;
    for (const auto* n : {&vps, &sps, &pps}) {
        expect.insert(expect.end(), {0, 0, 0, 1});
        expect.insert(expect.end(), n->begin(), n->end());
    }
    EXPECT_EQ(ByteVec(s->video_parameters.extra_data.begin(), s->video_parameters.extra_data.end()),
              expect);
    EXPECT_EQ(ByteVec(s->sps_nal.begin(), s->sps_nal.end()), sps);

    // A set too long for the record's 16-bit length; fine in start-code form.
    ByteVec big_pps = pps;
    big_pps.resize(70000, 0);
    EXPECT_EQ(InternalParameters::parse_vps_sps_pps(vps, sps, big_pps, false, false).error(),
              "nalUnitLength must fit in u16");

    // Trailing data in both SPS and PPS warns once, and never again with the returned flag.
    h264_test::LogCapture log("warn");
    auto t = InternalParameters::parse_vps_sps_pps(vps, sps_nal({.trailing_junk = true}),
                                                   pps_nal({.trailing_junk = true}), false, false);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_TRUE(t->trailing_data_logged);
    auto again = InternalParameters::parse_vps_sps_pps(
        vps, sps_nal({.trailing_junk = true}), pps_nal({.trailing_junk = true}), true, false);
    ASSERT_TRUE(again.has_value());
    const std::string all = log.all();
    EXPECT_NE(all.find("Ignoring trailing data in SPS"), std::string::npos) << all;
    EXPECT_EQ(all.find("Ignoring trailing data in PPS"), std::string::npos) << all;
    EXPECT_EQ(all.find("Ignoring trailing data in SPS", all.find("Ignoring") + 1),
              std::string::npos)
        << all;
}

// Real libx265 streams: the parameters from their in-band sets match what ffprobe, the
// trace_headers filter, ffmpeg's MP4 muxer and GStreamer report.
TEST(H265Fixtures, ParametersMatchTheToolsReports) {
    const auto exp = expected();
    ASSERT_GE(exp["variants"].size(), 6u);
    for (const auto& v : exp["variants"]) {
        const std::string name = v["name"];
        SCOPED_TRACE(name);
        const auto nals = h264_test::split_nals(h264_test::read_file(fixture_path(v["source"])));
        std::optional<ByteVec> vps, sps, pps;
        for (const auto& n : nals) {
            const int t = (n[0] >> 1) & 0x3F;
            auto& slot = t == 32 ? vps : t == 33 ? sps : t == 34 ? pps : vps;
            if ((t >= 32 && t <= 34) && !slot)
                slot = n;
        }
        ASSERT_TRUE(vps && sps && pps);
        auto p = InternalParameters::parse_vps_sps_pps(*vps, *sps, *pps, false, false);
        ASSERT_TRUE(p.has_value()) << p.error();
        const auto& vp = p->video_parameters;
        EXPECT_EQ(vp.pixel_dimensions.first, v["width"].get<int>());
        EXPECT_EQ(vp.pixel_dimensions.second, v["height"].get<int>());
        EXPECT_EQ(vp.coded_pixel_dimensions.first, v["coded_width"].get<int>());
        EXPECT_EQ(vp.coded_pixel_dimensions.second, v["coded_height"].get<int>());
        EXPECT_EQ(vp.rfc6381_codec, v["gst_codec"].get<std::string>());
        ASSERT_TRUE(vp.frame_rate.has_value());
        EXPECT_EQ(vp.frame_rate->first, v["frame_rate"][0].get<std::uint32_t>());
        EXPECT_EQ(vp.frame_rate->second, v["frame_rate"][1].get<std::uint32_t>());
        ASSERT_TRUE(vp.pixel_aspect_ratio.has_value());
        EXPECT_EQ(vp.pixel_aspect_ratio->first, v["pixel_aspect_ratio"][0].get<std::uint32_t>());
        EXPECT_EQ(vp.pixel_aspect_ratio->second, v["pixel_aspect_ratio"][1].get<std::uint32_t>());
        std::string ffmpeg = v["ffmpeg_hvcc"];
        const std::string ours = hex(vp.extra_data.span());
        if (v["sps_max_sub_layers_minus1"].get<int>() > 0) {
            // ffmpeg 5.1 misreads the HRD parameters of this stream and then finds a bitstream
            // restriction that trace_headers shows is absent (bitstream_restriction_flag 0):
            // min_spatial_segmentation_idc 0, parallelismType 0.
            EXPECT_EQ(ours.substr(26, 6), "f000fc");
            ffmpeg.replace(26, 6, "f000fc");
        }
        EXPECT_EQ(ours, ffmpeg);
        EXPECT_EQ(vp.extra_data[21] >> 3, v["sps_max_sub_layers_minus1"].get<int>() + 1);
    }
}

}  // namespace
}  // namespace h265_params_test
