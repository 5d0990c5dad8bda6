#include "codec/g723.hpp"

#include <fmt/format.h>

#include "codec/common.hpp"
#include "codec/simple_audio.hpp"
#include "platform/error.hpp"
#include "telvik/hex.hpp"

namespace telvik::codec::g723 {

namespace {
constexpr std::uint32_t kFrameLength = 240;  // 30 ms at 8 kHz
}

Depacketizer::Depacketizer() {
    parameters_.frame_length = kFrameLength;
    parameters_.clock_rate = 8000;
    parameters_.channels = 1;
}

platform::Expected<Depacketizer, std::string> Depacketizer::create(std::uint32_t clock_rate) {
    if (clock_rate != 8000)
        return common::fail(
            fmt::format("Expected clock rate of {} for G.723, got {}", 8000, clock_rate));
    return Depacketizer();
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt) {
    if (pending_)
        common::invariant_failed("push with data already pending");
    const platform::Bytes payload = pkt.payload();
    // The frame type in the first byte's two low bits names the frame's size.
    std::size_t expected = 0;
    if (!payload.empty()) {
        switch (payload[0] & 3) {
            case 0:
                expected = 24;
                break;
            case 1:
                expected = 20;
                break;
            case 2:
                expected = 4;
                break;
            default:
                break;
        }
    }
    if (expected == 0 || payload.size() != expected) {
        return common::fail(
            fmt::format("Invalid G.723 packet: {}", to_debug(hex::LimitedHex{payload.span(), 64})));
    }
    pending_ = simple_audio::whole_payload_frame(pkt, kFrameLength);
    return {};
}

std::optional<PullResult> Depacketizer::pull() {
    return simple_audio::take_pending(pending_);
}

}  // namespace telvik::codec::g723
