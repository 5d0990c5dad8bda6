#include "event/subscribers/docker/container/rm.hpp"

#include <utility>

#include "event/subscribers/docker/container/common.hpp"
#include "platform/log.hpp"

namespace event::subscribers::docker::container::rm {

boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload) {
    if (payload.container.empty())
        co_return std::unexpected(
            qelvor_core::error::Error::command_failed("container name/id is required"));
    LOG_INFO("event::subscribers::docker::container::rm", "Removing container {}",
             payload.container);
    co_return co_await single_container("rm", std::move(payload.container), "removed");
}

}  // namespace event::subscribers::docker::container::rm
