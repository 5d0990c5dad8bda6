#pragma once
// The command table: every command the agent answers, its handler and whether it runs in a task
// of its own. Dispatch (execute.cpp) and the command intake of the agent both read it, so adding
// a command is one row in commands.cpp and one handler file.
#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>

#include "event/subscribers/handler_result.hpp"

namespace event::subscribers {

// Takes the command's payload text, unread and unchanged.
using CommandHandler = boost::asio::awaitable<HandlerResult> (*)(std::string payload);

struct Command {
    // The canonical name (see action.hpp), compared exactly.
    std::string_view name;
    CommandHandler handler;
    // Long-running commands get a detached task that publishes "pending" and a final status;
    // the others are answered inline before the next message is read.
    bool long_running;
};

std::span<const Command> command_table();

// The row of a canonical name, or nullptr.
const Command* find_command(std::string_view canonical_name);

}  // namespace event::subscribers
