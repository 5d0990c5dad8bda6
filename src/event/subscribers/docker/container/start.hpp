#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::start {

// docker start <container>. Needs `container`. Reply
// {"requested_container", "started": the output lines, "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::start
