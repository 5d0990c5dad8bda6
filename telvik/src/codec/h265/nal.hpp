#pragma once
// H.265 syntax the client needs to describe a stream (ITU-T H.265 clauses 7.3 and E.2): the
// 2-byte NAL unit header, splitting a NAL unit into header and RBSP reader, and the parsers of
// the sequence and picture parameter sets with their VUI, reference picture sets, scaling
// lists and conformance window. Counts read from the bitstream never size an allocation.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/h26x.hpp"
#include "platform/error.hpp"

namespace telvik::codec::h265::nal {

// The error of every syntax parser here: one text.
struct Error {
    std::string text;

    const std::string& display() const { return text; }
    // Error("...") with the text in quoted, escaped form.
    std::string debug() const;
};

enum class UnitType : std::uint8_t {
    TrailN = 0,
    TrailR,
    TsaN,
    TsaR,
    StsaN,
    StsaR,
    RadlN,
    RadlR,
    RaslN,
    RaslR,
    RsvVclN10,
    RsvVclR11,
    RsvVclN12,
    RsvVclR13,
    RsvVclN14,
    RsvVclR15,
    BlaWLp,
    BlaWRadl,
    BlaNLp,
    IdrWRadl,
    IdrNLp,
    CraNut,
    RsvIrapVcl22,
    RsvIrapVcl23,
    RsvVcl24,
    RsvVcl25,
    RsvVcl26,
    RsvVcl27,
    RsvVcl28,
    RsvVcl29,
    RsvVcl30,
    RsvVcl31,
    VpsNut,
    SpsNut,
    PpsNut,
    AudNut,
    EosNut,
    EobNut,
    FdNut,
    PrefixSeiNut,
    SuffixSeiNut,
    RsvNvcl41,
    RsvNvcl42,
    RsvNvcl43,
    RsvNvcl44,
    RsvNvcl45,
    RsvNvcl46,
    RsvNvcl47,
    Unspec48,
    Unspec49,
    Unspec50,
    Unspec51,
    Unspec52,
    Unspec53,
    Unspec54,
    Unspec55,
    Unspec56,
    Unspec57,
    Unspec58,
    Unspec59,
    Unspec60,
    Unspec61,
    Unspec62,
    Unspec63,
};

std::string_view name(UnitType t);
platform::Expected<UnitType, Error> unit_type_from_value(std::uint8_t value);

// Two header bytes that passed the forbidden-bit and temporal-id checks.
class Header {
  public:
    static platform::Expected<Header, std::string> create(std::uint8_t b0, std::uint8_t b1);

    UnitType unit_type() const { return static_cast<UnitType>((bytes_[0] >> 1) & 0x3F); }
    std::uint8_t type_value() const { return static_cast<std::uint8_t>(unit_type()); }
    std::uint8_t nuh_layer_id() const {
        return static_cast<std::uint8_t>(((bytes_[0] & 1) << 5) | (bytes_[1] >> 3));
    }
    std::uint8_t nuh_temporal_id_plus1() const { return bytes_[1] & 0x07; }
    const std::array<std::uint8_t, 2>& bytes() const { return bytes_; }
    // The same header with another unit type (fragmentation units).
    Header with_type(std::uint8_t type) const {
        Header h = *this;
        h.bytes_[0] = static_cast<std::uint8_t>((bytes_[0] & 0x81) | ((type & 0x3F) << 1));
        return h;
    }
    // "Header { unit_type: VpsNut, nuh_layer_id: 0, nuh_temporal_id_plus1: 1 }"
    std::string debug() const;

    friend bool operator==(const Header&, const Header&) = default;

  private:
    Header() = default;
    std::array<std::uint8_t, 2> bytes_{};
};

using BodyReader = h26x::NalBodyBitReader;
using Reader = h26x::TolerantBitReader<BodyReader>;

// The header and a reader over the body's RBSP (emulation prevention dropped while reading);
// the reader borrows `nal`.
platform::Expected<std::pair<Header, BodyReader>, Error> split(std::span<const std::uint8_t> nal);

// ---------------------------------------------------------------------------------------------
// VUI.

struct AspectRatioInfo {
    std::uint8_t idc = 0;  // 0 to 16: Table E-1; 17 to 254 reserved; 255 extended
    std::uint16_t sar_width = 0;
    std::uint16_t sar_height = 0;

    std::optional<std::pair<std::uint16_t, std::uint16_t>> get() const;
};

struct VuiTimingInfo {
    std::uint32_t vui_num_units_in_tick = 0;
    std::uint32_t vui_time_scale = 0;

    static platform::Expected<VuiTimingInfo, Error> from_bits(
        Reader& r, std::uint8_t sps_max_sub_layers_minus1);
};

struct BitstreamRestriction {
    std::uint16_t min_spatial_segmentation_idc = 0;

    static platform::Expected<BitstreamRestriction, Error> from_bits(Reader& r);
};

struct VuiParameters {
    std::optional<AspectRatioInfo> aspect_ratio_info;
    std::optional<VuiTimingInfo> timing_info;
    std::optional<BitstreamRestriction> bitstream_restriction;

    static platform::Expected<VuiParameters, Error> from_bits(
        Reader& r, std::uint8_t sps_max_sub_layers_minus1);
};

// ---------------------------------------------------------------------------------------------
// Reference picture sets, scaling lists, conformance window.

struct ShortTermRefPicSet {
    std::array<std::int32_t, 16> delta_poc_values{};
    std::uint8_t num_negative_pics = 0;
    std::uint8_t num_positive_pics = 0;

    static platform::Expected<ShortTermRefPicSet, Error> from_bits(
        Reader& r, const ShortTermRefPicSet* previous);
    // The negative deltas (closest first) and the positive deltas (closest first).
    std::pair<std::span<const std::int32_t>, std::span<const std::int32_t>> delta_pocs() const {
        const std::span<const std::int32_t> all(delta_poc_values);
        return {all.subspan(0, num_negative_pics),
                all.subspan(num_negative_pics, num_positive_pics)};
    }
};

struct ScalingListData {
    static platform::Expected<ScalingListData, Error> from_bits(Reader& r);
};

struct ConformanceWindow {
    std::uint32_t left_offset = 0;
    std::uint32_t right_offset = 0;
    std::uint32_t top_offset = 0;
    std::uint32_t bottom_offset = 0;

    static platform::Expected<ConformanceWindow, rbsp::BitReaderError> from_bits(Reader& r);
};

// ---------------------------------------------------------------------------------------------
// Parameter sets.

struct PixelDimensions {
    std::uint16_t width;  // cropped
    std::uint16_t height;
    std::uint16_t coded_width;
    std::uint16_t coded_height;
};

struct Sps {
    std::uint8_t sps_max_sub_layers_minus1 = 0;
    bool sps_temporal_id_nesting_flag = false;
    std::optional<std::array<std::uint8_t, 11>> profile;
    std::uint8_t general_level_idc = 0;
    std::uint8_t chroma_format_idc = 0;
    std::uint32_t pic_width_in_luma_samples = 0;
    std::uint32_t pic_height_in_luma_samples = 0;
    std::optional<ConformanceWindow> conformance_window;
    std::uint8_t bit_depth_luma_minus8 = 0;
    std::uint8_t bit_depth_chroma_minus8 = 0;
    std::vector<ShortTermRefPicSet> short_term_ref_pic_sets;
    std::optional<VuiParameters> vui;

    static platform::Expected<Sps, Error> from_bits(Reader r);
    // RFC 6381 codec string, e.g. "hvc1.1.6.L93.B0".
    std::string rfc6381_codec() const;
    platform::Expected<PixelDimensions, std::string> all_pixel_dimensions() const;
};

struct Pps {
    bool tiles_enabled_flag = false;
    bool entropy_coding_sync_enabled_flag = false;

    static platform::Expected<Pps, Error> from_bits(Reader r);
};

}  // namespace telvik::codec::h265::nal
