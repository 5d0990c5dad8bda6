#pragma once
// The HEVC decoder configuration record (hvcC, ISO/IEC 14496-15) of one VPS, SPS and PPS.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "codec/h265/nal.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace telvik::codec::h265::record {

struct Record {
    platform::Bytes data;
    // Views of the three NAL units inside `data`.
    platform::Bytes vps;
    platform::Bytes sps;
    platform::Bytes pps;
};

// Appends one array of one NAL unit; returns the offset of the NAL unit's bytes in `out`.
platform::Expected<std::size_t, std::string> append_array(std::span<const std::uint8_t> nal,
                                                          std::uint8_t unit_type,
                                                          std::vector<std::uint8_t>& out);

platform::Expected<Record, std::string> decoder_configuration_record(
    std::span<const std::uint8_t> vps_nal, std::span<const std::uint8_t> sps_nal,
    const nal::Sps& sps, std::span<const std::uint8_t> pps_nal, const nal::Pps& pps);

}  // namespace telvik::codec::h265::record
