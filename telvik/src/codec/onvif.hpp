#pragma once
// ONVIF metadata streams: an XML document (plain, gzip or EXI, not looked into) split over
// packets of one timestamp, the last with the mark bit, joined back into whole messages.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/loss.hpp"
#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::onvif {

inline constexpr std::string_view kLogTarget = "telvik::codec::onvif";
// A message that grows past this is dropped (the rest of it up to its mark bit too).
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The compression named by an encoding name, or none when it is not an ONVIF metadata name.
std::optional<MetadataCompression> compression_of(std::string_view encoding_name);

class Depacketizer {
  public:
    explicit Depacketizer(MetadataCompression compression) : parameters_{compression} {}

    // Precondition: no finished message is waiting for pull.
    // Packets taken in and thrown away without a reported loss to explain it are reported to
    // `loss`.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt, LossCarry& loss);
    std::optional<PullResult> pull();
    void set_frame_format(FrameFormat) {}
    const MessageParameters* parameters() const { return &parameters_; }

  private:
    struct Idle {};
    struct InProgress {
        std::vector<std::uint8_t> buffer;
        Timestamp timestamp;
        error::PacketContext ctx;
        std::uint16_t packets;  // taken in so far
    };
    // After a loss: packets up to the next mark bit may belong to a message whose start is
    // gone, which the loss accounts for.
    struct Discarding {};
    // After a message dropped at its bound: its packets up to the next mark bit, each counted.
    struct Dropping {
        Timestamp timestamp;
    };
    struct Ready {
        MetadataMessageFrame frame;
    };
    using State = std::variant<Idle, InProgress, Discarding, Dropping, Ready>;

    State state_;
    std::size_t size_hint_ = 0;
    MessageParameters parameters_;
};

}  // namespace telvik::codec::onvif
