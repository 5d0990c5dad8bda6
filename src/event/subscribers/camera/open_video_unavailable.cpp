// Stream opening for a build whose RTSP client has no session layer yet: every open fails, so
// snapshots report a failed capture instead of touching the camera.
#include "event/subscribers/camera/capture.hpp"

namespace event::subscribers::camera::capture {

boost::asio::awaitable<platform::Result<std::unique_ptr<FrameSource>>> open_video_source(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass) {
    (void)url;
    (void)user;
    (void)pass;
    co_return platform::fail("RTSP sessions are not available in this build");
}

}  // namespace event::subscribers::camera::capture
