#pragma once
// Camera capture: opening a camera's H.264 stream, and one JPEG snapshot from its first
// decodable keyframe (with up to three attempts). Log target "event::subscribers::camera::capture".
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "event/subscribers/camera/frame_source.hpp"
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "telvik/client/options.hpp"
#include "telvik/client/session.hpp"

namespace event::subscribers::camera::capture {

inline constexpr std::string_view kLogTarget = "event::subscribers::camera::capture";

inline constexpr std::chrono::seconds kDescribeTimeout{15};
// SETUP and PLAY are bounded like DESCRIBE: a camera that stops answering must not hold the
// capture forever.
inline constexpr std::chrono::seconds kSetupTimeout{15};
inline constexpr std::chrono::seconds kPlayTimeout{15};
inline constexpr std::chrono::seconds kKeyframeTimeout{20};
inline constexpr int kCaptureAttempts = 3;
inline constexpr std::chrono::seconds kAttemptPause{2};
// Longest wait for the next item of a stream while recording.
inline constexpr std::chrono::seconds kReadTimeout{15};

// Credentials exactly when the user name is present and not empty and a password is present
// (an empty password counts).
std::optional<telvik::client::RtspCredentials> make_creds(const std::optional<std::string>& user,
                                                          const std::optional<std::string>& pass);

// The one session group of the process, created on first use; a new handle each call.
std::shared_ptr<telvik::client::SessionGroup> session_group();

// The error with every occurrence of the URL's userinfo ("user:password@") taken out of its
// messages, so no credential of a camera URL reaches a log line, a reply or an upload.
platform::Error scrub_userinfo(platform::Error error, std::string_view url);

// The last SPS and the last PPS of an AVC decoder configuration record.
struct ParameterSets {
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
};
platform::Result<ParameterSets> parse_avcc(std::span<const std::uint8_t> record);

// Appends each 4-byte-length-prefixed NAL unit of `data` to `out` after 00 00 00 01; stops
// quietly at the first unit that would run past the end.
void avcc_to_annexb(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// An opened, playing H.264 camera stream. Owned by one task; dropping it drops the RTSP session
// (torn down in the background).
struct VideoStream {
    telvik::client::Demuxed demuxed;
    std::vector<std::uint8_t> sps;  // bare NAL units from the stream's decoder configuration
    std::vector<std::uint8_t> pps;
    std::optional<SegmentFrame> pending_keyframe;  // only the segment recording fills it
    std::uint32_t width = 0;                       // after the SPS cropping
    std::uint32_t height = 0;
};

// DESCRIBE (15 s), the first video stream checked to be H.264 with known parameters, SETUP over
// TCP (15 s), PLAY (15 s), then the stream of frames. The error chain's outermost text names the
// failed step. The URL must not carry credentials; `user` and `pass` become them (make_creds).
boost::asio::awaitable<platform::Result<VideoStream>> open_video(std::string url,
                                                                 std::optional<std::string> user,
                                                                 std::optional<std::string> pass);
// The same with other time limits (tests).
struct OpenLimits {
    std::chrono::steady_clock::duration describe = kDescribeTimeout;
    std::chrono::steady_clock::duration setup = kSetupTimeout;
    std::chrono::steady_clock::duration play = kPlayTimeout;
};
boost::asio::awaitable<platform::Result<VideoStream>> open_video(std::string url,
                                                                 std::optional<std::string> user,
                                                                 std::optional<std::string> pass,
                                                                 OpenLimits limits);

// Loads the cameras that answered in earlier runs (on the blocking pool) into the turns to open
// streams with, and keeps them saved while the agent runs: after a change, at most every few
// seconds. Called once at start, before the first opening.
boost::asio::awaitable<void> remember_answered_cameras();
// Saves them now (at a graceful stop).
boost::asio::awaitable<void> save_answered_cameras();

// A stream that its owner keeps, read as a frame source (the owner's VideoStream holds the
// pending keyframe). Reads race the deadline on the clock they are given.
class VideoStreamSource final : public FrameSource {
  public:
    explicit VideoStreamSource(VideoStream& stream) : stream_(stream) {}
    const std::vector<std::uint8_t>& sps() const override { return stream_.sps; }
    const std::vector<std::uint8_t>& pps() const override { return stream_.pps; }
    std::uint32_t width() const override { return stream_.width; }
    std::uint32_t height() const override { return stream_.height; }
    std::optional<SegmentFrame>& pending_keyframe() override { return stream_.pending_keyframe; }
    boost::asio::awaitable<SourceItem> next(const platform::runtime::Clock& clock,
                                            platform::runtime::Clock::time_point deadline) override;

  private:
    VideoStream& stream_;
};

// Opens the camera's stream as a frame source (DESCRIBE, SETUP, PLAY). The error chain's
// outermost text tells which step failed.
boost::asio::awaitable<platform::Result<std::unique_ptr<FrameSource>>> open_video_source(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass);

// What a capture needs from outside: how to open a stream, the clock of its deadlines and how
// to pause between attempts. Tests script all three.
struct CaptureSeam {
    std::function<boost::asio::awaitable<platform::Result<std::unique_ptr<FrameSource>>>(
        std::string url, std::optional<std::string> user, std::optional<std::string> pass)>
        open;
    const platform::runtime::Clock* clock = nullptr;
    std::function<boost::asio::awaitable<void>(platform::runtime::Clock::duration)> sleep;
};
// The camera's RTSP session, the steady clock and the runtime's sleep.
const CaptureSeam& default_seam();

// Now plus `d` on `clock`, the latest representable instant when that would overflow.
platform::runtime::Clock::time_point deadline_after(const platform::runtime::Clock& clock,
                                                    platform::runtime::Clock::duration d);

// Records one segment into an MP4 file at `path`: from the source's pending keyframe (or the
// first keyframe read) until max(duration_seconds, 1) s have passed and the next keyframe
// comes, which is kept in pending_keyframe for the next segment on the same stream. A camera
// that sends no keyframe after the deadline does not hold the segment open for ever: it ends
// at the first frame past twice its length (at least 10 s past it), written as usual.
// True when a sample was written; false (a finished, empty movie) when none was. On an error
// the file stays without its movie metadata and the pending keyframe is gone.
boost::asio::awaitable<platform::Result<bool>> record_segment(VideoStream& stream,
                                                              std::filesystem::path path,
                                                              std::uint64_t duration_seconds);
// The same on any frame source, clock and read limit (tests).
boost::asio::awaitable<platform::Result<bool>> record_segment(
    FrameSource& source, std::filesystem::path path, std::uint64_t duration_seconds,
    const platform::runtime::Clock& clock, platform::runtime::Clock::duration read_timeout);

// Waits for the first keyframe of an opened source (at most 20 s from now), decodes from there
// until a picture comes out, and writes it to `path` as a JPEG.
boost::asio::awaitable<platform::Result<void>> snapshot_from_source(
    FrameSource& source, const platform::runtime::Clock& clock, std::filesystem::path path);

// Held by every capture while it runs (each snapshot attempt, scheduled or on command, and each
// recording attempt of the command). A capture allocates tens of MB on whichever threads it
// runs (decoder pictures, JPEG buffers, the session's reads), in blocks small enough to come
// from the allocator's arenas; once freed, most of it stays there, and the recording threads'
// steady small blocks land in that space and keep it from being given back. So the arenas'
// free pages go back to the system when a capture whose stream opened ends and no other opened
// capture is still running, or else at every kTrimEveryCaptures-th such end: captures that
// overlap without a gap cannot hold it off. A capture still waiting for its camera has
// allocated next to nothing and is not counted, so a camera that never answers, whose attempts
// follow each other without a pause, holds off nothing.
class TrimAfterCapture {
  public:
    TrimAfterCapture() = default;
    ~TrimAfterCapture();
    TrimAfterCapture(const TrimAfterCapture&) = delete;
    TrimAfterCapture& operator=(const TrimAfterCapture&) = delete;
    // The stream opened: from here on the capture reads, decodes or writes.
    void opened();

  private:
    bool opened_ = false;
};
inline constexpr int kTrimEveryCaptures = 8;

// One attempt: open, then snapshot_from_source.
boost::asio::awaitable<platform::Result<void>> capture_snapshot(std::string url,
                                                                std::optional<std::string> user,
                                                                std::optional<std::string> pass,
                                                                std::filesystem::path path);
boost::asio::awaitable<platform::Result<void>> capture_snapshot(const CaptureSeam& seam,
                                                                std::string url,
                                                                std::optional<std::string> user,
                                                                std::optional<std::string> pass,
                                                                std::filesystem::path path);

// Runs `attempt` up to three times, pausing 2 s after each failure but the last, which is
// returned; each failure is logged at warn as "{what} attempt {n}/3 failed: {error:#}".
boost::asio::awaitable<platform::Result<void>> with_retries(
    const CaptureSeam& seam, std::string_view what,
    std::function<boost::asio::awaitable<platform::Result<void>>()> attempt);

// Up to three attempts 2 s apart, each logged at warn when it fails; the last error otherwise.
boost::asio::awaitable<platform::Result<void>> capture_snapshot_retry(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass,
    std::filesystem::path path);
boost::asio::awaitable<platform::Result<void>> capture_snapshot_retry(
    const CaptureSeam& seam, std::string url, std::optional<std::string> user,
    std::optional<std::string> pass, std::filesystem::path path);

// One recording attempt: open, record one segment (no keyframe is carried in), drop the stream.
// A segment without any sample fails with "no keyframe received within {duration_seconds}s".
boost::asio::awaitable<platform::Result<void>> capture_recording(std::string url,
                                                                 std::optional<std::string> user,
                                                                 std::optional<std::string> pass,
                                                                 std::filesystem::path path,
                                                                 std::uint64_t duration_seconds);
boost::asio::awaitable<platform::Result<void>> capture_recording(
    const CaptureSeam& seam, std::string url, std::optional<std::string> user,
    std::optional<std::string> pass, std::filesystem::path path, std::uint64_t duration_seconds);

// Up to three attempts 2 s apart, each failure logged at warn; the last error otherwise.
boost::asio::awaitable<platform::Result<void>> capture_recording_retry(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass,
    std::filesystem::path path, std::uint64_t duration_seconds);
boost::asio::awaitable<platform::Result<void>> capture_recording_retry(
    const CaptureSeam& seam, std::string url, std::optional<std::string> user,
    std::optional<std::string> pass, std::filesystem::path path, std::uint64_t duration_seconds);

}  // namespace event::subscribers::camera::capture
