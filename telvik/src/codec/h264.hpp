#pragma once
// H.264 (RFC 6184, non-interleaved mode): parameter sets, avcC, and the depacketizer that turns
// single NAL unit, STAP-A and FU-A packets into access units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/access_unit.hpp"
#include "codec/zero_scan.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::h264 {

inline constexpr std::string_view kLogTarget = "telvik::codec::h264";
// An access unit is dropped once it holds or would hand out more than this.
inline constexpr std::size_t kMaxAccessUnitBytes = access_unit::kMaxAccessUnitBytes;

struct InternalParameters {
    VideoParameters video_parameters;
    platform::Bytes sps_nal;  // as received, a view into extra_data
    platform::Bytes pps_nal;
    bool sps_trailing_data_logged = false;

    // Parses the SPS (the PPS is only stored) and builds the avcC record, or the start-code
    // form when `start_codes` is set.
    static platform::Expected<InternalParameters, std::string> parse_sps_and_pps(
        std::span<const std::uint8_t> sps_nal, std::span<const std::uint8_t> pps_nal,
        bool sps_trailing_data_logged, bool start_codes);
};

// Reads "sprop-parameter-sets" from the format-specific parameters.
platform::Expected<InternalParameters, std::string> parse_format_specific_params(
    std::string_view fmtp);

namespace detail {

// The next run of zero bytes at or after `from` that matters for start codes: two or more
// zeros, or zeros that reach the end; [start, end), or start == n when none. A single zero
// followed by another byte is plain data and never stops the scan.
struct ZeroRun {
    std::size_t start;
    std::size_t end;
};
inline ZeroRun next_zero_run(const std::uint8_t* p, std::size_t from, std::size_t n) {
    const std::size_t i = zero_scan::find_zero_pair(p, from, n);
    if (i == n) {
        if (n > from && p[n - 1] == 0)
            return {n - 1, n};
        return {n, n};
    }
    std::size_t end = i + 2;
    while (end < n && p[end] == 0)
        ++end;
    return {i, end};
}

// Annex B splitting over raw bytes: `on_nal(begin, end)` gets each NAL unit's offsets.
template <typename OnNal>
platform::Expected<void, std::string> scan_annex_b(const std::uint8_t* p, std::size_t n,
                                                   OnNal&& on_nal) {
    std::size_t nal_start = 0;
    std::size_t end = n;
    for (std::size_t from = 0;;) {
        const ZeroRun run = next_zero_run(p, from, n);
        if (run.start == n)
            break;
        if (run.end == n) {
            end = run.start;
            break;
        }
        const std::size_t zeros = run.end - run.start;
        const std::uint8_t b = p[run.end];
        if (b == 1) {
            if (run.start > nal_start) {
                auto r = on_nal(nal_start, run.start);
                if (!r)
                    return r;
            }
            nal_start = run.end + 1;
        } else if (b == 2) {
            return std::unexpected(std::string("forbidden sequence 00 00 02 in NAL"));
        } else if (zeros >= 3) {
            return std::unexpected(std::string("forbidden sequence 00 00 00 in NAL"));
        }
        from = run.end + 1;
    }
    if (end > nal_start)
        return on_nal(nal_start, end);
    return {};
}

}  // namespace detail

// Splits `data` on Annex B start codes and calls `action(platform::Bytes nal)` (a view into
// `data`) for each NAL unit in order; the first error, of the splitter or the action, ends it.
// Two or more zeros then 01 are a start code; two or more then 02, or three or more then any
// byte from 03, are forbidden; zeros before a start code or at the end belong to no unit.
template <typename Action>
platform::Expected<void, std::string> process_annex_b(const platform::Bytes& data,
                                                      Action&& action) {
    return detail::scan_annex_b(data.data(), data.size(), [&](std::size_t begin, std::size_t end) {
        return action(data.slice(begin, end - begin));
    });
}

// The header byte followed by the pieces; `length` (header included) sizes the buffer.
platform::Bytes to_bytes(std::uint8_t header, std::uint32_t length,
                         std::span<const platform::Bytes> pieces);

class Depacketizer {
  public:
    // The clock rate must be 90000. Bad format-specific parameters only warn.
    static platform::Expected<Depacketizer, std::string> create(
        std::uint32_t clock_rate, std::optional<std::string_view> format_specific_params);

    // The packet's payload is kept by reference (shared buffer views), never copied here.
    // Packets taken in and thrown away without a reported loss to explain it are reported to
    // `loss`.
    platform::Expected<void, std::string> push(const rtp::InboundRtpPacket& pkt, LossCarry& loss);
    // A finished frame (as CodecItem holding a VideoFrame) or a queued error.
    std::optional<PullResult> pull();
    void set_frame_format(FrameFormat format);

    const VideoParameters* parameters() const {
        return parameters_ ? &parameters_->video_parameters : nullptr;
    }
    const std::optional<InternalParameters>& internal_parameters() const { return parameters_; }
    const FrameFormat& frame_format() const { return frame_format_; }

  private:
    using Store = access_unit::NalStore<std::uint8_t, 1>;
    using Nal = Store::Nal;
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
        bool same_timestamp_as_previous;
        std::uint32_t packets;  // packets taken in so far
    };
    using Next = access_unit::Next;
    using Item = PullResult;  // a CodecItem holding a VideoFrame, or a DepacketizeError
    friend class access_unit::Machine<AccessUnit>;

    Depacketizer() = default;
    // Steps of the access-unit machine.
    AccessUnit new_unit(const rtp::InboundRtpPacket& pkt, bool same_timestamp_as_previous) const {
        return AccessUnit{std::nullopt,
                          pkt.ctx(),
                          pkt.ctx(),
                          pkt.timestamp(),
                          pkt.stream_id(),
                          same_timestamp_as_previous,
                          0};
    }
    static bool in_fragment(const AccessUnit& au) { return au.fragment.has_value(); }
    static bool is_parameter_like(std::uint8_t header);
    static void log_bogus(std::string_view what, std::uint8_t header);
    platform::Expected<Next, std::string> payload_body(const rtp::InboundRtpPacket& pkt,
                                                       AccessUnit& au);
    // NAL data is addressed as (buffer, offset, length) so that only stored pieces take a
    // reference on the packet's buffer.
    platform::Expected<void, std::string> add_single_nal(const platform::Bytes& buf,
                                                         std::size_t off, std::size_t len);
    platform::Expected<void, std::string> add_fu_a(FragmentState& frag, const platform::Bytes& buf,
                                                   std::size_t off, std::size_t len);
    platform::Expected<void, std::string> store_piece(platform::Bytes piece);
    platform::Expected<void, std::string> close_nal(std::size_t length_without_header,
                                                    std::uint8_t header);
    platform::Expected<VideoFrame, std::string> finalize_access_unit(const AccessUnit& au,
                                                                     std::string_view reason);
    void validate_access_unit(const AccessUnit& au, std::string_view reason) const;
    bool nal_equals(std::size_t index, std::size_t first_piece,
                    const platform::Bytes& stored) const;
    void queue(Item item);

    std::optional<InternalParameters> parameters_;
    access_unit::Machine<AccessUnit> machine_;
    // Finished items; at most two per push, so the storage is reused without reallocating.
    access_unit::Pending pending_{2};
    Store store_;
    bool logged_fu_a_header_mismatch_ = false;
    FrameFormat frame_format_;
};

}  // namespace telvik::codec::h264
