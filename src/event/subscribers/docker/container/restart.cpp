#include "event/subscribers/docker/container/restart.hpp"

#include <utility>

#include "event/subscribers/docker/container/common.hpp"
#include "platform/log.hpp"

namespace event::subscribers::docker::container::restart {

boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload) {
    if (payload.container.empty())
        co_return std::unexpected(
            qelvor_core::error::Error::command_failed("container name/id is required"));
    LOG_INFO("event::subscribers::docker::container::restart", "Restarting container {}",
             payload.container);
    co_return co_await single_container("restart", std::move(payload.container), "restarted");
}

}  // namespace event::subscribers::docker::container::restart
