// camera_recording: the requested seconds of a camera (keyframe to keyframe) in an MP4 file, or
// the reason there is none, uploaded to the backend; the result becomes the reply's message.
#include "event/subscribers/camera/recording.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "core/models/camera.hpp"
#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/work_dir.hpp"
#include "platform/log.hpp"
#include "platform/runtime/own_thread.hpp"

namespace event::subscribers::camera {

namespace asio = boost::asio;
using qelvor_core::error::Error;
using qelvor_core::models::camera::CameraSourceType;

namespace {

constexpr std::string_view kTarget = "event::subscribers::camera";

}  // namespace

asio::awaitable<HandlerResult> recording(std::string payload, const capture::CaptureSeam& seam) {
    auto read = qelvor_core::models::camera::read_recording_payload(payload);
    if (!read)
        co_return std::unexpected(Error::invalid_payload(read.error().display()));
    auto& p = *read;
    if (!plain_file_name(p.recording_uuid))
        co_return std::unexpected(Error::invalid_payload(
            "recording_uuid must be a plain file name (no \"/\" or NUL, not \".\" or \"..\")"));

    const std::string device = device_id();
    auto dir = WorkDir::create(kRecordingWorkDir);
    if (!dir)
        co_return std::unexpected(Error::command_failed(std::move(dir.error())));
    const std::filesystem::path media_path = dir->path() / (p.recording_uuid + ".mp4");
    const std::filesystem::path depth_path = dir->path() / (p.recording_uuid + ".depth.tar");

    // A recording's stream wakes its reader many times a second for a long time, which the shared
    // pool makes dear: it gets a thread of its own. (Snapshots are short, and a burst of them
    // would leave a cached stack per thread behind.)
    auto capture = [&] {
        auto record = [&] {
            return capture::capture_recording_retry(seam, *p.rtsp_url, p.username, p.password,
                                                    media_path, p.duration_seconds);
        };
        return platform::runtime::on_own_thread(std::move(record));
    };
    const platform::Result<void> captured = co_await capture_unless_refused(
        p.source_type, p.serial_number, p.rtsp_url, std::move(capture));
    Outcome o =
        outcome_of(captured, "recording", media_path, depth_path, "recording produced no file");

    auto uploaded = co_await publishers::camera::uploader::upload_recording(
        std::move(o.media), std::move(o.depth), p.recording_uuid, device, o.status, o.error,
        std::nullopt, std::nullopt);
    if (!uploaded)
        co_return std::unexpected(
            Error::command_failed(fmt::format("recording upload: {}", uploaded.error().display())));
    LOG_INFO(kTarget, "camera_recording uuid={} duration={}s status={} http={}", p.recording_uuid,
             p.duration_seconds, o.status, *uploaded);

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["recording_uuid"] = p.recording_uuid;
    result["status"] = o.status;
    result["duration_seconds"] = p.duration_seconds;
    result["error"] = o.error ? nlohmann::ordered_json(*o.error) : nullptr;
    co_return result;
}

asio::awaitable<HandlerResult> recording(std::string payload) {
    co_return co_await recording(std::move(payload), capture::default_seam());
}

}  // namespace event::subscribers::camera
