#include "event/subscribers/execute.hpp"

#include <utility>

#include "event/subscribers/camera/handle.hpp"
#include "event/subscribers/commands.hpp"
#include "event/subscribers/docker/payload.hpp"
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

boost::asio::awaitable<HandlerResult> execute(std::string action, std::string payload) {
    std::string c = canonical_action(action);
    if (c.starts_with("camera_"))
        co_return co_await camera::handle(std::move(c), std::move(payload));
    if (const Command* command = find_command(c))
        co_return co_await command->handler(std::move(payload));
    // The container family reads its payload before it looks at the name.
    if (c.starts_with("container_")) {
        auto read = docker::read_payload(payload);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
    }
    co_return std::unexpected(Error::unknown_command(std::move(c)));
}

}  // namespace event::subscribers
