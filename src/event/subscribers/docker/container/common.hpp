#pragma once
// What the container operations share: the docker run and the lines of its output.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "event/subscribers/docker/run_cmd.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::docker::container {

// Lines of already-trimmed output: split at line feeds, a carriage return right before a line
// feed dropped, a final line without a line feed counted; empty output gives no lines.
std::vector<std::string> output_lines(std::string_view text);

// The lines as a JSON array of strings.
nlohmann::ordered_json lines_value(const std::vector<std::string>& lines);

// docker with the arguments; the runner's error unchanged on failure.
boost::asio::awaitable<RunResult> run_docker(std::vector<std::string> args);

// start, stop, restart and rm: docker {verb, container}, answered with
// {"requested_container": container, member: the output lines, "meta"}.
// verb and member are literals (kept as pointers: no temporary inside the caller's co_await).
boost::asio::awaitable<HandlerResult> single_container(const char* verb, std::string container,
                                                       const char* member);

}  // namespace event::subscribers::docker::container
