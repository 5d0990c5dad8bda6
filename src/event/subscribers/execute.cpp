#include "event/subscribers/execute.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "event/subscribers/action.hpp"
#include "event/subscribers/camera/handle.hpp"
#include "event/subscribers/commands.hpp"
#include "event/subscribers/docker/payload.hpp"

namespace event::subscribers {

using qelvor_core::error::Error;

namespace {

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The handler's result, or its exception as a failed result: a command always has an outcome
// to report. The caller's own cancellation is not an outcome; it goes on unwinding the task.
boost::asio::awaitable<HandlerResult> guarded(boost::asio::awaitable<HandlerResult> handler) {
    std::exception_ptr escaped;
    try {
        co_return co_await std::move(handler);
    } catch (...) {
        escaped = std::current_exception();
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        std::rethrow_exception(escaped);
    co_return std::unexpected(
        Error::command_failed("handler ended with an exception: " + exception_text(escaped)));
}

boost::asio::awaitable<HandlerResult> dispatch(std::span<const Command> table, std::string c,
                                               std::string payload) {
    if (c.starts_with("camera_"))
        co_return co_await camera::handle(std::move(c), std::move(payload));
    auto row = std::ranges::find(table, std::string_view(c), &Command::name);
    if (row != table.end())
        co_return co_await row->handler(std::move(payload));
    // The container family reads its payload before it looks at the name.
    if (c.starts_with("container_")) {
        auto read = docker::read_payload(payload);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
    }
    co_return std::unexpected(Error::unknown_command(std::move(c)));
}

}  // namespace

boost::asio::awaitable<HandlerResult> execute(std::span<const Command> table, std::string action,
                                              std::string payload) {
    auto handler = dispatch(table, canonical_action(action), std::move(payload));
    co_return co_await guarded(std::move(handler));
}

boost::asio::awaitable<HandlerResult> execute(std::string action, std::string payload) {
    co_return co_await execute(command_table(), std::move(action), std::move(payload));
}

}  // namespace event::subscribers
