#pragma once
// One command: its action normalised, routed to the container, camera or system-information
// handler, and the handler's JSON result or core error handed back unchanged.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace event::subscribers {

// What every command handler completes with.
using HandlerResult = std::expected<nlohmann::ordered_json, qelvor_core::error::Error>;

// Unicode white space trimmed at both ends, leading then trailing "/" removed, ASCII
// lower-cased, ".", "-" and "/" turned into "_". May be empty.
std::string canonical_action(std::string_view action);

// Runs the handler of the normalised action with the payload text, unread and unchanged.
// Waits for the handler in the caller's task; no time limit of its own, no log line. An action
// that names no handler gives Error::UnknownCommand with the normalised name. An exception that
// escapes a handler ends it as Error::CommandFailed with the exception's text; only the
// cancellation of the calling task passes through as the exception it is.
boost::asio::awaitable<HandlerResult> execute(std::string action, std::string payload);

}  // namespace event::subscribers
