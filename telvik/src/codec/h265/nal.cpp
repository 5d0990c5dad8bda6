#include "codec/h265/nal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "codec/h264_reader.hpp"
#include "platform/error.hpp"
#include "telvik/format.hpp"

namespace telvik::codec::h265::nal {

namespace {

Error to_error(const rbsp::BitReaderError& e) {
    return Error{e.debug()};
}
Error to_error(Error e) {
    return e;
}
std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error{std::move(text)});
}

// Assigns the value of a reader (or parser) result to `var`, or returns its failure as Error.
#define H265_TRY(var, expr)                                  \
    auto var##_res = (expr);                                 \
    if (!var##_res)                                          \
        return std::unexpected(to_error(var##_res.error())); \
    auto var = *var##_res
#define H265_TRY_VOID(expr)                                 \
    do {                                                    \
        auto res_ = (expr);                                 \
        if (!res_)                                          \
            return std::unexpected(to_error(res_.error())); \
    } while (0)

constexpr std::array<std::string_view, 64> kUnitTypeNames = {
    "TrailN",    "TrailR",    "TsaN",      "TsaR",         "StsaN",        "StsaR",
    "RadlN",     "RadlR",     "RaslN",     "RaslR",        "RsvVclN10",    "RsvVclR11",
    "RsvVclN12", "RsvVclR13", "RsvVclN14", "RsvVclR15",    "BlaWLp",       "BlaWRadl",
    "BlaNLp",    "IdrWRadl",  "IdrNLp",    "CraNut",       "RsvIrapVcl22", "RsvIrapVcl23",
    "RsvVcl24",  "RsvVcl25",  "RsvVcl26",  "RsvVcl27",     "RsvVcl28",     "RsvVcl29",
    "RsvVcl30",  "RsvVcl31",  "VpsNut",    "SpsNut",       "PpsNut",       "AudNut",
    "EosNut",    "EobNut",    "FdNut",     "PrefixSeiNut", "SuffixSeiNut", "RsvNvcl41",
    "RsvNvcl42", "RsvNvcl43", "RsvNvcl44", "RsvNvcl45",    "RsvNvcl46",    "RsvNvcl47",
    "Unspec48",  "Unspec49",  "Unspec50",  "Unspec51",     "Unspec52",     "Unspec53",
    "Unspec54",  "Unspec55",  "Unspec56",  "Unspec57",     "Unspec58",     "Unspec59",
    "Unspec60",  "Unspec61",  "Unspec62",  "Unspec63",
};

}  // namespace

std::string Error::debug() const {
    std::string out = "Error(";
    debug_str(out, text);
    out += ")";
    return out;
}

std::string_view name(UnitType t) {
    return kUnitTypeNames[static_cast<std::uint8_t>(t) & 0x3F];
}

platform::Expected<UnitType, Error> unit_type_from_value(std::uint8_t value) {
    if (value > 63)
        return fail(fmt::format("NAL 0x{:02X} is out of range", value));
    return static_cast<UnitType>(value);
}

platform::Expected<Header, std::string> Header::create(std::uint8_t b0, std::uint8_t b1) {
    if (b0 & 0x80)
        return std::unexpected(
            fmt::format("forbidden zero bit is set in NAL header 0x{:02X}{:02X}", b0, b1));
    if ((b1 & 0x07) == 0)
        return std::unexpected(
            fmt::format("zero temporal_id_plus1 in NAL header 0x{:02X}{:02X}", b0, b1));
    Header h;
    h.bytes_ = {b0, b1};
    return h;
}

std::string Header::debug() const {
    return fmt::format("Header {{ unit_type: {}, nuh_layer_id: {}, nuh_temporal_id_plus1: {} }}",
                       name(unit_type()), nuh_layer_id(), nuh_temporal_id_plus1());
}

platform::Expected<std::pair<Header, BodyReader>, Error> split(std::span<const std::uint8_t> nal) {
    if (nal.size() < 2)
        return fail("NAL unit too short");
    auto h = Header::create(nal[0], nal[1]);
    if (!h)
        return fail(std::move(h.error()));
    return std::pair<Header, BodyReader>{*h, BodyReader(rbsp::RbspByteReader(nal.subspan(2)))};
}

// ---------------------------------------------------------------------------------------------
// VUI.

std::optional<std::pair<std::uint16_t, std::uint16_t>> AspectRatioInfo::get() const {
    if (idc == 255) {
        if (sar_width == 0 || sar_height == 0)
            return std::nullopt;
        return std::pair<std::uint16_t, std::uint16_t>{sar_width, sar_height};
    }
    const auto sar = h264_reader::sample_aspect_ratio(idc);
    if (!sar)
        return std::nullopt;
    return std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(sar->first),
                                                   static_cast<std::uint16_t>(sar->second)};
}

namespace {

platform::Expected<void, Error> sub_layer_hrd_parameters(Reader& r, std::uint64_t cpb_count,
                                                         bool sub_pic) {
    // The count is not bounded: the loop ends when the data does.
    for (std::uint64_t i = 0; i < cpb_count; ++i) {
        H265_TRY_VOID(r.read_ue("bit_rate_value_minus1"));
        H265_TRY_VOID(r.read_ue("cpb_size_value_minus1"));
        if (sub_pic) {
            H265_TRY_VOID(r.read_ue("cpb_size_du_value_minus1"));
            H265_TRY_VOID(r.read_ue("bit_rate_du_value_minus1"));
        }
        H265_TRY_VOID(r.read_bool("cbr_flag"));
    }
    return {};
}

platform::Expected<void, Error> hrd_parameters(Reader& r, std::uint8_t max_sub_layers_minus1) {
    H265_TRY(nal_hrd, r.read_bool("nal_params_present"));
    H265_TRY(vcl_hrd, r.read_bool("vcl_params_present"));
    bool sub_pic = false;
    if (nal_hrd || vcl_hrd) {
        H265_TRY(sp, r.read_bool("subpic_params_present"));
        sub_pic = sp;
        if (sub_pic) {
            H265_TRY_VOID(r.skip(8, "tick_divisor_minus2"));
            H265_TRY_VOID(r.skip(5, "du_cpb_removal_delay_increment_length_minus1"));
            H265_TRY_VOID(r.skip(1, "sub_pic_cpb_params_in_pic_timing_sei_flag"));
            H265_TRY_VOID(r.skip(5, "dpb_output_delay_du_length_minus1"));
        }
        H265_TRY_VOID(r.skip(4, "bit_rate_scale"));
        H265_TRY_VOID(r.skip(4, "cpb_size_scale"));
        if (sub_pic)
            H265_TRY_VOID(r.skip(4, "cpb_size_du_scale"));
        H265_TRY_VOID(r.skip(5, "initial_cpb_removal_delay_length_minus1"));
        H265_TRY_VOID(r.skip(5, "au_cpb_removal_delay_length_minus1"));
        H265_TRY_VOID(r.skip(5, "dpb_output_delay_length_minus1"));
    }
    for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
        H265_TRY(fixed_general, r.read_bool("fixed_pic_rate_general_flag"));
        bool within_cvs = true;
        if (!fixed_general) {
            H265_TRY(w, r.read_bool("fixed_pic_rate_within_cvs_flag"));
            within_cvs = w;
        }
        bool low_delay = false;
        if (within_cvs) {
            H265_TRY_VOID(r.read_ue("elemental_duration_in_tc_minus1"));
        } else {
            H265_TRY(ld, r.read_bool("low_delay"));
            low_delay = ld;
        }
        std::uint64_t cpb_count = 1;
        if (!low_delay) {
            H265_TRY(n, r.read_ue("nb_cpb"));
            cpb_count = std::uint64_t{n} + 1;
        }
        if (nal_hrd)
            H265_TRY_VOID(sub_layer_hrd_parameters(r, cpb_count, sub_pic));
        if (vcl_hrd)
            H265_TRY_VOID(sub_layer_hrd_parameters(r, cpb_count, sub_pic));
    }
    return {};
}

}  // namespace

platform::Expected<VuiTimingInfo, Error> VuiTimingInfo::from_bits(
    Reader& r, std::uint8_t sps_max_sub_layers_minus1) {
    VuiTimingInfo t;
    H265_TRY(units, r.read_u32(32, "vui_num_units_in_tick"));
    H265_TRY(scale, r.read_u32(32, "vui_time_scale"));
    t.vui_num_units_in_tick = units;
    t.vui_time_scale = scale;
    H265_TRY(poc_prop, r.read_bool("vui_poc_proportional_to_timing_flag"));
    if (poc_prop)
        H265_TRY_VOID(r.read_ue("vui_num_ticks_poc_diff_one_minus1"));
    H265_TRY(hrd, r.read_bool("vui_hrd_parameters_present_flag"));
    if (hrd)
        H265_TRY_VOID(hrd_parameters(r, sps_max_sub_layers_minus1));
    return t;
}

platform::Expected<BitstreamRestriction, Error> BitstreamRestriction::from_bits(Reader& r) {
    H265_TRY_VOID(r.read_bool("tiles_fixed_structure_flag"));
    H265_TRY_VOID(r.read_bool("motion_vectors_over_pic_boundaries_flag"));
    H265_TRY_VOID(r.read_bool("restricted_ref_pic_lists_flag"));
    H265_TRY(idc, r.read_ue("min_spatial_segmentation_idc"));
    if (idc > 4095)
        return fail("min_spatial_segmentation_idc must be less than 4096");
    H265_TRY_VOID(r.read_ue("max_bytes_per_pic_denom"));
    H265_TRY_VOID(r.read_ue("max_bits_per_min_cu_denom"));
    H265_TRY_VOID(r.read_ue("log2_max_mv_length_horizontal"));
    H265_TRY_VOID(r.read_ue("log2_max_mv_length_vertical"));
    return BitstreamRestriction{static_cast<std::uint16_t>(idc)};
}

platform::Expected<VuiParameters, Error> VuiParameters::from_bits(
    Reader& r, std::uint8_t sps_max_sub_layers_minus1) {
    VuiParameters v;
    H265_TRY(ar_present, r.read_bool("aspect_ratio_info_present_flag"));
    if (ar_present) {
        H265_TRY(idc, r.read_u8(8, "aspect_ratio_idc"));
        AspectRatioInfo a;
        a.idc = idc;
        if (idc == 255) {
            H265_TRY(w, r.read_u16(16, "sar_width"));
            H265_TRY(h, r.read_u16(16, "sar_height"));
            a.sar_width = w;
            a.sar_height = h;
        }
        v.aspect_ratio_info = a;
    }
    H265_TRY(overscan, r.read_bool("overscan_info_present_flag"));
    if (overscan)
        H265_TRY_VOID(r.read_bool("overscan_appropriate_flag"));
    H265_TRY(signal, r.read_bool("video_signal_type_present_flag"));
    if (signal) {
        H265_TRY_VOID(r.skip(3, "video_format"));
        H265_TRY_VOID(r.read_bool("video_full_range_flag"));
        H265_TRY(colour, r.read_bool("colour_description_present_flag"));
        if (colour) {
            H265_TRY_VOID(r.skip(8, "colour_primaries"));
            H265_TRY_VOID(r.skip(8, "transfer_characteristics"));
            H265_TRY_VOID(r.skip(8, "matrix_coeffs"));
        }
    }
    H265_TRY(chroma_loc, r.read_bool("chroma_loc_info_present_flag"));
    if (chroma_loc) {
        H265_TRY_VOID(r.read_ue("chroma_sample_loc_type_top_field"));
        H265_TRY_VOID(r.read_ue("chroma_sample_loc_type_bottom_field"));
    }
    H265_TRY_VOID(r.read_bool("neutral_chroma_indication_flag"));
    H265_TRY_VOID(r.read_bool("field_seq_flag"));
    H265_TRY_VOID(r.read_bool("frame_field_info_present_flag"));
    H265_TRY(ddw, r.read_bool("default_display_window_flag"));
    if (ddw) {
        H265_TRY_VOID(r.read_ue("def_disp_win_left_offset"));
        H265_TRY_VOID(r.read_ue("def_disp_win_right_offset"));
        H265_TRY_VOID(r.read_ue("def_disp_win_top_offset"));
        H265_TRY_VOID(r.read_ue("def_disp_win_bottom_offset"));
    }
    H265_TRY(timing, r.read_bool("vui_timing_info_present_flag"));
    if (timing) {
        H265_TRY(t, VuiTimingInfo::from_bits(r, sps_max_sub_layers_minus1));
        v.timing_info = t;
    }
    H265_TRY(restriction, r.read_bool("bitstream_restriction_flag"));
    if (restriction) {
        H265_TRY(b, BitstreamRestriction::from_bits(r));
        v.bitstream_restriction = b;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Reference picture sets, scaling lists, conformance window.

platform::Expected<ShortTermRefPicSet, Error> ShortTermRefPicSet::from_bits(
    Reader& r, const ShortTermRefPicSet* previous) {
    ShortTermRefPicSet out;
    bool predicted = false;
    if (previous) {
        H265_TRY(p, r.read_bool("inter_ref_pic_set_prediction_flag"));
        predicted = p;
    }
    if (predicted) {
        H265_TRY(sign, r.read_bool("delta_rps_sign"));
        H265_TRY(abs_minus1, r.read_ue("abs_delta_rps_minus1"));
        if (abs_minus1 > 32767)
            return fail("abs_delta_rps_minus1 must be in [0, 2^15 - 1]");
        const std::int32_t delta_rps =
            (sign ? -1 : 1) * (static_cast<std::int32_t>(abs_minus1) + 1);
        const auto [s0, s1] = previous->delta_pocs();
        const std::size_t num_delta = s0.size() + s1.size();
        std::array<bool, 17> use_delta;
        use_delta.fill(true);
        for (std::size_t j = 0; j <= num_delta; ++j) {
            H265_TRY(used, r.read_bool("used_by_curr_pic_flag"));
            if (!used) {
                H265_TRY(u, r.read_bool("use_delta_flag"));
                use_delta[j] = u;
            }
        }
        std::size_t n = 0;
        auto push_negative = [&](std::int32_t d) -> platform::Expected<void, Error> {
            if (n >= 16)
                return fail(fmt::format("num_negative_pics must be less than {}", 16));
            out.delta_poc_values[n++] = d;
            return {};
        };
        for (std::size_t j = s1.size(); j-- > 0;) {
            const std::int32_t d = s1[j] + delta_rps;
            if (d < 0 && use_delta[s0.size() + j])
                H265_TRY_VOID(push_negative(d));
        }
        if (delta_rps < 0 && use_delta[num_delta])
            H265_TRY_VOID(push_negative(delta_rps));
        for (std::size_t j = 0; j < s0.size(); ++j) {
            const std::int32_t d = s0[j] + delta_rps;
            if (d < 0 && use_delta[j])
                H265_TRY_VOID(push_negative(d));
        }
        const std::size_t negatives = n;
        auto push_positive = [&](std::int32_t d) -> platform::Expected<void, Error> {
            if (n >= 16)
                return fail(fmt::format("NumDeltaPocs must be less than or equal to {}", 16));
            out.delta_poc_values[n++] = d;
            return {};
        };
        for (std::size_t j = s0.size(); j-- > 0;) {
            const std::int32_t d = s0[j] + delta_rps;
            if (d > 0 && use_delta[j])
                H265_TRY_VOID(push_positive(d));
        }
        if (delta_rps > 0 && use_delta[num_delta])
            H265_TRY_VOID(push_positive(delta_rps));
        for (std::size_t j = 0; j < s1.size(); ++j) {
            const std::int32_t d = s1[j] + delta_rps;
            if (d > 0 && use_delta[s0.size() + j])
                H265_TRY_VOID(push_positive(d));
        }
        out.num_negative_pics = static_cast<std::uint8_t>(negatives);
        out.num_positive_pics = static_cast<std::uint8_t>(n - negatives);
        return out;
    }
    H265_TRY(negatives, r.read_ue("num_negative_pics"));
    H265_TRY(positives, r.read_ue("num_positive_pics"));
    if (std::uint64_t{negatives} + positives > 16)
        return fail(fmt::format("NumDeltaPocs must be in [0, {}]", 16));
    std::int32_t prev = 0;
    for (std::uint32_t i = 0; i < negatives; ++i) {
        H265_TRY(d, r.read_ue("delta_poc_s0_minus1"));
        if (d > 32767)
            return fail(fmt::format("{} must be in [0, 2^15 - 1]", "delta_poc_s0_minus1"));
        H265_TRY_VOID(r.read_bool("used_by_curr_pic_s0_flag"));
        prev -= static_cast<std::int32_t>(d) + 1;
        out.delta_poc_values[i] = prev;
    }
    prev = 0;
    for (std::uint32_t i = 0; i < positives; ++i) {
        H265_TRY(d, r.read_ue("delta_poc_s1_minus1"));
        if (d > 32767)
            return fail(fmt::format("{} must be in [0, 2^15 - 1]", "delta_poc_s1_minus1"));
        H265_TRY_VOID(r.read_bool("used_by_curr_pic_s1_flag"));
        prev += static_cast<std::int32_t>(d) + 1;
        out.delta_poc_values[negatives + i] = prev;
    }
    out.num_negative_pics = static_cast<std::uint8_t>(negatives);
    out.num_positive_pics = static_cast<std::uint8_t>(positives);
    return out;
}

namespace {

// One se(v) delta coefficient whose failure is not reported: a code of 32 or more leading
// zeros counts as one coefficient (its zeros and the one bit after them consumed).
void skip_delta_coef(Reader& r) {
    unsigned zeros = 0;
    for (;;) {
        auto b = r.read_bool("scaling_list_delta_coef");
        if (!b)
            return;
        if (*b)
            break;
        ++zeros;
    }
    if (zeros < 32)
        r.skip(zeros, "scaling_list_delta_coef").discard();  // short data: the next read reports it
}

}  // namespace

platform::Expected<ScalingListData, Error> ScalingListData::from_bits(Reader& r) {
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
        for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            H265_TRY(pred_mode, r.read_bool("scaling_list_pred_mode_flag"));
            if (!pred_mode) {
                H265_TRY_VOID(r.read_ue("scaling_list_pred_matrix_id_delta"));
                continue;
            }
            if (size_id > 1)
                H265_TRY_VOID(r.read_se("scaling_list_dc_coef_minus8"));
            const unsigned coef_num = std::min(64u, 1u << (4 + 2 * size_id));
            for (unsigned i = 0; i < coef_num; ++i)
                skip_delta_coef(r);
        }
    }
    return ScalingListData{};
}

platform::Expected<ConformanceWindow, rbsp::BitReaderError> ConformanceWindow::from_bits(
    Reader& r) {
    ConformanceWindow w;
    auto left = r.read_ue("left_offset");
    if (!left)
        return std::unexpected(left.error());
    auto right = r.read_ue("right_offset");
    if (!right)
        return std::unexpected(right.error());
    auto top = r.read_ue("top_offset");
    if (!top)
        return std::unexpected(top.error());
    auto bottom = r.read_ue("bottom_offset");
    if (!bottom)
        return std::unexpected(bottom.error());
    w.left_offset = *left;
    w.right_offset = *right;
    w.top_offset = *top;
    w.bottom_offset = *bottom;
    return w;
}

// ---------------------------------------------------------------------------------------------
// Parameter sets.

namespace {

platform::Expected<void, Error> sps_3d_extension(Reader& r) {
    for (int d = 0; d <= 1; ++d) {
        H265_TRY_VOID(r.read_bool("iv_di_mc_enabled_flag"));
        H265_TRY_VOID(r.read_bool("iv_mv_scal_enabled_flag"));
        if (d == 0) {
            H265_TRY_VOID(r.read_ue("log2_ivmc_sub_pb_size_minus3"));
            H265_TRY_VOID(r.read_bool("iv_res_pred_enabled_flag"));
            H265_TRY_VOID(r.read_bool("depth_ref_enabled_flag"));
            H265_TRY_VOID(r.read_bool("vsp_mc_enabled_flag"));
            H265_TRY_VOID(r.read_bool("dbbp_enabled_flag"));
        } else {
            H265_TRY_VOID(r.read_bool("tex_mc_enabled_flag"));
            H265_TRY_VOID(r.read_ue("log2_texmc_sub_pb_size_minus3"));
            H265_TRY_VOID(r.read_bool("intra_contour_enabled_flag"));
            H265_TRY_VOID(r.read_bool("intra_dc_only_wedge_enabled_flag"));
            H265_TRY_VOID(r.read_bool("cqt_cu_part_pred_enabled_flag"));
            H265_TRY_VOID(r.read_bool("inter_dc_only_enabled_flag"));
            H265_TRY_VOID(r.read_bool("skip_intra_enabled_flag"));
        }
    }
    return {};
}

}  // namespace

platform::Expected<Sps, Error> Sps::from_bits(Reader r) {
    Sps s;
    H265_TRY_VOID(r.skip(4, "sps_video_parameter_set_id"));
    H265_TRY(max_sub_layers, r.read_u8(3, "sps_max_sub_layers_minus1"));
    if (max_sub_layers > 6)
        return fail("sps_max_sub_layers_minus1 must be in [0, 6]");
    s.sps_max_sub_layers_minus1 = max_sub_layers;
    H265_TRY(nesting, r.read_bool("sps_temporal_id_nesting_flag"));
    s.sps_temporal_id_nesting_flag = nesting;

    std::array<std::uint8_t, 11> profile{};
    for (auto& b : profile) {
        H265_TRY(v, r.read_u8(8, "profile"));
        b = v;
    }
    s.profile = profile;
    H265_TRY(level, r.read_u8(8, "general_level_idc"));
    s.general_level_idc = level;
    if (max_sub_layers > 0) {
        H265_TRY(present, r.read_u16(16, "sub_layer_present_flags"));
        for (unsigned i = 0; i < max_sub_layers; ++i) {
            const bool profile_present = (present >> (15 - 2 * i)) & 1;
            const bool level_present = (present >> (14 - 2 * i)) & 1;
            if (profile_present) {
                H265_TRY_VOID(r.skip(2, "sub_layer_profile_space"));
                H265_TRY_VOID(r.skip(1, "sub_layer_tier_flag"));
                H265_TRY_VOID(r.skip(5, "sub_layer_profile_idc"));
                H265_TRY_VOID(r.skip(32, "sub_layer_profile_compatibility_flags"));
                H265_TRY_VOID(r.skip(1, "sub_layer_progressive_source_flag"));
                H265_TRY_VOID(r.skip(1, "sub_layer_interlaced_source_flag"));
                H265_TRY_VOID(r.skip(1, "sub_layer_non_packed_constraint_flag"));
                H265_TRY_VOID(r.skip(1, "sub_layer_frame_only_constraint_flag"));
                H265_TRY_VOID(r.skip(44, "sub_layer_reserved_and_inbld"));
            }
            if (level_present)
                H265_TRY_VOID(r.skip(8, "sub_layer_level_idc"));
        }
    }
    H265_TRY_VOID(r.read_ue("sps_seq_parameter_set_id"));
    H265_TRY(chroma, r.read_ue("chroma_format_idc"));
    if (chroma > 3)
        return fail("chroma_format_idc must be in [0, 3]");
    s.chroma_format_idc = static_cast<std::uint8_t>(chroma);
    if (chroma == 3)
        H265_TRY_VOID(r.read_bool("separate_colour_plane_flag"));
    H265_TRY(width, r.read_ue("pic_width_in_luma_samples"));
    H265_TRY(height, r.read_ue("pic_height_in_luma_samples"));
    s.pic_width_in_luma_samples = width;
    s.pic_height_in_luma_samples = height;
    H265_TRY(conf, r.read_bool("conformance_window_flag"));
    if (conf) {
        H265_TRY(w, ConformanceWindow::from_bits(r));
        s.conformance_window = w;
    }
    H265_TRY(luma, r.read_ue("bit_depth_luma_minus8"));
    if (luma > 8)
        return fail("bit_depth_luma_minus8 must be in [0, 8]");
    H265_TRY(chroma_depth, r.read_ue("bit_depth_chroma_minus8"));
    if (chroma_depth > 8)
        return fail("bit_depth_chroma_minus8 must be in [0, 8]");
    s.bit_depth_luma_minus8 = static_cast<std::uint8_t>(luma);
    s.bit_depth_chroma_minus8 = static_cast<std::uint8_t>(chroma_depth);
    H265_TRY(log2_poc_lsb_minus4, r.read_ue("log2_max_pic_order_cnt_lsb_minus4"));
    H265_TRY(ordering, r.read_bool("sps_sub_layer_ordering_info_present_flag"));
    for (unsigned i = ordering ? 0 : max_sub_layers; i <= max_sub_layers; ++i) {
        H265_TRY(dpb, r.read_ue("sps_max_dec_pic_buffering_minus1"));
        if (dpb > 15)
            return fail("sps_max_dec_pic_buffering_minus1 must be in [0, 15]");
        H265_TRY_VOID(r.read_ue("sps_max_num_reorder_pics"));
        H265_TRY_VOID(r.read_ue("sps_max_latency_increase_plus1"));
    }
    H265_TRY_VOID(r.read_ue("log2_min_luma_coding_block_size_minus3"));
    H265_TRY_VOID(r.read_ue("log2_diff_max_min_luma_coding_block_size"));
    H265_TRY_VOID(r.read_ue("log2_min_luma_transform_block_size_minus2"));
    H265_TRY_VOID(r.read_ue("log2_diff_max_min_luma_transform_block_size"));
    H265_TRY_VOID(r.read_ue("max_transform_hierarchy_depth_inter"));
    H265_TRY_VOID(r.read_ue("max_transform_hierarchy_depth_intra"));
    H265_TRY(scaling, r.read_bool("scaling_list_enabled_flag"));
    if (scaling) {
        H265_TRY(data_present, r.read_bool("sps_scaling_list_data_present_flag"));
        if (data_present)
            H265_TRY_VOID(ScalingListData::from_bits(r));
    }
    H265_TRY_VOID(r.read_bool("amp_enabled_flag"));
    H265_TRY_VOID(r.read_bool("sample_adaptive_offset_enabled_flag"));
    H265_TRY(pcm, r.read_bool("pcm_enabled_flag"));
    if (pcm) {
        H265_TRY_VOID(r.skip(4, "pcm_sample_bit_depth_luma_minus1"));
        H265_TRY_VOID(r.skip(4, "pcm_sample_bit_depth_chroma_minus1"));
        H265_TRY_VOID(r.read_ue("log2_min_pcm_luma_coding_block_size_minus3"));
        H265_TRY_VOID(r.read_ue("log2_diff_max_min_pcm_luma_coding_block_size"));
        H265_TRY_VOID(r.read_bool("pcm_loop_filter_disabled_flag"));
    }
    H265_TRY(num_sets, r.read_ue("num_short_term_ref_pic_sets"));
    if (num_sets > 64)
        return fail("num_short_term_ref_pic_sets must be in [0, 64]");
    s.short_term_ref_pic_sets.reserve(num_sets);
    for (std::uint32_t i = 0; i < num_sets; ++i) {
        const ShortTermRefPicSet* prev = i == 0 ? nullptr : &s.short_term_ref_pic_sets.back();
        H265_TRY(set, ShortTermRefPicSet::from_bits(r, prev));
        s.short_term_ref_pic_sets.push_back(set);
    }
    H265_TRY(long_term, r.read_bool("long_term_ref_pics_present_flag"));
    if (long_term) {
        // Neither the count nor the bit length is bounded: the reads end with the data.
        H265_TRY(num_lt, r.read_ue("num_long_term_ref_pics_sps"));
        const std::uint32_t lsb_bits = log2_poc_lsb_minus4 + 4u;
        for (std::uint32_t i = 0; i < num_lt; ++i) {
            H265_TRY_VOID(r.skip(lsb_bits, "lt_ref_pic_poc_lsb_sps"));
            H265_TRY_VOID(r.read_bool("used_by_curr_pic_lt_sps_flag"));
        }
    }
    H265_TRY_VOID(r.read_bool("sps_temporal_mvp_enabled_flag"));
    H265_TRY_VOID(r.read_bool("strong_intra_smoothing_enabled_flag"));
    H265_TRY(vui_present, r.read_bool("vui_parameters_present_flag"));
    if (vui_present) {
        H265_TRY(vui, VuiParameters::from_bits(r, max_sub_layers));
        s.vui = vui;
    }
    H265_TRY(ext, r.read_bool("sps_extension_flag"));
    bool range = false, multilayer = false, ext_3d = false, scc = false;
    std::uint8_t ext_4bits = 0;
    if (ext) {
        H265_TRY(a, r.read_bool("sps_range_extension_flag"));
        H265_TRY(b, r.read_bool("sps_multilayer_extension_flag"));
        H265_TRY(c, r.read_bool("sps_3d_extension_flag"));
        H265_TRY(d, r.read_bool("sps_scc_extension_flag"));
        H265_TRY(e, r.read_u8(4, "sps_extension_4bits"));
        range = a;
        multilayer = b;
        ext_3d = c;
        scc = d;
        ext_4bits = e;
    }
    if (range)
        H265_TRY_VOID(r.skip(9, "sps_range_extension"));
    if (multilayer)
        H265_TRY_VOID(r.skip(1, "inter_view_mv_vert_constraint_flag"));
    if (ext_3d)
        H265_TRY_VOID(sps_3d_extension(r));
    if (scc) {
        H265_TRY_VOID(r.skip(1, "sps_curr_pic_ref_enabled_flag"));
        H265_TRY(palette, r.read_bool("palette_mode_enabled_flag"));
        if (palette) {
            // Tolerated: reading goes on from where it stopped, and data that ran out fails
            // at the next element.
            r.read_ue("palette_max_size").discard();
            H265_TRY_VOID(r.read_ue("delta_palette_max_predictor_size"));
            H265_TRY(init, r.read_bool("sps_palette_predictor_initializers_present_flag"));
            if (init)
                H265_TRY_VOID(r.read_ue("sps_num_palette_predictor_initializers_minus1"));
        }
    }
    if (ext_4bits != 0)
        return fail("sps_extension_4bits unimplemented");
    H265_TRY_VOID(std::move(r).finish_rbsp());
    return s;
}

std::string Sps::rfc6381_codec() const {
    if (!profile) {
        std::fputs("profile must be set on sps\n", stderr);
        std::abort();
    }
    const auto& p = *profile;
    static constexpr std::string_view kSpace[4] = {"", "A", "B", "C"};
    std::uint32_t compat = 0;
    for (unsigned j = 0; j < 32; ++j) {
        if ((p[1 + j / 8] >> (7 - j % 8)) & 1)
            compat |= std::uint32_t{1} << j;
    }
    std::string out = fmt::format("hvc1.{}{}.{:X}.{}{}", kSpace[p[0] >> 6], p[0] & 0x1F, compat,
                                  (p[0] & 0x20) ? "H" : "L", general_level_idc);
    std::size_t last = 5;
    for (std::size_t i = 6; i <= 10; ++i) {
        if (p[i] != 0)
            last = i;
    }
    for (std::size_t i = 5; i <= last; ++i)
        out += fmt::format(".{:02X}", p[i]);
    return out;
}

platform::Expected<PixelDimensions, std::string> Sps::all_pixel_dimensions() const {
    const std::uint32_t w = pic_width_in_luma_samples;
    const std::uint32_t h = pic_height_in_luma_samples;
    if (w >= 65536)
        return std::unexpected(std::string("bad pic_width_in_luma_samples"));
    if (h >= 65536)
        return std::unexpected(std::string("bad pic_height_in_luma_samples"));
    if (!conformance_window) {
        const auto cw = static_cast<std::uint16_t>(w), ch = static_cast<std::uint16_t>(h);
        return PixelDimensions{cw, ch, cw, ch};
    }
    const std::uint64_t sub_w = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
    const std::uint64_t sub_h = chroma_format_idc == 1 ? 2 : 1;
    const ConformanceWindow& c = *conformance_window;
    const std::uint64_t hsum = std::uint64_t{c.left_offset} + c.right_offset;
    const std::uint64_t vsum = std::uint64_t{c.top_offset} + c.bottom_offset;
    if (hsum > std::numeric_limits<std::uint32_t>::max() ||
        vsum > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("bad conformance window"));
    const std::uint64_t hcrop = hsum * sub_w;
    const std::uint64_t vcrop = vsum * sub_h;
    if (hcrop >= 65536 || vcrop >= 65536 || hcrop > w || vcrop > h)
        return std::unexpected(std::string("bad conformance window"));
    return PixelDimensions{static_cast<std::uint16_t>(w - hcrop),
                           static_cast<std::uint16_t>(h - vcrop), static_cast<std::uint16_t>(w),
                           static_cast<std::uint16_t>(h)};
}

platform::Expected<Pps, Error> Pps::from_bits(Reader r) {
    Pps p;
    H265_TRY_VOID(r.read_ue("pps_pic_parameter_set_id"));
    H265_TRY_VOID(r.read_ue("pps_seq_parameter_set_id"));
    H265_TRY_VOID(r.read_bool("dependent_slice_segments_enabled_flag"));
    H265_TRY_VOID(r.read_bool("output_flag_present_flag"));
    H265_TRY_VOID(r.skip(3, "num_extra_slice_header_bits"));
    H265_TRY_VOID(r.read_bool("sign_data_hiding_enabled_flag"));
    H265_TRY_VOID(r.read_bool("cabac_init_present_flag"));
    H265_TRY_VOID(r.read_ue("num_ref_idx_l0_default_active_minus1"));
    H265_TRY_VOID(r.read_ue("num_ref_idx_l1_default_active_minus1"));
    H265_TRY_VOID(r.read_se("init_qp_minus26"));
    H265_TRY_VOID(r.read_bool("constrained_intra_pred_flag"));
    H265_TRY_VOID(r.read_bool("transform_skip_enabled_flag"));
    H265_TRY(cu_qp, r.read_bool("cu_qp_delta_enabled_flag"));
    if (cu_qp)
        H265_TRY_VOID(r.read_ue("diff_cu_qp_delta_depth"));
    H265_TRY_VOID(r.read_se("pps_cb_qp_offset"));
    H265_TRY_VOID(r.read_se("pps_cr_qp_offset"));
    H265_TRY_VOID(r.read_bool("pps_slice_chroma_qp_offsets_present_flag"));
    H265_TRY_VOID(r.read_bool("weighted_pred_flag"));
    H265_TRY_VOID(r.read_bool("weighted_bipred_flag"));
    H265_TRY_VOID(r.read_bool("transquant_bypass_enabled_flag"));
    H265_TRY(tiles, r.read_bool("tiles_enabled_flag"));
    H265_TRY(sync, r.read_bool("entropy_coding_sync_enabled_flag"));
    p.tiles_enabled_flag = tiles;
    p.entropy_coding_sync_enabled_flag = sync;
    if (tiles) {
        H265_TRY(cols, r.read_ue("num_tile_columns_minus1"));
        H265_TRY(rows, r.read_ue("num_tile_rows_minus1"));
        H265_TRY(uniform, r.read_bool("uniform_spacing_flag"));
        if (!uniform) {
            for (std::uint32_t i = 0; i < cols; ++i)
                H265_TRY_VOID(r.read_ue("column_width_minus1"));
            for (std::uint32_t i = 0; i < rows; ++i)
                H265_TRY_VOID(r.read_ue("row_height_minus1"));
        }
        H265_TRY_VOID(r.read_bool("loop_filter_across_tiles_enabled_flag"));
    }
    H265_TRY_VOID(r.read_bool("pps_loop_filter_across_slices_enabled_flag"));
    H265_TRY(deblocking, r.read_bool("deblocking_filter_control_present_flag"));
    if (deblocking) {
        H265_TRY_VOID(r.read_bool("deblocking_filter_override_enabled_flag"));
        H265_TRY(disabled, r.read_bool("pps_deblocking_filter_disabled_flag"));
        if (!disabled) {
            H265_TRY_VOID(r.read_se("pps_beta_offset_div2"));
            H265_TRY_VOID(r.read_se("pps_tc_offset_div2"));
        }
    }
    H265_TRY(scaling, r.read_bool("pps_scaling_list_data_present_flag"));
    if (scaling)
        H265_TRY_VOID(ScalingListData::from_bits(r));
    H265_TRY_VOID(r.read_bool("lists_modification_present_flag"));
    H265_TRY_VOID(r.read_ue("log2_parallel_merge_level_minus2"));
    H265_TRY_VOID(r.read_bool("slice_segment_header_extension_present_flag"));
    H265_TRY(ext, r.read_bool("pps_extension_present_flag"));
    if (ext) {
        H265_TRY(range, r.read_bool("pps_range_extension_flag"));
        H265_TRY(multilayer, r.read_bool("pps_multilayer_extension_flag"));
        H265_TRY(ext_3d, r.read_bool("pps_3d_extension_flag"));
        H265_TRY(scc, r.read_bool("pps_scc_extension_flag"));
        H265_TRY(bits4, r.read_u8(4, "pps_extension_4bits"));
        if (range)
            return fail("pps_range_extension_flag unimplemented");
        if (multilayer)
            return fail("pps_multilayer_extension_flag unimplemented");
        if (ext_3d)
            return fail("pps_3d_extension_flag unimplemented");
        if (scc)
            return fail("pps_scc_extension_flag unimplemented");
        if (bits4 != 0)
            return fail("pps_extension_4bits unimplemented");
    }
    H265_TRY_VOID(std::move(r).finish_rbsp());
    return p;
}

}  // namespace telvik::codec::h265::nal
