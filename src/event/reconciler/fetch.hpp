#pragma once
// GET {base}/fleet-devices/event/apps-config with the current access token.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/models/apps.hpp"
#include "platform/error.hpp"

namespace event::reconciler::fetch {

inline constexpr std::string_view kPath = "/fleet-devices/event/apps-config";
inline constexpr std::chrono::seconds kTimeout{15};

// The base URL without its trailing "/"s, then the path.
std::string apps_config_url(std::string_view backend_base_url);

// The parsed document; a failure for a client that cannot be built, a transport error or
// time-out, a status outside 200..299 ("HTTP 404 Not Found"), or a body that is not a document
// ("error decoding response body" with the reader's message as cause).
boost::asio::awaitable<platform::Result<qelvor_core::models::apps::DesiredAppsDoc>>
fetch_desired_apps(std::string backend_base_url);

}  // namespace event::reconciler::fetch
