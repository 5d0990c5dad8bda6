// Stand-in for camera recording until the segment recorder lands: the payload is still read, so a
// malformed command is told apart from the missing feature; nothing touches a camera.
#include <utility>

#include "core/models/camera.hpp"
#include "event/subscribers/camera/commands.hpp"

namespace event::subscribers::camera {

using qelvor_core::error::Error;

boost::asio::awaitable<HandlerResult> recording(std::string payload) {
    auto read = qelvor_core::models::camera::read_recording_payload(payload);
    if (!read)
        co_return std::unexpected(Error::invalid_payload(read.error().display()));
    co_return std::unexpected(Error::command_failed("camera capture is not available in this build"));
}

}  // namespace event::subscribers::camera
