// H.264 parameter sets: SPS/PPS parsing into video parameters, the avcC record, and the
// "sprop-parameter-sets" of the format-specific parameters.
#include <fmt/format.h>

#include <cstring>

#include "codec/access_unit.hpp"
#include "codec/base64.hpp"
#include "codec/h264.hpp"
#include "codec/h264_reader.hpp"
#include "codec/h26x.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text/ascii.hpp"
#include "telvik/hex.hpp"

namespace telvik::codec::h264 {

namespace {

using access_unit::fail;
using access_unit::kStartCode;
using h264_reader::NalHeader;

constexpr std::size_t kMaxShownNal = 256;

std::string nal_text(std::span<const std::uint8_t> nal) {
    return to_display(hex::LimitedHex{nal, kMaxShownNal});
}

namespace ascii = platform::text::ascii;

constexpr ascii::CharSet kSemicolon{";"};
constexpr ascii::CharSet kComma{","};

}  // namespace

platform::Expected<InternalParameters, std::string> InternalParameters::parse_sps_and_pps(
    std::span<const std::uint8_t> sps_nal, std::span<const std::uint8_t> pps_nal,
    bool sps_trailing_data_logged, bool start_codes) {
    auto rbsp = h264_reader::decode_nal(sps_nal);
    if (!rbsp || rbsp->size() <= 4)
        return fail("bad sps");
    std::string codec = fmt::format("avc1.{:02X}{:02X}{:02X}", (*rbsp)[0], (*rbsp)[1], (*rbsp)[2]);

    bool trailing = false;
    auto sps = h264_reader::parse_sps(h26x::TolerantBitReader<h26x::SliceBitReader>(
        h26x::SliceBitReader(h264_reader::SliceSource(*rbsp)), trailing));
    if (!sps)
        return fail(fmt::format("Bad SPS {}: {}", nal_text(sps_nal), sps.error().debug()));
    LOG_DEBUG(kLogTarget, "SPS {}: {}", nal_text(sps_nal), sps->debug_pretty());
    if (trailing && !sps_trailing_data_logged) {
        LOG_WARN(kLogTarget,
                 "Ignoring trailing data in SPS {}; will not log about trailing data again for "
                 "this stream.",
                 nal_text(sps_nal));
        sps_trailing_data_logged = true;
    }

    auto dims = sps->pixel_dimensions();
    if (!dims)
        return fail(fmt::format("SPS has invalid pixel dimensions: {}", dims.error().debug()));

    std::vector<std::uint8_t> extra;
    std::size_t sps_offset = 0;
    std::size_t pps_offset = 0;
    if (start_codes) {
        extra.reserve(8 + sps_nal.size() + pps_nal.size());
        extra.insert(extra.end(), std::begin(kStartCode), std::end(kStartCode));
        sps_offset = extra.size();
        extra.insert(extra.end(), sps_nal.begin(), sps_nal.end());
        extra.insert(extra.end(), std::begin(kStartCode), std::end(kStartCode));
        pps_offset = extra.size();
        extra.insert(extra.end(), pps_nal.begin(), pps_nal.end());
    } else {
        if (sps_nal.size() >= 65536) {
            return fail(fmt::format("SPS NAL is {} bytes long; must fit in u16", sps_nal.size()));
        }
        if (pps_nal.size() >= 65536) {
            return fail(fmt::format("PPS NAL is {} bytes long; must fit in u16", pps_nal.size()));
        }
        extra.reserve(11 + sps_nal.size() + pps_nal.size());
        extra.push_back(1);  // configurationVersion
        extra.push_back((*rbsp)[0]);
        extra.push_back((*rbsp)[1]);
        extra.push_back((*rbsp)[2]);
        extra.push_back(0xFF);  // 4-byte NAL lengths
        extra.push_back(0xE1);  // one SPS
        extra.push_back(static_cast<std::uint8_t>(sps_nal.size() >> 8));
        extra.push_back(static_cast<std::uint8_t>(sps_nal.size()));
        sps_offset = extra.size();
        extra.insert(extra.end(), sps_nal.begin(), sps_nal.end());
        extra.push_back(1);  // one PPS
        extra.push_back(static_cast<std::uint8_t>(pps_nal.size() >> 8));
        extra.push_back(static_cast<std::uint8_t>(pps_nal.size()));
        pps_offset = extra.size();
        extra.insert(extra.end(), pps_nal.begin(), pps_nal.end());
    }
    platform::Bytes extra_data(std::move(extra));

    InternalParameters p;
    p.sps_nal = extra_data.slice(sps_offset, sps_nal.size());
    p.pps_nal = extra_data.slice(pps_offset, pps_nal.size());
    p.sps_trailing_data_logged = sps_trailing_data_logged;
    VideoParameters& v = p.video_parameters;
    v.codec.value = VideoParametersCodec::H264{p.sps_nal, p.pps_nal};
    v.rfc6381_codec = std::move(codec);
    v.extra_data = std::move(extra_data);
    v.pixel_dimensions = {static_cast<std::uint16_t>(dims->width),
                          static_cast<std::uint16_t>(dims->height)};
    v.coded_pixel_dimensions = {static_cast<std::uint16_t>(dims->coded_width),
                                static_cast<std::uint16_t>(dims->coded_height)};
    if (const auto& vui = sps->vui_parameters) {
        if (vui->aspect_ratio_info)
            v.pixel_aspect_ratio = vui->aspect_ratio_info->get();
        if (vui->timing_info && vui->timing_info->num_units_in_tick <= 2147483647u) {
            v.frame_rate =
                Ratio{2 * vui->timing_info->num_units_in_tick, vui->timing_info->time_scale};
        }
    }
    return p;
}

platform::Expected<InternalParameters, std::string> parse_format_specific_params(
    std::string_view fmtp) {
    std::optional<std::string_view> sprop;
    std::string_view pieces = fmtp;
    // Cameras often end the list with ";" (or write ";;"): an empty piece carries nothing.
    for (auto raw = ascii::next_token(pieces, kSemicolon); !raw.empty();
         raw = ascii::next_token(pieces, kSemicolon)) {
        const std::string_view piece = ascii::trim(raw, ascii::kCSpace);
        if (piece.empty())
            continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            return fail("key without value");
        if (piece.substr(0, eq) == "sprop-parameter-sets")
            sprop = piece.substr(eq + 1);
    }
    if (!sprop)
        return fail("no sprop-parameter-sets in H.264 format-specific-params");

    std::optional<platform::Bytes> sps;
    std::optional<platform::Bytes> pps;
    std::string_view sets = *sprop;
    for (auto b64 = ascii::next_token(sets, kComma); !b64.empty();
         b64 = ascii::next_token(sets, kComma)) {
        auto decoded = base64::decode(b64);
        if (!decoded) {
            return fail(
                fmt::format("bad sprop-parameter-sets: invalid base64 encoding in NAL: {}", b64));
        }
        const platform::Bytes piece(std::move(*decoded));
        auto r = process_annex_b(
            piece, [&](platform::Bytes nal) -> platform::Expected<void, std::string> {
                const NalHeader h{nal[0]};
                if (h.forbidden_zero_bit()) {
                    return fail(fmt::format("bad sprop-parameter-sets: bad header in NAL: {}",
                                            nal_text(nal.span())));
                }
                switch (h.nal_unit_type()) {
                    case 7:
                        if (sps)
                            return fail("multiple SPSs are currently unsupported");
                        sps = std::move(nal);
                        return {};
                    case 8:
                        if (pps)
                            return fail("multiple PPSs are currently unsupported");
                        pps = std::move(nal);
                        return {};
                    default:
                        return fail(
                            fmt::format("bad sprop-parameter-sets: unexpected non-SPS/PPS NAL: {}",
                                        nal_text(nal.span())));
                }
            });
        if (!r)
            return std::unexpected(std::move(r.error()));
    }
    if (!sps)
        return fail("bad sprop-parameter-sets: no sps");
    if (!pps)
        return fail("bad sprop-parameter-sets: no pps");
    return InternalParameters::parse_sps_and_pps(sps->span(), pps->span(), false, false);
}

platform::Bytes to_bytes(std::uint8_t header, std::uint32_t length,
                         std::span<const platform::Bytes> pieces) {
    std::vector<std::uint8_t> out;
    out.reserve(length);
    out.push_back(header);
    for (const auto& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    return platform::Bytes(std::move(out));
}

}  // namespace telvik::codec::h264
