#pragma once
// MPEG-4 AAC in the "mpeg4-generic" payload format (RFC 3640, AAC-hbr mode): one audio frame
// per access unit, several AUs per packet or one AU over several packets, optionally wrapped in
// ADTS headers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/loss.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::aac {

inline constexpr std::string_view kLogTarget = "telvik::codec::aac";

// A channel configuration of ISO/IEC 14496-3 (1 to 7).
struct ChannelConfig {
    std::uint16_t channels = 0;
    std::uint16_t ncc = 0;  // channels other than the low-frequency one
    std::string_view name;

    // ChannelConfig { channels: 2, ncc: 2, name: "stereo" }
    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
    friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

struct AudioSpecificConfig {
    AudioParameters parameters;
    ChannelConfig channel_config;
    std::uint16_t frame_length = 0;
    std::uint8_t audio_object_type = 0;  // as signalled: 5 or 29 for HE-AAC
    std::uint8_t sampling_frequency_index = 0;
    std::uint8_t channel_configuration = 0;
    // HE-AAC (types 5 and 29): the core codec's object type and the output frequency. For the
    // other types the core type is the signalled one and there is no extension frequency.
    std::uint8_t core_object_type = 0;
    std::uint32_t sampling_frequency = 0;
    std::optional<std::uint32_t> extension_sampling_frequency;

    static platform::Expected<AudioSpecificConfig, std::string> parse(
        std::span<const std::uint8_t> config);
};

class Depacketizer {
  public:
    static platform::Expected<Depacketizer, std::string> create(
        std::uint32_t clock_rate, std::optional<std::uint16_t> channels,
        std::optional<std::string_view> format_specific_params);

    // Precondition: every frame of the previous packet was pulled. Packets taken in and thrown
    // away without a reported loss to explain it are reported to `loss`.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt, LossCarry& loss);
    std::optional<PullResult> pull(LossCarry& loss);
    void set_frame_format(FrameFormat format);
    const AudioParameters* parameters() const { return &config_.parameters; }
    const AudioSpecificConfig& config() const { return config_; }

    // With ADTS chosen, the 7-byte header and the bytes; else the bytes.
    platform::Expected<platform::Bytes, std::string> wrap_frame_data(
        std::span<const std::uint8_t> data) const;

  private:
    struct Idle {
        bool loss_discarded;
    };
    struct Aggregated {
        rtp::InboundRtpPacket pkt;
        std::size_t data_offset;
        std::uint16_t frame_index;
        std::uint16_t frame_count;
        bool loss_flag;
        // The AU data from payload offset `source_at` on, once the first frame is cut from it:
        // frames are views of it.
        std::optional<platform::Bytes> source;
        std::size_t source_at = 0;
    };
    struct Fragmented {
        std::vector<std::uint8_t> buffer;  // kAdtsHeaderLen bytes of room, then the data
        std::uint16_t timestamp_low;
        std::uint16_t size;
        bool loss_flag;
        std::uint16_t packets;  // taken in so far
    };
    struct Ready {
        std::vector<std::uint8_t> buffer;  // as in Fragmented
        Timestamp timestamp;
        std::size_t stream_id;
        error::PacketContext ctx;
        std::uint32_t ssrc;
        std::uint16_t sequence_number;
        std::uint16_t packets;  // that carried the frame
    };
    using State = std::variant<Idle, Aggregated, Fragmented, Ready>;

    explicit Depacketizer(AudioSpecificConfig config, std::vector<std::uint8_t> config_bytes);
    std::optional<PullResult> pull_aggregated(Aggregated& agg, LossCarry& loss);
    void write_adts_header(std::uint8_t* out, std::size_t data_len) const;
    std::optional<std::string> adts_refusal(std::size_t data_len) const;

    AudioSpecificConfig config_;
    std::vector<std::uint8_t> config_bytes_;
    State state_ = Idle{false};
    bool adts_ = false;
};

}  // namespace telvik::codec::aac
