#include "event/subscribers/camera/capture_command.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/work_dir.hpp"
#include "platform/json/secrets.hpp"
#include "platform/log.hpp"

namespace event::subscribers::camera {

namespace asio = boost::asio;
using qelvor_core::error::Error;
using qelvor_core::models::camera::CameraSourceType;

namespace {

constexpr std::string_view kTarget = "event::subscribers::camera";

// A command's names and files.
struct CaptureCommand {
    // The reply's "{kind}_uuid", the log line "camera_{kind} ...", the warning
    // "{kind} capture failed: ..." and the error "{kind} upload: ...".
    std::string_view kind;
    std::string_view work_dir;  // the work directory's prefix
    std::string_view media_extension;
    std::string_view depth_extension;
    std::string_view no_file;  // the error of a capture that left no media file
};

constexpr CaptureCommand kSnapshot{"snapshot", kSnapshotWorkDir, ".jpg", ".depth.png",
                                   "capture produced no file"};
constexpr CaptureCommand kRecording{"recording", kRecordingWorkDir, ".mp4", ".depth.tar",
                                    "recording produced no file"};

// What a command reports of its capture.
struct Outcome {
    std::string status;  // "completed" or "failed"
    std::optional<std::string> error;
    std::optional<std::filesystem::path> media;
    std::optional<std::filesystem::path> depth;  // when that file exists
};

asio::awaitable<platform::Result<std::uint16_t>> upload(CaptureKind kind,
                                                        const CaptureRequest& request,
                                                        const Outcome& o,
                                                        const std::string& device) {
    namespace uploader = publishers::camera::uploader;
    if (kind == CaptureKind::recording)
        return uploader::upload_recording(o.media, o.depth, request.uuid, device, o.status, o.error,
                                          std::nullopt, std::nullopt);
    return uploader::upload_snapshot(o.media, o.depth, request.uuid, device, o.status, o.error,
                                     std::nullopt);
}

// The uuid names the capture's files: it must stay one plain file-name part (no "/" or NUL,
// not "." or "..").
bool plain_file_name(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

// Why a capture cannot start: a depth camera (after its serial-number check), or an RTSP
// camera without a URL.
platform::Result<void> may_capture(const CaptureRequest& request) {
    if (request.source_type == CameraSourceType::Realsense) {
        auto serial = require_serial(request.serial_number);
        if (!serial)
            return std::unexpected(std::move(serial.error()));
        return platform::fail("realsense support not compiled into this agent build");
    }
    if (!request.rtsp_url || request.rtsp_url->empty())
        return platform::fail("rtsp_url required for rtsp camera");
    return {};
}

// A failed capture is logged at warn and reported with its chain; a capture that left no media
// file fails with the command's `no_file`.
Outcome outcome_of(const platform::Result<void>& captured, const CaptureCommand& command,
                   const std::filesystem::path& media, const std::filesystem::path& depth) {
    Outcome o;
    if (!captured) {
        // What telvik or libcurl made of the URL may still hold a secret of the request.
        const std::string chain = platform::log::scrub(captured.error().alternate());
        LOG_WARN(kTarget, "{} capture failed: {}", command.kind, chain);
        o.status = "failed";
        o.error = chain;
    } else if (file_exists(media)) {
        o.status = "completed";
        o.media = media;
    } else {
        o.status = "failed";
        o.error = std::string(command.no_file);
    }
    if (file_exists(depth))
        o.depth = depth;
    return o;
}

// The request's password and what its URL carries, scrubbed from whatever leaves for it.
std::vector<std::string> request_secrets(const CaptureRequest& request) {
    std::vector<std::string> out;
    if (request.password)
        out.push_back(*request.password);
    if (request.rtsp_url) {
        auto from_url = platform::json::secrets::url_secrets(*request.rtsp_url);
        out.insert(out.end(), from_url.begin(), from_url.end());
    }
    return out;
}

nlohmann::ordered_json reply(const CaptureCommand& command, const CaptureRequest& request,
                             const Outcome& o) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result[fmt::format("{}_uuid", command.kind)] = request.uuid;
    result["status"] = o.status;
    if (request.duration_seconds)
        result["duration_seconds"] = *request.duration_seconds;
    result["error"] = o.error ? nlohmann::ordered_json(*o.error) : nullptr;
    return result;
}

}  // namespace

asio::awaitable<HandlerResult> run_capture_command(CaptureKind kind, const CaptureRequest& request,
                                                   const CaptureInto& capture) {
    const CaptureCommand& command = kind == CaptureKind::recording ? kRecording : kSnapshot;
    if (!plain_file_name(request.uuid))
        co_return std::unexpected(Error::invalid_payload(
            fmt::format("{}_uuid must be a plain file name (no \"/\" or NUL, not \".\" or \"..\")",
                        command.kind)));

    const platform::log::SecretScope secrets(request_secrets(request));
    const std::string device = device_id();
    auto dir = WorkDir::create(command.work_dir);
    if (!dir)
        co_return std::unexpected(Error::command_failed(dir.error().alternate()));
    const std::filesystem::path media =
        dir->path() / (request.uuid + std::string(command.media_extension));
    const std::filesystem::path depth =
        dir->path() / (request.uuid + std::string(command.depth_extension));

    platform::Result<void> captured = may_capture(request);
    if (captured) {
        auto capturing = capture(request, media);
        captured = co_await std::move(capturing);
    }
    const Outcome o = outcome_of(captured, command, media, depth);

    auto uploading = upload(kind, request, o, device);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded)
        co_return std::unexpected(Error::command_failed(
            fmt::format("{} upload: {}", command.kind, uploaded.error().display())));
    const std::string duration =
        request.duration_seconds ? fmt::format(" duration={}s", *request.duration_seconds) : "";
    LOG_INFO(kTarget, "camera_{} uuid={}{} status={} http={}", command.kind, request.uuid, duration,
             o.status, *uploaded);
    co_return reply(command, request, o);
}

}  // namespace event::subscribers::camera
