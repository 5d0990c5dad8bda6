// camera_snapshot: one JPEG from the camera (or the reason there is none) uploaded to the
// backend; the result becomes the reply's message.
#include "event/subscribers/camera/snapshot.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "core/models/camera.hpp"
#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/work_dir.hpp"
#include "platform/log.hpp"
#include "platform/text/utf8.hpp"

namespace event::subscribers::camera {

namespace asio = boost::asio;
using qelvor_core::error::Error;
using qelvor_core::models::camera::CameraSourceType;

namespace {

constexpr std::string_view kTarget = "event::subscribers::camera";

}  // namespace

std::string device_id() {
    if (std::string id = config::device_id(); !id.empty())
        return id;
    if (const char* env = ::getenv("QELVOR_DEVICE_ID"); env && platform::text::is_valid_utf8(env))
        return env;
    char host[256];
    if (::gethostname(host, sizeof host) == 0) {
        host[sizeof host - 1] = '\0';
        return platform::text::from_utf8_lossy(host);
    }
    return "unknown-device";
}

platform::Result<std::string> require_serial(const std::optional<std::string>& serial_number) {
    if (!serial_number || serial_number->empty())
        return platform::fail("serial_number required for realsense camera");
    return *serial_number;
}

asio::awaitable<HandlerResult> snapshot(std::string payload, const capture::CaptureSeam& seam) {
    auto read = qelvor_core::models::camera::read_snapshot_payload(payload);
    if (!read)
        co_return std::unexpected(Error::invalid_payload(read.error().display()));
    auto& p = *read;
    if (!plain_file_name(p.snapshot_uuid))
        co_return std::unexpected(Error::invalid_payload(
            "snapshot_uuid must be a plain file name (no \"/\" or NUL, not \".\" or \"..\")"));

    const std::string device = device_id();
    auto dir = WorkDir::create("qelvor-snapshot");
    if (!dir)
        co_return std::unexpected(Error::command_failed(std::move(dir.error())));
    const std::filesystem::path media_path = dir->path() / (p.snapshot_uuid + ".jpg");
    const std::filesystem::path depth_path = dir->path() / (p.snapshot_uuid + ".depth.png");

    auto capture = [&] {
        return capture::capture_snapshot_retry(seam, *p.rtsp_url, p.username, p.password,
                                               media_path);
    };
    const platform::Result<void> captured = co_await capture_unless_refused(
        p.source_type, p.serial_number, p.rtsp_url, std::move(capture));
    Outcome o =
        outcome_of(captured, "snapshot", media_path, depth_path, "capture produced no file");

    auto uploaded = co_await publishers::camera::uploader::upload_snapshot(
        std::move(o.media), std::move(o.depth), p.snapshot_uuid, device, o.status, o.error,
        std::nullopt);
    if (!uploaded)
        co_return std::unexpected(
            Error::command_failed(fmt::format("snapshot upload: {}", uploaded.error().display())));
    LOG_INFO(kTarget, "camera_snapshot uuid={} status={} http={}", p.snapshot_uuid, o.status,
             *uploaded);

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["snapshot_uuid"] = p.snapshot_uuid;
    result["status"] = o.status;
    result["error"] = o.error ? nlohmann::ordered_json(*o.error) : nullptr;
    co_return result;
}

asio::awaitable<HandlerResult> snapshot(std::string payload) {
    co_return co_await snapshot(std::move(payload), capture::default_seam());
}

}  // namespace event::subscribers::camera
