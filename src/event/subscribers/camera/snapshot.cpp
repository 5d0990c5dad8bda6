// camera_snapshot: one JPEG from the camera (or the reason there is none) uploaded to the
// backend; the result becomes the reply's message.
#include "event/subscribers/camera/snapshot.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "core/models/camera.hpp"
#include "event/subscribers/camera/capture_command.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "platform/text/utf8.hpp"

namespace event::subscribers::camera {

namespace asio = boost::asio;
using qelvor_core::error::Error;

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
    const CaptureRequest request = capture_request(*read, read->snapshot_uuid, std::nullopt);
    const CaptureInto capture = [&seam](const CaptureRequest& r,
                                        const std::filesystem::path& media) {
        return capture::capture_snapshot_retry(seam, *r.rtsp_url, r.username, r.password, media);
    };
    co_return co_await run_capture_command(CaptureKind::snapshot, request, capture);
}

asio::awaitable<HandlerResult> snapshot(std::string payload) {
    co_return co_await snapshot(std::move(payload), capture::default_seam());
}

}  // namespace event::subscribers::camera
