#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/models/docker.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container::run {

// docker run -d [--name N] [--gpus G] [--restart R] (-p P)* (-e E)* (-v V)* image[:tag].
// Reply {"image", "name" (null when empty), "container_id": first output line, "meta"}.
boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload);

}  // namespace event::subscribers::docker::container::run
