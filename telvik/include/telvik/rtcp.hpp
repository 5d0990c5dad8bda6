#pragma once
// Received RTCP compound packets: header validation and the record handed to the caller.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/context.hpp"
#include "telvik/timestamp.hpp"

namespace telvik::rtcp {

// One RTCP packet inside a compound packet: header through padding.
class PacketRef {
  public:
    // The first packet of `data` and the bytes after it, or a reason.
    static platform::Expected<std::pair<PacketRef, platform::Bytes>, std::string> parse(
        platform::Bytes data);

    const platform::Bytes& raw() const { return buf_; }
    std::size_t payload_end() const { return payload_end_; }  // unpadded length
    std::uint8_t packet_type() const { return buf_[1]; }
    std::uint8_t count() const { return buf_[0] & 0x1f; }
    bool has_padding() const { return (buf_[0] & 0x20) != 0; }

  private:
    PacketRef(platform::Bytes b, std::size_t end) : buf_(std::move(b)), payload_end_(end) {}
    platform::Bytes buf_;
    std::size_t payload_end_;
};

class ReceivedCompoundPacket {
  public:
    ReceivedCompoundPacket(error::PacketContext ctx, std::size_t stream_id,
                           std::optional<Timestamp> rtp_timestamp, platform::Bytes raw)
        : ctx_(std::move(ctx)),
          stream_id_(stream_id),
          rtp_timestamp_(rtp_timestamp),
          raw_(std::move(raw)) {}

    // The first packet when the whole compound packet is valid.
    static platform::Expected<PacketRef, std::string> validate(const platform::Bytes& raw);

    const error::PacketContext& context() const { return ctx_; }
    std::size_t stream_id() const { return stream_id_; }
    // Present when the first packet is a sender report.
    const std::optional<Timestamp>& rtp_timestamp() const { return rtp_timestamp_; }
    const platform::Bytes& raw() const { return raw_; }

  private:
    error::PacketContext ctx_;
    std::size_t stream_id_;
    std::optional<Timestamp> rtp_timestamp_;
    platform::Bytes raw_;
};

}  // namespace telvik::rtcp
