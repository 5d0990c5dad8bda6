#include "codec/onvif.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "codec/common.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace telvik::codec::onvif {

std::optional<MetadataCompression> compression_of(std::string_view encoding_name) {
    if (encoding_name == "vnd.onvif.metadata")
        return MetadataCompression::Plain;
    if (encoding_name == "vnd.onvif.metadata.gzip")
        return MetadataCompression::Gzip;
    if (encoding_name == "vnd.onvif.metadata.exi.onvif")
        return MetadataCompression::ExiOnvif;
    if (encoding_name == "vnd.onvif.metadata.exi.ext")
        return MetadataCompression::ExiExt;
    return std::nullopt;
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt,
                                                         LossCarry& loss) {
    if (std::holds_alternative<Ready>(state_))
        common::invariant_failed("push while in state ready");
    const platform::Bytes payload = pkt.payload();

    if (auto* d = std::get_if<Dropping>(&state_)) {
        // The rest of a message dropped at its bound counts packet by packet up to its mark,
        // lost ones before a packet or not. After a loss, a packet of another timestamp may
        // start the next message, which the loss accounts for.
        if (pkt.loss() == 0 || pkt.timestamp().timestamp() == d->timestamp.timestamp()) {
            loss.dropped(1);
            if (pkt.mark())
                state_ = Idle{};
            return {};
        }
    }

    if (pkt.loss() > 0) {
        // The lost packets may have held the start of the message this packet belongs to, so
        // nothing is handed out until a mark bit ends it.
        if (auto* in = std::get_if<InProgress>(&state_)) {
            LOG_DEBUG(kLogTarget, "Discarding {}-byte message prefix due to loss of {} RTP packets",
                      in->buffer.size(), pkt.loss());
        }
        state_ = Discarding{};
    }

    if (std::holds_alternative<Discarding>(state_)) {
        if (pkt.mark()) {
            LOG_DEBUG(kLogTarget, "Discarded the rest of a message after its start was lost");
            state_ = Idle{};
        }
        return {};
    }

    if (auto* in = std::get_if<InProgress>(&state_)) {
        if (pkt.timestamp().timestamp() != in->timestamp.timestamp()) {
            std::string text =
                fmt::format("Timestamp changed from {} to {} with message in progress",
                            to_display(in->timestamp), to_display(pkt.timestamp()));
            // The message and this packet are dropped: they count in the next message's loss.
            loss.dropped(in->packets);
            state_ = Idle{};
            return common::fail(std::move(text));
        }
    } else {
        if (pkt.mark()) {
            state_ = Ready{
                MetadataMessageFrame{pkt.ctx(), pkt.stream_id(), pkt.timestamp(), 0, payload}};
            return {};
        }
        std::vector<std::uint8_t> buffer;
        buffer.reserve(size_hint_);
        state_ = InProgress{std::move(buffer), pkt.timestamp(), pkt.ctx(), 0};
    }

    auto& in = std::get<InProgress>(state_);
    if (in.buffer.size() + payload.size() > kMaxMessageBytes) {
        LOG_DEBUG(kLogTarget, "Dropping a metadata message of more than {} bytes",
                  kMaxMessageBytes);
        loss.dropped(std::uint32_t{in.packets} + 1);  // this packet too
        if (pkt.mark()) {
            state_ = Idle{};
        } else {
            state_ = Dropping{in.timestamp};
        }
        return {};
    }
    in.buffer.insert(in.buffer.end(), payload.begin(), payload.end());
    in.packets = static_cast<std::uint16_t>(std::min(in.packets + 1, 0xFFFF));
    if (pkt.mark()) {
        size_hint_ = std::max(size_hint_, in.buffer.size());
        MetadataMessageFrame frame{in.ctx, pkt.stream_id(), in.timestamp, 0,
                                   platform::Bytes(std::move(in.buffer))};
        state_ = Ready{std::move(frame)};
    }
    return {};
}

std::optional<PullResult> Depacketizer::pull() {
    auto* r = std::get_if<Ready>(&state_);
    if (r == nullptr)
        return std::nullopt;
    PullResult out(std::in_place, std::move(r->frame));
    state_ = Idle{};
    return out;
}

}  // namespace telvik::codec::onvif
