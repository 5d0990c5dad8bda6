#pragma once
// RTP/JPEG (RFC 2435): rebuilds each picture as a complete JPEG file image, writing the headers
// (SOI, DQT, DRI, SOF0, DHT, SOS) that the payload format leaves out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/loss.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::jpeg {

inline constexpr std::string_view kLogTarget = "telvik::codec::jpeg";
// A picture still without its last packet is dropped past this size.
inline constexpr std::size_t kMaxPictureBytes = 2'000'000;

// Appends one DQT segment; a 128-byte table is written with 16-bit precision.
void make_quant_header(std::vector<std::uint8_t>& out, const std::uint8_t* table,
                       std::size_t table_len, std::uint8_t table_id);
// Appends one DHT segment.
void make_huffman_header(std::vector<std::uint8_t>& out, const std::uint8_t* code_lens,
                         const std::uint8_t* symbols, std::size_t symbol_count,
                         std::uint8_t table_id, std::uint8_t table_class);
// The 128 bytes (luma then chroma, zig-zag order) of the tables for Q below 128.
std::array<std::uint8_t, 128> make_tables(std::uint8_t q);

class Depacketizer {
  public:
    Depacketizer() = default;

    // Precondition: the previous picture was pulled. Packets taken in and thrown away without
    // a reported loss to explain it are reported to `loss`.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt, LossCarry& loss);
    std::optional<PullResult> pull();
    void set_frame_format(FrameFormat) {}
    const VideoParameters* parameters() const { return parameters_ ? &*parameters_ : nullptr; }

  private:
    struct Picture {
        VideoParameters parameters;
        error::PacketContext start_ctx;
        Timestamp timestamp;
        std::size_t scan_bytes;  // scan data received so far: the next fragment offset
        std::uint32_t packets;   // taken in so far
        // A loss was reported while it was in progress; its last packet may be among the lost.
        bool end_maybe_lost;
    };

    platform::Expected<void, std::string> start_picture(const rtp::InboundRtpPacket& pkt,
                                                        const platform::Bytes& payload,
                                                        std::size_t& pos, std::uint16_t restart,
                                                        LossCarry& loss);
    // Drops the picture in progress; its packets count as lost unless a reported loss already
    // accounts for the drop.
    void drop_picture(bool explained_by_loss, LossCarry& loss);
    // Whether a packet that no picture takes belongs to a picture already accounted for: one
    // whose start or middle a reported loss took.
    bool explained(const rtp::InboundRtpPacket& pkt);

    struct HeaderKey {
        std::uint8_t sampling;
        std::uint8_t precision;
        std::uint16_t restart;
        std::uint16_t width;
        std::uint16_t height;
        friend bool operator==(const HeaderKey&, const HeaderKey&) = default;
    };

    std::optional<VideoParameters> parameters_;
    // The headers of the last picture started, and what they were made from.
    std::vector<std::uint8_t> header_;
    HeaderKey header_key_{};
    std::vector<std::uint8_t> header_tables_;
    std::optional<Picture> picture_;
    std::vector<std::uint8_t> buffer_;
    std::size_t last_picture_size_ = 0;
    std::array<std::optional<platform::Bytes>, 255> qtable_cache_;
    std::optional<VideoFrame> pending_;
    // A picture whose start or middle was lost, or that grew too large: its later packets are
    // discarded, uncounted when a reported loss explains the drop, else each counted.
    struct Skip {
        std::int64_t ts;
        bool counted;
    };
    std::optional<Skip> skip_;
};

}  // namespace telvik::codec::jpeg
