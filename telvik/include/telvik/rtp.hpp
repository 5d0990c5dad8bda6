#pragma once
// Received RTP packets: the checked raw bytes and the packet as the in-order parser hands it on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/context.hpp"
#include "telvik/timestamp.hpp"

namespace telvik::rtp {

// A packet that failed validation: the reason and the bytes given back.
struct RawPacketError {
    std::string reason;
    platform::Bytes data;
};

// The bytes of one RTP packet whose header was checked once; header fields are read from
// the shared bytes on demand and the payload is a view of the same buffer.
class RawPacket {
  public:
    static platform::Expected<RawPacket, RawPacketError> parse(platform::Bytes data);

    const platform::Bytes& bytes() const { return data_; }
    std::uint16_t payload_start() const { return payload_start_; }
    std::uint16_t payload_end() const { return payload_end_; }

    bool mark() const { return (data_[1] & 0x80) != 0; }
    std::uint8_t payload_type() const { return data_[1] & 0x7f; }
    std::uint16_t sequence_number() const {
        return static_cast<std::uint16_t>(data_[2] << 8 | data_[3]);
    }
    std::uint32_t timestamp() const { return be32(4); }
    std::uint32_t ssrc() const { return be32(8); }
    platform::Bytes payload() const {
        return data_.slice(payload_start_, payload_end_ - payload_start_);
    }

  private:
    RawPacket(platform::Bytes d, std::uint16_t s, std::uint16_t e)
        : data_(std::move(d)), payload_start_(s), payload_end_(e) {}
    std::uint32_t be32(std::size_t i) const {
        return std::uint32_t{data_[i]} << 24 | std::uint32_t{data_[i + 1]} << 16 |
               std::uint32_t{data_[i + 2]} << 8 | std::uint32_t{data_[i + 3]};
    }
    platform::Bytes data_;
    std::uint16_t payload_start_;
    std::uint16_t payload_end_;
};

// Builds plain packets (version 2, no CSRC, extension or padding); for tests and senders.
struct RawPacketBuilder {
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t payload_type = 0;  // 0..127
    std::uint32_t ssrc = 0;
    bool mark = false;

    // Fails with a reason when the payload type is above 127 or the packet would be too long.
    platform::Expected<RawPacket, std::string> build(std::span<const std::uint8_t> payload) const;
};

// One received RTP packet as handed to the depacketizers.
class InboundRtpPacket {
  public:
    InboundRtpPacket(RawPacket raw, Timestamp timestamp, std::size_t stream_id,
                     error::PacketContext ctx, std::uint16_t loss)
        : raw_(std::move(raw)),
          timestamp_(timestamp),
          stream_id_(stream_id),
          ctx_(std::move(ctx)),
          loss_(loss) {}

    const RawPacket& raw() const { return raw_; }
    const Timestamp& timestamp() const { return timestamp_; }
    std::size_t stream_id() const { return stream_id_; }
    const error::PacketContext& ctx() const { return ctx_; }
    // Packets missing just before this one.
    std::uint16_t loss() const { return loss_; }

    std::uint32_t ssrc() const { return raw_.ssrc(); }
    std::uint16_t sequence_number() const { return raw_.sequence_number(); }
    bool mark() const { return raw_.mark(); }
    std::uint8_t payload_type() const { return raw_.payload_type(); }
    // A view of the buffer the packet arrived in.
    platform::Bytes payload() const { return raw_.payload(); }

    // InboundRtpPacket { ctx, stream_id, timestamp, ssrc, sequence_number, mark, loss,
    // payload_type, payload: "<hex>" }
    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }

  private:
    RawPacket raw_;
    Timestamp timestamp_;
    std::size_t stream_id_;
    error::PacketContext ctx_;
    std::uint16_t loss_;
};

}  // namespace telvik::rtp
