#pragma once
// The container commands: list, run, start, stop, restart, remove, rename and logs, each one
// docker invocation with an argument vector (never a shell).
#include <boost/asio/awaitable.hpp>

#include <string>

#include "event/subscribers/execute.hpp"

namespace event::subscribers::docker {

// Reads the payload as a DockerPayload first (unreadable -> Error::InvalidPayload with the
// reader's text, whatever the action), then runs the operation of the action, compared
// exactly; an action outside the family gives Error::UnknownCommand with the action.
boost::asio::awaitable<HandlerResult> handle(std::string action, std::string payload);

}  // namespace event::subscribers::docker
