#include "codec/h265.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "codec/base64.hpp"
#include "codec/h265/record.hpp"
#include "codec/h26x.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text/white_space.hpp"
#include "telvik/hex.hpp"

namespace telvik::codec::h265 {

namespace {

using access_unit::fail;
using access_unit::kMaxAccessUnitBytes;
using access_unit::kStartCode;
using access_unit::put_prefix;

constexpr std::size_t kMaxShownNal = 256;

std::string nal_text(std::span<const std::uint8_t> nal) {
    return to_display(hex::LimitedHex{nal, kMaxShownNal});
}

// After these a mark or a timestamp change inside an access unit does not end it.
bool parameter_like_type(std::uint8_t t) {
    return t == 32 || t == 33 || t == 34 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}

// Aggregation, fragmentation and PACI units never nest.
bool is_packetization_type(std::uint8_t t) {
    return t >= 48 && t <= 50;
}

platform::Expected<nal::Header, std::string> header_of(const std::uint8_t* p, std::size_t len) {
    if (len < 2)
        return fail("Short NAL");
    return nal::Header::create(p[0], p[1]);
}

}  // namespace

// -------------------------------------------------------------------------------------------
// Parameter sets.

platform::Expected<InternalParameters, std::string> InternalParameters::parse_vps_sps_pps(
    std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
    std::span<const std::uint8_t> pps, bool logged, bool start_codes) {
    auto v = nal::split(vps);
    if (!v)
        return fail(fmt::format("failed to parse VPS: {}", v.error().text));
    if (v->first.type_value() != 32)
        return fail("VPS NAL is not VPS");

    auto sps_error = [&](const std::string& text) {
        return fail(fmt::format("{}\nwhile parsing SPS: {}", text, nal_text(sps)));
    };
    auto s = nal::split(sps);
    if (!s)
        return sps_error(s.error().text);
    if (s->first.type_value() != 33)
        return fail("SPS NAL is not SPS");
    bool sps_trailing = false;
    auto parsed_sps = nal::Sps::from_bits(nal::Reader(std::move(s->second), sps_trailing));
    if (!parsed_sps)
        return sps_error(parsed_sps.error().text);
    if (sps_trailing && !logged) {
        LOG_WARN(kLogTarget,
                 "Ignoring trailing data in SPS {}; will not log about trailing data again for "
                 "this stream.",
                 nal_text(sps));
        logged = true;
    }

    auto pps_error = [&](const std::string& text) {
        return fail(fmt::format("{}\nwhile parsing PPS: {}", text, nal_text(pps)));
    };
    auto p = nal::split(pps);
    if (!p)
        return pps_error(p.error().text);
    if (p->first.type_value() != 34)
        return fail("PPS NAL is not PPS");
    bool pps_trailing = false;
    auto parsed_pps = nal::Pps::from_bits(nal::Reader(std::move(p->second), pps_trailing));
    if (!parsed_pps)
        return pps_error(parsed_pps.error().text);
    if (pps_trailing && !logged) {
        LOG_WARN(kLogTarget,
                 "Ignoring trailing data in PPS {}; will not log about trailing data again for "
                 "this stream.",
                 nal_text(pps));
        logged = true;
    }

    auto dims = parsed_sps->all_pixel_dimensions();
    if (!dims)
        return std::unexpected(std::move(dims.error()));

    InternalParameters out;
    VideoParameters& vp = out.video_parameters;
    vp.rfc6381_codec = parsed_sps->rfc6381_codec();
    vp.pixel_dimensions = {dims->width, dims->height};
    vp.coded_pixel_dimensions = {dims->coded_width, dims->coded_height};
    if (const auto& vui = parsed_sps->vui) {
        if (vui->aspect_ratio_info) {
            if (auto par = vui->aspect_ratio_info->get())
                vp.pixel_aspect_ratio = Ratio{par->first, par->second};
        }
        if (vui->timing_info)
            vp.frame_rate =
                Ratio{vui->timing_info->vui_num_units_in_tick, vui->timing_info->vui_time_scale};
    }
    if (start_codes) {
        std::vector<std::uint8_t> extra;
        extra.reserve(12 + vps.size() + sps.size() + pps.size());
        std::size_t offsets[3];
        const std::span<const std::uint8_t> units[3] = {vps, sps, pps};
        for (int i = 0; i < 3; ++i) {
            extra.insert(extra.end(), std::begin(kStartCode), std::end(kStartCode));
            offsets[i] = extra.size();
            extra.insert(extra.end(), units[i].begin(), units[i].end());
        }
        vp.extra_data = platform::Bytes(std::move(extra));
        out.vps_nal = vp.extra_data.slice(offsets[0], vps.size());
        out.sps_nal = vp.extra_data.slice(offsets[1], sps.size());
        out.pps_nal = vp.extra_data.slice(offsets[2], pps.size());
    } else {
        auto r = record::decoder_configuration_record(vps, sps, *parsed_sps, pps, *parsed_pps);
        if (!r)
            return std::unexpected(std::move(r.error()));
        vp.extra_data = std::move(r->data);
        out.vps_nal = std::move(r->vps);
        out.sps_nal = std::move(r->sps);
        out.pps_nal = std::move(r->pps);
    }
    vp.codec.value = VideoParametersCodec::H265{out.vps_nal, out.sps_nal, out.pps_nal};
    out.trailing_data_logged = logged;
    return out;
}

platform::Expected<void, std::string> InternalParameters::store_sprop_nal(
    std::string_view name, std::string_view value, std::optional<platform::Bytes>& slot) {
    auto decoded = base64::decode(value);
    if (!decoded) {
        return fail(fmt::format("bad parameter {}: NAL has invalid base64 encoding: {}", name,
                                "not canonical standard Base64"));
    }
    if (decoded->empty())
        return fail(fmt::format("bad parameter {}: empty NAL", name));
    if (slot)
        return fail(fmt::format("multiple {} parameters", name));
    slot = platform::Bytes(std::move(*decoded));
    return {};
}

platform::Expected<InternalParameters, std::string> parse_format_specific_params(
    std::string_view fmtp) {
    std::optional<platform::Bytes> vps, sps, pps;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = fmtp.find(';', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = fmtp.size();
        const std::string_view raw = fmtp.substr(start, end - start);
        const std::string_view piece = platform::text::trim(raw);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            return fail(fmt::format("key {} without value", raw));
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        if (key == "tx-mode") {
            if (value != "SRST")
                return fail(fmt::format("unsupported/unexpected tx-mode {}; expected SRST", value));
        } else if (key == "sprop-vps" || key == "sprop-sps" || key == "sprop-pps") {
            auto& slot = key == "sprop-vps" ? vps : key == "sprop-sps" ? sps : pps;
            auto r = InternalParameters::store_sprop_nal(key, value, slot);
            if (!r)
                return std::unexpected(std::move(r.error()));
        }
        if (last)
            break;
        start = end + 1;
    }
    if (!vps)
        return fail("no vps");
    if (!sps)
        return fail("no sps");
    if (!pps)
        return fail("no pps");
    return InternalParameters::parse_vps_sps_pps(vps->span(), sps->span(), pps->span(), false,
                                                 false);
}

platform::Bytes to_bytes(const nal::Header& header, std::uint32_t length,
                         std::span<const platform::Bytes> pieces) {
    std::vector<std::uint8_t> out;
    out.reserve(length);
    out.insert(out.end(), header.bytes().begin(), header.bytes().end());
    for (const auto& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    return platform::Bytes(std::move(out));
}

// -------------------------------------------------------------------------------------------
// Depacketizer.

platform::Expected<Depacketizer, std::string> Depacketizer::create(
    std::uint32_t clock_rate, std::optional<std::string_view> format_specific_params) {
    if (clock_rate != 90000)
        return fail(fmt::format("invalid H.265 clock rate {}; must always be 90000", clock_rate));
    Depacketizer d;
    d.parameters_ = h26x::announced_parameters("H.265", kLogTarget, format_specific_params,
                                               &parse_format_specific_params);
    return d;
}

void Depacketizer::set_frame_format(FrameFormat format) {
    frame_format_ = format;
    if (!parameters_)
        return;
    auto p = InternalParameters::parse_vps_sps_pps(
        parameters_->vps_nal.span(), parameters_->sps_nal.span(), parameters_->pps_nal.span(),
        parameters_->trailing_data_logged, format.start_codes);
    // Sets accepted before can only fail here on the hvcC length limit; keep what we have.
    if (p) {
        parameters_ = std::move(*p);
    } else {
        LOG_WARN(kLogTarget, "Keeping the previous H.265 parameters: {}", p.error());
    }
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt,
                                                         LossCarry& loss) {
    pending_.check_drained();
    return machine_.push(*this, pkt, loss);
}

bool Depacketizer::is_parameter_like(const nal::Header& header) {
    return parameter_like_type(header.type_value());
}

void Depacketizer::log_bogus(std::string_view what, const nal::Header& header) {
    LOG_DEBUG(kLogTarget, "Bogus mid-access unit {} {}", what, header.debug());
}

platform::Expected<void, std::string> Depacketizer::add_nal(const platform::Bytes& buf,
                                                            std::size_t off, std::size_t len,
                                                            nal::Header header) {
    auto count = store_.add_piece(buf.slice(off + 2, len - 2));
    if (!count)
        return std::unexpected(std::move(count.error()));
    store_.add_nal(Nal{*count, static_cast<std::uint32_t>(len), header});
    return {};
}

platform::Expected<Depacketizer::Next, std::string> Depacketizer::payload_body(
    const rtp::InboundRtpPacket& pkt, AccessUnit& au) {
    const platform::Bytes& buf = pkt.raw().bytes();
    const std::size_t off = pkt.raw().payload_start();
    const std::size_t len = pkt.raw().payload_end() - off;
    const std::uint8_t* p = buf.data() + off;
    auto hdr = header_of(p, len);
    if (!hdr)
        return std::unexpected(std::move(hdr.error()));
    const std::uint8_t type = hdr->type_value();
    if (type < 48) {
        if (au.in_fragment)
            return fail(
                fmt::format("Non-fragmented NAL {} while fragment in progress", hdr->debug()));
        auto r = add_nal(buf, off, len, *hdr);
        if (!r)
            return std::unexpected(std::move(r.error()));
        return Next::MarkStep;
    }
    if (type == 48) {
        if (au.in_fragment)
            return fail(
                fmt::format("Non-fragmented NAL {} while fragment in progress", hdr->debug()));
        std::size_t pos = 2;
        for (;;) {
            const std::size_t rest = len - pos;
            if (rest < 2)
                return fail(
                    fmt::format("AP has {} remaining bytes; expecting 2-byte length", rest));
            const std::size_t size = std::size_t{p[pos]} << 8 | p[pos + 1];
            pos += 2;
            const std::size_t remaining = len - pos;
            if (remaining < size)
                return fail(fmt::format("AP too short: {} bytes remaining, expecting {}-byte NAL",
                                        remaining, size));
            auto inner = header_of(p + pos, size);
            if (!inner)
                return std::unexpected(std::move(inner.error()));
            if (is_packetization_type(inner->type_value()))
                return fail(fmt::format("unexpected/bad nal header {}", inner->debug()));
            auto r = add_nal(buf, off + pos, size, *inner);
            if (!r)
                return std::unexpected(std::move(r.error()));
            pos += size;
            if (remaining == size)
                return Next::MarkStep;
        }
    }
    if (type == 49) {
        if (len < 3)
            return fail(fmt::format("FU len {} too short", len - 2));
        const std::uint8_t fu = p[2];
        const bool start_bit = (fu & 0x80) != 0;
        const bool end_bit = (fu & 0x40) != 0;
        const nal::Header rebuilt = hdr->with_type(fu & 0x3F);
        if (is_packetization_type(rebuilt.type_value()))
            return fail(fmt::format("unexpected/bad nal header {}", rebuilt.debug()));
        const platform::Bytes data = buf.slice(off + 3, len - 3);
        if (start_bit) {
            if (end_bit)
                return fail(fmt::format("Invalid FU header {:02x}", fu));
            if (pkt.mark())
                return fail("FU pkt with MARK && !END");
            if (au.in_fragment)
                return fail("FU with start bit while frag in progress");
            auto count = store_.add_piece(data);
            if (!count)
                return std::unexpected(std::move(count.error()));
            store_.add_nal(Nal{0, static_cast<std::uint32_t>(data.size() + 2), rebuilt});
            au.in_fragment = true;
            return Next::Collect;
        }
        if (pkt.mark() && !end_bit)
            return fail("FU pkt with MARK && !END");
        if (!au.in_fragment) {
            if (pkt.loss() == 0)
                return fail("FU has start bit unset while no frag in progress");
            // The start was lost: skip the rest of this unit.
            return Next::Skip;
        }
        Nal& last = store_.nals().back();
        // Checked before appending: a unit's length must stay a 32-bit value.
        if (std::uint64_t{last.length} + data.size() > std::numeric_limits<std::uint32_t>::max())
            return fail("excessively long FU NAL");
        if (rebuilt != last.header && !logged_fu_header_mismatch_) {
            LOG_WARN(kLogTarget,
                     "FU has inconsistent NAL header: {} then {}; will not log about this again "
                     "for this stream",
                     last.header.debug(), rebuilt.debug());
            logged_fu_header_mismatch_ = true;
        }
        const std::size_t data_size = data.size();
        auto count = store_.add_piece(data);
        if (!count)
            return std::unexpected(std::move(count.error()));
        Nal& grown = store_.nals().back();
        grown.length += static_cast<std::uint32_t>(data_size);
        if (!end_bit)
            return Next::Collect;
        grown.next_piece_index = *count;
        au.in_fragment = false;
        return Next::MarkStep;
    }
    return fail(fmt::format("unexpected/bad nal header {}", hdr->debug()));
}

bool Depacketizer::nal_equals(std::size_t index, std::size_t first_piece,
                              const platform::Bytes& stored) const {
    const Nal& n = store_.nals()[index];
    if (stored.size() != n.length || stored.size() < 2 || stored[0] != n.header.bytes()[0] ||
        stored[1] != n.header.bytes()[1])
        return false;
    std::size_t at = 2;
    for (const auto& piece : store_.pieces_of(index, first_piece)) {
        if (std::memcmp(stored.data() + at, piece.data(), piece.size()) != 0)
            return false;
        at += piece.size();
    }
    return true;
}

void Depacketizer::validate_access_unit(const AccessUnit& au, std::string_view reason) const {
    std::string errs;
    if (au.same_timestamp_as_previous)
        errs += "\n* same timestamp as previous access unit";
    const auto& nals = store_.nals();
    bool seen_vcl = false;
    for (std::size_t i = 0; i < nals.size(); ++i) {
        const nal::Header& h = nals[i].header;
        const std::uint8_t t = h.type_value();
        if (t == 36 && !seen_vcl)
            errs += "\n* end of sequence without layer-0 VCL";
        if (t == 37 && i + 1 != nals.size())
            errs += "\n* end of bitstream NAL isn't last";
        if (t == 35 && h.nuh_layer_id() == 0 && i != 0) {
            errs += fmt::format(
                "\n* layer-0 access unit delimiter must be first in AU; was preceded by {}",
                nals[i - 1].header.debug());
        }
        if (t < 32 && h.nuh_layer_id() == 0)
            seen_vcl = true;
    }
    if (!seen_vcl)
        errs += "\n* no layer-0 VCL";
    auto listing = [&] {
        std::string out;
        for (std::size_t i = 0; i < nals.size(); ++i)
            out += fmt::format("\n  {}: {}", i, nals[i].header.debug());
        return out;
    };
    if (!errs.empty()) {
        LOG_DEBUG(kLogTarget, "bad access unit (ended by {}) at ts {}\nerrors are:{}\nNALs are:{}",
                  reason, au.timestamp, errs, listing());
    } else {
        LOG_TRACE(kLogTarget, "access unit (ended by {}) at ts {}; NALS are:{}", reason,
                  au.timestamp, listing());
    }
}

platform::Expected<VideoFrame, std::string> Depacketizer::finalize_access_unit(
    const AccessUnit& au, std::string_view reason) {
    if (platform::log::enabled(platform::log::Level::debug, kLogTarget))
        validate_access_unit(au, reason);
    bool is_random_access_point = true;
    std::optional<platform::Bytes> new_vps, new_sps, new_pps;
    std::size_t frame_size = 0;
    std::size_t first_piece = 0;
    const auto& nals = store_.nals();
    for (std::size_t i = 0; i < nals.size(); ++i) {
        const Nal& n = nals[i];
        const std::uint8_t t = n.header.type_value();
        if (t <= 18 || (t >= 21 && t <= 31))
            is_random_access_point = false;
        auto refresh = [&](std::optional<platform::Bytes>& slot, const platform::Bytes* stored) {
            if (!stored || !nal_equals(i, first_piece, *stored))
                slot = to_bytes(n.header, n.length, store_.pieces_of(i, first_piece));
        };
        if (t == 32) {
            refresh(new_vps, parameters_ ? &parameters_->vps_nal : nullptr);
        } else if (t == 33) {
            refresh(new_sps, parameters_ ? &parameters_->sps_nal : nullptr);
        } else if (t == 34) {
            refresh(new_pps, parameters_ ? &parameters_->pps_nal : nullptr);
        } else {
            frame_size += std::size_t{n.length} + 4;
        }
        first_piece = n.next_piece_index;
    }

    bool has_new_parameters = false;
    if (!parameters_) {
        if (new_vps && new_sps && new_pps) {
            auto p = InternalParameters::parse_vps_sps_pps(new_vps->span(), new_sps->span(),
                                                           new_pps->span(), false,
                                                           frame_format_.start_codes);
            if (!p)
                return std::unexpected(std::move(p.error()));
            parameters_ = std::move(*p);
            has_new_parameters = true;
        }
    } else if (new_vps || new_sps || new_pps) {
        const platform::Bytes vps = new_vps ? *new_vps : parameters_->vps_nal;
        const platform::Bytes sps = new_sps ? *new_sps : parameters_->sps_nal;
        const platform::Bytes pps = new_pps ? *new_pps : parameters_->pps_nal;
        auto p = InternalParameters::parse_vps_sps_pps(vps.span(), sps.span(), pps.span(),
                                                       parameters_->trailing_data_logged,
                                                       frame_format_.start_codes);
        if (!p)
            return std::unexpected(std::move(p.error()));
        parameters_ = std::move(*p);
        has_new_parameters = true;
    }

    bool insert = false;
    if (is_random_access_point && parameters_) {
        switch (frame_format_.insert_parameter_sets) {
            case ParameterSetInsertion::Never:
                break;
            case ParameterSetInsertion::OnChange:
                insert = has_new_parameters;
                break;
            case ParameterSetInsertion::Always:
                insert = true;
                break;
        }
    }
    if (insert) {
        frame_size += parameters_->vps_nal.size() + parameters_->sps_nal.size() +
                      parameters_->pps_nal.size() + 12;
    }
    // Inserted parameter sets count toward the bound too.
    if (frame_size > kMaxAccessUnitBytes) {
        return fail(fmt::format("access unit at ts {} exceeds {} bytes; dropped", au.timestamp,
                                kMaxAccessUnitBytes));
    }
    const bool start_codes = frame_format_.start_codes;
    std::vector<std::uint8_t> data;
    data.reserve(frame_size);
    if (insert) {
        for (const platform::Bytes* set :
             {&parameters_->vps_nal, &parameters_->sps_nal, &parameters_->pps_nal}) {
            put_prefix(data, start_codes, set->size());
            data.insert(data.end(), set->begin(), set->end());
        }
    }
    first_piece = 0;
    for (std::size_t i = 0; i < nals.size(); ++i) {
        const Nal& n = nals[i];
        const std::uint8_t t = n.header.type_value();
        if (t < 32 || t > 34) {
            put_prefix(data, start_codes, n.length);
            data.insert(data.end(), n.header.bytes().begin(), n.header.bytes().end());
            for (const auto& piece : store_.pieces_of(i, first_piece))
                data.insert(data.end(), piece.begin(), piece.end());
        }
        first_piece = n.next_piece_index;
    }
    store_.clear();
    // The front adds the loss.
    return VideoFrame{au.timestamp,       au.start_ctx,           au.end_ctx, 0,
                      has_new_parameters, is_random_access_point, false,      std::move(data),
                      au.stream_id};
}

}  // namespace telvik::codec::h265
