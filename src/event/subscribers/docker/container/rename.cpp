#include "event/subscribers/docker/container/rename.hpp"

#include <string>
#include <utility>
#include <vector>

#include "event/subscribers/docker/container/common.hpp"
#include "platform/log.hpp"

namespace event::subscribers::docker::container::rename {

boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload) {
    if (payload.container.empty() || payload.name.empty())
        co_return std::unexpected(qelvor_core::error::Error::command_failed(
            "container id/name and new name are required"));
    LOG_INFO("event::subscribers::docker::container::rename", "Renaming container {} -> {}",
             payload.container, payload.name);
    std::vector<std::string> args{"rename", payload.container, payload.name};
    auto out = co_await run_docker(std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["requested_container"] = std::move(payload.container);
    reply["new_name"] = std::move(payload.name);
    reply["meta"] = to_json_value(*out);
    co_return reply;
}

}  // namespace event::subscribers::docker::container::rename
