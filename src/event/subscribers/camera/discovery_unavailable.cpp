// Stand-in for camera discovery until the probe and scan land: answers an empty list and touches
// no network.
#include "event/subscribers/camera/commands.hpp"

namespace event::subscribers::camera::discover {

boost::asio::awaitable<nlohmann::ordered_json> discover(std::string payload) {
    (void)payload;
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["discovered_count"] = 0;
    result["cameras"] = nlohmann::ordered_json::array();
    co_return result;
}

}  // namespace event::subscribers::camera::discover
