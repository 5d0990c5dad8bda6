#include "event/subscribers/execute.hpp"

#include <exception>
#include <utility>

#include "core/models/system.hpp"
#include "event/subscribers/camera/handle.hpp"
#include "event/subscribers/docker/handle.hpp"
#include "event/subscribers/system/telemetry.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers {

using qelvor_core::error::Error;

std::string canonical_action(std::string_view action) {
    std::string_view rest = platform::text::trim(action);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::string out(rest);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '.' || c == '-' || c == '/')
            c = '_';
    }
    return out;
}

namespace {

bool is_system_information(std::string_view c) {
    return c == "system_status" || c == "system_telemetry" || c == "get_system_info";
}

boost::asio::awaitable<HandlerResult> system_information() {
    // Named, not a default argument: g++ 12 mishandles non-trivial temporaries in a co_await.
    system::telemetry::Sources sources{};
    auto info = co_await system::telemetry::collect_metrics(std::move(sources));
    if (!info)
        co_return std::unexpected(std::move(info.error()));
    try {
        co_return qelvor_core::models::system::to_value(*info);
    } catch (const std::exception& e) {
        co_return std::unexpected(Error::serialization(e.what()));
    }
}

}  // namespace

boost::asio::awaitable<HandlerResult> execute(std::string action, std::string payload) {
    std::string c = canonical_action(action);
    if (c.starts_with("container_"))
        co_return co_await docker::handle(std::move(c), std::move(payload));
    if (c.starts_with("camera_"))
        co_return co_await camera::handle(std::move(c), std::move(payload));
    if (is_system_information(c))
        co_return co_await system_information();
    co_return std::unexpected(Error::unknown_command(std::move(c)));
}

}  // namespace event::subscribers
