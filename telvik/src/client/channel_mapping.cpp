#include "client/channel_mapping.hpp"

#include "platform/error.hpp"

namespace telvik::client::channel_mapping {

const char* channel_type_name(ChannelType t) {
    return t == ChannelType::Rtp ? "Rtp" : "Rtcp";
}

void ChannelMapping::fmt_debug(std::string& out, bool pretty) const {
    DebugStruct(out, pretty, "ChannelMapping")
        .field("stream_i", stream_i)
        .raw_field("channel_type", channel_type_name(channel_type))
        .finish();
}

std::optional<std::uint8_t> ChannelMappings::next_unassigned() const {
    for (std::size_t i = 0; i < len_; ++i)
        if (slot(i) == 0)
            return static_cast<std::uint8_t>(i * 2);
    if (len_ < kMaxSlots)
        return static_cast<std::uint8_t>(len_ * 2);
    return std::nullopt;
}

platform::Expected<void, std::string> ChannelMappings::assign(std::uint8_t channel_id,
                                                              std::size_t stream_i) {
    if (channel_id % 2 != 0)
        return std::unexpected(fmt::format("Can't assign odd channel id {}", channel_id));
    if (stream_i >= 255)
        return std::unexpected(
            fmt::format("Can't assign channel to stream id {} because it's >= 255", stream_i));
    const std::size_t i = channel_id / 2;
    if (i >= len_) {
        if (i >= 16)
            heap_.resize(i - 16 + 1, 0);
        len_ = i + 1;
    }
    if (const std::uint8_t existing = slot(i); existing != 0)
        return std::unexpected(fmt::format(
            "Channel id {} is already assigned to stream {}; won't reassign to stream {}",
            channel_id, existing - 1, stream_i));
    slot(i) = static_cast<std::uint8_t>(stream_i + 1);
    return {};
}

std::optional<ChannelMapping> ChannelMappings::lookup(std::uint8_t channel_id) const {
    const std::size_t i = channel_id / 2;
    if (i >= len_ || slot(i) == 0)
        return std::nullopt;
    return ChannelMapping{static_cast<std::size_t>(slot(i) - 1),
                          channel_id % 2 == 0 ? ChannelType::Rtp : ChannelType::Rtcp};
}

void ChannelMappings::fmt_debug(std::string& out, bool pretty) const {
    DebugMap m(out, pretty);
    for (std::size_t i = 0; i < len_; ++i)
        if (slot(i) != 0)
            m.entry(fmt::format("{}-{}", i * 2, i * 2 + 1), slot(i) - 1);
    m.finish();
}

}  // namespace telvik::client::channel_mapping
