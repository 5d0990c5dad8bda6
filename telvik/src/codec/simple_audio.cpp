#include "codec/simple_audio.hpp"

#include <fmt/format.h>

#include "codec/common.hpp"
#include "platform/error.hpp"

namespace telvik::codec::simple_audio {

EncodedAudioFrame whole_payload_frame(const rtp::InboundRtpPacket& pkt,
                                      std::uint32_t frame_length) {
    return EncodedAudioFrame{pkt.ctx(),    pkt.stream_id(), pkt.timestamp(),
                             frame_length, pkt.loss(),      pkt.payload()};
}

std::optional<PullResult> take_pending(std::optional<EncodedAudioFrame>& pending) {
    if (!pending)
        return std::nullopt;
    PullResult out(std::in_place, std::move(*pending));
    pending.reset();
    return out;
}

Depacketizer::Depacketizer(std::uint32_t clock_rate, std::uint16_t channels,
                           std::uint32_t bits_per_sample)
    : bits_per_sample_(bits_per_sample) {
    parameters_.clock_rate = clock_rate;
    parameters_.channels = channels;
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt) {
    if (pending_)
        common::invariant_failed("push with data already pending");
    const std::size_t len = pkt.payload().size();
    const std::uint64_t bits = std::uint64_t{len} * 8;
    if (bits < bits_per_sample_ || bits % bits_per_sample_ != 0) {
        return common::fail(fmt::format("invalid length {} for payload of {}-bit audio samples",
                                        len, bits_per_sample_));
    }
    pending_ = whole_payload_frame(pkt, static_cast<std::uint32_t>(bits / bits_per_sample_));
    return {};
}

std::optional<PullResult> Depacketizer::pull() {
    return take_pending(pending_);
}

}  // namespace telvik::codec::simple_audio
