#pragma once
// One command: its action normalised, routed to the container, camera or system-information
// handler, and the handler's JSON result or core error handed back unchanged.
#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>

#include "event/subscribers/commands.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers {

// Runs the handler of the normalised action with the payload text, unread and unchanged.
// Waits for the handler in the caller's task; no time limit of its own, no log line. An action
// that names no handler gives Error::UnknownCommand with the normalised name. An exception that
// escapes a handler ends it as Error::CommandFailed with the exception's text; only the
// cancellation of the calling task passes through as the exception it is.
boost::asio::awaitable<HandlerResult> execute(std::string action, std::string payload);

// execute() over another table (tests give handlers of their own).
boost::asio::awaitable<HandlerResult> execute(std::span<const Command> table, std::string action,
                                              std::string payload);

}  // namespace event::subscribers
