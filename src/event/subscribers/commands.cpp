#include "event/subscribers/commands.hpp"

#include <algorithm>
#include <utility>

#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/docker/container/logs.hpp"
#include "event/subscribers/docker/container/ls.hpp"
#include "event/subscribers/docker/container/rename.hpp"
#include "event/subscribers/docker/container/restart.hpp"
#include "event/subscribers/docker/container/rm.hpp"
#include "event/subscribers/docker/container/run.hpp"
#include "event/subscribers/docker/container/start.hpp"
#include "event/subscribers/docker/container/stop.hpp"
#include "event/subscribers/docker/payload.hpp"
#include "event/subscribers/system/information.hpp"

namespace event::subscribers {
namespace {

// Container operations take the payload read as a DockerPayload.
template <auto Operation>
boost::asio::awaitable<HandlerResult> container_command(std::string payload) {
    auto read = docker::read_payload(payload);
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    co_return co_await Operation(std::move(*read));
}

boost::asio::awaitable<HandlerResult> camera_discover(std::string payload) {
    co_return co_await camera::discover::discover(std::move(payload));
}

namespace container = docker::container;

constexpr Command kCommands[] = {
    {"container_ls", &container_command<&container::ls::execute>, false},
    {"container_list", &container_command<&container::ls::execute>, false},
    {"container_all", &container_command<&container::ls::execute>, false},
    {"container_run", &container_command<&container::run::execute>, true},
    {"container_start", &container_command<&container::start::execute>, false},
    {"container_stop", &container_command<&container::stop::execute>, false},
    {"container_restart", &container_command<&container::restart::execute>, false},
    {"container_rm", &container_command<&container::rm::execute>, false},
    {"container_rename", &container_command<&container::rename::execute>, false},
    {"container_logs", &container_command<&container::logs::execute>, false},
    {"camera_snapshot", &camera::snapshot, true},
    {"camera_recording", &camera::recording, true},
    {"camera_discover", &camera_discover, true},
    {"system_status", &system::information, false},
    {"system_telemetry", &system::information, false},
    {"get_system_info", &system::information, false},
};

}  // namespace

std::span<const Command> command_table() {
    return kCommands;
}

const Command* find_command(std::string_view canonical_name) {
    auto it = std::ranges::find(kCommands, canonical_name, &Command::name);
    return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace event::subscribers
