#include "telvik/rtp.hpp"

#include <iterator>
#include <vector>

#include "platform/error.hpp"

namespace telvik::rtp {

platform::Expected<RawPacket, RawPacketError> RawPacket::parse(platform::Bytes data) {
    auto fail = [&data](const char* reason) {
        return std::unexpected(RawPacketError{reason, std::move(data)});
    };
    const std::size_t len = data.size();
    if (len >= 65536)
        return fail("too long");
    if (len < 12)
        return fail("too short");
    if ((data[0] >> 6) != 2)
        return fail("must be version 2");
    const bool has_padding = (data[0] & 0x20) != 0;
    const bool has_extension = (data[0] & 0x10) != 0;
    const std::size_t csrc_count = data[0] & 0x0f;
    const std::size_t header_end = 12 + 4 * csrc_count;
    std::size_t payload_start = header_end;
    if (has_extension) {
        if (len < header_end + 4)
            return fail("extension is after end of packet");
        const std::size_t ext_len = std::size_t{data[header_end + 2]} << 8 | data[header_end + 3];
        payload_start = header_end + 4 + 4 * ext_len;
        if (payload_start >= 65536)
            return fail("extension extends beyond maximum packet size");
    }
    if (payload_start > len)
        return fail("payload start is after end of packet");
    std::size_t payload_end = len;
    if (has_padding) {
        if (payload_start == len)
            return fail("missing padding");
        const std::size_t padding = data[len - 1];
        if (padding == 0)
            return fail("invalid padding length 0");
        if (padding > len)
            return fail("padding larger than packet");
        if (len - padding < payload_start)
            return fail("bad padding");
        payload_end = len - padding;
    }
    return RawPacket(std::move(data), static_cast<std::uint16_t>(payload_start),
                     static_cast<std::uint16_t>(payload_end));
}

platform::Expected<RawPacket, std::string> RawPacketBuilder::build(
    std::span<const std::uint8_t> payload) const {
    if (payload_type > 0x7f)
        return std::unexpected(fmt::format("payload type {} too large", payload_type));
    std::vector<std::uint8_t> v;
    v.reserve(12 + payload.size());
    v.push_back(2 << 6);
    v.push_back(static_cast<std::uint8_t>((mark ? 0x80 : 0) | payload_type));
    auto put = [&v](std::uint64_t x, int n) {
        for (int i = n - 1; i >= 0; --i)
            v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    };
    put(sequence_number, 2);
    put(timestamp, 4);
    put(ssrc, 4);
    v.insert(v.end(), payload.begin(), payload.end());
    auto r = RawPacket::parse(platform::Bytes(std::move(v)));
    if (!r)
        return std::unexpected(std::move(r.error().reason));
    return std::move(*r);
}

void InboundRtpPacket::fmt_debug(std::string& out) const {
    out += "InboundRtpPacket { ctx: ";
    ctx_.fmt_debug(out);
    fmt::format_to(std::back_inserter(out), ", stream_id: {}, timestamp: ", stream_id_);
    timestamp_.fmt_debug(out);
    fmt::format_to(std::back_inserter(out),
                   ", ssrc: {:08x}, sequence_number: {}, mark: {}, loss: {}, payload_type: {}, "
                   "payload_len: {} }}",
                   ssrc(), sequence_number(), mark(), loss_, payload_type(),
                   raw_.payload_end() - raw_.payload_start());
}

}  // namespace telvik::rtp
