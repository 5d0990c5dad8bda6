#pragma once
// G.723.1 (RFC 3551 section 4.5.3): one frame of 24, 20 or 4 bytes per packet.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::g723 {

class Depacketizer {
  public:
    // Each frame carries the loss reported with its packet, nothing carried over.
    static constexpr bool kLossPerPacket = true;

    // The clock rate must be 8000.
    static platform::Expected<Depacketizer, std::string> create(std::uint32_t clock_rate);

    // Precondition: the previous frame was pulled.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt);
    std::optional<PullResult> pull();
    void set_frame_format(FrameFormat) {}
    const AudioParameters* parameters() const { return &parameters_; }

  private:
    Depacketizer();
    AudioParameters parameters_;
    std::optional<EncodedAudioFrame> pending_;
};

}  // namespace telvik::codec::g723
