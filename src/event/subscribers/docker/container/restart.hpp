#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::restart {

// docker restart <container>. Needs `container`. Reply
// {"requested_container", "restarted": the output lines, "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::restart
