#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::logs {

// docker logs --tail <tail, "100" when absent> <container>. Needs `container`. Reply
// {"container", "tail", "line_count", "logs": the standard output lines, "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::logs
