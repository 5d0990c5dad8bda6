#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::rename {

// docker rename <container> <name>. Needs both. Reply {"requested_container", "new_name",
// "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::rename
