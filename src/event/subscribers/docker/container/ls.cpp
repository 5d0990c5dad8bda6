#include "event/subscribers/docker/container/ls.hpp"

#include <string>
#include <utility>
#include <vector>

#include "event/subscribers/docker/container/common.hpp"
#include "platform/json/reader.hpp"
#include "platform/log.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers::docker::container::ls {

boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload) {
    (void)payload;
    LOG_INFO("event::subscribers::docker::container::ls", "Listing running containers");
    std::vector<std::string> args{"ps", "--format", "{{json .}}"};
    auto out = co_await run_docker(std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    nlohmann::ordered_json containers = nlohmann::ordered_json::array();
    for (const auto& line : output_lines(out->stdout_text)) {
        if (platform::text::trim(line).empty())
            continue;
        auto value = platform::json::read_value(line);
        if (value)
            containers.push_back(std::move(*value));
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    const auto count = containers.size();
    reply["containers"] = std::move(containers);
    reply["count"] = count;
    reply["meta"] = to_json_value(*out);
    co_return reply;
}

}  // namespace event::subscribers::docker::container::ls
