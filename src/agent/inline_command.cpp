#include "agent/inline_command.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <memory>

#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"

namespace qelvor_client {
namespace {

namespace asio = boost::asio;
using event::subscribers::HandlerResult;

// How long a cut-short command may take to unwind (kill its child) before the loop goes on.
constexpr std::chrono::seconds kUnwindLimit{2};

struct Shared {
    std::optional<HandlerResult> result;
    platform::runtime::Flag ended;  // raised however the task ends
};

struct RaiseOnExit {
    std::shared_ptr<Shared> shared;
    ~RaiseOnExit() { shared->ended.set(); }
};

std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

asio::awaitable<std::optional<HandlerResult>> run_watched(asio::awaitable<HandlerResult> handler,
                                                          platform::runtime::Interrupt& interrupt,
                                                          std::chrono::milliseconds time_limit) {
    const auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>();
    auto body = [shared, handler = std::move(handler)]() mutable -> asio::awaitable<void> {
        RaiseOnExit raise{shared};
        shared->result = co_await std::move(handler);
    };
    auto task = platform::runtime::spawn(executor, std::move(body));

    // SIGTERM is listened for only while a command runs, so that its child goes with the agent;
    // otherwise it keeps its default effect.
    platform::runtime::Interrupt terminate(executor, SIGTERM);
    platform::runtime::Select select(executor);
    platform::runtime::Deadline limit(select.clock().now() + time_limit);
    const std::size_t first = co_await select.wait(shared->ended, interrupt, terminate, limit);
    if (first == 0) {
        if (shared->result)
            co_return std::move(*shared->result);
        co_return HandlerResult(std::unexpected(
            qelvor_core::error::Error::command_failed("command ended without a result")));
    }
    task.abort();
    platform::runtime::Deadline unwound(select.clock().now() + kUnwindLimit);
    // Unwound or not, the loop goes on: a task still unwinding holds only its share of `shared`.
    (void)co_await select.wait(shared->ended, unwound);
    if (first == 3) {
        co_return HandlerResult(std::unexpected(qelvor_core::error::Error::command_failed(
            "timed out after " + seconds_text(time_limit))));
    }
    co_return std::nullopt;
}

}  // namespace qelvor_client
