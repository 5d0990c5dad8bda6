#include "codec/h264_reader.hpp"

#include <array>

#include "platform/error.hpp"

namespace telvik::codec::h264_reader {

std::string_view nal_unit_type_name(std::uint8_t unit_type) {
    static constexpr std::array<std::string_view, 32> kNames = {
        "Unspecified(0)",
        "SliceLayerWithoutPartitioningNonIdr",
        "SliceDataPartitionALayer",
        "SliceDataPartitionBLayer",
        "SliceDataPartitionCLayer",
        "SliceLayerWithoutPartitioningIdr",
        "SEI",
        "SeqParameterSet",
        "PicParameterSet",
        "AccessUnitDelimiter",
        "EndOfSeq",
        "EndOfStream",
        "FillerData",
        "SeqParameterSetExtension",
        "PrefixNALUnit",
        "SubsetSeqParameterSet",
        "DepthParameterSet",
        "Reserved(17)",
        "Reserved(18)",
        "SliceLayerWithoutPartitioningAux",
        "SliceExtension",
        "SliceExtensionViewComponent",
        "Reserved(22)",
        "Reserved(23)",
        "Unspecified(24)",
        "Unspecified(25)",
        "Unspecified(26)",
        "Unspecified(27)",
        "Unspecified(28)",
        "Unspecified(29)",
        "Unspecified(30)",
        "Unspecified(31)",
    };
    return kNames[unit_type & 0x1F];
}

std::string debug_string(NalHeader header) {
    return fmt::format("NalHeader {{ nal_ref_idc: {}, nal_unit_type: {} }}", header.nal_ref_idc(),
                       nal_unit_type_name(header.nal_unit_type()));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> sample_aspect_ratio(std::uint8_t idc) {
    static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 17> kTable = {{
        {0, 0},
        {1, 1},
        {12, 11},
        {10, 11},
        {16, 11},
        {40, 33},
        {24, 11},
        {20, 11},
        {32, 11},
        {80, 33},
        {18, 11},
        {15, 11},
        {64, 33},
        {160, 99},
        {4, 3},
        {3, 2},
        {2, 1},
    }};
    if (idc == 0 || idc >= kTable.size())
        return std::nullopt;
    return kTable[idc];
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> AspectRatioInfo::get() const {
    if (aspect_ratio_idc == 255)
        return std::pair<std::uint32_t, std::uint32_t>{sar_width, sar_height};
    return sample_aspect_ratio(aspect_ratio_idc);
}

std::string SpsError::debug() const {
    if (const auto* e = std::get_if<BitReaderError>(&value)) {
        return fmt::format("RbspReaderError({})", e->debug());
    }
    const auto& f = std::get<FieldValueTooLarge>(value);
    return fmt::format("FieldValueTooLarge {{ name: \"{}\", value: {} }}", f.name, f.value);
}

std::string DimensionError::debug() const {
    if (!name.empty()) {
        return fmt::format("FieldValueTooLarge {{ name: \"{}\", value: {} }}", name, value);
    }
    return fmt::format(
        "CroppingError(FrameCropping {{ left_offset: {}, right_offset: {}, top_offset: {}, "
        "bottom_offset: {} }})",
        cropping.left_offset, cropping.right_offset, cropping.top_offset, cropping.bottom_offset);
}

platform::Expected<PixelDimensions, DimensionError> Sps::pixel_dimensions() const {
    constexpr std::uint64_t kLimit = 65536;
    const std::uint64_t coded_width = (std::uint64_t{pic_width_in_mbs_minus1} + 1) * 16;
    if (coded_width >= kLimit) {
        return std::unexpected(
            DimensionError{"pic_width_in_mbs_minus1", pic_width_in_mbs_minus1, {}});
    }
    const std::uint64_t factor = frame_mbs_only_flag ? 1 : 2;
    const std::uint64_t coded_height =
        (std::uint64_t{pic_height_in_map_units_minus1} + 1) * factor * 16;
    if (coded_height >= kLimit) {
        return std::unexpected(
            DimensionError{"pic_height_in_map_units_minus1", pic_height_in_map_units_minus1, {}});
    }
    PixelDimensions d;
    d.coded_width = static_cast<std::uint32_t>(coded_width);
    d.coded_height = static_cast<std::uint32_t>(coded_height);
    if (!frame_cropping) {
        d.width = d.coded_width;
        d.height = d.coded_height;
        return d;
    }
    const FrameCropping& c = *frame_cropping;
    const std::uint64_t unit_x = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
    const std::uint64_t unit_y = factor * (chroma_format_idc == 1 ? 2 : 1);
    const std::uint64_t left = c.left_offset * unit_x;
    const std::uint64_t right = c.right_offset * unit_x;
    const std::uint64_t top = c.top_offset * unit_y;
    const std::uint64_t bottom = c.bottom_offset * unit_y;
    if (left >= kLimit)
        return std::unexpected(DimensionError{"left_offset", c.left_offset, c});
    if (right >= kLimit)
        return std::unexpected(DimensionError{"right_offset", c.right_offset, c});
    if (top >= kLimit)
        return std::unexpected(DimensionError{"top_offset", c.top_offset, c});
    if (bottom >= kLimit) {
        return std::unexpected(DimensionError{"bottom_offset", c.bottom_offset, c});
    }
    if (left + right > coded_width || top + bottom > coded_height) {
        return std::unexpected(DimensionError{"", 0, c});
    }
    d.width = static_cast<std::uint32_t>(coded_width - left - right);
    d.height = static_cast<std::uint32_t>(coded_height - top - bottom);
    return d;
}

namespace {

// Builds the multi-line "Name {\n    field: value,\n}" form; nested values are indented.
class Pretty {
  public:
    explicit Pretty(std::string_view name) { out_ = fmt::format("{} {{\n", name); }
    template <typename T>
    Pretty& field(std::string_view name, const T& value) {
        return raw(name, fmt::format("{}", value));
    }
    Pretty& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
    Pretty& raw(std::string_view name, std::string_view value) {
        out_ += fmt::format("    {}: ", name);
        for (char ch : value) {
            out_ += ch;
            if (ch == '\n')
                out_ += "    ";
        }
        out_ += ",\n";
        return *this;
    }
    std::string done() {
        out_ += "}";
        return std::move(out_);
    }

  private:
    std::string out_;
};

std::string opt_flag(const std::optional<bool>& v) {
    if (!v)
        return "None";
    return *v ? "Some(true)" : "Some(false)";
}

std::string some(const std::string& inner) {
    return fmt::format("Some({})", inner);
}

std::string hrd_pretty(const std::optional<HrdParameters>& h) {
    if (!h)
        return "None";
    return fmt::format(
        "Some(HrdParameters {{ cpb_cnt_minus1: {}, bit_rate_scale: {}, cpb_size_scale: {}, "
        "initial_cpb_removal_delay_length_minus1: {}, cpb_removal_delay_length_minus1: {}, "
        "dpb_output_delay_length_minus1: {}, time_offset_length: {} }})",
        h->cpb_cnt_minus1, h->bit_rate_scale, h->cpb_size_scale,
        h->initial_cpb_removal_delay_length_minus1, h->cpb_removal_delay_length_minus1,
        h->dpb_output_delay_length_minus1, h->time_offset_length);
}

std::string vui_pretty(const VuiParameters& v) {
    Pretty p("VuiParameters");
    if (v.aspect_ratio_info) {
        const auto& a = *v.aspect_ratio_info;
        p.raw("aspect_ratio_info",
              fmt::format("Some(AspectRatioInfo {{ aspect_ratio_idc: {}, sar_width: {}, "
                          "sar_height: {} }})",
                          a.aspect_ratio_idc, a.sar_width, a.sar_height));
    } else {
        p.raw("aspect_ratio_info", "None");
    }
    p.raw("overscan_appropriate", opt_flag(v.overscan_appropriate));
    if (v.video_signal_type) {
        const auto& s = *v.video_signal_type;
        p.raw("video_signal_type",
              s.colour_primaries
                  ? fmt::format("Some(VideoSignalType {{ video_format: {}, video_full_range_flag: "
                                "{}, colour_primaries: {}, transfer_characteristics: {}, "
                                "matrix_coefficients: {} }})",
                                s.video_format, s.video_full_range_flag, *s.colour_primaries,
                                s.transfer_characteristics, s.matrix_coefficients)
                  : fmt::format("Some(VideoSignalType {{ video_format: {}, video_full_range_flag: "
                                "{}, colour_description: None }})",
                                s.video_format, s.video_full_range_flag));
    } else {
        p.raw("video_signal_type", "None");
    }
    p.raw("chroma_loc_info",
          v.chroma_loc_info
              ? fmt::format("Some(({}, {}))", v.chroma_loc_info->first, v.chroma_loc_info->second)
              : "None");
    if (v.timing_info) {
        const auto& t = *v.timing_info;
        p.raw("timing_info",
              fmt::format("Some(TimingInfo {{ num_units_in_tick: {}, time_scale: {}, "
                          "fixed_frame_rate_flag: {} }})",
                          t.num_units_in_tick, t.time_scale, t.fixed_frame_rate_flag));
    } else {
        p.raw("timing_info", "None");
    }
    p.raw("nal_hrd_parameters", hrd_pretty(v.nal_hrd_parameters));
    p.raw("vcl_hrd_parameters", hrd_pretty(v.vcl_hrd_parameters));
    p.raw("low_delay_hrd_flag", opt_flag(v.low_delay_hrd_flag));
    p.flag("pic_struct_present_flag", v.pic_struct_present_flag);
    if (v.bitstream_restrictions) {
        const auto& b = *v.bitstream_restrictions;
        p.raw("bitstream_restrictions",
              fmt::format("Some(BitstreamRestrictions {{ motion_vectors_over_pic_boundaries_flag: "
                          "{}, max_bytes_per_pic_denom: {}, max_bits_per_mb_denom: {}, "
                          "log2_max_mv_length_horizontal: {}, log2_max_mv_length_vertical: {}, "
                          "max_num_reorder_frames: {}, max_dec_frame_buffering: {} }})",
                          b.motion_vectors_over_pic_boundaries_flag, b.max_bytes_per_pic_denom,
                          b.max_bits_per_mb_denom, b.log2_max_mv_length_horizontal,
                          b.log2_max_mv_length_vertical, b.max_num_reorder_frames,
                          b.max_dec_frame_buffering));
    } else {
        p.raw("bitstream_restrictions", "None");
    }
    return p.done();
}

}  // namespace

std::string Sps::debug_pretty() const {
    Pretty p("SeqParameterSet");
    p.field("profile_idc", profile_idc)
        .raw("constraint_flags", fmt::format("{:#04x}", constraint_flags))
        .field("level_idc", level_idc)
        .field("seq_parameter_set_id", seq_parameter_set_id)
        .field("chroma_format_idc", chroma_format_idc)
        .flag("separate_colour_plane_flag", separate_colour_plane_flag)
        .field("bit_depth_luma_minus8", bit_depth_luma_minus8)
        .field("bit_depth_chroma_minus8", bit_depth_chroma_minus8)
        .flag("qpprime_y_zero_transform_bypass_flag", qpprime_y_zero_transform_bypass_flag)
        .flag("seq_scaling_matrix_present_flag", seq_scaling_matrix_present_flag)
        .field("log2_max_frame_num_minus4", log2_max_frame_num_minus4)
        .field("pic_order_cnt_type", pic_order_cnt.pic_order_cnt_type);
    if (pic_order_cnt.pic_order_cnt_type == 0) {
        p.field("log2_max_pic_order_cnt_lsb_minus4",
                pic_order_cnt.log2_max_pic_order_cnt_lsb_minus4);
    } else if (pic_order_cnt.pic_order_cnt_type == 1) {
        p.flag("delta_pic_order_always_zero_flag", pic_order_cnt.delta_pic_order_always_zero_flag)
            .field("offset_for_non_ref_pic", pic_order_cnt.offset_for_non_ref_pic)
            .field("offset_for_top_to_bottom_field", pic_order_cnt.offset_for_top_to_bottom_field)
            .field("num_ref_frames_in_pic_order_cnt_cycle",
                   pic_order_cnt.offsets_for_ref_frame.size());
    }
    p.field("max_num_ref_frames", max_num_ref_frames)
        .flag("gaps_in_frame_num_value_allowed_flag", gaps_in_frame_num_value_allowed_flag)
        .field("pic_width_in_mbs_minus1", pic_width_in_mbs_minus1)
        .field("pic_height_in_map_units_minus1", pic_height_in_map_units_minus1)
        .flag("frame_mbs_only_flag", frame_mbs_only_flag)
        .flag("mb_adaptive_frame_field_flag", mb_adaptive_frame_field_flag)
        .flag("direct_8x8_inference_flag", direct_8x8_inference_flag);
    if (frame_cropping) {
        p.raw("frame_cropping",
              fmt::format("Some(FrameCropping {{ left_offset: {}, right_offset: {}, top_offset: "
                          "{}, bottom_offset: {} }})",
                          frame_cropping->left_offset, frame_cropping->right_offset,
                          frame_cropping->top_offset, frame_cropping->bottom_offset));
    } else {
        p.raw("frame_cropping", "None");
    }
    p.raw("vui_parameters", vui_parameters ? some(vui_pretty(*vui_parameters)) : "None");
    return p.done();
}

}  // namespace telvik::codec::h264_reader
