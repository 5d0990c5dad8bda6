#include "telvik/rtcp.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace telvik::rtcp {

platform::Expected<std::pair<PacketRef, platform::Bytes>, std::string> PacketRef::parse(
    platform::Bytes data) {
    if (data.size() < 4)
        return std::unexpected(
            fmt::format("RTCP packets must be at least {} bytes; have only {}", 4, data.size()));
    const unsigned version = data[0] >> 6;
    if (version != 2)
        return std::unexpected(fmt::format("RTCP packets must be version 2; got {}", version));
    const std::size_t len_field = std::size_t{data[2]} << 8 | data[3];
    const std::size_t len = 4 * len_field + 4;
    if (data.size() < len)
        return std::unexpected(
            fmt::format("RTCP packet header has length {} bytes; have only {}", len, data.size()));
    std::size_t payload_end = len;
    if ((data[0] & 0x20) != 0) {
        if (len_field == 0)
            return std::unexpected(
                std::string("RTCP packet has invalid combination of padding and len=0"));
        const std::size_t padding = data[len - 1];
        if (padding == 0 || padding > 4 * len_field)
            return std::unexpected(
                fmt::format("RTCP packet of len {} states invalid {} padding bytes", len, padding));
        payload_end = len - padding;
    }
    return std::pair{PacketRef(data.slice(0, len), payload_end), data.slice(len)};
}

platform::Expected<PacketRef, std::string> ReceivedCompoundPacket::validate(
    const platform::Bytes& raw) {
    auto first = PacketRef::parse(raw);
    if (!first)
        return std::unexpected(std::move(first.error()));
    bool prev_padding = first->first.has_padding();
    platform::Bytes rest = first->second;
    while (!rest.empty()) {
        if (prev_padding)
            return std::unexpected(
                std::string("padding on non-final packet within RTCP compound packet"));
        auto next = PacketRef::parse(rest);
        if (!next)
            return std::unexpected(std::move(next.error()));
        prev_padding = next->first.has_padding();
        rest = next->second;
    }
    return std::move(first->first);
}

}  // namespace telvik::rtcp
