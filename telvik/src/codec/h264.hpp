#pragma once
// H.264 (RFC 6184, non-interleaved mode): parameter sets, avcC, and the depacketizer that turns
// single NAL unit, STAP-A and FU-A packets into access units.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::h264 {

inline constexpr std::string_view kLogTarget = "telvik::codec::h264";
// An access unit without a mark and with one timestamp is dropped past this size.
inline constexpr std::size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;

struct InternalParameters {
    VideoParameters video_parameters;
    platform::Bytes sps_nal;  // as received, a view into extra_data
    platform::Bytes pps_nal;
    bool sps_trailing_data_logged = false;

    // Parses the SPS (the PPS is only stored) and builds the avcC record, or the start-code
    // form when `start_codes` is set.
    static std::expected<InternalParameters, std::string> parse_sps_and_pps(
        std::span<const std::uint8_t> sps_nal, std::span<const std::uint8_t> pps_nal,
        bool sps_trailing_data_logged, bool start_codes);
};

// Reads "sprop-parameter-sets" from the format-specific parameters.
std::expected<InternalParameters, std::string> parse_format_specific_params(std::string_view fmtp);

// Splits `data` on Annex B start codes and calls `action(platform::Bytes nal)` (a view into
// `data`) for each NAL unit in order; the first error, of the splitter or the action, ends it.
template <typename Action>
std::expected<void, std::string> process_annex_b(const platform::Bytes& data, Action&& action) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t nal_start = 0;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        if (b == 0) {
            ++zeros;
            continue;
        }
        if (zeros >= 2) {
            if (b == 1) {
                const std::size_t end = i - zeros;
                if (end > nal_start) {
                    auto r = action(data.slice(nal_start, end - nal_start));
                    if (!r)
                        return r;
                }
                nal_start = i + 1;
            } else if (b == 2) {
                return std::unexpected(std::string("forbidden sequence 00 00 02 in NAL"));
            } else if (zeros >= 3) {
                return std::unexpected(std::string("forbidden sequence 00 00 00 in NAL"));
            }
        }
        zeros = 0;
    }
    const std::size_t end = n - zeros;
    if (end > nal_start)
        return action(data.slice(nal_start, end - nal_start));
    return {};
}

// The header byte followed by the pieces; `length` (header included) sizes the buffer.
platform::Bytes to_bytes(std::uint8_t header, std::uint32_t length,
                         std::span<const platform::Bytes> pieces);

class Depacketizer {
  public:
    // The clock rate must be 90000. Bad format-specific parameters only warn.
    static std::expected<Depacketizer, std::string> create(
        std::uint32_t clock_rate, std::optional<std::string_view> format_specific_params);

    std::expected<void, std::string> push(rtp::InboundRtpPacket pkt);
    std::optional<std::expected<VideoFrame, DepacketizeError>> pull();
    void set_frame_format(FrameFormat format);

    const VideoParameters* parameters() const {
        return parameters_ ? &parameters_->video_parameters : nullptr;
    }
    const std::optional<InternalParameters>& internal_parameters() const { return parameters_; }
    const FrameFormat& frame_format() const { return frame_format_; }

  private:
    struct Nal {
        std::uint32_t next_piece_index;  // pieces_ count once this unit's last piece is stored
        std::uint32_t length;            // header byte included
        std::uint8_t header;
    };
    struct FragmentState {
        std::uint8_t initial_header;
        bool nal_open;
        std::uint8_t header;
        std::size_t length;  // stored bytes of the open unit, header excluded
        std::size_t held_zeros;
    };
    struct AccessUnit {
        std::optional<FragmentState> fragment;
        error::PacketContext start_ctx;
        error::PacketContext end_ctx;
        Timestamp timestamp;
        std::size_t stream_id;
        std::uint16_t loss;
        bool same_timestamp_as_previous;
        std::size_t bytes;      // payload bytes taken in so far (bounded)
        std::uint32_t packets;  // packets taken in so far
    };
    struct New {};
    struct Loss {
        Timestamp timestamp;
        std::uint16_t loss;
    };
    struct PreMark {
        AccessUnit au;
    };
    struct PostMark {
        Timestamp timestamp;
        std::uint16_t loss;
    };
    using State = std::variant<New, Loss, PreMark, PostMark>;
    using Item = std::expected<VideoFrame, DepacketizeError>;

    Depacketizer() = default;
    std::expected<void, std::string> push_inner(const rtp::InboundRtpPacket& pkt);
    std::expected<void, std::string> payload_step(const rtp::InboundRtpPacket& pkt, AccessUnit au);
    std::expected<void, std::string> mark_step(const rtp::InboundRtpPacket& pkt, AccessUnit au);
    std::expected<void, std::string> add_single_nal(const platform::Bytes& nal);
    std::expected<void, std::string> add_fu_a(FragmentState& frag, const platform::Bytes& data);
    std::expected<void, std::string> store_piece(platform::Bytes piece);
    std::expected<void, std::string> close_nal(std::size_t length_without_header,
                                               std::uint8_t header);
    std::expected<VideoFrame, std::string> finalize_access_unit(const AccessUnit& au,
                                                                std::string_view reason);
    void validate_access_unit(const AccessUnit& au, std::string_view reason) const;
    bool nal_equals(std::size_t index, std::size_t first_piece,
                    const platform::Bytes& stored) const;
    void queue(Item item);
    void clear_access_unit();

    std::optional<InternalParameters> parameters_;
    State state_;
    // Finished items; at most two per push, so the storage is reused without reallocating.
    std::vector<Item> pending_;
    std::size_t pending_head_ = 0;
    std::vector<platform::Bytes> pieces_;
    std::vector<Nal> nals_;
    bool logged_fu_a_header_mismatch_ = false;
    FrameFormat frame_format_;
};

}  // namespace telvik::codec::h264
