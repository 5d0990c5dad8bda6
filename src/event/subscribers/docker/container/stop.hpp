#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::stop {

// docker stop <container>. Needs `container`. Reply
// {"requested_container", "stopped": the output lines, "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::stop
