#pragma once
// Sample-based audio with one frame per packet (RFC 3551: L8/U8, L16, PCMA, PCMU, G.722, DVI4,
// G.726): the frame is the whole payload, shared with the packet's buffer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::simple_audio {

class Depacketizer {
  public:
    // Each frame carries the loss reported with its packet, nothing carried over.
    static constexpr bool kLossPerPacket = true;

    // `bits_per_sample` 2 to 16; any clock rate.
    Depacketizer(std::uint32_t clock_rate, std::uint16_t channels, std::uint32_t bits_per_sample);

    // Precondition: the previous frame was pulled.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt);
    std::optional<PullResult> pull();
    void set_frame_format(FrameFormat) {}
    const AudioParameters* parameters() const { return &parameters_; }
    std::uint32_t bits_per_sample() const { return bits_per_sample_; }

  private:
    AudioParameters parameters_;
    std::optional<EncodedAudioFrame> pending_;
    std::uint32_t bits_per_sample_;
};

// One pending audio frame made from a whole packet payload (no copy).
EncodedAudioFrame whole_payload_frame(const rtp::InboundRtpPacket& pkt, std::uint32_t frame_length);
// Takes the pending frame as a pull result.
std::optional<PullResult> take_pending(std::optional<EncodedAudioFrame>& pending);

}  // namespace telvik::codec::simple_audio
