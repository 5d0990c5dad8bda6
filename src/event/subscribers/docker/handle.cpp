#include "event/subscribers/docker/handle.hpp"

#include <utility>

#include "core/models/docker.hpp"
#include "event/subscribers/docker/container/logs.hpp"
#include "event/subscribers/docker/container/ls.hpp"
#include "event/subscribers/docker/container/rename.hpp"
#include "event/subscribers/docker/container/restart.hpp"
#include "event/subscribers/docker/container/rm.hpp"
#include "event/subscribers/docker/container/run.hpp"
#include "event/subscribers/docker/container/start.hpp"
#include "event/subscribers/docker/container/stop.hpp"

namespace event::subscribers::docker {

using qelvor_core::error::Error;

boost::asio::awaitable<HandlerResult> handle(std::string action, std::string payload) {
    auto read = qelvor_core::models::docker::read_docker_payload(payload);
    if (!read)
        co_return std::unexpected(Error::invalid_payload(read.error().display()));
    auto p = std::move(*read);
    if (action == "container_ls" || action == "container_list" || action == "container_all")
        co_return co_await container::ls::execute(std::move(p));
    if (action == "container_run")
        co_return co_await container::run::execute(std::move(p));
    if (action == "container_start")
        co_return co_await container::start::execute(std::move(p));
    if (action == "container_stop")
        co_return co_await container::stop::execute(std::move(p));
    if (action == "container_restart")
        co_return co_await container::restart::execute(std::move(p));
    if (action == "container_rm")
        co_return co_await container::rm::execute(std::move(p));
    if (action == "container_rename")
        co_return co_await container::rename::execute(std::move(p));
    if (action == "container_logs")
        co_return co_await container::logs::execute(std::move(p));
    co_return std::unexpected(Error::unknown_command(std::move(action)));
}

}  // namespace event::subscribers::docker
