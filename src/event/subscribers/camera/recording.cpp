// camera_recording: the requested seconds of a camera (keyframe to keyframe) in an MP4 file, or
// the reason there is none, uploaded to the backend; the result becomes the reply's message.
#include "event/subscribers/camera/recording.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/models/camera.hpp"
#include "event/subscribers/camera/capture_command.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "platform/runtime/own_thread.hpp"

namespace event::subscribers::camera {

namespace asio = boost::asio;
using qelvor_core::error::Error;

asio::awaitable<HandlerResult> recording(std::string payload, const capture::CaptureSeam& seam) {
    auto read = qelvor_core::models::camera::read_recording_payload(payload);
    if (!read)
        co_return std::unexpected(Error::invalid_payload(read.error().display()));
    const CaptureRequest request =
        capture_request(*read, read->recording_uuid, read->duration_seconds);
    // A recording's stream wakes its reader many times a second for a long time, which the shared
    // pool makes dear: it gets a thread of its own. (Snapshots are short, and a burst of them
    // would leave a cached stack per thread behind.)
    const CaptureInto capture = [&seam](const CaptureRequest& r,
                                        const std::filesystem::path& media) {
        auto record = [&seam, &r, media] {
            return capture::capture_recording_retry(seam, *r.rtsp_url, r.username, r.password,
                                                    media, *r.duration_seconds);
        };
        return platform::runtime::on_own_thread(std::move(record));
    };
    co_return co_await run_capture_command(CaptureKind::recording, request, capture);
}

asio::awaitable<HandlerResult> recording(std::string payload) {
    co_return co_await recording(std::move(payload), capture::default_seam());
}

}  // namespace event::subscribers::camera
