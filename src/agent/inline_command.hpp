#pragma once
// An inline command runs inside the main loop, which answers nothing else meanwhile. It runs as a
// task of its own so that the loop still notices the interrupt and termination signals and the
// command's time limit: either cuts the command short (cancelling it kills its child process).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "event/subscribers/handler_result.hpp"
#include "platform/runtime/interrupt.hpp"

namespace qelvor_client {

inline constexpr std::chrono::milliseconds kInlineCommandTimeLimit = std::chrono::seconds(300);

// The handler's result; a failed "timed out after {}s" result when the limit passed first; or
// nullopt when SIGINT (through `interrupt`) or SIGTERM came first, the agent is to shut down.
boost::asio::awaitable<std::optional<event::subscribers::HandlerResult>> run_watched(
    boost::asio::awaitable<event::subscribers::HandlerResult> handler,
    platform::runtime::Interrupt& interrupt, std::chrono::milliseconds time_limit);

}  // namespace qelvor_client
