#pragma once
// Codec items and parameters: what a stream's depacketizer hands out (frames, audio frames,
// metadata messages), the codec parameters a stream reports, the caller's output-format
// choice, and the depacketizer front that turns one stream's RTP packets into items.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/context.hpp"
#include "telvik/format.hpp"
#include "telvik/rtcp.hpp"
#include "telvik/rtp.hpp"
#include "telvik/timestamp.hpp"

namespace telvik::codec {

// One complete picture: an H.264/H.265 access unit or one JPEG image.
struct VideoFrame {
    Timestamp timestamp;              // shared by all packets of the frame
    error::PacketContext start_ctx;   // first packet
    error::PacketContext end_ctx;     // last packet
    std::uint16_t loss = 0;           // packets lost that are attributed to this frame
    bool has_new_parameters = false;  // first frame under changed VideoParameters
    bool is_random_access_point = false;
    bool is_disposable = false;  // no other frame refers to it
    // H.264/H.265: NAL units, each preceded by its 4-byte big-endian length, or by
    // 00 00 00 01 when the stream's FrameFormat asks for start codes. JPEG: SOI to EOI.
    std::vector<std::uint8_t> data;
    std::size_t stream_id = 0;  // index of the stream in the presentation; not in debug form

    // "VideoFrame { timestamp: .., start_ctx: .., ..., data: <hex dump of at most 64 bytes> }"
    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

struct EncodedAudioFrame {
    error::PacketContext ctx;
    std::size_t stream_id = 0;
    Timestamp timestamp;             // of the frame's first sample
    std::uint32_t frame_length = 1;  // samples, never 0
    std::uint16_t loss = 0;
    platform::Bytes data;
};

struct MetadataMessageFrame {
    error::PacketContext ctx;
    std::size_t stream_id = 0;
    Timestamp timestamp;
    std::uint16_t loss = 0;
    platform::Bytes data;
};

// One item of a stream: VideoFrame, EncodedAudioFrame, MetadataMessageFrame, or a received RTCP
// compound packet (passed through by the demuxer, never made by a depacketizer).
using CodecItem =
    std::variant<VideoFrame, EncodedAudioFrame, MetadataMessageFrame, rtcp::ReceivedCompoundPacket>;

// A failure recorded for one packet and returned through pull.
struct DepacketizeError {
    error::PacketContext pkt_ctx;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence_number = 0;
    std::string description;

    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { out += description; }
};

struct VideoParametersCodec {
    struct H264 {
        platform::Bytes sps;  // one NAL unit each, header included, as received
        platform::Bytes pps;
        friend bool operator==(const H264&, const H264&) = default;
    };
    struct H265 {
        platform::Bytes vps;
        platform::Bytes sps;
        platform::Bytes pps;
        friend bool operator==(const H265&, const H265&) = default;
    };
    struct Jpeg {
        friend bool operator==(const Jpeg&, const Jpeg&) = default;
    };
    std::variant<H264, H265, Jpeg> value;

    friend bool operator==(const VideoParametersCodec&, const VideoParametersCodec&) = default;
};

using Dimensions = std::pair<std::uint16_t, std::uint16_t>;  // (width, height)
using Ratio = std::pair<std::uint32_t, std::uint32_t>;

struct VideoParameters {
    VideoParametersCodec codec;
    std::string rfc6381_codec;  // "avc1.4D401F", "hvc1...", "mp4v.6C"
    // avcC/hvcC record, or the parameter sets each after 00 00 00 01 with start-code output;
    // empty for JPEG.
    platform::Bytes extra_data;
    Dimensions pixel_dimensions;              // displayed picture, after cropping
    Dimensions coded_pixel_dimensions;        // before cropping
    std::optional<Ratio> pixel_aspect_ratio;  // (horizontal, vertical)
    std::optional<Ratio> frame_rate;          // a frame lasts first/second seconds

    friend bool operator==(const VideoParameters&, const VideoParameters&) = default;
};

struct AudioParameters {
    std::optional<std::string> rfc6381_codec;   // "mp4a.40.N" for AAC
    std::optional<std::uint32_t> frame_length;  // samples per frame when fixed; never 0
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 1;
    std::vector<std::uint8_t> extra_data;  // AAC AudioSpecificConfig unless ADTS is chosen

    friend bool operator==(const AudioParameters&, const AudioParameters&) = default;
};

enum class MetadataCompression : std::uint8_t { Plain = 0, Gzip = 1, ExiOnvif = 2, ExiExt = 3 };

struct MessageParameters {
    MetadataCompression compression = MetadataCompression::Plain;
    friend bool operator==(const MessageParameters&, const MessageParameters&) = default;
};

// A read-only view of a stream's codec parameters; valid until the stream is next modified.
class StreamParameters {
  public:
    using Value =
        std::variant<const VideoParameters*, const AudioParameters*, const MessageParameters*>;
    explicit StreamParameters(const VideoParameters& v) : value_(&v) {}
    explicit StreamParameters(const AudioParameters& a) : value_(&a) {}
    explicit StreamParameters(const MessageParameters& m) : value_(&m) {}

    // The one that applies, or nullptr.
    const VideoParameters* video() const { return get<const VideoParameters*>(); }
    const AudioParameters* audio() const { return get<const AudioParameters*>(); }
    const MessageParameters* message() const { return get<const MessageParameters*>(); }
    const Value& value() const { return value_; }

  private:
    template <typename P>
    P get() const {
        const P* p = std::get_if<P>(&value_);
        return p ? *p : nullptr;
    }
    Value value_;
};

enum class ParameterSetInsertion : std::uint8_t { Always = 0, OnChange = 1, Never = 2 };

// The caller's output framing for one stream; set before the first packet.
struct FrameFormat {
    bool start_codes = false;  // H.264/H.265: 00 00 00 01 instead of 4-byte lengths
    bool adts = false;         // AAC: 7-byte ADTS header on every frame
    ParameterSetInsertion insert_parameter_sets = ParameterSetInsertion::Always;

    friend bool operator==(const FrameFormat&, const FrameFormat&) = default;
};

// What pull gives: an item, or the error recorded for one earlier packet.
using PullResult = platform::Expected<CodecItem, DepacketizeError>;

// The one depacketizer type of a stream; chosen by media, encoding name, clock rate, channel
// count and format-specific parameters. Push a packet, then pull until nothing comes.
class Depacketizer {
  public:
    enum class Kind { Aac, SimpleAudio, G723, H264, H265, Onvif, Jpeg };

    // `encoding_name` in lower case. Fails with a reason text, e.g.
    // "no depacketizer for media/encoding_name audio/jpeg".
    static platform::Expected<Depacketizer, std::string> create(
        std::string_view media, std::string_view encoding_name, std::uint32_t clock_rate,
        std::optional<std::uint16_t> channels,
        std::optional<std::string_view> format_specific_params);

    Depacketizer(Depacketizer&&) noexcept;
    Depacketizer& operator=(Depacketizer&&) noexcept;
    ~Depacketizer();

    Kind kind() const;

    // Precondition: everything earlier packets produced was pulled. An error text means the
    // packet was bad for this codec; it may still have finished an item before it failed, so
    // pull after a failed push too.
    platform::Expected<void, std::string> push(rtp::InboundRtpPacket pkt);
    // At most one item per call; nothing when none is ready.
    std::optional<PullResult> pull();
    void set_frame_format(FrameFormat format);
    // Video parameters once known (from the SDP or the bitstream); audio and message
    // parameters always.
    std::optional<StreamParameters> parameters() const;

    struct Inner;

  private:
    explicit Depacketizer(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

}  // namespace telvik::codec
