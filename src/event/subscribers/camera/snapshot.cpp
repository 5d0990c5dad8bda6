// camera_snapshot: one JPEG from the camera (or the reason there is none) uploaded to the
// backend; the result becomes the reply's message.
#include "event/subscribers/camera/snapshot.hpp"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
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
#include "platform/log.hpp"
#include "platform/text/utf8.hpp"

namespace event::subscribers::camera {

namespace asio = boost::asio;
using qelvor_core::error::Error;
using qelvor_core::models::camera::CameraSourceType;

namespace {

constexpr std::string_view kTarget = "event::subscribers::camera";

// The uuid names the capture's files: it must stay one plain file-name part.
bool plain_file_name(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string os_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// A fresh directory under the system temporary directory, removed with its contents when the
// handler returns, whichever way.
class WorkDir {
  public:
    static std::expected<WorkDir, std::string> create() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec)
            return std::unexpected(ec.message());
        std::string tmpl = (base / "qelvor-snapshot-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            return std::unexpected(fmt::format("{}: {}", base.string(), os_text(errno)));
        return WorkDir(std::filesystem::path(tmpl));
    }
    WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir() {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit WorkDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// A capture allocates tens of MB on whichever runtime threads it runs (decoder pictures, JPEG
// buffers, the session's reads); once freed, most of it stays in the allocator's arenas. When
// the last of the concurrent captures ends, the free pages go back to the system.
class TrimWhenLastEnds {
  public:
    TrimWhenLastEnds() { ++active(); }
    ~TrimWhenLastEnds() {
        if (--active() == 0)
            ::malloc_trim(0);
    }
    TrimWhenLastEnds(const TrimWhenLastEnds&) = delete;
    TrimWhenLastEnds& operator=(const TrimWhenLastEnds&) = delete;

  private:
    static std::atomic<int>& active() {
        static std::atomic<int> n{0};
        return n;
    }
};

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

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

    const TrimWhenLastEnds trim;
    const std::string device = device_id();
    auto dir = WorkDir::create();
    if (!dir)
        co_return std::unexpected(Error::command_failed(std::move(dir.error())));
    const std::filesystem::path media_path = dir->path() / (p.snapshot_uuid + ".jpg");
    const std::filesystem::path depth_path = dir->path() / (p.snapshot_uuid + ".depth.png");

    platform::Result<void> captured;
    if (p.source_type == CameraSourceType::Realsense) {
        auto serial = require_serial(p.serial_number);
        captured = serial ? platform::fail("realsense support not compiled into this agent build")
                          : platform::Result<void>(std::unexpected(std::move(serial.error())));
    } else if (!p.rtsp_url || p.rtsp_url->empty()) {
        captured = platform::fail("rtsp_url required for rtsp camera");
    } else {
        captured = co_await capture::capture_snapshot_retry(seam, *p.rtsp_url, p.username,
                                                            p.password, media_path);
    }

    std::string status;
    std::optional<std::string> error_text;
    std::optional<std::filesystem::path> media;
    if (!captured) {
        const std::string chain = captured.error().alternate();
        LOG_WARN(kTarget, "snapshot capture failed: {}", chain);
        status = "failed";
        error_text = chain;
    } else if (file_exists(media_path)) {
        status = "completed";
        media = media_path;
    } else {
        status = "failed";
        error_text = "capture produced no file";
    }
    std::optional<std::filesystem::path> depth;
    if (file_exists(depth_path))
        depth = depth_path;

    auto uploaded = co_await publishers::camera::uploader::upload_snapshot(
        std::move(media), std::move(depth), p.snapshot_uuid, device, status, error_text,
        std::nullopt);
    if (!uploaded)
        co_return std::unexpected(
            Error::command_failed(fmt::format("snapshot upload: {}", uploaded.error().display())));
    LOG_INFO(kTarget, "camera_snapshot uuid={} status={} http={}", p.snapshot_uuid, status,
             *uploaded);

    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["snapshot_uuid"] = p.snapshot_uuid;
    result["status"] = status;
    result["error"] = error_text ? nlohmann::ordered_json(*error_text) : nullptr;
    co_return result;
}

asio::awaitable<HandlerResult> snapshot(std::string payload) {
    co_return co_await snapshot(std::move(payload), capture::default_seam());
}

}  // namespace event::subscribers::camera
