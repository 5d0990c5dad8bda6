#pragma once
// H.265 (RFC 7798, single-stream transmission): parameter sets from the SDP and in band, the
// hvcC record, and the depacketizer that turns single NAL unit, aggregation and
// fragmentation packets into access units.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "codec/access_unit.hpp"
#include "codec/h265/nal.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::h265 {

inline constexpr std::string_view kLogTarget = "telvik::codec::h265";

struct InternalParameters {
    VideoParameters video_parameters;
    platform::Bytes vps_nal;  // as received, views into extra_data
    platform::Bytes sps_nal;
    platform::Bytes pps_nal;
    bool trailing_data_logged = false;

    // The hvcC record as extra data, or the start-code form when `start_codes` is set.
    static platform::Expected<InternalParameters, std::string> parse_vps_sps_pps(
        std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
        std::span<const std::uint8_t> pps, bool trailing_data_logged, bool start_codes);

    // Decodes one "sprop-vps"/"sprop-sps"/"sprop-pps" value into its empty slot.
    static platform::Expected<void, std::string> store_sprop_nal(
        std::string_view name, std::string_view value, std::optional<platform::Bytes>& slot);
};

// Reads "sprop-vps", "sprop-sps", "sprop-pps" and "tx-mode".
platform::Expected<InternalParameters, std::string> parse_format_specific_params(
    std::string_view fmtp);

// The two header bytes followed by the pieces; `length` (header included) sizes the buffer.
platform::Bytes to_bytes(const nal::Header& header, std::uint32_t length,
                         std::span<const platform::Bytes> pieces);

class Depacketizer {
  public:
    // The clock rate must be 90000. Bad format-specific parameters only warn.
    static platform::Expected<Depacketizer, std::string> create(
        std::uint32_t clock_rate, std::optional<std::string_view> format_specific_params);

    // Packets taken in and thrown away without a reported loss to explain it are reported to
    // `loss`.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt, LossCarry& loss);
    std::optional<PullResult> pull() { return pending_.pop(); }
    void set_frame_format(FrameFormat format);

    const VideoParameters* parameters() const {
        return parameters_ ? &parameters_->video_parameters : nullptr;
    }
    const std::optional<InternalParameters>& internal_parameters() const { return parameters_; }

  private:
    using Store = access_unit::NalStore<nal::Header, 2>;
    using Nal = Store::Nal;
    struct AccessUnit {
        error::PacketContext start_ctx;
        error::PacketContext end_ctx;
        Timestamp timestamp;
        std::size_t stream_id = 0;
        bool in_fragment = false;
        bool same_timestamp_as_previous = false;
        std::uint32_t packets = 0;  // taken in so far
    };
    using Next = access_unit::Next;
    friend class access_unit::Machine<AccessUnit>;

    Depacketizer() = default;
    // Steps of the access-unit machine.
    AccessUnit new_unit(const rtp::InboundRtpPacket& pkt, bool same_timestamp_as_previous) const {
        return AccessUnit{pkt.ctx(),
                          pkt.ctx(),
                          pkt.timestamp(),
                          pkt.stream_id(),
                          false,
                          same_timestamp_as_previous,
                          0};
    }
    static bool in_fragment(const AccessUnit& au) { return au.in_fragment; }
    static bool is_parameter_like(const nal::Header& header);
    static void log_bogus(std::string_view what, const nal::Header& header);
    platform::Expected<Next, std::string> payload_body(const rtp::InboundRtpPacket& pkt,
                                                       AccessUnit& au);
    platform::Expected<void, std::string> add_nal(const platform::Bytes& buf, std::size_t off,
                                                  std::size_t len, nal::Header header);
    platform::Expected<VideoFrame, std::string> finalize_access_unit(const AccessUnit& au,
                                                                     std::string_view reason);
    void validate_access_unit(const AccessUnit& au, std::string_view reason) const;
    bool nal_equals(std::size_t index, std::size_t first_piece,
                    const platform::Bytes& stored) const;

    std::optional<InternalParameters> parameters_;
    access_unit::Machine<AccessUnit> machine_;
    access_unit::Pending pending_{1};
    Store store_;
    bool logged_fu_header_mismatch_ = false;
    FrameFormat frame_format_{false, false, ParameterSetInsertion::Always};
};

}  // namespace telvik::codec::h265
