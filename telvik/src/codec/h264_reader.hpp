#pragma once
// H.264 bitstream reading: NAL unit header, the sequence parameter set parser and the aspect
// ratio table (ITU-T H.264 clause 7.3, Annex E). The parser is generic over the RBSP reader's
// byte source, so one parser serves an in-memory RBSP and a NAL unit body read in place.
#include <fmt/format.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/rbsp_reader.hpp"
#include "platform/error.hpp"

namespace telvik::codec::h264_reader {

// ---------------------------------------------------------------------------------------------
// NAL unit header (one byte).

struct NalHeader {
    std::uint8_t byte = 0;

    bool forbidden_zero_bit() const { return (byte & 0x80) != 0; }
    std::uint8_t nal_ref_idc() const { return static_cast<std::uint8_t>((byte >> 5) & 0x03); }
    std::uint8_t nal_unit_type() const { return static_cast<std::uint8_t>(byte & 0x1F); }
};

// Name of a 5-bit NAL unit type (ITU-T H.264 Table 7-1), e.g. "SeqParameterSet".
std::string_view nal_unit_type_name(std::uint8_t unit_type);
// "NalHeader { nal_ref_idc: 3, nal_unit_type: SeqParameterSet }".
std::string debug_string(NalHeader header);

// The RBSP reader lives in codec/rbsp_reader.hpp (shared with H.265).
using rbsp::BitReaderError;
using rbsp::decode_nal;
using rbsp::RbspBitReader;
using rbsp::RbspByteReader;
using rbsp::SliceSource;

// ---------------------------------------------------------------------------------------------
// Sequence parameter set.

struct FieldValueTooLarge {
    std::string_view name;
    std::uint64_t value = 0;
};

struct SpsError {
    // Either a reader failure or a field outside its allowed range.
    std::variant<BitReaderError, FieldValueTooLarge> value;
    std::string debug() const;
};

// The fixed sample aspect ratios 1 to 16 of ITU-T H.264 Table E-1 (the same in H.265);
// nothing for 0 (unspecified) and the reserved values.
std::optional<std::pair<std::uint32_t, std::uint32_t>> sample_aspect_ratio(std::uint8_t idc);

// ITU-T H.264 Table E-1.
struct AspectRatioInfo {
    std::uint8_t aspect_ratio_idc = 0;
    std::uint16_t sar_width = 0;   // Extended_SAR (255) only
    std::uint16_t sar_height = 0;  // Extended_SAR (255) only

    // (sar_width, sar_height); nothing for unspecified or reserved values.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> get() const;
};

struct TimingInfo {
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool fixed_frame_rate_flag = false;
};

struct HrdParameters {
    std::uint32_t cpb_cnt_minus1 = 0;
    std::uint8_t bit_rate_scale = 0;
    std::uint8_t cpb_size_scale = 0;
    std::uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    std::uint8_t cpb_removal_delay_length_minus1 = 0;
    std::uint8_t dpb_output_delay_length_minus1 = 0;
    std::uint8_t time_offset_length = 0;
};

struct VideoSignalType {
    std::uint8_t video_format = 0;
    bool video_full_range_flag = false;
    std::optional<std::uint8_t> colour_primaries;  // the three are present together
    std::uint8_t transfer_characteristics = 0;
    std::uint8_t matrix_coefficients = 0;
};

struct BitstreamRestrictions {
    bool motion_vectors_over_pic_boundaries_flag = false;
    std::uint32_t max_bytes_per_pic_denom = 0;
    std::uint32_t max_bits_per_mb_denom = 0;
    std::uint32_t log2_max_mv_length_horizontal = 0;
    std::uint32_t log2_max_mv_length_vertical = 0;
    std::uint32_t max_num_reorder_frames = 0;
    std::uint32_t max_dec_frame_buffering = 0;
};

struct VuiParameters {
    std::optional<AspectRatioInfo> aspect_ratio_info;
    std::optional<bool> overscan_appropriate;
    std::optional<VideoSignalType> video_signal_type;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> chroma_loc_info;
    std::optional<TimingInfo> timing_info;
    std::optional<HrdParameters> nal_hrd_parameters;
    std::optional<HrdParameters> vcl_hrd_parameters;
    std::optional<bool> low_delay_hrd_flag;
    bool pic_struct_present_flag = false;
    std::optional<BitstreamRestrictions> bitstream_restrictions;
};

struct FrameCropping {
    std::uint32_t left_offset = 0;
    std::uint32_t right_offset = 0;
    std::uint32_t top_offset = 0;
    std::uint32_t bottom_offset = 0;
};

struct PicOrderCnt {
    std::uint32_t pic_order_cnt_type = 0;
    std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;  // type 0
    bool delta_pic_order_always_zero_flag = false;        // type 1
    std::int32_t offset_for_non_ref_pic = 0;
    std::int32_t offset_for_top_to_bottom_field = 0;
    std::vector<std::int32_t> offsets_for_ref_frame;
};

// The values the pixel dimensions are computed from, or why they cannot be.
struct DimensionError {
    // A field whose scaled value does not fit (pic_width_in_mbs_minus1,
    // pic_height_in_map_units_minus1, left_offset, right_offset, top_offset, bottom_offset),
    // or, when `name` is empty, cropping larger than the coded picture.
    std::string_view name;
    std::uint64_t value = 0;
    FrameCropping cropping;
    std::string debug() const;
};

struct PixelDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t coded_width = 0;
    std::uint32_t coded_height = 0;
};

struct Sps {
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0;
    std::uint8_t level_idc = 0;
    std::uint32_t seq_parameter_set_id = 0;
    // Coded only by the high profiles; otherwise 4:2:0 with 8-bit samples.
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    std::uint32_t bit_depth_luma_minus8 = 0;
    std::uint32_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    std::uint32_t log2_max_frame_num_minus4 = 0;
    PicOrderCnt pic_order_cnt;
    std::uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    std::uint32_t pic_width_in_mbs_minus1 = 0;
    std::uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    std::optional<FrameCropping> frame_cropping;
    std::optional<VuiParameters> vui_parameters;

    // Cropped and coded picture size, all arithmetic 64-bit and checked.
    platform::Expected<PixelDimensions, DimensionError> pixel_dimensions() const;
    // Multi-line dump for the debug log.
    std::string debug_pretty() const;
};

namespace detail {

inline bool profile_has_chroma_info(std::uint8_t profile_idc) {
    switch (profile_idc) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

// Turns a reader result into an SpsError result inside the parser below.
#define TELVIK_SPS_TRY(var, expr)                          \
    auto var##_r = (expr);                                 \
    if (!var##_r)                                          \
        return std::unexpected(SpsError{var##_r.error()}); \
    auto var = *var##_r

#define TELVIK_SPS_TRY_VOID(expr)                         \
    do {                                                  \
        auto r_ = (expr);                                 \
        if (!r_)                                          \
            return std::unexpected(SpsError{r_.error()}); \
    } while (0)

inline std::unexpected<SpsError> too_large(std::string_view name, std::uint64_t value) {
    return std::unexpected(SpsError{FieldValueTooLarge{name, value}});
}

template <typename R>
platform::Expected<void, SpsError> scaling_list(R& r, std::size_t size) {
    std::int64_t last_scale = 8;
    std::int64_t next_scale = 8;
    for (std::size_t j = 0; j < size; ++j) {
        if (next_scale != 0) {
            TELVIK_SPS_TRY(delta, r.read_se("delta_scale"));
            if (delta < -128 || delta > 127) {
                return too_large("delta_scale", static_cast<std::uint64_t>(std::int64_t{delta}));
            }
            next_scale = (last_scale + delta + 256) % 256;
        }
        if (next_scale != 0)
            last_scale = next_scale;
    }
    return {};
}

template <typename R>
platform::Expected<HrdParameters, SpsError> hrd_parameters(R& r) {
    HrdParameters h;
    TELVIK_SPS_TRY(cpb_cnt_minus1, r.read_ue("cpb_cnt_minus1"));
    if (cpb_cnt_minus1 > 31)
        return too_large("cpb_cnt_minus1", cpb_cnt_minus1);
    h.cpb_cnt_minus1 = cpb_cnt_minus1;
    TELVIK_SPS_TRY(bit_rate_scale, r.read_u8(4, "bit_rate_scale"));
    h.bit_rate_scale = bit_rate_scale;
    TELVIK_SPS_TRY(cpb_size_scale, r.read_u8(4, "cpb_size_scale"));
    h.cpb_size_scale = cpb_size_scale;
    for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
        TELVIK_SPS_TRY_VOID(r.read_ue("bit_rate_value_minus1"));
        TELVIK_SPS_TRY_VOID(r.read_ue("cpb_size_value_minus1"));
        TELVIK_SPS_TRY_VOID(r.read_bool("cbr_flag"));
    }
    TELVIK_SPS_TRY(a, r.read_u8(5, "initial_cpb_removal_delay_length_minus1"));
    h.initial_cpb_removal_delay_length_minus1 = a;
    TELVIK_SPS_TRY(b, r.read_u8(5, "cpb_removal_delay_length_minus1"));
    h.cpb_removal_delay_length_minus1 = b;
    TELVIK_SPS_TRY(c, r.read_u8(5, "dpb_output_delay_length_minus1"));
    h.dpb_output_delay_length_minus1 = c;
    TELVIK_SPS_TRY(d, r.read_u8(5, "time_offset_length"));
    h.time_offset_length = d;
    return h;
}

template <typename R>
platform::Expected<VuiParameters, SpsError> vui_parameters(R& r) {
    VuiParameters v;
    TELVIK_SPS_TRY(aspect_present, r.read_bool("aspect_ratio_info_present_flag"));
    if (aspect_present) {
        AspectRatioInfo a;
        TELVIK_SPS_TRY(idc, r.read_u8(8, "aspect_ratio_idc"));
        a.aspect_ratio_idc = idc;
        if (idc == 255) {
            TELVIK_SPS_TRY(w, r.read_u16(16, "sar_width"));
            TELVIK_SPS_TRY(h, r.read_u16(16, "sar_height"));
            a.sar_width = w;
            a.sar_height = h;
        }
        v.aspect_ratio_info = a;
    }
    TELVIK_SPS_TRY(overscan_present, r.read_bool("overscan_info_present_flag"));
    if (overscan_present) {
        TELVIK_SPS_TRY(appropriate, r.read_bool("overscan_appropriate_flag"));
        v.overscan_appropriate = appropriate;
    }
    TELVIK_SPS_TRY(signal_present, r.read_bool("video_signal_type_present_flag"));
    if (signal_present) {
        VideoSignalType s;
        TELVIK_SPS_TRY(format, r.read_u8(3, "video_format"));
        s.video_format = format;
        TELVIK_SPS_TRY(full_range, r.read_bool("video_full_range_flag"));
        s.video_full_range_flag = full_range;
        TELVIK_SPS_TRY(colour_present, r.read_bool("colour_description_present_flag"));
        if (colour_present) {
            TELVIK_SPS_TRY(primaries, r.read_u8(8, "colour_primaries"));
            TELVIK_SPS_TRY(transfer, r.read_u8(8, "transfer_characteristics"));
            TELVIK_SPS_TRY(matrix, r.read_u8(8, "matrix_coefficients"));
            s.colour_primaries = primaries;
            s.transfer_characteristics = transfer;
            s.matrix_coefficients = matrix;
        }
        v.video_signal_type = s;
    }
    TELVIK_SPS_TRY(chroma_loc_present, r.read_bool("chroma_loc_info_present_flag"));
    if (chroma_loc_present) {
        TELVIK_SPS_TRY(top, r.read_ue("chroma_sample_loc_type_top_field"));
        TELVIK_SPS_TRY(bottom, r.read_ue("chroma_sample_loc_type_bottom_field"));
        v.chroma_loc_info = std::pair{top, bottom};
    }
    TELVIK_SPS_TRY(timing_present, r.read_bool("timing_info_present_flag"));
    if (timing_present) {
        TimingInfo t;
        TELVIK_SPS_TRY(units, r.read_u32(32, "num_units_in_tick"));
        TELVIK_SPS_TRY(scale, r.read_u32(32, "time_scale"));
        TELVIK_SPS_TRY(fixed, r.read_bool("fixed_frame_rate_flag"));
        t.num_units_in_tick = units;
        t.time_scale = scale;
        t.fixed_frame_rate_flag = fixed;
        v.timing_info = t;
    }
    TELVIK_SPS_TRY(nal_hrd_present, r.read_bool("nal_hrd_parameters_present_flag"));
    if (nal_hrd_present) {
        auto h = hrd_parameters(r);
        if (!h)
            return std::unexpected(h.error());
        v.nal_hrd_parameters = *h;
    }
    TELVIK_SPS_TRY(vcl_hrd_present, r.read_bool("vcl_hrd_parameters_present_flag"));
    if (vcl_hrd_present) {
        auto h = hrd_parameters(r);
        if (!h)
            return std::unexpected(h.error());
        v.vcl_hrd_parameters = *h;
    }
    if (nal_hrd_present || vcl_hrd_present) {
        TELVIK_SPS_TRY(low_delay, r.read_bool("low_delay_hrd_flag"));
        v.low_delay_hrd_flag = low_delay;
    }
    TELVIK_SPS_TRY(pic_struct, r.read_bool("pic_struct_present_flag"));
    v.pic_struct_present_flag = pic_struct;
    TELVIK_SPS_TRY(restriction, r.read_bool("bitstream_restriction_flag"));
    if (restriction) {
        BitstreamRestrictions b;
        TELVIK_SPS_TRY(mv, r.read_bool("motion_vectors_over_pic_boundaries_flag"));
        b.motion_vectors_over_pic_boundaries_flag = mv;
        TELVIK_SPS_TRY(bytes, r.read_ue("max_bytes_per_pic_denom"));
        b.max_bytes_per_pic_denom = bytes;
        TELVIK_SPS_TRY(bits, r.read_ue("max_bits_per_mb_denom"));
        b.max_bits_per_mb_denom = bits;
        TELVIK_SPS_TRY(horizontal, r.read_ue("log2_max_mv_length_horizontal"));
        b.log2_max_mv_length_horizontal = horizontal;
        TELVIK_SPS_TRY(vertical, r.read_ue("log2_max_mv_length_vertical"));
        b.log2_max_mv_length_vertical = vertical;
        TELVIK_SPS_TRY(reorder, r.read_ue("max_num_reorder_frames"));
        b.max_num_reorder_frames = reorder;
        TELVIK_SPS_TRY(buffering, r.read_ue("max_dec_frame_buffering"));
        b.max_dec_frame_buffering = buffering;
        v.bitstream_restrictions = b;
    }
    return v;
}

}  // namespace detail

// Parses seq_parameter_set_data() and finishes the RBSP. The reader (any type offering the
// RbspBitReader operations, for example a tolerant wrapper) is taken by value.
template <typename R>
platform::Expected<Sps, SpsError> parse_sps(R r) {
    using detail::too_large;
    Sps s;
    TELVIK_SPS_TRY(profile_idc, r.read_u8(8, "profile_idc"));
    s.profile_idc = profile_idc;
    TELVIK_SPS_TRY(constraint_flags, r.read_u8(8, "constraint_flags"));
    s.constraint_flags = constraint_flags;
    TELVIK_SPS_TRY(level_idc, r.read_u8(8, "level_idc"));
    s.level_idc = level_idc;
    TELVIK_SPS_TRY(sps_id, r.read_ue("seq_parameter_set_id"));
    if (sps_id > 31)
        return too_large("seq_parameter_set_id", sps_id);
    s.seq_parameter_set_id = sps_id;
    if (detail::profile_has_chroma_info(profile_idc)) {
        TELVIK_SPS_TRY(chroma_format_idc, r.read_ue("chroma_format_idc"));
        if (chroma_format_idc > 3)
            return too_large("chroma_format_idc", chroma_format_idc);
        s.chroma_format_idc = chroma_format_idc;
        if (chroma_format_idc == 3) {
            TELVIK_SPS_TRY(separate, r.read_bool("separate_colour_plane_flag"));
            s.separate_colour_plane_flag = separate;
        }
        TELVIK_SPS_TRY(luma, r.read_ue("bit_depth_luma_minus8"));
        if (luma > 6)
            return too_large("bit_depth_luma_minus8", luma);
        s.bit_depth_luma_minus8 = luma;
        TELVIK_SPS_TRY(chroma, r.read_ue("bit_depth_chroma_minus8"));
        if (chroma > 6)
            return too_large("bit_depth_chroma_minus8", chroma);
        s.bit_depth_chroma_minus8 = chroma;
        TELVIK_SPS_TRY(bypass, r.read_bool("qpprime_y_zero_transform_bypass_flag"));
        s.qpprime_y_zero_transform_bypass_flag = bypass;
        TELVIK_SPS_TRY(matrix, r.read_bool("seq_scaling_matrix_present_flag"));
        s.seq_scaling_matrix_present_flag = matrix;
        if (matrix) {
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                TELVIK_SPS_TRY(present, r.read_bool("seq_scaling_list_present_flag"));
                if (present) {
                    auto l = detail::scaling_list(r, i < 6 ? 16 : 64);
                    if (!l)
                        return std::unexpected(l.error());
                }
            }
        }
    }
    TELVIK_SPS_TRY(log2_max_frame_num_minus4, r.read_ue("log2_max_frame_num_minus4"));
    if (log2_max_frame_num_minus4 > 12) {
        return too_large("log2_max_frame_num_minus4", log2_max_frame_num_minus4);
    }
    s.log2_max_frame_num_minus4 = log2_max_frame_num_minus4;
    TELVIK_SPS_TRY(poc_type, r.read_ue("pic_order_cnt_type"));
    s.pic_order_cnt.pic_order_cnt_type = poc_type;
    if (poc_type == 0) {
        TELVIK_SPS_TRY(lsb, r.read_ue("log2_max_pic_order_cnt_lsb_minus4"));
        if (lsb > 12)
            return too_large("log2_max_pic_order_cnt_lsb_minus4", lsb);
        s.pic_order_cnt.log2_max_pic_order_cnt_lsb_minus4 = lsb;
    } else if (poc_type == 1) {
        TELVIK_SPS_TRY(always_zero, r.read_bool("delta_pic_order_always_zero_flag"));
        s.pic_order_cnt.delta_pic_order_always_zero_flag = always_zero;
        TELVIK_SPS_TRY(non_ref, r.read_se("offset_for_non_ref_pic"));
        s.pic_order_cnt.offset_for_non_ref_pic = non_ref;
        TELVIK_SPS_TRY(top_bottom, r.read_se("offset_for_top_to_bottom_field"));
        s.pic_order_cnt.offset_for_top_to_bottom_field = top_bottom;
        TELVIK_SPS_TRY(cycle, r.read_ue("num_ref_frames_in_pic_order_cnt_cycle"));
        if (cycle > 255)
            return too_large("num_ref_frames_in_pic_order_cnt_cycle", cycle);
        s.pic_order_cnt.offsets_for_ref_frame.reserve(cycle);
        for (std::uint32_t i = 0; i < cycle; ++i) {
            TELVIK_SPS_TRY(offset, r.read_se("offset_for_ref_frame"));
            s.pic_order_cnt.offsets_for_ref_frame.push_back(offset);
        }
    } else if (poc_type != 2) {
        return too_large("pic_order_cnt_type", poc_type);
    }
    TELVIK_SPS_TRY(max_num_ref_frames, r.read_ue("max_num_ref_frames"));
    s.max_num_ref_frames = max_num_ref_frames;
    TELVIK_SPS_TRY(gaps, r.read_bool("gaps_in_frame_num_value_allowed_flag"));
    s.gaps_in_frame_num_value_allowed_flag = gaps;
    TELVIK_SPS_TRY(width, r.read_ue("pic_width_in_mbs_minus1"));
    s.pic_width_in_mbs_minus1 = width;
    TELVIK_SPS_TRY(height, r.read_ue("pic_height_in_map_units_minus1"));
    s.pic_height_in_map_units_minus1 = height;
    TELVIK_SPS_TRY(frame_mbs_only, r.read_bool("frame_mbs_only_flag"));
    s.frame_mbs_only_flag = frame_mbs_only;
    if (!frame_mbs_only) {
        TELVIK_SPS_TRY(adaptive, r.read_bool("mb_adaptive_frame_field_flag"));
        s.mb_adaptive_frame_field_flag = adaptive;
    }
    TELVIK_SPS_TRY(direct, r.read_bool("direct_8x8_inference_flag"));
    s.direct_8x8_inference_flag = direct;
    TELVIK_SPS_TRY(cropping, r.read_bool("frame_cropping_flag"));
    if (cropping) {
        FrameCropping c;
        TELVIK_SPS_TRY(left, r.read_ue("frame_crop_left_offset"));
        TELVIK_SPS_TRY(right, r.read_ue("frame_crop_right_offset"));
        TELVIK_SPS_TRY(top, r.read_ue("frame_crop_top_offset"));
        TELVIK_SPS_TRY(bottom, r.read_ue("frame_crop_bottom_offset"));
        c.left_offset = left;
        c.right_offset = right;
        c.top_offset = top;
        c.bottom_offset = bottom;
        s.frame_cropping = c;
    }
    TELVIK_SPS_TRY(vui_present, r.read_bool("vui_parameters_present_flag"));
    if (vui_present) {
        auto v = detail::vui_parameters(r);
        if (!v)
            return std::unexpected(v.error());
        s.vui_parameters = std::move(*v);
    }
    TELVIK_SPS_TRY_VOID(std::move(r).finish_rbsp());
    return s;
}

#undef TELVIK_SPS_TRY
#undef TELVIK_SPS_TRY_VOID

}  // namespace telvik::codec::h264_reader

template <>
struct fmt::formatter<telvik::codec::h264_reader::NalHeader> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(telvik::codec::h264_reader::NalHeader h, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(telvik::codec::h264_reader::debug_string(h),
                                                        ctx);
    }
};
