// One recording segment from an opened stream into an MP4 file, keyframe to keyframe, and the
// recording command's capture attempts.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/camera/mp4_writer.hpp"

namespace event::subscribers::camera::capture {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using platform::runtime::Clock;

namespace {

// The last sample is given one thirtieth of a second: its true length is unknown.
constexpr std::uint32_t kLastSampleDuration = 3000;
// A segment past its deadline without a keyframe ends at twice its length, at least this far
// past the deadline.
constexpr std::uint64_t kMinOverrunSeconds = 10;
// Longer requests are treated as this long (the payload allows at most 2^32 - 1).
constexpr std::uint64_t kMaxSegmentSeconds = std::uint64_t{1} << 32;

struct Held {
    std::uint64_t at = 0;  // ticks from the segment's first frame
    bool sync = false;
    std::vector<std::uint8_t> bytes;
};

Result<void> write_held(platform::mp4::Writer& writer, const Held& h, std::uint64_t duration) {
    const platform::mp4::Sample sample{
        .start_time = h.at,
        .duration = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(duration, std::numeric_limits<std::uint32_t>::max())),
        .rendering_offset = 0,
        .sync = h.sync,
        .bytes = h.bytes};
    auto r = writer.write_sample(mp4_writer::kTrackId, sample);
    if (!r)
        return std::unexpected(std::move(r.error()).context("mp4 write_sample"));
    return {};
}

}  // namespace

asio::awaitable<Result<bool>> record_segment(FrameSource& source, std::filesystem::path path,
                                             std::uint64_t duration_seconds, const Clock& clock,
                                             Clock::duration read_timeout) {
    auto started = mp4_writer::start_mp4_writer(path, static_cast<std::uint16_t>(source.width()),
                                                static_cast<std::uint16_t>(source.height()),
                                                source.sps(), source.pps());
    if (!started)
        co_return std::unexpected(std::move(started.error()));
    platform::mp4::Writer writer = std::move(*started);

    const std::uint64_t seconds =
        std::min(std::max<std::uint64_t>(duration_seconds, 1), kMaxSegmentSeconds);
    const Clock::time_point deadline = deadline_after(clock, std::chrono::seconds(seconds));
    const std::uint64_t overrun = std::max(seconds, kMinOverrunSeconds);
    const Clock::time_point hard_deadline =
        deadline_after(clock, std::chrono::seconds(seconds + overrun));

    std::optional<SegmentFrame> carried = std::exchange(source.pending_keyframe(), std::nullopt);
    std::optional<std::int64_t> first;
    std::optional<Held> held;
    bool written = false;
    bool late = false;

    for (;;) {
        SegmentFrame frame;
        if (carried) {
            frame = std::move(*carried);
            carried.reset();
        } else {
            SourceItem item = co_await source.next(clock, deadline_after(clock, read_timeout));
            if (std::holds_alternative<StreamEnd>(item))
                break;
            if (std::holds_alternative<WaitTimedOut>(item))
                co_return std::unexpected(
                    Error("deadline has elapsed").context("RTSP read timed out"));
            if (auto* e = std::get_if<StreamError>(&item))
                co_return std::unexpected(std::move(e->error).context("RTSP stream error"));
            auto* f = std::get_if<SourceFrame>(&item);
            if (!f) {
                if (!first && clock.now() >= deadline)
                    break;
                if (late && held && clock.now() >= hard_deadline)
                    break;
                continue;
            }
            frame = std::move(*f);
        }

        if (!first && !frame.is_random_access_point) {
            if (clock.now() >= deadline)
                break;
            continue;
        }
        if (late && frame.is_random_access_point && written) {
            source.pending_keyframe() = std::move(frame);
            break;
        }
        if (!first)
            first = frame.timestamp;
        const std::uint64_t at =
            frame.timestamp > *first ? static_cast<std::uint64_t>(frame.timestamp - *first) : 0;
        if (held) {
            const std::uint64_t d = at > held->at ? at - held->at : 0;
            if (auto r = write_held(writer, *held, std::max<std::uint64_t>(d, 1)); !r)
                co_return std::unexpected(std::move(r.error()));
            written = true;
        }
        held = Held{.at = at, .sync = frame.is_random_access_point, .bytes = std::move(frame.data)};
        const Clock::time_point now = clock.now();
        if (now >= deadline)
            late = true;
        if (late && now >= hard_deadline)
            break;
    }

    if (held) {
        if (auto r = write_held(writer, *held, kLastSampleDuration); !r)
            co_return std::unexpected(std::move(r.error()));
        written = true;
    }
    if (auto r = writer.finish(); !r)
        co_return std::unexpected(std::move(r.error()).context("mp4 write_end"));
    co_return written;
}

asio::awaitable<Result<bool>> record_segment(VideoStream& stream, std::filesystem::path path,
                                             std::uint64_t duration_seconds) {
    VideoStreamSource source(stream);
    co_return co_await record_segment(source, std::move(path), duration_seconds,
                                      platform::runtime::steady_clock(), kReadTimeout);
}

asio::awaitable<Result<void>> capture_recording(const CaptureSeam& seam, std::string url,
                                                std::optional<std::string> user,
                                                std::optional<std::string> pass,
                                                std::filesystem::path path,
                                                std::uint64_t duration_seconds) {
    TrimAfterCapture trim;
    auto opened = co_await seam.open(url, std::move(user), std::move(pass));
    if (!opened)
        co_return std::unexpected(scrub_userinfo(std::move(opened.error()), url));
    trim.opened();
    std::unique_ptr<FrameSource> source = std::move(*opened);
    auto r = co_await record_segment(*source, std::move(path), duration_seconds, *seam.clock,
                                     kReadTimeout);
    // The stream (and its RTSP session, and a keyframe kept in it) goes before the caller goes on.
    source.reset();
    if (!r)
        co_return std::unexpected(scrub_userinfo(std::move(r.error()), url));
    if (!*r)
        co_return platform::fail(fmt::format("no keyframe received within {}s", duration_seconds));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> capture_recording(std::string url, std::optional<std::string> user,
                                                std::optional<std::string> pass,
                                                std::filesystem::path path,
                                                std::uint64_t duration_seconds) {
    co_return co_await capture_recording(default_seam(), std::move(url), std::move(user),
                                         std::move(pass), std::move(path), duration_seconds);
}

asio::awaitable<Result<void>> capture_recording_retry(const CaptureSeam& seam, std::string url,
                                                      std::optional<std::string> user,
                                                      std::optional<std::string> pass,
                                                      std::filesystem::path path,
                                                      std::uint64_t duration_seconds) {
    // Named first: a temporary std::function inside the co_await expression is unsafe on g++ 12.
    std::function<asio::awaitable<Result<void>>()> attempt = [&]() {
        return capture_recording(seam, url, user, pass, path, duration_seconds);
    };
    co_return co_await with_retries(seam, "recording", attempt);
}

asio::awaitable<Result<void>> capture_recording_retry(std::string url,
                                                      std::optional<std::string> user,
                                                      std::optional<std::string> pass,
                                                      std::filesystem::path path,
                                                      std::uint64_t duration_seconds) {
    co_return co_await capture_recording_retry(default_seam(), std::move(url), std::move(user),
                                               std::move(pass), std::move(path), duration_seconds);
}

}  // namespace event::subscribers::camera::capture
