#include "event/subscribers/docker/container/common.hpp"

#include <utility>

namespace event::subscribers::docker::container {

std::vector<std::string> output_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

nlohmann::ordered_json lines_value(const std::vector<std::string>& lines) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& line : lines)
        array.push_back(line);
    return array;
}

boost::asio::awaitable<RunResult> run_docker(std::vector<std::string> args) {
    std::string program = "docker";
    co_return co_await run_cmd(std::move(program), std::move(args));
}

boost::asio::awaitable<HandlerResult> single_container(const char* verb, std::string container,
                                                       const char* member) {
    std::vector<std::string> args{verb, container};
    auto out = co_await run_docker(std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["requested_container"] = std::move(container);
    reply[member] = lines_value(output_lines(out->stdout_text));
    reply["meta"] = to_json_value(*out);
    co_return reply;
}

}  // namespace event::subscribers::docker::container
