#pragma once
// Where a capture gets its frames: an opened H.264 stream seen as a sequence of items with a
// bounded wait. The camera's RTSP session is one source; tests script their own.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"

namespace event::subscribers::camera::capture {

// One access unit as a capture keeps it.
struct SegmentFrame {
    std::int64_t timestamp = 0;  // extended RTP timestamp (raw), 90 kHz ticks
    bool is_random_access_point = false;
    std::vector<std::uint8_t> data;  // NAL units with 4-byte big-endian lengths, as delivered
};
using SourceFrame = SegmentFrame;
// An item of another kind (audio, metadata, RTCP): skipped by the snapshot.
struct OtherItem {};
// The stream ended; nothing follows.
struct StreamEnd {};
// Nothing arrived before the deadline.
struct WaitTimedOut {};
// The stream failed (the RTSP client's error as its display text); nothing follows.
struct StreamError {
    platform::Error error;
};

using SourceItem = std::variant<SourceFrame, OtherItem, StreamEnd, WaitTimedOut, StreamError>;

class FrameSource {
  public:
    virtual ~FrameSource() = default;

    // Bare SPS and PPS NAL units (header byte first, no start code or length prefix).
    virtual const std::vector<std::uint8_t>& sps() const = 0;
    virtual const std::vector<std::uint8_t>& pps() const = 0;
    // Picture size after the SPS cropping.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // The keyframe that ended the last recording segment on this stream, if any.
    virtual std::optional<SegmentFrame>& pending_keyframe() = 0;

    // The next item, waiting at most until `deadline` on `clock`. An item that is already
    // there is returned even when the deadline has passed.
    virtual boost::asio::awaitable<SourceItem> next(
        const platform::runtime::Clock& clock, platform::runtime::Clock::time_point deadline) = 0;
};

}  // namespace event::subscribers::camera::capture
