// Camera recording and discovery for a build without them: payloads are still read, so a malformed
// command is told apart from a missing feature; nothing touches a camera or the network.
#include <utility>

#include "core/models/camera.hpp"
#include "event/subscribers/camera/commands.hpp"

namespace event::subscribers::camera {

using qelvor_core::error::Error;

namespace {
constexpr const char* unavailable_text = "camera capture is not available in this build";
}

boost::asio::awaitable<HandlerResult> recording(std::string payload) {
    auto read = qelvor_core::models::camera::read_recording_payload(payload);
    if (!read)
        co_return std::unexpected(Error::invalid_payload(read.error().display()));
    co_return std::unexpected(Error::command_failed(unavailable_text));
}

}  // namespace event::subscribers::camera

namespace event::subscribers::camera::discover {

boost::asio::awaitable<nlohmann::ordered_json> discover(std::string payload) {
    (void)payload;
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["discovered_count"] = 0;
    result["cameras"] = nlohmann::ordered_json::array();
    co_return result;
}

}  // namespace event::subscribers::camera::discover
