#pragma once
// Loss accounting for the codecs that assemble units over packets, kept by the front: each
// packet lost on the way, or thrown away for an error or a bound, counts in the loss of the next
// item handed out; a unit dropped because of a reported loss is counted by that loss alone.
// Codecs keep no count of their own: they only report the packets they had taken in and then
// threw away, whichever state threw them away (the rest of a unit dropped at a bound too).
// One-packet audio codecs (kLossPerPacket) give each frame its packet's loss.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec {

class LossCarry {
  public:
    // Packets a codec had taken in and threw away with no reported loss to account for them.
    void dropped(std::uint32_t packets) { carried_ = add(carried_, packets); }

    // Packets lost or dropped since the last item handed out.
    std::uint16_t carried() const { return carried_; }

    // Pushes through the codec: the packet's reported loss is carried, and a packet that fails
    // counts too, after whatever the codec finished before it failed.
    template <typename Codec>
    platform::Expected<void, std::string> push(Codec& codec, const rtp::InboundRtpPacket& pkt) {
        if constexpr (requires { Codec::kLossPerPacket; }) {
            return codec.push(pkt);
        } else {
            carried_ = add(add(carried_, after_), pkt.loss());
            after_ = 0;
            auto r = codec.push(pkt, *this);
            if (!r)
                after_ = 1;
            return r;
        }
    }

    // Pulls from the codec; an item handed out takes what is carried.
    template <typename Codec>
    std::optional<PullResult> pull(Codec& codec) {
        if constexpr (requires { Codec::kLossPerPacket; })
            return codec.pull();
        std::optional<PullResult> item = [&] {
            if constexpr (requires { codec.pull(*this); }) {
                return codec.pull(*this);
            } else {
                return codec.pull();
            }
        }();
        if (item && item->has_value()) {
            std::visit(
                [this](auto& i) {
                    if constexpr (requires { i.loss; }) {
                        i.loss = add(i.loss, carried_);
                        carried_ = 0;
                    }
                },
                **item);
        }
        return item;
    }

  private:
    // Counts saturate at the 16-bit maximum.
    static std::uint16_t add(std::uint16_t a, std::uint32_t b) {
        const std::uint64_t sum = std::uint64_t{a} + b;
        return static_cast<std::uint16_t>(sum < 0xFFFF ? sum : 0xFFFF);
    }

    std::uint16_t carried_ = 0;
    std::uint16_t after_ = 0;  // a failed packet, counted once its push's items are out
};

}  // namespace telvik::codec
