#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::ls {

// docker ps --format {{json .}}: running containers only. Reply {"containers": one value per
// output line that reads as JSON (others skipped silently), "count", "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::ls
