// The H.264 depacketizer: single NAL unit, STAP-A and FU-A packets into access units.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "codec/access_unit.hpp"
#include "codec/h264.hpp"
#include "codec/h264_reader.hpp"
#include "codec/h26x.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "telvik/hex.hpp"

namespace telvik::codec::h264 {

namespace {

using access_unit::fail;
using access_unit::put_prefix;
using h264_reader::NalHeader;

bool is_vcl(std::uint8_t unit_type) {
    return unit_type >= 1 && unit_type <= 5;
}

}  // namespace

platform::Expected<Depacketizer, std::string> Depacketizer::create(
    std::uint32_t clock_rate, std::optional<std::string_view> format_specific_params) {
    if (clock_rate != 90000) {
        return fail(fmt::format("invalid H.264 clock rate {}; must always be 90000", clock_rate));
    }
    Depacketizer d;
    d.parameters_ = h26x::announced_parameters("H.264", kLogTarget, format_specific_params,
                                               &parse_format_specific_params);
    return d;
}

void Depacketizer::set_frame_format(FrameFormat format) {
    frame_format_ = format;
    if (!parameters_)
        return;
    auto p = InternalParameters::parse_sps_and_pps(
        parameters_->sps_nal.span(), parameters_->pps_nal.span(),
        parameters_->sps_trailing_data_logged, format.start_codes);
    // A pair accepted before can only fail here on the avcC length limit; keep what we have.
    if (p) {
        parameters_ = std::move(*p);
    } else {
        LOG_WARN(kLogTarget, "Keeping the previous H.264 parameters: {}", p.error());
    }
}

std::optional<PullResult> Depacketizer::pull() {
    return pending_.pop();
}

void Depacketizer::queue(Item item) {
    pending_.push(std::move(item));
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt,
                                                         LossCarry& loss) {
    pending_.check_drained();
    return machine_.push(*this, pkt, loss);
}

// SEI, SPS and PPS.
bool Depacketizer::is_parameter_like(std::uint8_t header) {
    const std::uint8_t t = NalHeader{header}.nal_unit_type();
    return t == 6 || t == 7 || t == 8;
}

void Depacketizer::log_bogus(std::string_view what, std::uint8_t header) {
    LOG_DEBUG(kLogTarget, "Bogus mid-access unit {} {}", what, NalHeader{header});
}

platform::Expected<Depacketizer::Next, std::string> Depacketizer::payload_body(
    const rtp::InboundRtpPacket& pkt, AccessUnit& au) {
    const platform::Bytes& buf = pkt.raw().bytes();
    const std::size_t off = pkt.raw().payload_start();
    const std::size_t len = pkt.raw().payload_end() - off;
    const std::uint8_t* payload = buf.data() + off;
    if (len == 0)
        return fail("Empty NAL");
    const std::uint8_t hdr = payload[0];
    if (hdr & 0x80)
        return fail(fmt::format("NAL header {:02x} has F bit set", hdr));
    const std::uint8_t type = hdr & 0x1F;
    // Single NAL units, possibly several separated by start codes, at [from, from + n).
    auto singles = [&](std::size_t from, std::size_t n) {
        return detail::scan_annex_b(payload + from, n, [&](std::size_t b, std::size_t e) {
            return add_single_nal(buf, off + from + b, e - b);
        });
    };
    if (type >= 1 && type <= 23) {
        if (au.fragment) {
            return fail(
                fmt::format("Non-fragmented NAL {:02x} while FU-A fragment in progress", hdr));
        }
        auto r = singles(0, len);
        if (!r)
            return std::unexpected(std::move(r.error()));
    } else if (type == 24) {
        if (au.fragment)
            return fail("STAP-A NAL while FU-A fragment in progress");
        std::size_t pos = 1;
        for (;;) {
            const std::size_t rest = len - pos;
            if (rest < 3) {
                return fail(fmt::format(
                    "STAP-A has {} remaining bytes; expecting 2-byte length, non-empty NAL", rest));
            }
            const std::size_t size = std::size_t{payload[pos]} << 8 | payload[pos + 1];
            pos += 2;
            if (size == 0)
                return fail("zero length in STAP-A");
            const std::size_t remaining = len - pos;
            if (remaining < size) {
                return fail(
                    fmt::format("STAP-A too short: {} bytes remaining, expecting hdr + {}-byte NAL",
                                remaining, size));
            }
            auto r = singles(pos, size);
            if (!r)
                return std::unexpected(std::move(r.error()));
            pos += size;
            if (pos == len)
                break;
        }
    } else if (type == 25 || type == 26 || type == 27 || type == 29) {
        return fail(fmt::format("unimplemented/unexpected interleaved mode NAL ({:02x})", hdr));
    } else if (type == 28) {
        if (len < 2)
            return fail(fmt::format("FU-A len {} too short", len));
        const std::uint8_t fu = payload[1];
        const std::uint8_t nal_header = static_cast<std::uint8_t>((hdr & 0x60) | (fu & 0x1F));
        const bool start_bit = (fu & 0x80) != 0;
        const bool end_bit = (fu & 0x40) != 0;
        if (start_bit) {
            if (end_bit)
                return fail(fmt::format("Invalid FU-A header {:02x}", fu));
            if (pkt.mark())
                return fail("FU-A pkt with MARK && !END");
            if (au.fragment)
                return fail("FU-A with start bit while frag in progress");
            au.fragment = FragmentState{nal_header, true, nal_header, 0, 0};
            auto r = add_fu_a(*au.fragment, buf, off + 2, len - 2);
            if (!r)
                return std::unexpected(std::move(r.error()));
            return Next::Collect;
        }
        if (pkt.mark() && !end_bit)
            return fail("FU-A pkt with MARK && !END");
        if (!au.fragment) {
            if (pkt.loss() == 0)
                return fail("FU-A has start bit unset while no frag in progress");
            return Next::Skip;
        }
        if (nal_header != au.fragment->initial_header && !logged_fu_a_header_mismatch_) {
            LOG_WARN(kLogTarget,
                     "FU-A has inconsistent NAL header: {} then {}; will not log about this again "
                     "for this stream",
                     NalHeader{au.fragment->initial_header}, NalHeader{nal_header});
            logged_fu_a_header_mismatch_ = true;
        }
        auto r = add_fu_a(*au.fragment, buf, off + 2, len - 2);
        if (!r)
            return std::unexpected(std::move(r.error()));
        if (!end_bit)
            return Next::Collect;
        if (au.fragment->nal_open) {
            auto c = close_nal(au.fragment->length, au.fragment->header);
            if (!c)
                return std::unexpected(std::move(c.error()));
        }
        au.fragment.reset();
    } else {
        return fail(fmt::format("bad nal header {:02x}", hdr));
    }
    return Next::MarkStep;
}

platform::Expected<void, std::string> Depacketizer::store_piece(platform::Bytes piece) {
    auto r = store_.add_piece(std::move(piece));
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

platform::Expected<void, std::string> Depacketizer::close_nal(std::size_t length_without_header,
                                                              std::uint8_t header) {
    if (length_without_header >= std::numeric_limits<std::uint32_t>::max()) {
        return fail("excessively long FU-A NAL");
    }
    store_.add_nal(Nal{static_cast<std::uint32_t>(store_.pieces().size()),
                       static_cast<std::uint32_t>(length_without_header + 1), header});
    return {};
}

platform::Expected<void, std::string> Depacketizer::add_single_nal(const platform::Bytes& buf,
                                                                   std::size_t off,
                                                                   std::size_t len) {
    const std::uint8_t hdr = buf.data()[off];
    if (hdr & 0x80)
        return fail(fmt::format("bad NAL header {:02x}", hdr));
    if (len > 1) {
        auto r = store_piece(buf.slice(off + 1, len - 1));
        if (!r)
            return r;
    }
    store_.add_nal(Nal{static_cast<std::uint32_t>(store_.pieces().size()),
                       static_cast<std::uint32_t>(len), hdr});
    return {};
}

platform::Expected<void, std::string> Depacketizer::add_fu_a(FragmentState& f,
                                                             const platform::Bytes& buf,
                                                             std::size_t off, std::size_t n) {
    // Zero bytes held back from the previous fragment are stored from this static buffer.
    static const platform::Bytes kZeros(std::vector<std::uint8_t>(2, 0));
    const std::uint8_t* p = buf.data() + off;
    auto store = [&](std::size_t begin, std::size_t end) -> platform::Expected<void, std::string> {
        if (end <= begin)
            return {};
        f.length += end - begin;
        return store_piece(buf.slice(off + begin, end - begin));
    };
    auto end_nal = [&]() -> platform::Expected<void, std::string> {
        auto c = close_nal(f.length, f.header);
        f.nal_open = false;
        f.held_zeros = 0;
        return c;
    };
    std::size_t pos = 0;
    for (;;) {
        if (!f.nal_open) {
            if (pos >= n)
                return {};
            const std::uint8_t hdr = p[pos];
            if (hdr & 0x80)
                return fail(fmt::format("bad NAL header {:02x}", hdr));
            f.nal_open = true;
            f.header = hdr;
            f.length = 0;
            f.held_zeros = 0;
            ++pos;
        }
        const std::size_t piece_start = pos;
        std::size_t from = pos;
        if (f.held_zeros > 0) {
            // The zero run that ended the previous fragment goes on here.
            std::size_t lead = pos;
            while (lead < n && p[lead] == 0)
                ++lead;
            const std::size_t zeros = f.held_zeros + (lead - pos);
            if (lead == n) {
                f.held_zeros = zeros;
                return {};
            }
            const std::uint8_t b = p[lead];
            if (zeros >= 2 && b == 1) {
                auto c = end_nal();
                if (!c)
                    return c;
                pos = lead + 1;
                continue;
            }
            if (zeros >= 2 && b == 2)
                return fail("forbidden sequence 00 00 02 in NAL");
            if (zeros >= 3)
                return fail("forbidden sequence 00 00 00 in NAL");
            // Data after all: one or two held zeros, stored ahead of this fragment's bytes.
            auto z = store_piece(kZeros.slice(0, f.held_zeros));
            if (!z)
                return z;
            f.length += f.held_zeros;
            f.held_zeros = 0;
            from = lead + 1;
        }
        bool ended = false;
        for (;;) {
            const detail::ZeroRun run = detail::next_zero_run(p, from, n);
            if (run.start == n)
                return store(piece_start, n);
            if (run.end == n) {
                f.held_zeros = run.end - run.start;
                return store(piece_start, run.start);
            }
            const std::size_t zeros = run.end - run.start;
            const std::uint8_t b = p[run.end];
            if (zeros >= 2) {
                if (b == 1) {
                    auto st = store(piece_start, run.start);
                    if (!st)
                        return st;
                    auto c = end_nal();
                    if (!c)
                        return c;
                    pos = run.end + 1;
                    ended = true;
                    break;
                }
                if (b == 2)
                    return fail("forbidden sequence 00 00 02 in NAL");
                if (zeros >= 3)
                    return fail("forbidden sequence 00 00 00 in NAL");
            }
            from = run.end + 1;
        }
        if (!ended)
            return {};
    }
}

bool Depacketizer::nal_equals(std::size_t index, std::size_t first_piece,
                              const platform::Bytes& stored) const {
    const Nal& nal = store_.nals()[index];
    if (stored.size() != nal.length || stored.empty() || stored[0] != nal.header)
        return false;
    std::size_t off = 1;
    for (std::size_t i = first_piece; i < nal.next_piece_index; ++i) {
        const platform::Bytes& piece = store_.pieces()[i];
        if (std::memcmp(stored.data() + off, piece.data(), piece.size()) != 0)
            return false;
        off += piece.size();
    }
    return true;
}

void Depacketizer::validate_access_unit(const AccessUnit& au, std::string_view reason) const {
    std::string errs;
    if (au.same_timestamp_as_previous)
        errs += "\n* same timestamp as previous access unit";
    bool seen_vcl = false;
    for (std::size_t i = 0; i < store_.nals().size(); ++i) {
        const NalHeader h{store_.nals()[i].header};
        const std::uint8_t t = h.nal_unit_type();
        if (t == 6 && seen_vcl)
            errs += "\n* SEI after VCL";
        if (t == 9 && i != 0) {
            errs += fmt::format("\n* access unit delimiter must be first in AU; was preceded by {}",
                                NalHeader{store_.nals()[i - 1].header});
        }
        if (t == 10 && !seen_vcl)
            errs += "\n* end of sequence without VCL";
        if (t == 11 && i + 1 != store_.nals().size())
            errs += "\n* end of stream NAL isn't last";
        if (is_vcl(t))
            seen_vcl = true;
    }
    if (!seen_vcl)
        errs += "\n* missing VCL";
    auto listing = [this] {
        std::string out;
        for (std::size_t i = 0; i < store_.nals().size(); ++i) {
            out += fmt::format("\n  {}: {}", i, NalHeader{store_.nals()[i].header});
        }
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
    if (platform::log::enabled(platform::log::Level::debug, kLogTarget)) {
        validate_access_unit(au, reason);
    }
    bool is_random_access_point = true;
    bool is_disposable = true;
    std::optional<platform::Bytes> new_sps;
    std::optional<platform::Bytes> new_pps;
    std::size_t frame_size = 0;
    std::size_t first_piece = 0;
    for (std::size_t i = 0; i < store_.nals().size(); ++i) {
        const Nal& nal = store_.nals()[i];
        const NalHeader h{nal.header};
        const std::uint8_t t = h.nal_unit_type();
        if (t >= 1 && t <= 4)
            is_random_access_point = false;
        if (h.nal_ref_idc() != 0)
            is_disposable = false;
        const std::span<const platform::Bytes> nal_pieces = store_.pieces_of(i, first_piece);
        if (t == 7) {
            if (!parameters_ || !nal_equals(i, first_piece, parameters_->sps_nal)) {
                new_sps = to_bytes(nal.header, nal.length, nal_pieces);
            }
        } else if (t == 8) {
            if (!parameters_ || !nal_equals(i, first_piece, parameters_->pps_nal)) {
                new_pps = to_bytes(nal.header, nal.length, nal_pieces);
            }
        } else {
            frame_size += std::size_t{nal.length} + 4;
        }
        first_piece = nal.next_piece_index;
    }

    bool has_new_parameters = false;
    if (!parameters_) {
        if (new_sps && new_pps) {
            auto p = InternalParameters::parse_sps_and_pps(new_sps->span(), new_pps->span(), false,
                                                           frame_format_.start_codes);
            if (!p)
                return std::unexpected(std::move(p.error()));
            parameters_ = std::move(*p);
            has_new_parameters = true;
        }
    } else if (new_sps || new_pps) {
        const platform::Bytes sps = new_sps ? *new_sps : parameters_->sps_nal;
        const platform::Bytes pps = new_pps ? *new_pps : parameters_->pps_nal;
        auto p = InternalParameters::parse_sps_and_pps(sps.span(), pps.span(),
                                                       parameters_->sps_trailing_data_logged,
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
                insert = false;
                break;
            case ParameterSetInsertion::OnChange:
                insert = has_new_parameters;
                break;
            case ParameterSetInsertion::Always:
                insert = true;
                break;
        }
    }
    const bool start_codes = frame_format_.start_codes;
    if (insert)
        frame_size += parameters_->sps_nal.size() + parameters_->pps_nal.size() + 8;

    if (frame_size > kMaxAccessUnitBytes) {
        store_.clear();
        return fail(fmt::format("access unit at ts {} exceeds {} bytes; dropped", au.timestamp,
                                kMaxAccessUnitBytes));
    }
    std::vector<std::uint8_t> data;
    data.reserve(frame_size);
    if (insert) {
        put_prefix(data, start_codes, parameters_->sps_nal.size());
        data.insert(data.end(), parameters_->sps_nal.begin(), parameters_->sps_nal.end());
        put_prefix(data, start_codes, parameters_->pps_nal.size());
        data.insert(data.end(), parameters_->pps_nal.begin(), parameters_->pps_nal.end());
    }
    first_piece = 0;
    for (const Nal& nal : store_.nals()) {
        const std::uint8_t t = nal.header & 0x1F;
        if (t != 7 && t != 8) {
            put_prefix(data, start_codes, nal.length);
            data.push_back(nal.header);
            for (std::size_t i = first_piece; i < nal.next_piece_index; ++i) {
                data.insert(data.end(), store_.pieces()[i].begin(), store_.pieces()[i].end());
            }
        }
        first_piece = nal.next_piece_index;
    }
    store_.clear();
    // The front adds the loss.
    return VideoFrame{au.timestamp,       au.start_ctx,           au.end_ctx,    0,
                      has_new_parameters, is_random_access_point, is_disposable, std::move(data),
                      au.stream_id};
}

}  // namespace telvik::codec::h264
