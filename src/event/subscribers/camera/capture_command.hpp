#pragma once
// What the camera_snapshot and camera_recording commands share once their payload is read: the
// uuid checked as a file name, the capture's files in a work directory of the command's own,
// the capture unless the source is refused, the outcome uploaded, the log line and the reply.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models/camera.hpp"
#include "event/subscribers/handler_result.hpp"
#include "platform/error.hpp"

namespace event::subscribers::camera {

// What the command's payload asked for.
struct CaptureRequest {
    std::string uuid;
    qelvor_core::models::camera::CameraSourceType source_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> rtsp_url;
    std::optional<std::string> username;
    std::optional<std::string> password;  // secret
    // A recording's: logged as " duration={n}s" and echoed as "duration_seconds".
    std::optional<std::uint32_t> duration_seconds;
};

// The fields every capture payload has, with its uuid and duration.
template <typename Payload>
CaptureRequest capture_request(const Payload& p, std::string uuid,
                               std::optional<std::uint32_t> duration_seconds) {
    return CaptureRequest{.uuid = std::move(uuid),
                          .source_type = p.source_type,
                          .serial_number = p.serial_number,
                          .rtsp_url = p.rtsp_url,
                          .username = p.username,
                          .password = p.password,
                          .duration_seconds = duration_seconds};
}

enum class CaptureKind { snapshot, recording };

// Captures into the media file; called only for a source that may be captured (an RTSP URL
// is present).
using CaptureInto = std::function<boost::asio::awaitable<platform::Result<void>>(
    const CaptureRequest& request, const std::filesystem::path& media)>;

// A uuid that is no plain file name, or no work directory, fails the command; a capture that
// fails is uploaded and replied as "failed" with its chain. The result
// {"{kind}_uuid","status"[,"duration_seconds"],"error"}, the kind as "snapshot" or "recording".
boost::asio::awaitable<HandlerResult> run_capture_command(CaptureKind kind,
                                                          const CaptureRequest& request,
                                                          const CaptureInto& capture);

}  // namespace event::subscribers::camera
