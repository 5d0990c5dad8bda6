#include "event/subscribers/docker/container/logs.hpp"

#include <string>
#include <utility>
#include <vector>

#include "event/subscribers/docker/container/common.hpp"
#include "platform/log.hpp"

namespace event::subscribers::docker::container::logs {

boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload) {
    if (payload.container.empty())
        co_return std::unexpected(
            qelvor_core::error::Error::command_failed("container name/id is required"));
    std::string tail = payload.tail.value_or("100");
    LOG_INFO("event::subscribers::docker::container::logs", "Getting logs for container {}",
             payload.container);
    std::vector<std::string> args{"logs", "--tail", tail, payload.container};
    auto out = co_await run_docker(std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    auto lines = output_lines(out->stdout_text);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["container"] = std::move(payload.container);
    reply["tail"] = std::move(tail);
    reply["line_count"] = lines.size();
    reply["logs"] = lines_value(lines);
    reply["meta"] = to_json_value(*out);
    co_return reply;
}

}  // namespace event::subscribers::docker::container::logs
