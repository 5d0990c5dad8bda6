#pragma once
// Which stream each interleaved channel pair of one RTSP connection belongs to: slot i covers
// channel ids 2i (RTP) and 2i + 1 (RTCP).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "telvik/format.hpp"

namespace telvik::client::channel_mapping {

enum class ChannelType { Rtp, Rtcp };

struct ChannelMapping {
    std::size_t stream_i;
    ChannelType channel_type;

    // ChannelMapping { stream_i: 0, channel_type: Rtp }
    void fmt_debug(std::string& out, bool pretty = false) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
    friend bool operator==(const ChannelMapping&, const ChannelMapping&) = default;
};

class ChannelMappings {
  public:
    static constexpr std::size_t kMaxSlots = 128;

    // The lowest even channel id that is free; none when all 128 slots are assigned.
    std::optional<std::uint8_t> next_unassigned() const;
    // Records the pair starting at an even channel id for a stream.
    platform::Expected<void, std::string> assign(std::uint8_t channel_id, std::size_t stream_i);
    std::optional<ChannelMapping> lookup(std::uint8_t channel_id) const;

    // {"0-1": 0, "4-5": 1}
    void fmt_debug(std::string& out, bool pretty = false) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }

  private:
    std::uint8_t slot(std::size_t i) const { return i < 16 ? inline_[i] : heap_[i - 16]; }
    std::uint8_t& slot(std::size_t i) { return i < 16 ? inline_[i] : heap_[i - 16]; }

    // Slot value: 0 unassigned, else the stream index plus one. The first 16 inline.
    std::array<std::uint8_t, 16> inline_{};
    std::vector<std::uint8_t> heap_;
    std::size_t len_ = 0;
};

const char* channel_type_name(ChannelType t);

}  // namespace telvik::client::channel_mapping

template <>
struct fmt::formatter<telvik::client::channel_mapping::ChannelType> : fmt::formatter<const char*> {
    template <typename Ctx>
    auto format(telvik::client::channel_mapping::ChannelType t, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}",
                              telvik::client::channel_mapping::channel_type_name(t));
    }
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}')
            ++it;
        return it;
    }
};
