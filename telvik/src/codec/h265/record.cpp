#include "codec/h265/record.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/error.hpp"

namespace telvik::codec::h265::record {

platform::Expected<std::size_t, std::string> append_array(std::span<const std::uint8_t> nal,
                                                          std::uint8_t unit_type,
                                                          std::vector<std::uint8_t>& out) {
    if (nal.size() >= 65536)
        return std::unexpected(std::string("nalUnitLength must fit in u16"));
    out.push_back(static_cast<std::uint8_t>(0x80 | unit_type));  // array_completeness
    out.push_back(0x00);                                         // numNalus = 1
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(nal.size()));
    const std::size_t at = out.size();
    out.insert(out.end(), nal.begin(), nal.end());
    return at;
}

platform::Expected<Record, std::string> decoder_configuration_record(
    std::span<const std::uint8_t> vps_nal, std::span<const std::uint8_t> sps_nal,
    const nal::Sps& sps, std::span<const std::uint8_t> pps_nal, const nal::Pps& pps) {
    if (!sps.profile) {
        std::fputs("profile must be set on sps\n", stderr);
        std::abort();
    }
    const auto& profile = *sps.profile;
    std::uint16_t min_spatial = 0;
    if (sps.vui && sps.vui->bitstream_restriction)
        min_spatial = sps.vui->bitstream_restriction->min_spatial_segmentation_idc;
    std::uint8_t parallelism = 0;
    if (min_spatial != 0) {
        if (pps.tiles_enabled_flag && pps.entropy_coding_sync_enabled_flag)
            parallelism = 0;
        else if (pps.entropy_coding_sync_enabled_flag)
            parallelism = 3;
        else if (pps.tiles_enabled_flag)
            parallelism = 2;
        else
            parallelism = 1;
    }
    std::vector<std::uint8_t> out;
    out.reserve(38 + vps_nal.size() + sps_nal.size() + pps_nal.size());
    out.push_back(1);  // configurationVersion
    out.insert(out.end(), profile.begin(), profile.end());
    out.push_back(sps.general_level_idc);
    out.push_back(static_cast<std::uint8_t>(0xF0 | (min_spatial >> 8)));
    out.push_back(static_cast<std::uint8_t>(min_spatial));
    out.push_back(static_cast<std::uint8_t>(0xFC | parallelism));
    out.push_back(static_cast<std::uint8_t>(0xFC | sps.chroma_format_idc));
    out.push_back(static_cast<std::uint8_t>(0xF8 | sps.bit_depth_luma_minus8));
    out.push_back(static_cast<std::uint8_t>(0xF8 | sps.bit_depth_chroma_minus8));
    out.push_back(0);  // avgFrameRate
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(((sps.sps_max_sub_layers_minus1 + 1) << 3) |
                                            (sps.sps_temporal_id_nesting_flag ? 4 : 0) | 3));
    out.push_back(3);  // numOfArrays
    auto v = append_array(vps_nal, 32, out);
    if (!v)
        return std::unexpected(std::move(v.error()));
    auto s = append_array(sps_nal, 33, out);
    if (!s)
        return std::unexpected(std::move(s.error()));
    auto p = append_array(pps_nal, 34, out);
    if (!p)
        return std::unexpected(std::move(p.error()));
    Record r;
    r.data = platform::Bytes(std::move(out));
    r.vps = r.data.slice(*v, vps_nal.size());
    r.sps = r.data.slice(*s, sps_nal.size());
    r.pps = r.data.slice(*p, pps_nal.size());
    return r;
}

}  // namespace telvik::codec::h265::record
