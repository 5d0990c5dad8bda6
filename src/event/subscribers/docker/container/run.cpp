#include "event/subscribers/docker/container/run.hpp"

#include <string>
#include <utility>
#include <vector>

#include "event/subscribers/docker/container/common.hpp"
#include "platform/log.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers::docker::container::run {

boost::asio::awaitable<HandlerResult> execute(qelvor_core::models::docker::DockerPayload payload) {
    std::string image = full_image(payload.image, payload.tag);
    std::vector<std::string> args{"run", "-d"};
    if (!payload.name.empty()) {
        args.emplace_back("--name");
        args.push_back(payload.name);
    }
    if (payload.gpus && !payload.gpus->empty()) {
        args.emplace_back("--gpus");
        args.push_back(*payload.gpus);
    }
    if (payload.restart && !payload.restart->empty()) {
        args.emplace_back("--restart");
        args.push_back(*payload.restart);
    }
    for (auto& port : payload.ports) {
        args.emplace_back("-p");
        args.push_back(std::move(port));
    }
    for (auto& env : payload.env) {
        args.emplace_back("-e");
        args.push_back(std::move(env));
    }
    for (auto& volume : payload.volumes) {
        args.emplace_back("-v");
        args.push_back(std::move(volume));
    }
    args.push_back(image);
    LOG_INFO("event::subscribers::docker::container::run", "Running container from {}", image);
    auto out = co_await run_docker(std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    auto lines = output_lines(out->stdout_text);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["image"] = std::move(image);
    if (payload.name.empty())
        reply["name"] = nullptr;
    else
        reply["name"] = std::move(payload.name);
    reply["container_id"] =
        lines.empty() ? std::string() : std::string(platform::text::trim(lines.front()));
    reply["meta"] = to_json_value(*out);
    co_return reply;
}

}  // namespace event::subscribers::docker::container::run
